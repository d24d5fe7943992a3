// The kill switch's block left behind, on Windows: the dialog at start, and
// its Unblock, which runs our embedded core's `unblock` straight away (the
// program is elevated already; no core from PATH). Wine has no filtering
// engine, so the core's answer there is its own refusal, which shows that it
// was the one asked; on Windows it lifts the block.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <gtest/gtest.h>

#include "engine/killswitch.h"
#include "gui/gui.h"
#include "gui/i18n.h"
#include "gui_main.h"

using namespace gui;
using guitest::waitUntil;

namespace {

QMessageBox* shownDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

TEST(KillSwitchWin, TheBlockLeftBehindAndUnblock) {
    setCurrentLanguage("en");
    auto g = CommonGUI::New();
    g->prepareShell();
    engine::NoteBlock();
    ASSERT_TRUE(engine::BlockLeftBehind());
    g->checkBlockLeftBehind();
    ASSERT_TRUE(waitUntil([] { return shownDialog() != nullptr; }, 20000));
    QMessageBox* box = shownDialog();
    EXPECT_EQ(box->text(), Tr("dialog.killswitch.blocked"));
    QAbstractButton* unblock = nullptr;
    for (QAbstractButton* b : box->buttons())
        if (b->text() == Tr("dialog.killswitch.unblock")) unblock = b;
    ASSERT_NE(unblock, nullptr);
    unblock->click();
    // The answer: lifted, or our core's own words on why not.
    QString answer;
    ASSERT_TRUE(waitUntil([&] {
        QMessageBox* b = shownDialog();
        if (!b || b == box) return false;
        answer = b->text();
        return true;
    }, 60000));
    if (answer == Tr("dialog.killswitch.unblocked")) {
        EXPECT_FALSE(engine::BlockLeftBehind());
    } else {
        EXPECT_TRUE(answer.startsWith(Tr("dialog.killswitch.unblock.failed"))) << answer.toStdString();
        EXPECT_NE(answer.indexOf("kill switch: filtering engine"), -1) << answer.toStdString();
        EXPECT_TRUE(engine::BlockLeftBehind()) << "the note stays until the block is lifted";
    }
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w)) b->close();
    engine::ClearBlockNote();
}

}  // namespace
