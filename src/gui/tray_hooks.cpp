// The tray's view of the dashboard and the actions it starts there.

#include <QComboBox>
#include <QCoreApplication>

#include "gui/gui.h"
#include "gui/latency.h"
#include "gui/tray.h"

namespace gui {

// The hooks hold g by reference, so g must outlive them. available and resource stay empty here
// and get their defaults in Tray's constructor.
TrayHooks trayHooks(CommonGUI& g) {
    TrayHooks h;
    h.state = [&g] {
        DashboardState& m = g.state();
        TrayState s;
        s.connected = m.connected;
        // Without a main screen the selection stays empty.
        if (g.mainScreen()) s.selection = g.mainScreen()->configSelector()->currentText();
        // The order does not matter, since the tray sorts the remarks itself.
        for (const auto& [remark, item] : m.inbounds) {
            s.remarks << remark;
            if (auto it = m.latencies.constFind(remark); it != m.latencies.constEnd())
                s.latencies.insert(remark, latencyText(it.value()));
        }
        return s;
    };
    h.show = [&g] { g.showWindow(); };
    h.select = [&g](const QString& remark) {
        QComboBox* sel = g.mainScreen() ? g.mainScreen()->configSelector() : nullptr;
        // Exact and case-sensitive: "a" and "A" are two subscriptions.
        if (int i = sel ? sel->findText(remark, Qt::MatchExactly | Qt::MatchCaseSensitive) : -1; i >= 0)
            sel->setCurrentIndex(i);
        g.state().userChoseServer = true;
        // Called directly because setCurrentIndex emits no change signal when the remark is
        // already the current one.
        g.SetSelectedInboundTrafficAndExpiry();
    };
    // The hook returns nothing, so the result is dropped.
    h.connect = [&g] { (void)g.btnConnectOnTapped(); };
    h.disconnect = [&g] { g.btnDisconnectOnTapped(); };
    h.quit = [&g] { g.Quit(); };
    return h;
}

}  // namespace gui
