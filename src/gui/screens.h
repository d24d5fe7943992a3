#pragma once
// The record of the dashboard: QPointers to its widgets, built by the
// controller's builder functions.

#include <QPointer>
#include <QString>
#include <QColor>
#include <QHash>
#include <map>
#include <vector>
#include <optional>

#include "api/api.h"
#include "engine/latency.h"
#include "engine/manager.h"
#include "gui/custom/button.h"
#include "gui/custom/fancylabel.h"
#include "gui/custom/togglepill.h"
#include "gui/iconbutton.h"
#include "gui/ringbutton.h"
#include "gui/traffic.h"
#include "gui/uptime.h"
#include "gui/ui.h"
#include "utils/context.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace gui {

class CommonGUI;

struct DashboardWidgets {
    QPointer<custom::FancyLabel> usernameLabel;
    QPointer<QComboBox> configSelector;
    QPointer<QLabel> modeLabel;
    QPointer<QWidget> appVPNRowSlot, appVPNRowSpacer;
    QPointer<QLabel> labelStatus;
    QPointer<RingButton> ringBtn;
    QPointer<TrafficPanel> trafficPanel;
    QPointer<QWidget> trafficBox;
    QPointer<QWidget> mainLayoutBg;
    bool connected = false;
    int httpPort = 0, socksPort = 0;
    engine::Mode mode = engine::Mode::Proxy;
    QPointer<custom::TogglePill> dnsFallbackToggle;
    QPointer<custom::TogglePill> killSwitchToggle;
    QPointer<custom::FancyLabel> expireDate;
    QPointer<custom::FancyLabel> availableTraffic;
    QPointer<CustomIconButton> logoutBtn, buySubBtn;
    std::map<QString, api::InboundItem> inbounds;
    QPointer<CustomIconButton> menuBtn;
    ImageRef menuActiveRes, menuInactiveRes;
    QPointer<CustomIconButton> linkBtn, vpnBtn, appVPNBtn;
    ImageRef appManageRes, vpnOnRes, vpnOffRes, vpnAppRes;
    QPointer<UptimePanel> uptimePanel;
    QPointer<QWidget> sidePanel;
    bool sidePanelVisible = false;
    QPointer<QWidget> mainRoot, mainLayoutStack;
    QPointer<CustomIconButton> languageBtn;
    ImageRef logoRes;
    QPointer<QWidget> appLogo;
    // The periodic loops of the dashboard; empty while not running.
    std::optional<utils::Context> inboundsCancel, uptimeCancel, statsCancel;
    // Translation key of the status line's text; empty means "ui.status.inactive".
    QString statusKey;
    bool proxyFailure = false;  // connected without the desktop's proxy setting
    // The colour of the status line's state; unset before the first state.
    std::optional<QColor> statusColor;
    // The latency test: its button, the chosen server's figure under the
    // selector, and the figures of the current list by label.
    QPointer<CustomIconButton> latencyBtn;
    QPointer<QLabel> latencyLabel;
    QHash<QString, engine::Latency> latencies;
    std::optional<utils::Context> latencyCancel;
    quint64 latencyRun = 0;  // bumped by every start and stop: older results are dropped
    bool latencyRunning = false;
    std::vector<engine::LatencyServer> latencyServers;  // what the running test measures
    // The user picked a server in this session: the fastest is no longer preselected.
    bool userChoseServer = false;
};


}  // namespace gui
