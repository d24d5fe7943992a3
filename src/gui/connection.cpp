// Connecting and disconnecting: the ring button's tap, the two actions that
// drive the engine, the exit of the core, and the mode button.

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

const QColor kInactive(0xE6, 0xE8, 0xEC, 220);
const QColor kConnecting(0xB4, 0xE6, 0x32, 220);
const QColor kConnected(0x2C, 0xE6, 0x6F, 220);
const QColor kDisconnecting(0xE6, 0xBE, 0x32, 220);

struct ModeLook {
    QColor bg, hover;
    const char* label;
};

ModeLook modeLook(engine::Mode m) {
    switch (m) {
        case engine::Mode::Tun: return {QColor(0x46, 0x48, 0x4A, 200), QColor(0x50, 0x52, 0x54, 220), "ui.mode.tun"};
        case engine::Mode::AppVPN: return {QColor(0x46, 0x48, 0x4A, 200), QColor(0x50, 0x52, 0x54, 220), "ui.mode.appvpn"};
        default: return {QColor(0, 0, 0, 0), QColor(0x2D, 0x2F, 0x31, 120), "ui.mode.proxy"};
    }
}

}  // namespace

const char* connectFailureKey(std::optional<engine::ErrorKind> kind) {
    switch (kind.value_or(engine::ErrorKind::CoreStart)) {
        case engine::ErrorKind::Link: return "dialog.connect.link";
        case engine::ErrorKind::Port: return "dialog.connect.port";
        case engine::ErrorKind::SystemProxy: return "dialog.connect.proxy";
        case engine::ErrorKind::Elevation: return "dialog.connect.elevation";
        case engine::ErrorKind::Build:
        case engine::ErrorKind::CoreStart: return "dialog.connect.core";
        default: return "dialog.connect.failed";
    }
}

void CommonGUI::setStatusLine(const char* key, const QColor& color) {
    // The colour belongs to the state: a rebuilt dashboard shows it again.
    if (key) dashboard_.statusColor = color;
    QLabel* l = dashboard_.labelStatus;
    if (!l) return;
    if (key) l->setText(Tr(key));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
}

void CommonGUI::publishSelection() {
    std::lock_guard lock(selMu_);
    Selection& s = selection_;
    s.ready = dashboard_.configSelector != nullptr;
    s.remark = s.ready ? dashboard_.configSelector->currentText().toStdString() : std::string();
    auto it = dashboard_.inbounds.find(QString::fromStdString(s.remark));
    s.item = it == dashboard_.inbounds.end() ? std::nullopt : std::optional<api::InboundItem>(it->second);
    s.mode = dashboard_.mode;
    s.httpPort = dashboard_.httpPort;
    s.socksPort = dashboard_.socksPort;
}

CommonGUI::Selection CommonGUI::selection() const {
    std::lock_guard lock(selMu_);
    return selection_;
}

