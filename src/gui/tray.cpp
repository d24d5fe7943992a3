/*
 * Turns snapshots of the dashboard's state into a tray menu and swaps in a new Select submenu when
 * what it shows has changed. Setup creates the icon object at once and the menu after a delay.
 * From then on, update requests pass through a debouncer to a rebuild that compares a signature of
 * the state with the last one. The connection icon takes its own path: numbered requests that
 * retry until the menu is ready, where the newest wins. Both paths end on the UI thread and depend
 * on the same ready flag.
 */
#include "gui/tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>

#include "gui/i18n.h"
#include "utils/log.h"

namespace gui {
namespace {

constexpr char16_t kCheckMark[] = u" \u2713";

// A menu text shows "&" as a mnemonic marker; a remark keeps its own.
QString menuText(QString label) { return label.replace(QLatin1Char('&'), QLatin1String("&&")); }

}  // namespace

// Each remark is paired with its UTF-8 bytes up front, so the conversion runs once per remark and
// not at every comparison.
QStringList sortedRemarks(const QStringList& remarks) {
    std::vector<std::pair<QByteArray, QString>> keyed;
    keyed.reserve(size_t(remarks.size()));
    for (const QString& r : remarks) keyed.emplace_back(r.toUtf8(), r);
    // Byte order of UTF-8, which QString's UTF-16 order differs from above U+FFFF.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // unique drops only neighbouring equals, which the sort has just brought together: b, a, b
    // becomes a, b, b and then a, b.
    keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                keyed.end());
    QStringList out;
    out.reserve(qsizetype(keyed.size()));
    for (auto& k : keyed) out.append(std::move(k.second));
    return out;
}

// Holds what the submenu and the enabled states depend on, so equal signatures mean there is
// nothing to redraw. A figure for a remark that is not listed leaves it unchanged. Connected, with
// A selected and "35 ms" known for A: "1::A::A<tab>35 ms|B".
QString traySignature(const TrayState& s) {
    QStringList entries;
    for (const QString& r : sortedRemarks(s.remarks)) entries << (s.latencies.contains(r) ? r + '\t' + s.latencies[r] : r);
    return QString(s.connected ? "1" : "0") + "::" + s.selection + "::" + entries.join('|');
}

std::vector<TrayEntry> trayEntries(const TrayState& s) {
    std::vector<TrayEntry> out;
    for (const QString& r : sortedRemarks(s.remarks)) {
        QString label = r;
        if (auto it = s.latencies.constFind(r); it != s.latencies.constEnd()) label += QString::fromUtf8(" · ") + it.value();
        // Added after the figure, so a selected entry reads "A · 35 ms ✓".
        if (r == s.selection) label += QString::fromUtf16(kCheckMark);
        out.push_back({r, label, !s.connected});
    }
    return out;
}

// These two hooks are called without a check later on, so they must never be empty; the others are
// tested before each use.
Tray::Tray(TrayHooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {
    if (!hooks_.available) hooks_.available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!hooks_.resource) hooks_.resource = [](std::string_view name) { return assets::GetResource(name); };
}

Tray::~Tray() {
    // The icon is a child object and is deleted after the members, so it outlives the menu and has
    // to let go of it first.
    if (desk_) desk_->setContextMenu(nullptr);
}

void Tray::setupTray() {
    // desk_ is set before the delay starts, so a second call during the wait does nothing either.
    if (desk_ || !hooks_.available()) return;
    desk_ = new QSystemTrayIcon(this);
    // With this as the timer's context, the call is dropped if the tray is destroyed during the
    // delay.
    QTimer::singleShot(kTraySetupDelay, this, [this] { createMenu(); });
}

void Tray::createMenu() {
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->setTitle(QStringLiteral("Tunvora"));
    QMenu* m = trayMenu_.get();
    trayShowItem_ = m->addAction(QString(), this, [this] {
        if (hooks_.show) hooks_.show();
    });
    traySelectItem_ = new QAction(m);
    selectMenu_ = newSelectMenu();
    traySelectItem_->setMenu(selectMenu_.data());
    m->addAction(traySelectItem_);
    m->addSeparator();
    // The connect blocks for the whole start of the engine: never on the UI thread.
    trayConnectItem_ = m->addAction(QString(), this, [this] {
        if (hooks_.connect) Go(hooks_.connect);
    });
    trayDisconnectItem_ = m->addAction(QString(), this, [this] {
        if (hooks_.disconnect) Go(hooks_.disconnect);
    });
    m->addSeparator();
    trayQuitItem_ = m->addAction(QString(), this, [this] {
        if (hooks_.quit) hooks_.quit();
    });
    // The fixed entries were created without text and get it here.
    applyLabels();
    desk_->setContextMenu(m);
    desk_->setToolTip(QStringLiteral("Tunvora"));
    // Must precede updateTrayMenu, whose rebuild gives up while the flag is false. Icon requests
    // made earlier find it set at their next retry and replace the disconnected icon applied
    // below.
    trayReady_ = true;
    applyIcon(false);
    desk_->show();
    updateTrayMenu();
}

