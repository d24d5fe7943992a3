// Connecting and disconnecting: the ring button's tap, the two actions that
// drive the engine, the exit of the core, and the mode button.

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSettings>
#include <QVariantAnimation>
#include <cmath>
#include <thread>

#include "discord/discord.h"
#include "gui/appvpn.h"
#include "gui/dialogs.h"
#include "gui/tray.h"
#include "gui/gui.h"
#include "utils/log.h"

namespace gui {
namespace {

// Status line colours. kDisconnecting also serves the stalled and no-proxy states in
// showConnectedStatus.
const QColor kInactive(0xE6, 0xE8, 0xEC, 220);
const QColor kConnecting(0xB4, 0xE6, 0x32, 220);
const QColor kConnected(0x2C, 0xE6, 0x6F, 220);
const QColor kDisconnecting(0xE6, 0xBE, 0x32, 220);

}  // namespace

// An error without a kind is treated as CoreStart and gets the core text. The keys are string
// literals, so the pointer stays valid in lambdas that run later.
const char* connectFailureKey(std::optional<engine::ErrorKind> kind) {
    switch (kind.value_or(engine::ErrorKind::CoreStart)) {
        case engine::ErrorKind::Link: return "dialog.connect.link";
        case engine::ErrorKind::Port: return "dialog.connect.port";
        case engine::ErrorKind::SystemProxy: return "dialog.connect.proxy";
        case engine::ErrorKind::Elevation: return "dialog.connect.elevation";
        case engine::ErrorKind::TunDriver: return "dialog.connect.wintun";
        case engine::ErrorKind::Build:
        case engine::ErrorKind::CoreStart: return "dialog.connect.core";
        default: return "dialog.connect.failed";
    }
}

// Copies what a connect needs out of the widgets and state_ under selMu_, so a background task can
// read it through selection() without touching the UI. Since it reads a widget, it belongs on the
// UI thread. item is empty when the selector's text matches no stored entry.
void CommonGUI::publishSelection() {
    std::lock_guard lock(selMu_);
    Selection& s = selection_;
    s.ready = main_ != nullptr;
    s.remark = s.ready ? main_->configSelector()->currentText().toStdString() : std::string();
    auto it = state_.inbounds.find(QString::fromStdString(s.remark));
    s.item = it == state_.inbounds.end() ? std::nullopt : std::optional<api::InboundItem>(it->second);
    s.mode = state_.mode;
    s.httpPort = state_.httpPort;
    s.socksPort = state_.socksPort;
}

// Returns a copy made under the lock, so the caller keeps one consistent set of values even if the
// user changes something meanwhile.
CommonGUI::Selection CommonGUI::selection() const {
    std::lock_guard lock(selMu_);
    return selection_;
}

void CommonGUI::ringTapped() {
    RingButton* ring = main_->ringBtn();
    // A second tap is ignored until the task started by the first one has posted its unlock.
    if (ring->locked) return;
    ring->locked = true;
    main_->pulseRing();
    // The button may be destroyed while the task runs; the QPointer then becomes null instead of
    // dangling.
    QPointer<RingButton> guard(ring);
    if (ring->Active) {
        // Disconnecting shows the ring inactive at once, while connecting changes Active only when
        // the outcome is known.
        ring->Active = false;
        ring->Refresh();
        Go([this, guard] {
            btnDisconnectOnTapped();
            postTo(guard, [guard] { guard->locked = false; });
        });
        return;
    }
    Go([this, guard] {
        utils::Status st = btnConnectOnTapped();
        postTo(guard, [guard, ok = bool(st)] {
            guard->locked = false;
            guard->Active = ok;
            guard->Refresh();
        });
    });
}

// Runs on a background task: the checks, the engine's start and what the
// user sees of each are posted to the window.
utils::Status CommonGUI::btnConnectOnTapped() {
    // Works on one copy of the selection from the checks to the end. A failed check returns before
    // announceConnecting, so the status line and the controls keep their state.
    Selection sel = selection();
    if (auto ok = checkConnectable(sel); !ok) return ok;
    announceConnecting(sel);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The exit callback can fire long after this function has returned, so it holds a guarded
    // pointer to the window.
    QPointer<MainWindow> alive = window_;
    utils::Status st = mgr_->Start(appContext(), sel.item->Config, sel.httpPort, sel.socksPort, sel.mode,
                                   [this, alive](std::optional<utils::Error>) {
                                       // The supervisor's thread: hand the state change to the UI thread.
                                       postTo(alive, [this] { onCoreExit(); });
                                   });
    if (!st) {
        announceConnectFailed(st.error());
        return st;
    }
    announceConnected(sel);
    return {};
}

utils::Status CommonGUI::checkConnectable(const Selection& sel) {
    // Without a main view there is nothing to show a dialog over, so this case only returns the
    // error.
    if (!sel.ready) return utils::fail("config selector not ready");
    auto info = [this](const char* key) {
        postTo(window_, [this, key] { openDialog(window_, DialogKind::Info, Tr(key)); });
    };
    if (!sel.item) {
        info("dialog.select_or_enter");
        return utils::fail("no url");
    }
    if (sel.item->Config.empty()) {
        info("dialog.no_config_found");
        return utils::fail("no url");
    }
    // The list is read from the preferences at each connect, so edits made since the last run
    // count. Text of separators alone, such as " , ;", parses to no entries and is refused. The
    // engine gets the list here, before btnConnectOnTapped calls Start.
    if (sel.mode == engine::Mode::AppVPN) {
        auto apps = parseAppList(preference("appvpn.apps", "").toString().toStdString());
        if (apps.empty()) {
            info("dialog.appvpn.empty_apps");
            return utils::fail("app vpn apps list is empty");
        }
        mgr_->SetTunIncludeApps(apps);
    }
    return {};
}

void CommonGUI::announceConnecting(const Selection& sel) {
    postTo(window_, [this] {
        main_->setStatusLine("ui.status.connecting", kConnecting);
        // The second false leaves the config selector as it is; it is locked only once connected.
        setRunControlsEnabled(false, false);
    });
    discord::setActivity("Connecting", sel.remark);
}

void CommonGUI::announceConnectFailed(const utils::Error& err) {
    discord::setActivity("Disconnected", "Idle");
    // Disconnect, logout, quit or a dismissed administrator prompt: the
    // user asked for it, nothing to report.
    auto kind = engine::KindOf(err);
    // A canceled start still resets the status line, controls and ring below; only the dialog is
    // left out.
    bool canceled = kind == engine::ErrorKind::Canceled;
    // The user reads what happened and what to do; the detail goes to the log.
    TLOGF("[connect] %s: %s", canceled ? "canceled" : "failed", err.message().c_str());
    const char* key = connectFailureKey(kind);
    // The core's own line says what to fix (a rejected server address, say).
    const engine::StartError* why = err.find<engine::StartError>();
    // why points into err, which may be gone when the posted lambda runs, so the text is copied
    // now.
    QString reason = why ? QString::fromStdString(why->reason) : QString();
    postTo(window_, [this, key, canceled, reason] {
        if (!canceled) openDialog(window_, DialogKind::Error, reason.isEmpty() ? Tr(key) : Tr(key) + "\n\n" + reason);
        main_->setStatusLine("ui.status.inactive", kInactive);
        setRunControlsEnabled(true, false);
        setConnectButtonState(false);
    });
}

void CommonGUI::announceConnected(const Selection& sel) {
    discord::setActivity("Connected", sel.remark);
    engine::State now = mgr_->Snapshot();
    std::string addr = now.statsAddr, secret = now.statsSecret;
    // Listeners without the desktop's setting: applications go direct, so the
    // user is told instead of shown "Connected".
    QString proxyFailure = QString::fromStdString(now.systemProxyFailure);
    int httpPort = now.httpPort;
    postTo(window_, [this, addr, secret, proxyFailure, httpPort] {
        // Must be set before showConnectedStatus, which reads it to choose between the connected
        // and no-proxy texts.
        state_.proxyFailure = !proxyFailure.isEmpty();
        // state_.connected is still false on a fresh connect, so this call takes effect because
        // the status line still shows the connecting key.
        showConnectedStatus(true);
        showBlockedBanner(false);  // a run's traffic flows: any block was replaced
        if (!proxyFailure.isEmpty()) {
            // In plain words first; the tool's own message for whoever wants it.
            const QString address = QStringLiteral("127.0.0.1:%1").arg(httpPort);
            QMessageBox* box = openChoiceDialog(
                window_, DialogKind::Warning,
                QString::asprintf(Tr("dialog.connect.noproxy").toUtf8().constData(), httpPort), {Tr("dialog.copyAddress")},
                [address](int chosen) {
                    if (chosen == 0) QGuiApplication::clipboard()->setText(address);
                },
                Tr("dialog.ok"));
            box->setDetailedText(proxyFailure);
        }
        // Locks the mode buttons, the DNS fallback and the selector for the length of the run;
        // onCoreExit and btnDisconnectOnTapped unlock them.
        setRunControlsEnabled(false, true);
        setConnectButtonState(true);
        // The last callback lets the loop switch the status line between stalled and connected
        // while the run lasts.
        startTrafficLoop(state_.statsCancel, [this] { return trafficPanel(); }, addr, secret,
                         [this](bool answering) { showConnectedStatus(answering); });
        if (tray_) {
            tray_->setTrayConnected(true);
            tray_->updateTrayMenu();
        }
    });
}

// The first check drops a late report from the traffic loop once the run is over, so it cannot
// overwrite the inactive line. Not answering wins over a proxy failure: both together show the
// stalled text. Only an answering core without a proxy failure gets the connected colour.
void CommonGUI::showConnectedStatus(bool answering) {
    if (!state_.connected && main_->statusKey() != "ui.status.connecting") return;
    const char* key = !answering             ? "ui.status.stalled"
                      : state_.proxyFailure ? "ui.status.noproxy"
                                            : "ui.status.connected";
    main_->setStatusLine(key, answering && !state_.proxyFailure ? kConnected : kDisconnecting);
}

// Reached through the callback given to Start, which posts it to the UI thread because it touches
// widgets and the tray. It undoes what announceConnected set up.
void CommonGUI::onCoreExit() {
    discord::setActivity("Disconnected", "Idle");
    main_->setStatusLine("ui.status.inactive", kInactive);
    stopTrafficLoop(state_.statsCancel, [this] { return trafficPanel(); });
    if (tray_) {
        tray_->setTrayConnected(false);
        tray_->updateTrayMenu();
    }
    setRunControlsEnabled(true, true);
    setConnectButtonState(false);
    // A core that ended by itself may have left its block up.
    if (mgr_->TunKillSwitch()) checkBlockLeftBehind();
}

void CommonGUI::btnDisconnectOnTapped() {
    postTo(window_, [this] { main_->setStatusLine("ui.status.disconnecting", kDisconnecting); });
    discord::setActivity("Disconnected", "Idle");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Go([this] {
        mgr_->Stop();
        // The run controls come back only after Stop has returned, so the mode and configuration
        // stay locked while the engine is shutting down.
        postTo(window_, [this] {
            stopTrafficLoop(state_.statsCancel, [this] { return trafficPanel(); });
            setRunControlsEnabled(true, true);
            if (tray_) {
                tray_->setTrayConnected(false);
                tray_->updateTrayMenu();
            }
        });
    });
    // The inactive line and ring do not wait for Stop, so the user sees the result of the tap
    // right away.
    postTo(window_, [this] {
        main_->setStatusLine("ui.status.inactive", kInactive);
        setConnectButtonState(false);
    });
}

// Keeps the flag that showConnectedStatus checks in step with the ring. The flag is stored even
// before the main view exists.
void CommonGUI::setConnectButtonState(bool connected) {
    state_.connected = connected;
    if (main_) main_->showRingActive(connected);
}

void CommonGUI::setMode(engine::Mode m) {
    state_.mode = m;
    main_->showMode(m);
    // Must follow the change to state_.mode; otherwise the next connect would read the previous
    // mode from the published selection.
    publishSelection();
}

// selector says whether the config selector is touched at all, not its new state: (true, false)
// enables the mode buttons and DNS fallback and leaves the selector alone, while (false, true)
// disables all three.
void CommonGUI::setRunControlsEnabled(bool enabled, bool selector) {
    if (selector) main_->configSelector()->setEnabled(enabled);
    main_->setModeButtonsEnabled(enabled);
    main_->setDnsFallbackEnabled(enabled);
}

}  // namespace gui
