// A TUN mode in a build without the TUN driver (Windows without wintun.dll):
// the connect says what to do instead and leaves everything as it was.

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <atomic>
#include <gtest/gtest.h>

#include "gui/gui.h"
#include "gui/i18n.h"
#include "gui/ringbutton.h"
#include "gui/subscriptions.h"
#include "gui_main.h"
#include "quiet_effects.h"

using namespace gui;
using guitest::waitUntil;

namespace {

// The connect opens the dialog itself and hands out no pointer, so it is searched for among the
// top-level windows. Returns null while none is visible, which lets waitUntil poll it.
QMessageBox* visibleDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

TEST(Connection, ATunModeWithoutTheDriverSaysWhatToDoAndStaysDisconnected) {
    setPreference("ui.language", "en");
    setPreference("appvpn.apps", "chrome.exe");
    std::atomic<int> asked{0};
    auto fx = testutil::QuietEffects();
    // Answers that there is no driver and counts the questions. The counter is declared before the
    // GUI that owns the engine, so it outlives this reference to it.
    fx.tunDriverAvailable = [&] {
        ++asked;
        return false;
    };
    auto g = CommonGUI::New();
    // The replaced effects must be in place before prepare() and the first press.
    g->setEngine(std::make_unique<engine::Manager>(std::move(fx)));
    g->prepare();
    g->showWindow();
    api::InboundsResponse reply;
    reply.Success = true;
    reply.Data.Inbounds.push_back(
        {.Remark = "DE-1", .Config = "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:9?type=tcp#DE-1", .ExpireDate = "30"});
    g->applyInitialSubscriptions(prepareChoices(reply));
    g->fadeTo(g->mainScreen(), g->loginScreen());
    // The press has to wait until the fade is over and the main screen is the one shown.
    ASSERT_TRUE(waitUntil([&] { return !g->animating() && g->mainScreen()->isVisible(); }));

    for (auto mode : {engine::Mode::Tun, engine::Mode::AppVPN}) {
        SCOPED_TRACE(engine::String(mode));
        g->setMode(mode);
        // Taken anew for each mode, so the check below means exactly one question per press.
        int before = asked;
        g->dashboard().ringBtn()->press();
        ASSERT_TRUE(waitUntil([] { return visibleDialog() != nullptr; }, 10000));
        QMessageBox* box = visibleDialog();
        EXPECT_EQ(box->windowTitle(), "Error");
        EXPECT_EQ(box->text(), Tr("dialog.connect.wintun"));
        EXPECT_TRUE(box->text().startsWith("TUN needs wintun.dll.")) << box->text().toStdString();
        EXPECT_EQ(asked, before + 1);
        // The attempt ends when the button is unlocked; only then are status and state final.
        ASSERT_TRUE(waitUntil([&] { return !g->dashboard().ringBtn()->locked; }));
        EXPECT_EQ(g->dashboard().labelStatus()->text(), "Status: Disconnected");
        EXPECT_FALSE(g->dashboard().ringBtn()->Active);
        EXPECT_FALSE(g->state().connected);
        EXPECT_EQ(g->state().mode, mode) << "the chosen mode stays";
        EXPECT_EQ(g->engine().Snapshot().phase, engine::Phase::Disconnected);
        // Removes the dialog before the next mode, where visibleDialog() would otherwise find this
        // one at once.
        delete box;
    }
}

}  // namespace