// Parented to the main menu, which must already exist and deletes whichever submenu is still
// attached.
QMenu* Tray::newSelectMenu() { return new QMenu(Tr("tray.select"), trayMenu_.get()); }

// Uses the actions unchecked, so it may run only after createMenu has made them.
void Tray::applyLabels() {
    trayShowItem_->setText(Tr("tray.show"));
    traySelectItem_->setText(Tr("tray.select"));
    if (selectMenu_) selectMenu_->setTitle(Tr("tray.select"));
    trayConnectItem_->setText(Tr("tray.connect"));
    trayDisconnectItem_->setText(Tr("tray.disconnect"));
    trayQuitItem_->setText(Tr("tray.quit"));
}

void Tray::updateTrayMenu() {
    // The debounced action can come due after the tray is gone.
    QPointer<Tray> self(this);
    trayMenuDeb_.Do(kTrayMenuDelay, [self] {
        if (self) self->rebuild();
    });
}

void Tray::rebuild() {
    if (!desk_ || !trayReady_) return;
    TrayState s = hooks_.state ? hooks_.state() : TrayState{};
    QString sig = traySignature(s);
    // The first rebuild always passes: lastTraySig_ starts empty, while even a blank state gives
    // "0::::".
    if (sig == lastTraySig_) return;
    lastTraySig_ = sig;

    QMenu* sub = newSelectMenu();
    for (const TrayEntry& e : trayEntries(s)) {
        // The action keeps its own copy of the plain remark, because the entry list ends with this
        // function and the label carries extras the hook could not match. The update afterwards
        // moves the check mark.
        QAction* a = sub->addAction(menuText(e.label), this, [this, remark = e.remark] {
            if (hooks_.select) hooks_.select(remark);
            updateTrayMenu();
        });
        a->setEnabled(e.enabled);
    }
    traySelectItem_->setEnabled(true);
    // The new submenu is attached before the old one is given up, so the entry never points to a
    // menu due for deletion.
    traySelectItem_->setMenu(sub);
    // The old submenu may still be delivering the click that led here.
    if (selectMenu_) selectMenu_->deleteLater();
    selectMenu_ = sub;
    trayConnectItem_->setEnabled(!s.connected);
    trayDisconnectItem_->setEnabled(s.connected);
    desk_->setContextMenu(trayMenu_.get());
}

void Tray::hideIcon() {
    if (desk_) desk_->hide();
}

QList<QAction*> Tray::subscriptionItems() const { return selectMenu_ ? selectMenu_->actions() : QList<QAction*>{}; }

void Tray::refreshTrayLanguage() {
    // Nothing is lost by returning here: createMenu labels the entries in the language current at
    // that time.
    if (!trayReady_) return;
    applyLabels();
    desk_->setContextMenu(trayMenu_.get());
    updateTrayMenu();
}

void Tray::setTrayConnected(bool connected) {
    // Numbered at the call, not when the posted action runs. If 1 (connected) and 2 (disconnected)
    // both wait for the menu, 1 finds the counter at 2 and stops, and 2 sets the icon.
    quint64 request = ++iconRequest_;
    postTo(this, [this, connected, request] { applyIconWhenReady(connected, request); });
}

void Tray::applyIconWhenReady(bool connected, quint64 request) {
    // A later request has taken over: its own retries carry the newer state.
    if (request != iconRequest_.load()) return;
    if (!trayReady_) {
        // The retry keeps its number, so a newer request can still end it.
        QTimer::singleShot(kTrayIconRetry, this, [this, connected, request] { applyIconWhenReady(connected, request); });
        return;
    }
    applyIcon(connected);
}

// Needs desk_ to exist. When the image cannot be loaded or read, the failure is logged and the
// previous icon stays.
void Tray::applyIcon(bool connected) {
    const char* name = connected ? kTrayIconConnected : kTrayIconDisconnected;
    auto res = hooks_.resource(name);
    QPixmap pm;
    if (!res) {
        TLOGF("tray icon load failed: %s", res.error().message().c_str());
        return;
    }
    if (!pm.loadFromData(reinterpret_cast<const uchar*>(res->bytes.data()), uint(res->bytes.size()))) {
        TLOGF("tray icon load failed: %s", ("not a readable image: " + std::string(name)).c_str());
        return;
    }
    desk_->setIcon(QIcon(pm));
}

}  // namespace gui
