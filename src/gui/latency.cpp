// The latency test of the subscriptions and where its figures are shown.

#include "gui/latency.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPainter>

#include <optional>

#include "gui/figures.h"
#include "gui/gui.h"
#include "gui/tray.h"
#include "settings/settings.h"
#include "utils/log.h"

namespace gui {

QString latencyText(engine::Latency v) {
    if (!v) return Tr("ui.latency.timeout");
    return millisecondsFigure(*v, 0);
}

// The limits are exclusive: a figure equal to kLatencyFair is already amber, one equal to
// kLatencyPoor red. A timeout shares the red.
QColor latencyColor(engine::Latency v) {
    if (v && *v < kLatencyFair) return QColor(44, 230, 111);
    if (v && *v < kLatencyPoor) return QColor(250, 190, 60);
    return QColor(248, 82, 82);
}

// LatencyRole has three answers: an invalid QVariant for a server without a figure, -1 for a
// timeout, otherwise the milliseconds. figureOf() turns them back, so the two must change
// together.
QVariant ChoiceModel::data(const QModelIndex& index, int role) const {
    if (role != LatencyRole && role != Qt::AccessibleDescriptionRole && role != Qt::ToolTipRole)
        return QStringListModel::data(index, role);
    // Figures are kept by label, not by row, so they survive a reordering of the list; rows with
    // the same label would share one.
    auto it = figures_.constFind(QStringListModel::data(index, Qt::DisplayRole).toString());
    if (it == figures_.constEnd()) return {};
    if (role == LatencyRole) return it.value() ? *it.value() : -1;
    return latencyText(it.value());
}

// The figure is stored even when the label is not in the list at present; only the repaint is
// skipped.
void ChoiceModel::setFigure(const QString& label, engine::Latency v) {
    figures_[label] = v;
    int row = stringList().indexOf(label);
    if (row >= 0) emit dataChanged(index(row), index(row));
}

// Replaces the whole set: a label missing from the new one loses its figure.
void ChoiceModel::setFigures(const QHash<QString, engine::Latency>& figures) {
    figures_ = figures;
    refreshTexts();
}

// The figure texts are made when they are read, so announcing a change of all rows is enough to
// renew them, for example in another language. An empty list has no row to name.
void ChoiceModel::refreshTexts() {
    if (rowCount() > 0) emit dataChanged(index(0), index(rowCount() - 1));
}

namespace {

constexpr int kFigurePad = 8;

// Two kinds of empty: nullopt means no figure at all, an empty Latency inside it means a timeout.
std::optional<engine::Latency> figureOf(const QModelIndex& index) {
    QVariant ms = index.data(ChoiceModel::LatencyRole);
    if (!ms.isValid()) return std::nullopt;
    return ms.toInt() < 0 ? engine::Latency() : engine::Latency(ms.toInt());
}

}  // namespace

void LatencyDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    auto figure = figureOf(index);
    if (!figure) return QStyledItemDelegate::paint(p, option, index);
    QStyleOptionViewItem opt(option);
    // Fills in the row's text and font from the model, so it must come before anything is measured
    // or shortened.
    initStyleOption(&opt, index);
    QString text = latencyText(*figure);
    // A figure 40 pixels wide takes 40 + 16 = 56; in a row of 200 the label then keeps 200 - 56 -
    // 16 = 128.
    int w = opt.fontMetrics.horizontalAdvance(text) + 2 * kFigurePad;
    // The label keeps to the room the figure leaves at the trailing edge.
    opt.text = opt.fontMetrics.elidedText(opt.text, Qt::ElideRight, std::max(0, opt.rect.width() - w - 2 * kFigurePad));
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Drawn through the style because the base paint() would initialize its own option again and
    // bring back the full label.
    style->drawControl(QStyle::CE_ItemViewItem, &opt, p, widget);
    QRect r = opt.rect;
    // QRect::right() is left + width - 1, hence the + 1: in a row from 0 to 199 a figure of 56
    // starts at 144 and ends at 199.
    QRect at = opt.direction == Qt::RightToLeft ? QRect(r.left(), r.top(), w, r.height())
                                                : QRect(r.right() - w + 1, r.top(), w, r.height());
    p->save();
    p->setPen(latencyColor(*figure));
    p->setFont(opt.font);
    p->drawText(at, Qt::AlignCenter, text);
    p->restore();
}