void CommonGUI::ringTapped() {
    RingButton* ring = dashboard_.ringBtn;
    if (!ring) return;
    if (ring->locked) return;
    ring->locked = true;
    startPulse();
    QPointer<RingButton> guard(ring);
    if (ring->Active) {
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

void CommonGUI::startPulse() {
    RingButton* ring = dashboard_.ringBtn;
    if (!ring) return;
    if (ring->pulse) ring->pulse->stop();
    auto* a = new QVariantAnimation(ring);
    a->setStartValue(0.0);
    a->setEndValue(1.0);
    a->setDuration(220);
    a->setEasingCurve(QEasingCurve::InOutQuad);
    QPointer<RingButton> guard(ring);
    QObject::connect(a, &QVariantAnimation::valueChanged, ring, [guard](const QVariant& v) {
        if (guard) guard->SetScale(float(1.0 - 0.08 * std::sin(M_PI * v.toDouble())));
    });
    ring->pulse = a;
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

// Runs on a background task: the checks, the engine's start and what the
// user sees of each are posted to the window.
utils::Status CommonGUI::btnConnectOnTapped() {
    Selection sel = selection();
    if (auto ok = checkConnectable(sel); !ok) return ok;
    announceConnecting(sel);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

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
    postTo(window_, [this] { dashboard_.statusKey = "ui.status.connecting"; });
    discord::setActivity("Connecting", sel.remark);
    postTo(window_, [this] {
        setStatusLine("ui.status.connecting", kConnecting);
        setModeButtonsEnabled(false);
        if (dashboard_.dnsFallbackToggle) dashboard_.dnsFallbackToggle->SetDisabled(true);
    });
}

void CommonGUI::announceConnectFailed(const utils::Error& err) {
    discord::setActivity("Disconnected", "Idle");
    // Disconnect, logout, quit or a dismissed administrator prompt: the
    // user asked for it, nothing to report.
    auto kind = engine::KindOf(err);
    bool canceled = kind == engine::ErrorKind::Canceled;
    // The user reads what happened and what to do; the detail goes to the log.
    TLOGF("[connect] %s: %s", canceled ? "canceled" : "failed", err.message().c_str());
    const char* key = connectFailureKey(kind);
    // The core's own line says what to fix (a rejected server address, say).
    const engine::StartError* why = err.find<engine::StartError>();
    QString reason = why ? QString::fromStdString(why->reason) : QString();
    postTo(window_, [this, key, canceled, reason] {
        dashboard_.statusKey = "ui.status.inactive";
        if (!canceled) openDialog(window_, DialogKind::Error, reason.isEmpty() ? Tr(key) : Tr(key) + "\n\n" + reason);
        setStatusLine("ui.status.inactive", kInactive);
        setModeButtonsEnabled(true);
        if (dashboard_.dnsFallbackToggle) dashboard_.dnsFallbackToggle->SetDisabled(false);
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
        dashboard_.proxyFailure = !proxyFailure.isEmpty();
        showConnectedStatus(true);
        if (!proxyFailure.isEmpty())
            openDialog(window_, DialogKind::Warning,
                       QString::asprintf(Tr("dialog.connect.noproxy").toUtf8().constData(), httpPort) + "\n\n" +
                           proxyFailure);
        if (dashboard_.configSelector) dashboard_.configSelector->setEnabled(false);
        setModeButtonsEnabled(false);
        if (dashboard_.dnsFallbackToggle) dashboard_.dnsFallbackToggle->SetDisabled(true);
        setConnectButtonState(true);
        startTrafficLoop(dashboard_.statsCancel, [this] { return dashboard_.trafficPanel.data(); }, addr, secret,
                         [this](bool answering) { showConnectedStatus(answering); });
        if (tray_) {
            tray_->setTrayConnected(true);
            tray_->updateTrayMenu();
        }
    });
}

void CommonGUI::showConnectedStatus(bool answering) {
    if (!dashboard_.connected && dashboard_.statusKey != "ui.status.connecting") return;
    const char* key = !answering               ? "ui.status.stalled"
                      : dashboard_.proxyFailure ? "ui.status.noproxy"
                                              : "ui.status.connected";
    dashboard_.statusKey = key;
    setStatusLine(key, answering && !dashboard_.proxyFailure ? kConnected : kDisconnecting);
}

void CommonGUI::onCoreExit() {
    dashboard_.statusKey = "ui.status.inactive";
    discord::setActivity("Disconnected", "Idle");
    setStatusLine("ui.status.inactive", kInactive);
    stopTrafficLoop(dashboard_.statsCancel, [this] { return dashboard_.trafficPanel.data(); });
    if (tray_) {
        tray_->setTrayConnected(false);
        tray_->updateTrayMenu();
    }
    if (dashboard_.configSelector) dashboard_.configSelector->setEnabled(true);
    setModeButtonsEnabled(true);
    if (dashboard_.dnsFallbackToggle) dashboard_.dnsFallbackToggle->SetDisabled(false);
    setConnectButtonState(false);
    // A core that ended by itself may have left its block up.
    if (mgr_->TunKillSwitch()) checkBlockLeftBehind();
}

void CommonGUI::btnDisconnectOnTapped() {
    postTo(window_, [this] { dashboard_.statusKey = "ui.status.disconnecting"; });
    discord::setActivity("Disconnected", "Idle");
    postTo(window_, [this] { setStatusLine("ui.status.disconnecting", kDisconnecting); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Go([this] {
        mgr_->Stop();
        postTo(window_, [this] {
            stopTrafficLoop(dashboard_.statsCancel, [this] { return dashboard_.trafficPanel.data(); });
            if (dashboard_.configSelector) dashboard_.configSelector->setEnabled(true);
            setModeButtonsEnabled(true);
            if (dashboard_.dnsFallbackToggle) dashboard_.dnsFallbackToggle->SetDisabled(false);
            if (tray_) {
                tray_->setTrayConnected(false);
                tray_->updateTrayMenu();
            }
        });
    });
    postTo(window_, [this] {
        dashboard_.statusKey = "ui.status.inactive";
        setStatusLine("ui.status.inactive", kInactive);
        setConnectButtonState(false);
    });
}

void CommonGUI::setConnectButtonState(bool connected) {
    dashboard_.connected = connected;
    RingButton* ring = dashboard_.ringBtn;
    postTo(ring, [ring, connected] {
        ring->Active = connected;
        ring->Refresh();
    });
}

void CommonGUI::setMode(engine::Mode m) {
    dashboard_.mode = m;
    applyModeIcons();
    applyModeLabel();
    applyAppVPNButtonVisibility(m, dashboard_.appVPNBtn, dashboard_.appVPNRowSlot, dashboard_.appVPNRowSpacer);
    publishSelection();
}

void CommonGUI::applyModeIcons() {
    DashboardWidgets& g = dashboard_;
    if (!g.vpnBtn) return;
    ImageRef icon = g.mode == engine::Mode::Tun      ? g.vpnOnRes
                    : g.mode == engine::Mode::AppVPN ? (g.vpnAppRes ? g.vpnAppRes : g.vpnOnRes)
                                                     : g.vpnOffRes;
    ModeLook look = modeLook(g.mode);
    g.vpnBtn->SetIcon(icon);
    g.vpnBtn->SetColors(look.bg, look.hover, QColor(0xE6, 0xE8, 0xEC, 255));
    nameControl(g.vpnBtn, Tr(look.label));
}

void CommonGUI::applyModeLabel() {
    if (!dashboard_.modeLabel) return;
    dashboard_.modeLabel->setText(Tr(modeLook(dashboard_.mode).label));
    nameControl(dashboard_.vpnBtn, Tr(modeLook(dashboard_.mode).label));
}

void CommonGUI::setModeButtonsEnabled(bool enabled) {
    for (CustomIconButton* b : {dashboard_.vpnBtn.data(), dashboard_.appVPNBtn.data()})
        if (b) b->setEnabled(enabled);
    if (dashboard_.killSwitchToggle) dashboard_.killSwitchToggle->SetDisabled(!enabled);
}

}  // namespace gui
