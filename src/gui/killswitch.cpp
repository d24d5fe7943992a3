// The kill switch: what the user is told
// when Tunvora or its core ended while the block held traffic.

#include <QComboBox>
#include <QMessageBox>

#include "engine/killswitch.h"
#include "gui/dialogs.h"
#include "gui/gui.h"
#include "utils/log.h"

namespace gui {

void CommonGUI::checkBlockLeftBehind() {
    Go([this] {
        if (!engine::BlockLeftBehind()) return;
        TLOG("kill switch: traffic is blocked since Tunvora ended while it was on");
        postTo(window_, [this] { showBlockedDialog(); });
    });
}

void CommonGUI::showBlockedDialog() {
    if (blockedDialog_) return;  // one is enough
    // Reconnecting needs a signed-in dashboard with a server to connect to.
    bool canConnect = main_ && main_->isVisible() && !main_->configSelector()->currentText().isEmpty() &&
                      !state_.connected;
    QStringList buttons{Tr("dialog.killswitch.unblock")};
    if (canConnect) buttons << Tr("dialog.killswitch.reconnect");
    blockedDialog_ = openChoiceDialog(window_, DialogKind::Warning, Tr("dialog.killswitch.blocked"), buttons,
                                      [this](int chosen) {
                                          if (chosen == 0) unblockTraffic();
                                          if (chosen == 1) reconnectBlocked();
                                      });
}

void CommonGUI::unblockTraffic() {
    bool elevate = mgr_->TunNeedsElevation();
    Go([this, elevate] {
        auto st = engine::Unblock(appContext(), elevate);
        if (!st) TLOGF("[WARN] kill switch: unblock: %s", st.error().message().c_str());
        QString reason = st ? QString() : QString::fromStdString(st.error().message());
        postTo(window_, [this, ok = bool(st), reason] {
            if (ok) openDialog(window_, DialogKind::Info, Tr("dialog.killswitch.unblocked"));
            else openDialog(window_, DialogKind::Error, Tr("dialog.killswitch.unblock.failed") + "\n\n" + reason);
        });
    });
}

void CommonGUI::reconnectBlocked() {
    // The block only gives way to a TUN run, which replaces it.
    if (state_.mode == engine::Mode::Proxy) setMode(engine::Mode::Tun);
    if (!state_.connected) main_->ringBtn()->press();
}

}  // namespace gui
