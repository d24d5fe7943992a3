// The kill switch: what the user is told
// when Tunvora or its core ended while the block held traffic.

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "engine/killswitch.h"
#include "gui/dialogs.h"
#include "gui/gui.h"
#include "gui/theme.h"
#include "utils/log.h"

namespace gui {

// The check runs inside Go, and the widgets are touched only in the function posted to the window.
// The banner stays behind when the dialog is closed.
void CommonGUI::checkBlockLeftBehind() {
    Go([this] {
        if (!engine::BlockLeftBehind()) return;
        TLOG("kill switch: traffic is blocked since Tunvora ended while it was on");
        postTo(window_, [this] {
            showBlockedBanner(true);
            showBlockedDialog();
        });
    });
}

// The bar is built at the first showing and reused later; hiding never builds it. It is in no
// layout of the window, so its size and place hold only for the window size at the time of the
// call.
void CommonGUI::showBlockedBanner(bool shown) {
    if (!shown || !window_) {
        if (blockedBanner_) blockedBanner_->hide();
        return;
    }
    if (!blockedBanner_) {
        auto* bar = new QFrame(window_);
        bar->setObjectName("blockedBanner");
        const Theme& t = theme();
        bar->setStyleSheet(QStringLiteral("QFrame#blockedBanner { background: %1; border: 1px solid %2;"
                                          " border-radius: 8px; } QLabel { color: %3; }")
                               .arg(t.color("menuBackground").name(), t.color("warning").name(),
                                    t.color("foreground").name()));
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(10, 6, 6, 6);
        auto* text = new QLabel(bar);
        text->setObjectName("blockedBannerText");
        text->setWordWrap(true);
        text->setFont(t.font(int(t.size("text"))));
        auto* unblock = new QPushButton(bar);
        unblock->setObjectName("blockedBannerUnblock");
        // With the bar as context, the connection ends when the bar is deleted.
        QObject::connect(unblock, &QPushButton::clicked, bar, [this] { unblockTraffic(); });
        row->addWidget(text, 1);
        row->addWidget(unblock);
        blockedBanner_ = bar;
    }
    // Texts afresh each time: the language may have changed since.
    auto* text = blockedBanner_->findChild<QLabel*>("blockedBannerText");
    // Both children are found by the object names given at creation, so the names must match in
    // the two places.
    auto* unblock = blockedBanner_->findChild<QPushButton*>("blockedBannerUnblock");
    text->setText(Tr("ui.killswitch.banner"));
    unblock->setText(Tr("dialog.killswitch.unblock"));
    blockedBanner_->setAccessibleName(Tr("ui.killswitch.banner"));
    // The application stays left-to-right, so the bar is mirrored explicitly, which puts the
    // button on the left for Persian and Arabic.
    blockedBanner_->setLayoutDirection(IsRTL() ? Qt::RightToLeft : Qt::LeftToRight);
    // Over the bottom of the main column, whatever the side panel does.
    const int margin = 8, width = std::min(window_->width(), 300) - 2 * margin;
    // The width comes first because the height of the wrapped text depends on it. A window 400
    // wide gives 300 - 16 = 284, one 280 wide gives 264.
    blockedBanner_->setFixedWidth(width);
    // Makes the layout take in the new texts before it is asked for a height.
    blockedBanner_->layout()->activate();
    const int h = blockedBanner_->heightForWidth(width);
    // heightForWidth gives -1 when the layout has no such height; the size hint serves then.
    blockedBanner_->resize(width, h > 0 ? h : blockedBanner_->sizeHint().height());
    // In a window 400 wide the bar of 284 starts at 400 - 284 - 8 = 108 for right-to-left
    // languages and at 8 otherwise.
    blockedBanner_->move(IsRTL() ? window_->width() - width - margin : margin,
                         window_->height() - blockedBanner_->height() - margin);
    blockedBanner_->show();
    // The bar overlaps its siblings in the window, so it has to be on top of them.
    blockedBanner_->raise();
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
                                          // The number is the position in buttons: 0 is there each
                                          // time, 1 only when canConnect added it. Another value
                                          // leaves the block and the banner as they are.
                                          if (chosen == 0) unblockTraffic();
                                          if (chosen == 1) reconnectBlocked();
                                      });
}

void CommonGUI::unblockTraffic() {
    // Read before Go, so that the manager is not used from inside the background function.
    bool elevate = mgr_->TunNeedsElevation();
    Go([this, elevate] {
        auto st = engine::Unblock(appContext(), elevate);
        if (!st) TLOGF("[WARN] kill switch: unblock: %s", st.error().message().c_str());
        QString reason = st ? QString() : QString::fromStdString(st.error().message());
        postTo(window_, [this, ok = bool(st), reason] {
            // After a failure the banner stays, and with it the button to try again.
            if (ok) showBlockedBanner(false);
            if (ok) openDialog(window_, DialogKind::Info, Tr("dialog.killswitch.unblocked"));
            else openDialog(window_, DialogKind::Error, Tr("dialog.killswitch.unblock.failed") + "\n\n" + reason);
        });
    });
}

void CommonGUI::reconnectBlocked() {
    // The block only gives way to a TUN run, which replaces it.
    if (state_.mode == engine::Mode::Proxy) setMode(engine::Mode::Tun);
    // Checked again because a connection may have come up while the dialog was open. The mode is
    // set before the press, so that the run it starts already uses it.
    if (!state_.connected) main_->ringBtn()->press();
}

}  // namespace gui
