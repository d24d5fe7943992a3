// The per-application list: its text rules, the running-program filter shared
// by every platform, and the app list window with its picker.

#include "gui/appvpn.h"
#include "gui/dialogs.h"
#include "utils/log.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <map>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "engine/manager.h"
#include "gui/custom/button.h"
#include "gui/gui.h"
#include "gui/i18n.h"
#include "gui/theme.h"
#include "gui/ui.h"
#include "utils/paths.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "utils/unicode.h"

namespace gui {

// ---- the list text -------------------------------------------------------

std::vector<std::string> parseAppList(std::string_view raw) {
    std::vector<std::string> entries;
    std::set<std::string> seen;
    auto separator = [](char c) { return c == '\n' || c == '\r' || c == ',' || c == ';'; };
    size_t start = 0;
    for (size_t i = 0; i <= raw.size(); ++i) {
        if (i < raw.size() && !separator(raw[i])) continue;
        std::string field = utils::trimSpaceUnicode(raw.substr(start, i - start));
        start = i + 1;
        if (field.empty()) continue;
        if (seen.insert(utils::toLowerUnicode(field)).second) entries.push_back(std::move(field));
    }
    return entries;
}

std::string appendAppPath(std::string_view raw, std::string_view program) {
    std::string name = utils::trimSpaceUnicode(program);
    if (name.empty()) return std::string(raw);
    std::vector<std::string> entries = parseAppList(raw);
    std::string key = utils::toLowerUnicode(name);
    bool listed = std::any_of(entries.begin(), entries.end(),
                              [&](const std::string& e) { return utils::toLowerUnicode(e) == key; });
    if (!listed) entries.push_back(name);
    return utils::join(entries, "\n");
}

// The app list's examples and hint in this platform's words: program names
// here, .exe names on Windows.
const char* platformTextKey(const char* key) {
#ifdef _WIN32
    return key;
#else
    static const std::map<std::string, std::string> onLinux{{"ui.appvpn.placeholder", "ui.appvpn.placeholder.linux"},
                                                          {"ui.appvpn.hint", "ui.appvpn.hint.linux"}};
    auto it = onLinux.find(key);
    return it == onLinux.end() ? key : it->second.c_str();
#endif
}

namespace {


std::string withoutExe(std::string s) {
    if (s.ends_with(".exe")) s.resize(s.size() - 4);
    return s;
}

std::string lowerTrimmed(std::string_view s) { return utils::toLowerUnicode(utils::trimSpaceUnicode(s)); }

}  // namespace

bool isOwnProcessName(std::string_view name) {
    std::string n = lowerTrimmed(name);
    if (n.empty()) return false;
    if (n.find("tunvora") != std::string::npos) return true;
    auto exe = utils::ExecutablePath();
    if (!exe) return false;
    std::string base = *exe;
    if (size_t slash = base.find_last_of("/\\"); slash != std::string::npos) base.erase(0, slash + 1);
    base = lowerTrimmed(base);
    if (base.empty()) return false;
    return n == base || withoutExe(n) == withoutExe(base);
}

// ---- the running programs ------------------------------------------------

utils::Result<std::vector<std::vector<std::string>>> parseCSV(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const size_t size = text.size();
    auto lineEnd = [&](size_t i) {
        return text[i] == '\n' || (text[i] == '\r' && (i + 1 == size || text[i + 1] == '\n'));
    };
    auto skipLineEnd = [&](size_t& i, size_t& line) {
        if (i < size && text[i] == '\r') ++i;
        if (i < size && text[i] == '\n') ++i;
        ++line;
    };
    std::vector<std::vector<std::string>> records;
    size_t i = 0, line = 1;
    while (i < size) {
        if (lineEnd(i)) {
            skipLineEnd(i, line);
            continue;
        }
        const size_t recordLine = line;
        std::vector<std::string> record;
        for (;;) {
            std::string field;
            if (i < size && text[i] == '"') {
                for (++i;; ++i) {
                    if (i >= size) return utils::fail(utils::sprintf("line %zu: quoted field not closed", recordLine));
                    if (text[i] == '"') {
                        if (i + 1 < size && text[i + 1] == '"') {
                            field += '"';
                            ++i;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    if (text[i] == '\n') ++line;
                    field += text[i];
                }
                if (i < size && text[i] != ',' && !lineEnd(i))
                    return utils::fail(utils::sprintf("line %zu: text after a closing quote", line));
            } else {
                for (; i < size && text[i] != ',' && !lineEnd(i); ++i) {
                    if (text[i] == '"')
                        return utils::fail(utils::sprintf("line %zu: quote inside an unquoted field", line));
                    field += text[i];
                }
            }
            record.push_back(std::move(field));
            if (i < size && text[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
        if (i < size) skipLineEnd(i, line);
        if (!records.empty() && record.size() != records.front().size())
            return utils::fail(utils::sprintf("line %zu: %zu fields where the first record has %zu", recordLine,
                                              record.size(), records.front().size()));
        records.push_back(std::move(record));
    }
    return records;
}

std::set<std::string> foregroundNamesFromOutput(std::string_view output) {
    std::set<std::string> names;
    size_t start = 0;
    for (size_t i = 0; i <= output.size(); ++i) {
        if (i < output.size() && output[i] != '\n') continue;
        std::string name = lowerTrimmed(output.substr(start, i - start));
        start = i + 1;
        if (name.empty()) continue;
        if (!name.ends_with(".exe")) name += ".exe";
        names.insert(std::move(name));
    }
    return names;
}

std::vector<std::string> uniqueSortedAppNames(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const std::string& raw : names) {
        std::string name = utils::trimSpaceUnicode(raw);
        if (name.empty() || isOwnProcessName(name)) continue;
        if (seen.insert(utils::toLowerUnicode(name)).second) kept.push_back(std::move(name));
    }
    // Byte order: upper-case letters before lower-case ones.
    std::sort(kept.begin(), kept.end());
    return kept;
}

std::vector<std::string> filterRunningApps(const std::vector<std::vector<std::string>>& records,
                                           const std::set<std::string>& foreground) {
    std::vector<std::string> names;
    for (const auto& r : records) {
        if (r.size() <= 2) continue;
        std::string image = utils::trimSpaceUnicode(r[0]);
        if (!foreground.contains(utils::toLowerUnicode(image))) continue;
        if (utils::equalFold(utils::trimSpaceUnicode(r[2]), "Services")) continue;
        names.push_back(std::move(image));
    }
    return uniqueSortedAppNames(names);
}

utils::Result<std::string> commandOutputHidden(const std::string& program, const std::vector<std::string>& args,
                                               const utils::Context& ctx) {
    utils::ProcessOptions o;
    o.program = program;
    o.args = args;
    o.output = utils::Output::Separate;
    o.hideWindow = true;
    o.ownGroup = true;
    auto started = utils::Process::start(o);
    if (!started) return std::unexpected(started.error());
    utils::Process* proc = started->get();

    std::atomic<bool> finished{false};
    utils::Context local = ctx.withCancel();
    std::thread killer([&] {
        local.wait();
        if (finished.load()) return;
        (void)proc->kill();
        proc->stopReading();
    });
    // Standard error is drained alongside so that a chatty program cannot block.
    std::string errText;
    std::thread drain([&] {
        char buf[4096];
        for (long n; (n = proc->readError(buf, sizeof buf)) > 0;)
            if (errText.size() < 4096) errText.append(buf, static_cast<size_t>(n));
    });
    std::string out;
    char buf[8192];
    for (long n; (n = proc->readOutput(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    drain.join();
    utils::ExitStatus status = proc->wait();
    finished = true;
    local.cancel();
    killer.join();

    if (ctx.done()) return utils::fail(ctx.err());
    if (!status.success()) {
        std::string msg = status.text();
        std::string detail = utils::trimSpaceUnicode(errText.substr(0, errText.find('\n')));
        if (!detail.empty()) msg += ": " + detail;
        return utils::fail(msg);
    }
    return out;
}

utils::Result<std::vector<std::string>> listRunningApps(const utils::Context& ctx) {
#ifdef _WIN32
    return listRunningAppsWindows(ctx);
#else
    (void)ctx;  // a few X round trips, nothing to cancel
    return listRunningAppsX11();
#endif
}

// ---- the window ----------------------------------------------------------

void applyAppVPNButtonVisibility(engine::Mode mode, QWidget* button, QWidget* slot, QWidget* spacer) {
    bool show = mode == engine::Mode::AppVPN;
    for (QWidget* w : {slot, spacer, button}) {
        if (!w) continue;
        // Showing a widget without a parent would make it a window of its own;
        // a layout shows it later unless it was hidden on purpose.
        if (show && !w->parentWidget()) continue;
        w->setVisible(show);
    }
}

namespace {

const QColor kAddBg(64, 249, 155, 255), kAddHover(92, 250, 171, 255), kAddText(0, 0, 0, 255);
// White on this red reads at 5.6:1.
const QColor kCloseBg(198, 40, 40, 255), kCloseHover(211, 47, 47, 255), kCloseText(255, 255, 255, 255);
const QColor kLabelText(230, 232, 236, 255);
constexpr int kEntryMinRows = 12;

// The window's title-bar close only asks for the hiding animation.
class AppListWindow : public QWidget {
public:
    explicit AppListWindow(QWidget* parent) : QWidget(parent, Qt::Window) {}
    std::function<void()> onCloseRequest;

protected:
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        if (onCloseRequest) onCloseRequest();
    }
};

QLabel* label(const QString& text, int px, bool bold, QWidget* parent) {
    auto* l = plainLabel(text, parent);
    QFont f = theme().font(px);
    f.setBold(bold);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, kLabelText);
    l->setPalette(pal);
    return l;
}

// The window and its picker put their two buttons the same way round, Add
// where reading starts and Close at the far end; Tab visits them so too.
void fillActionRow(QHBoxLayout* row, QWidget* add, QWidget* close) {
    if (!row || !add || !close) return;
    while (QLayoutItem* item = row->takeAt(0)) delete item;
    std::vector<QWidget*> ltr = orderForDirection(std::vector<QWidget*>{close, add});
    row->addWidget(ltr[0]);
    row->addStretch(1);
    row->addWidget(ltr[1]);
    QWidget::setTabOrder(add, close);
}

// The list's editor. Qt draws its placeholder from the left edge in every
// language; right to left, Qt's is made invisible and drawn here at the right.
class AppListEdit : public QPlainTextEdit {
public:
    explicit AppListEdit(QWidget* parent) : QPlainTextEdit(parent), ink_(palette().color(QPalette::PlaceholderText)) {}

    // The lines, and the cursor of an empty list, keep to the side where
    // reading starts; the names themselves stay left to right.
    void alignToLanguage() {
        QTextOption o = document()->defaultTextOption();
        o.setAlignment(textAlignForLanguage());
        document()->setDefaultTextOption(o);
        mirrored_ = IsRTL();
        QPalette pal = palette();
        pal.setColor(QPalette::PlaceholderText, mirrored_ ? QColor(0, 0, 0, 0) : ink_);
        setPalette(pal);
        viewport()->update();
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        QPlainTextEdit::paintEvent(e);
        if (!mirrored_ || !document()->isEmpty() || placeholderText().isEmpty()) return;
        QPainter p(viewport());
        p.setPen(ink_);
        const int m = int(document()->documentMargin());
        p.drawText(viewport()->rect().adjusted(m, m, -m, 0), Qt::AlignTop | Qt::AlignRight | Qt::AlignAbsolute | Qt::TextWordWrap,
                   placeholderText());
    }

private:
    QColor ink_;
    bool mirrored_ = false;
};

void alignToLanguage(QPlainTextEdit* entry) {
    if (auto* e = dynamic_cast<AppListEdit*>(entry)) e->alignToLanguage();
}

}  // namespace

struct AppVPNWindow::State {
    engine::Manager* engine = nullptr;
    QPointer<QWidget> parent;
    QPointer<AppListWindow> window;
    QPointer<Veil> veil;
    bool animating = false;
    QPointer<QLabel> title;
    QPointer<QWidget> titleRow;
    QPointer<QPlainTextEdit> entry;
    QPointer<QLabel> hint;
    QPointer<QWidget> empty;
    QPointer<QLabel> emptyLine;
    QPointer<custom::Button> emptyAdd;
    QPointer<custom::Button> addBtn, closeBtn;
    QPointer<QHBoxLayout> actions, pickerActions;
    QPointer<QDialog> picker;
    QPointer<QLabel> pickerHeading;
    QPointer<QComboBox> pickerChoice;
    QPointer<custom::Button> pickerAdd, pickerClose;

    std::mutex listerMu;
    Lister lister = [](const utils::Context& ctx) { return listRunningApps(ctx); };
};

namespace {

using StatePtr = std::shared_ptr<AppVPNWindow::State>;
using WeakState = std::weak_ptr<AppVPNWindow::State>;

QString storedList() { return preference(kAppVPNAppsKey, QString()).toString(); }

void applyFixedSize(QWidget* w) {
    w->setFixedSize(kAppVPNWindowWidth, kAppVPNWindowHeight);
    w->resize(kAppVPNWindowWidth, kAppVPNWindowHeight);
    w->update();
}

void enforceWindowSize(const StatePtr& s) {
    if (!s->window) return;
    applyFixedSize(s->window);
    QPointer<QWidget> w(s->window.data());
    QTimer::singleShot(kAppVPNResizeAgainMs, s->window, [w] {
        if (w) applyFixedSize(w);
    });
}

void showWindowAnimated(const StatePtr& s) {
    if (!s->window || s->animating) return;
    s->animating = true;
    enforceWindowSize(s);
    QWidget* w = s->window;
    if (QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
    w->show();
    w->raise();
    w->activateWindow();
    if (!s->veil) {
        s->animating = false;
        return;
    }
    s->veil->setFill(QColor(0, 0, 0, kAppVPNShowAlpha));
    s->veil->show();
    s->veil->raise();
    veilAnimation(s->veil, kAppVPNShowMs, [](double p) { return int((1 - p) * kAppVPNShowAlpha); })
        ->start(QAbstractAnimation::DeleteWhenStopped);
    WeakState weak = s;
    QTimer::singleShot(kAppVPNShowEndMs, qApp, [weak] {
        auto live = weak.lock();
        if (!live) return;
        if (live->veil) {
            live->veil->hide();
            live->veil->setFill(QColor(0, 0, 0, 0));
        }
        live->animating = false;
    });
}

void hideWindowAnimated(const StatePtr& s) {
    if (!s->window || s->animating) return;
    s->animating = true;
    if (!s->veil) {
        s->window->hide();
        s->animating = false;
        return;
    }
    s->veil->setFill(QColor(0, 0, 0, 0));
    s->veil->show();
    s->veil->raise();
    veilAnimation(s->veil, kAppVPNHideMs, [](double p) { return int(p * kAppVPNHideAlpha); })
        ->start(QAbstractAnimation::DeleteWhenStopped);
    WeakState weak = s;
    QTimer::singleShot(kAppVPNHideEndMs, qApp, [weak] {
        auto live = weak.lock();
        if (!live) return;
        if (live->window) live->window->hide();
        if (live->veil) {
            live->veil->hide();
            live->veil->setFill(QColor(0, 0, 0, 0));
        }
        live->animating = false;
    });
}

// The picker's scrolling list: its heading over a selector of the running
// programs, whose choice is recorded in choice.
struct PickerList {
    QScrollArea* scroll;
    QLabel* heading;
    QComboBox* combo;
};
PickerList pickerList(QDialog* dlg, const std::vector<std::string>& apps, const std::shared_ptr<std::string>& choice) {
    auto* scroll = new QScrollArea(dlg);
    auto* inner = new QWidget(scroll);
    auto* heading = label(Tr("ui.appvpn.running.foreground"), int(theme().size("text")), true, inner);
    heading->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    auto* cell = new QWidget(inner);
    auto* combo = new QComboBox(cell);
    for (const std::string& a : apps) combo->addItem(QString::fromStdString(a));
    combo->setCurrentIndex(0);
    QObject::connect(combo, &QComboBox::currentTextChanged, dlg, [choice](const QString& text) {
        if (!text.trimmed().isEmpty()) *choice = text.toStdString();
    });
    cell->setFixedSize(200, 38);
    auto* cellBox = new QVBoxLayout(cell);
    cellBox->setContentsMargins(0, 0, 0, 0);
    cellBox->addWidget(combo);

    auto* column = new QVBoxLayout(inner);
    column->addWidget(heading, 0, Qt::AlignHCenter);
    column->addWidget(cell, 0, Qt::AlignHCenter);
    column->addStretch(1);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumSize(260, 130);
    scroll->setWidget(inner);
    return {scroll, heading, combo};
}

void showPicker(const StatePtr& s, const std::vector<std::string>& apps) {
    if (s->picker) s->picker->close();
    auto* dlg = new QDialog(s->window);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    // The recorded choice lives as long as the dialog's handlers.
    auto choice = std::make_shared<std::string>(apps.front());
    auto [scroll, heading, combo] = pickerList(dlg, apps, choice);

    WeakState weak = s;
    QPointer<QDialog> guard(dlg);
    auto* close = custom::NewCustomButton(Tr("ui.close"), kCloseBg, kCloseHover, kCloseText,
                                          [guard] { postTo(guard, [guard] { guard->close(); }); }, dlg);
    auto* add = custom::NewCustomButton(Tr("ui.appvpn.add"), kAddBg, kAddHover, kAddText, [weak, guard, choice] {
        postTo(guard, [weak, guard, choice] {
            auto live = weak.lock();
            if (live && !choice->empty() && live->entry) {
                // Fires the entry's handler, which saves and updates the engine.
                live->entry->setPlainText(QString::fromStdString(
                    appendAppPath(live->entry->toPlainText().toStdString(), *choice)));
            }
            guard->close();
        });
    }, dlg);
    auto* buttons = new QHBoxLayout;
    fillActionRow(buttons, add, close);

    auto* outer = new QVBoxLayout(dlg);
    outer->addWidget(scroll, 1);
    outer->addLayout(buttons);

    s->picker = dlg;
    s->pickerHeading = heading;
    s->pickerChoice = combo;
    s->pickerAdd = add;
    s->pickerClose = close;
    s->pickerActions = buttons;
    dlg->resize(300, 210);
    dlg->open();
}

void pickRunningAppFor(const WeakState& weak) {
    AppVPNWindow::Lister lister;
    {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard<std::mutex> lock(s->listerMu);
        lister = s->lister;
    }
    utils::Result<std::vector<std::string>> apps = lister(appContext());
    postTo(qApp, [weak, apps] {
        auto s = weak.lock();
        if (!s || !s->window) return;
        if (!apps) {
            TLOGF("[appvpn] list running apps failed: %s", apps.error().message().c_str());
            openDialog(s->window, DialogKind::Error, Tr("dialog.appvpn.list_failed"));
        } else if (apps->empty()) {
            openDialog(s->window, DialogKind::Info, Tr("dialog.appvpn.no_running_apps"));
        } else {
            showPicker(s, *apps);
        }
    });
}

// The list of programs as the user edits it: every change is saved and
// handed to the engine.
QPlainTextEdit* appListEntry(engine::Manager* engine, int textPx, QWidget* parent) {
    auto* entry = new AppListEdit(parent);
    entry->setWordWrapMode(QTextOption::WordWrap);
    entry->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    entry->setFont(theme().font(textPx));
    entry->setPlaceholderText(Tr(platformTextKey("ui.appvpn.placeholder")));
    entry->setAccessibleName(Tr("ui.appvpn.apps"));
    const int margins = 2 * (entry->frameWidth() + int(entry->document()->documentMargin()));
    entry->setMinimumHeight(entry->fontMetrics().lineSpacing() * kEntryMinRows + margins);
    // Loaded before the handler is attached: loading saves nothing.
    entry->setPlainText(storedList());
    alignToLanguage(entry);
    QObject::connect(entry, &QPlainTextEdit::textChanged, entry, [entry, engine] {
        QString text = entry->toPlainText();
        setPreference(kAppVPNAppsKey, text);
        engine->SetTunIncludeApps(parseAppList(text.toStdString()));
    });
    return entry;
}

void build(const StatePtr& s) {
    WeakState weak = s;
    auto* w = new AppListWindow(s->parent);
    w->setWindowTitle(Tr("ui.appvpn.window.title"));
    w->resize(kAppVPNWindowWidth, kAppVPNWindowHeight);
    w->setFixedSize(kAppVPNWindowWidth, kAppVPNWindowHeight);
    w->onCloseRequest = [weak] {
        if (auto live = weak.lock()) hideWindowAnimated(live);
    };

    auto* stack = new Stack(w);
    auto* content = new QWidget(stack);
    const int textPx = int(theme().size("text"));
    auto* title = label(Tr("ui.appvpn.apps"), textPx + 2, true, content);
    QWidget* titleRow = directionalRow(title, content);

    QPlainTextEdit* entry = appListEntry(s->engine, textPx, content);

    // An empty list says what it is for, in the entry's lower part (the
    // placeholder's examples keep the top), until something is typed.
    auto* empty = new QWidget(entry->viewport());
    auto* emptyLine = label(Tr("ui.appvpn.empty"), textPx, false, empty);
    emptyLine->setWordWrap(true);
    emptyLine->setAlignment(Qt::AlignCenter);
    emptyLine->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* emptyAdd = custom::NewCustomButton(Tr("ui.appvpn.add"), QColor(0, 0, 0, 0), theme().color("menuBackground"),
                                             theme().color("foreground"), [weak] { pickRunningAppFor(weak); }, empty);
    emptyAdd->SetOutline(theme().color("outline"), 1);
    auto* ev = new QVBoxLayout(empty);
    ev->addWidget(emptyLine);
    ev->addWidget(emptyAdd, 0, Qt::AlignHCenter);
    auto* overEntry = new QVBoxLayout(entry->viewport());
    overEntry->addStretch(1);
    overEntry->addWidget(empty);
    auto showEmpty = [entry, empty] { empty->setVisible(entry->toPlainText().trimmed().isEmpty()); };
    showEmpty();
    QObject::connect(entry, &QPlainTextEdit::textChanged, empty, showEmpty);

    auto* hint = label(Tr(platformTextKey("ui.appvpn.hint")), textPx - 2, false, content);
    hint->setWordWrap(true);
    applyDirectionalLabel(hint);

    auto* add = custom::NewCustomButton(Tr("ui.appvpn.add"), kAddBg, kAddHover, kAddText,
                                        [weak] { pickRunningAppFor(weak); }, content);
    auto* close = custom::NewCustomButton(Tr("ui.close"), kCloseBg, kCloseHover, kCloseText, [weak, w] {
        postTo(w, [weak] {
            if (auto live = weak.lock()) hideWindowAnimated(live);
        });
    }, content);

    auto* border = new QVBoxLayout(content);
    const int pad = int(theme().size("padding"));
    border->setContentsMargins(pad, pad, pad, pad);
    border->addWidget(titleRow);
    auto* centre = new QVBoxLayout;
    centre->addWidget(entry);
    centre->addStretch(1);
    centre->addWidget(hint);
    border->addLayout(centre, 1);
    auto* bottom = new QHBoxLayout;
    fillActionRow(bottom, add, close);
    border->addLayout(bottom);

    auto* veil = new Veil(stack);
    stack->setContents({content, veil});
    veil->hide();
    auto* root = new QVBoxLayout(w);
    root->setContentsMargins(0, 0, 0, 0);
    root->addWidget(stack);

    s->window = w;
    s->veil = veil;
    s->title = title;
    s->titleRow = titleRow;
    s->entry = entry;
    s->hint = hint;
    s->empty = empty;
    s->emptyLine = emptyLine;
    s->emptyAdd = emptyAdd;
    s->addBtn = add;
    s->closeBtn = close;
    s->actions = bottom;
}

}  // namespace

AppVPNWindow::AppVPNWindow(engine::Manager& engine, QWidget* parent) : s_(std::make_shared<State>()) {
    s_->engine = &engine;
    s_->parent = parent;
}

AppVPNWindow::~AppVPNWindow() {
    if (s_->picker) delete s_->picker.data();
    if (s_->window) delete s_->window.data();
}

void AppVPNWindow::open() {
    if (!qApp) return;
    WeakState weak = s_;
    if (s_->window) {
        postTo(qApp, [weak] {
            auto s = weak.lock();
            if (!s) return;
            if (s->entry) s->entry->setPlainText(storedList());
            showWindowAnimated(s);
        });
        return;
    }
    build(s_);
    postTo(qApp, [weak] {
        if (auto s = weak.lock()) showWindowAnimated(s);
    });
}

void AppVPNWindow::showAnimated() { showWindowAnimated(s_); }
void AppVPNWindow::hideAnimated() { hideWindowAnimated(s_); }
void AppVPNWindow::enforceSize() { enforceWindowSize(s_); }
void AppVPNWindow::pickRunningApp() { pickRunningAppFor(s_); }

void AppVPNWindow::setLister(Lister lister) {
    std::lock_guard<std::mutex> lock(s_->listerMu);
    s_->lister = std::move(lister);
}

void AppVPNWindow::refreshTexts() {
    State& s = *s_;
    if (s.window) {
        s.window->setWindowTitle(Tr("ui.appvpn.window.title"));
        enforceWindowSize(s_);
    }
    if (s.title) {
        s.title->setText(Tr("ui.appvpn.apps"));
        applyDirectionalRow(s.titleRow, s.title);
    }
    if (s.hint) {
        s.hint->setText(Tr(platformTextKey("ui.appvpn.hint")));
        applyDirectionalLabel(s.hint);
    }
    if (s.entry) {
        s.entry->setPlaceholderText(Tr(platformTextKey("ui.appvpn.placeholder")));
        alignToLanguage(s.entry);
    }
    fillActionRow(s.actions, s.addBtn, s.closeBtn);
    fillActionRow(s.pickerActions, s.pickerAdd, s.pickerClose);
    if (s.addBtn) s.addBtn->SetText(Tr("ui.appvpn.add"));
    if (s.emptyLine) s.emptyLine->setText(Tr("ui.appvpn.empty"));
    if (s.emptyAdd) s.emptyAdd->SetText(Tr("ui.appvpn.add"));
    if (s.closeBtn) s.closeBtn->SetText(Tr("ui.close"));
    if (s.pickerHeading) s.pickerHeading->setText(Tr("ui.appvpn.running.foreground"));
    if (s.pickerAdd) s.pickerAdd->SetText(Tr("ui.appvpn.add"));
    if (s.pickerClose) s.pickerClose->SetText(Tr("ui.close"));
}

bool AppVPNWindow::animating() const { return s_->animating; }
QWidget* AppVPNWindow::window() const { return s_->window; }
QWidget* AppVPNWindow::veil() const { return s_->veil; }
QPlainTextEdit* AppVPNWindow::entry() const { return s_->entry; }
QLabel* AppVPNWindow::heading() const { return s_->title; }
QWidget* AppVPNWindow::headingRow() const { return s_->titleRow; }
QLabel* AppVPNWindow::hint() const { return s_->hint; }
QWidget* AppVPNWindow::emptyState() const { return s_->empty; }
QLabel* AppVPNWindow::emptyLine() const { return s_->emptyLine; }
custom::Button* AppVPNWindow::emptyAddButton() const { return s_->emptyAdd; }
custom::Button* AppVPNWindow::addButton() const { return s_->addBtn; }
custom::Button* AppVPNWindow::closeButton() const { return s_->closeBtn; }
QDialog* AppVPNWindow::picker() const { return s_->picker; }
QLabel* AppVPNWindow::pickerHeading() const { return s_->pickerHeading; }
QComboBox* AppVPNWindow::pickerChoice() const { return s_->pickerChoice; }
custom::Button* AppVPNWindow::pickerAddButton() const { return s_->pickerAdd; }
custom::Button* AppVPNWindow::pickerCloseButton() const { return s_->pickerClose; }

}  // namespace gui