QSize LatencyDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    // Four pads match paint(): two around the figure and two kept free beside the label, so a row
    // of this width need not shorten it.
    if (auto figure = figureOf(index)) s.rwidth() += option.fontMetrics.horizontalAdvance(latencyText(*figure)) + 4 * kFigurePad;
    return s;
}

// Null also for a selector whose model is of another type; callers must check.
ChoiceModel* choiceModel(QComboBox* sel) { return sel ? qobject_cast<ChoiceModel*>(sel->model()) : nullptr; }

namespace {

// The selector's servers in its order, as many as one test measures.
std::vector<engine::LatencyServer> serversToMeasure(const DashboardState& m, QComboBox* selector) {
    std::vector<engine::LatencyServer> out;
    ChoiceModel* model = choiceModel(selector);
    for (const QString& label : model ? model->stringList() : QStringList()) {
        // Counts accepted servers, so labels without a known link do not use up the limit.
        if (out.size() >= size_t(kLatencyMaxServers)) break;
        auto it = m.inbounds.find(label);
        if (it != m.inbounds.end() && !it->second.Config.empty()) out.push_back({label.toStdString(), it->second.Config});
    }
    return out;
}

// At a test's end its timeouts become figures, unless the test ran through
// and not one server answered: then the probe address is what is out of
// reach, and a red verdict on every server would say they are all dead.
void settleTimeouts(DashboardState& m, ChoiceModel* model, bool ranThrough) {
    // A test that ended with an error comes here with ranThrough false, so its timeouts become
    // figures. If three servers time out in a complete test, all three lose their figures; had a
    // fourth answered, the three would show a timeout.
    m.latencyProbeUnreachable = ranThrough && !m.latencyAnswered && !m.latencyTimedOut.isEmpty();
    for (const QString& label : m.latencyTimedOut) {
        if (m.latencyProbeUnreachable) m.latencies.remove(label);  // older figures say nothing now
        else m.latencies[label] = engine::Latency();
    }
    m.latencyTimedOut.clear();
    if (model) model->setFigures(m.latencies);
}

}  // namespace

// Stops the test under way first, which also raises latencyRun. Without servers or a probe address
// nothing is started and only the display is brought up to date.
void CommonGUI::startLatencyTest() {
    DashboardState& m = state_;
    stopLatencyTest();
    std::vector<engine::LatencyServer> servers = main_ ? serversToMeasure(m, main_->configSelector()) : std::vector<engine::LatencyServer>{};
    if (servers.empty() || latencyProbe().empty()) return applyLatencyState();

    utils::Context ctx = appContext().withCancel();
    m.latencyCancel = ctx;
    // Taken after stopLatencyTest() raised it. The posted functions compare it with the current
    // number and drop what belongs to an earlier test.
    quint64 run = m.latencyRun;
    m.latencyRunning = true;
    // Kept so that retestLatencyIfChanged() can compare; the local list is moved into the
    // background function below.
    m.latencyServers = servers;
    m.latencyTimedOut.clear();
    m.latencyAnswered = false;
    engine::LatencyOptions opts;
    opts.probeURL = latencyProbe();
    applyLatencyState();
    Go([this, ctx, run, servers = std::move(servers), opts] {
        auto r = engine::MeasureLatency(ctx, servers, opts, [this, run](const std::string& key, engine::Latency v) {
            // The state and the selector are changed only in posted functions, not in the
            // measuring callback itself.
            postTo(window_, [this, run, label = QString::fromStdString(key), v] {
                if (run != state_.latencyRun) return;  // cancelled or replaced
                if (!v) {
                    // Held back until the end, since only then is it known whether any server
                    // answered. Until then an older figure stays in the list.
                    state_.latencyTimedOut.append(label);
                    return;
                }
                state_.latencyAnswered = true;
                state_.latencies[label] = v;
                QComboBox* sel = main_->configSelector();
                if (ChoiceModel* list = choiceModel(sel)) list->setFigure(label, v);
                if (sel->currentText() == label) applyLatencyState();
            });
        });
        // A cancelled test is no error worth logging.
        if (!r && !ctx.done()) TLOG(r.error().message());
        postTo(window_, [this, run, ranThrough = r.has_value()] {
            if (run != state_.latencyRun) return;
            state_.latencyRunning = false;
            state_.latencyCancel.reset();
            // The order matters: the timeouts must be in the figures before the fastest is chosen,
            // and the display depends on both the figures and the selection.
            settleTimeouts(state_, choiceModel(main_ ? main_->configSelector() : nullptr), ranThrough);
            preselectFastest();
            applyLatencyState();
            if (tray_) tray_->updateTrayMenu();
        });
    });
}

// A non-empty latencyProbe_ takes precedence over the setting.
std::string CommonGUI::latencyProbe() const {
    return latencyProbe_.empty() ? settings::Get().latencyURL : latencyProbe_;
}

void CommonGUI::stopLatencyTest() {
    DashboardState& m = state_;
    // Raised even when no test runs, so that results already posted are ignored when they arrive.
    // Figures from earlier answers are kept.
    ++m.latencyRun;
    if (m.latencyCancel) m.latencyCancel->cancel();
    m.latencyCancel.reset();
    m.latencyRunning = false;
    m.latencyTimedOut.clear();
    m.latencyProbeUnreachable = false;
    applyLatencyState();
}

void CommonGUI::preselectFastest() {
    DashboardState& m = state_;
    QComboBox* sel = main_ ? main_->configSelector() : nullptr;
    // Never over the user's own choice, and never under a run (the selector is
    // disabled from the connect on).
    if (!sel || m.userChoseServer || m.connected || !sel->isEnabled()) return;
    int best = -1, bestMs = 0;
    QStringList labels = choiceModel(sel) ? choiceModel(sel)->stringList() : QStringList();
    for (int i = 0; i < labels.size(); ++i) {
        auto it = m.latencies.constFind(labels[i]);
        if (it == m.latencies.constEnd() || !it.value()) continue;
        // Strictly less, so the first in the list wins a tie: 80, 45, 45 selects index 1. Timeouts
        // and servers without a figure were skipped above.
        if (best < 0 || *it.value() < bestMs) best = i, bestMs = *it.value();
    }
    if (best >= 0 && best != sel->currentIndex()) sel->setCurrentIndex(best);
}

// Expects m.inbounds to hold the new list already and before the old one; a figure survives only
// if label and link are the same in both.
void CommonGUI::keepLatencies(const std::map<QString, api::InboundItem>& before) {
    DashboardState& m = state_;
    QHash<QString, engine::Latency> kept;
    for (auto it = m.latencies.constBegin(); it != m.latencies.constEnd(); ++it) {
        auto was = before.find(it.key());
        auto now = m.inbounds.find(it.key());
        // A label whose link changed is another server now.
        if (was != before.end() && now != m.inbounds.end() && was->second.Config == now->second.Config)
            kept.insert(it.key(), it.value());
    }
    m.latencies = kept;
    if (ChoiceModel* model = choiceModel(main_ ? main_->configSelector() : nullptr)) model->setFigures(kept);
}

void CommonGUI::retestLatencyIfChanged() {
    DashboardState& m = state_;
    if (m.latencyRunning && main_) {
        std::vector<engine::LatencyServer> now = serversToMeasure(m, main_->configSelector());
        // The sizes are compared first because std::equal reads as many elements from the second
        // list as the first has. The order counts too: the same servers rearranged start a new
        // test.
        bool same = now.size() == m.latencyServers.size() &&
                    std::equal(now.begin(), now.end(), m.latencyServers.begin(), [](const auto& a, const auto& b) {
                        return a.key == b.key && a.link == b.link;
                    });
        if (same) return;  // the test under way already measures this list
    }
    startLatencyTest();
}

// A figure for the selected server comes before "testing", so an older one stays visible during a
// new test. Without a figure the running test is named, then the unreachable probe; otherwise the
// text is empty.
void CommonGUI::applyLatencyState() {
    if (!main_) return;
    const DashboardState& m = state_;
    QString current = main_->configSelector()->currentText();
    // With no server selected the iterator is the end, the same as for a server without a figure.
    auto it = current.isEmpty() ? m.latencies.constEnd() : m.latencies.constFind(current);
    QString text;
    QColor color(150, 155, 162);
    if (it != m.latencies.constEnd()) {
        text = TrFigures("ui.latency.label", {latencyText(it.value())});
        color = latencyColor(it.value());
    } else if (m.latencyRunning) {
        text = Tr("ui.latency.testing");
    } else if (m.latencyProbeUnreachable && !m.inbounds.empty()) {
        text = Tr("ui.latency.unreachable");
    }
    main_->showLatency(!m.latencyRunning && !m.inbounds.empty() && !latencyProbe().empty(), text, color);
}

}  // namespace gui
