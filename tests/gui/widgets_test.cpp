#include <QAccessible>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>

#include "gui/custom/button.h"
#include "gui/custom/fancylabel.h"
#include "gui/custom/togglepill.h"
#include "gui/i18n.h"
#include "gui/iconbutton.h"
#include "gui/theme.h"
#include "gui_main.h"

using namespace custom;
using guitest::spin;
using guitest::waitUntil;

namespace {

struct DimCase {
    QColor in;
    QColor out;
};

TEST(Dim, PremultipliesThenScales) {
    const DimCase cases[] = {
        {QColor(14, 16, 18, 255), QColor(7, 8, 9, 255)},
        {QColor(45, 47, 49, 120), QColor(11, 12, 12, 120)},
        {QColor(0, 0, 0, 0), QColor(0, 0, 0, 0)},
        {QColor(255, 255, 255, 0), QColor(0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        QColor got = dim(c.in, 0.45);
        EXPECT_EQ(got.rgba(), c.out.rgba()) << c.in.name(QColor::HexArgb).toStdString() << " -> "
                                            << got.name(QColor::HexArgb).toStdString();
    }
}

TEST(ButtonGeometry, IconPositions) {
    struct Case {
        QSizeF size;
        int iconSize;
        bool right, text;
        QRectF icon;
    } cases[] = {
        {{44, 44}, 24, false, false, {10, 10, 24, 24}},   // round icon-only cell: centred
        {{200, 40}, 18, true, true, {172, 11, 18, 18}},   // icon on the right
        {{200, 40}, 18, false, true, {10, 11, 18, 18}},   // with text: 10 from the left
        {{200, 40}, 0, false, true, {10, 11, 18, 18}},    // 0 means the default size
    };
    for (const auto& c : cases) {
        ButtonLayout l = layoutButton(c.size, true, c.iconSize, c.right, c.text);
        ASSERT_TRUE(l.icon);
        EXPECT_EQ(*l.icon, c.icon);
        EXPECT_EQ(l.caption, QRectF(QPointF(0, 0), c.size)) << "the caption spans the whole button";
    }
    EXPECT_FALSE(layoutButton({44, 44}, false, 24, false, false).icon);

    // A caption that would touch its icon moves into the room beside it.
    struct {
        bool right;
        double captionWidth;
        QRectF caption;
    } wide[] = {
        {false, 50, {0, 0, 120, 40}},       // far enough from the icon: the whole button
        {false, 150, {34, 0, 76, 40}},      // icon on the left: the rest, right of it
        {true, 150, {10, 0, 76, 40}},       // icon on the right: the rest, left of it
    };
    for (const auto& c : wide)
        EXPECT_EQ(layoutButton({120, 40}, true, 18, c.right, true, c.captionWidth).caption, c.caption) << c.captionWidth;
}

TEST(ButtonGeometry, MinimumWidths) {
    EXPECT_EQ(buttonMinSize({50, 20}, false, 18), QSizeF(82, 36));
    EXPECT_EQ(buttonMinSize({50, 20}, true, 18), QSizeF(110, 36));
    EXPECT_EQ(buttonMinSize({50, 20}, true, -4), QSizeF(88, 36)) << "the raw field counts, even below zero";

    Button flat("Connect", Qt::black, Qt::gray, Qt::white, nullptr);
    gui::CustomIconButton withIcon("Connect", gui::loadImage("img/website.svg"), Qt::black, Qt::gray, Qt::white, nullptr);
    gui::CustomIconButton without("Connect", nullptr, Qt::black, Qt::gray, Qt::white, nullptr);
    EXPECT_EQ(withIcon.minimumSizeHint().width() - flat.minimumSizeHint().width(), 28);
    EXPECT_EQ(without.minimumSizeHint().width(), flat.minimumSizeHint().width());
}

TEST(ButtonLook, StateRules) {
    QColor bg(12, 198, 79), hover(12, 182, 63), text(0, 0, 0);
    struct Case {
        bool disabled, hovered, pressed;
        QColor background, overlay, caption;
    } cases[] = {
        {false, false, false, bg, QColor(0, 0, 0, 0), text},
        {false, true, false, hover, QColor(0, 0, 0, 0), text},
        {false, true, true, hover, QColor(0, 0, 0, 55), text},
        {true, true, true, dim(bg, 0.45), QColor(0, 0, 0, 0), QColor(220, 220, 220)},
    };
    for (const auto& c : cases) {
        ButtonLook l = buttonLook(bg, hover, text, c.disabled, c.hovered, c.pressed);
        EXPECT_EQ(l.background.rgba(), c.background.rgba());
        EXPECT_EQ(l.overlay.rgba(), c.overlay.rgba());
        EXPECT_EQ(l.caption.rgba(), c.caption.rgba());
    }
}

TEST(ButtonWidget, OneClickRunsTheHandlerOnce) {
    std::atomic<int> flatRuns{0}, iconRuns{0};
    std::atomic<bool> flatOnUI{true}, iconOnUI{false};
    QThread* ui = QThread::currentThread();
    Button flat("Login", Qt::black, Qt::gray, Qt::white, [&] {
        flatOnUI = QThread::currentThread() == ui;
        ++flatRuns;
    });
    gui::CustomIconButton icon("", nullptr, Qt::black, Qt::gray, Qt::white, [&] {
        iconOnUI = QThread::currentThread() == ui;
        ++iconRuns;
    });
    flat.resize(120, 40);
    icon.resize(44, 44);
    flat.show();
    icon.show();
    QTest::mouseClick(&flat, Qt::LeftButton);
    QTest::mouseClick(&icon, Qt::LeftButton);
    EXPECT_TRUE(flat.pressed()) << "the flash shows after the tap";
    EXPECT_EQ(flatRuns, 0) << "the handler waits for the flash";
    ASSERT_TRUE(waitUntil([&] { return flatRuns == 1 && iconRuns == 1; }));
    spin(200);
    EXPECT_EQ(flatRuns, 1);
    EXPECT_EQ(iconRuns, 1);
    EXPECT_FALSE(flat.pressed());
    EXPECT_FALSE(flatOnUI) << "the flat button's handler is a background task";
    EXPECT_TRUE(iconOnUI) << "the icon button's handler runs on the UI thread";
}

TEST(ButtonWidget, DisabledIgnoresTapsAndHover) {
    int runs = 0;
    gui::CustomIconButton b("Go", nullptr, QColor(12, 198, 79), QColor(12, 182, 63), Qt::black, [&] { ++runs; });
    b.resize(100, 40);
    b.show();
    b.Disable();
    QTest::mouseClick(&b, Qt::LeftButton);
    b.Tapped();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&b, &enter);
    spin(200);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(b.hovered());
    EXPECT_EQ(b.look().caption, QColor(220, 220, 220));
    EXPECT_EQ(b.look().background.rgba(), dim(QColor(12, 198, 79), 0.45).rgba());
}

TEST(ButtonWidget, MadeWithoutAnIconNeverShowsOne) {
    gui::CustomIconButton b("", nullptr, Qt::black, Qt::gray, Qt::white, nullptr);
    b.resize(44, 44);
    b.show();
    b.SetIcon(gui::loadImage("img/website.svg"));
    EXPECT_FALSE(b.currentLayout().icon);

    gui::CustomIconButton round("", gui::loadImage("img/website.svg"), Qt::black, Qt::gray, Qt::white, nullptr);
    round.IconSize = 24;
    round.CornerRadius = 999;
    round.setWindowFlag(Qt::FramelessWindowHint);  // a framed window is wider than 44 px on Windows
    round.resize(44, 44);
    round.show();
    ASSERT_TRUE(round.currentLayout().icon);
    EXPECT_EQ(*round.currentLayout().icon, QRectF(10, 10, 24, 24));
}

TEST(PillGeometry, Table) {
    struct Case {
        QSizeF size;
        double corner;
        bool on;
        double radius, knob, knobX, caption;
        bool mirrored = false;
    } cases[] = {
        {{90, 40}, 0, true, 20, 34, 53, 15.2},  {{90, 40}, 0, false, 20, 34, 3, 15.2},
        {{140, 32}, 0, true, 16, 26, 111, 12.16}, {{140, 32}, 0, false, 16, 26, 3, 12.16},
        {{90, 40}, -5, true, -5, 34, 53, 15.2},  // only exactly 0 means rounded ends
        // Right to left the ends swap: off at the right, on at the left.
        {{140, 32}, 0, true, 16, 26, 3, 12.16, true}, {{140, 32}, 0, false, 16, 26, 111, 12.16, true},
    };
    for (const auto& c : cases) {
        PillLayout l = layoutPill(c.size, c.corner, 0, 0, c.on, c.mirrored);
        EXPECT_DOUBLE_EQ(l.radius, c.radius);
        EXPECT_DOUBLE_EQ(l.knob.width(), c.knob);
        EXPECT_DOUBLE_EQ(l.knob.x(), c.knobX);
        EXPECT_DOUBLE_EQ(l.knob.y(), 3);
        EXPECT_NEAR(l.captionSize, c.caption, 1e-9);
    }
    EXPECT_DOUBLE_EQ(layoutPill({90, 40}, 0, 11, 9, false).captionSize, 9);
}

TEST(PillWidget, TapAnimatesAndReportsOnce) {
    std::vector<bool> changes;
    TogglePill pill(false, [&](bool on) { changes.push_back(on); });
    pill.setWindowFlag(Qt::FramelessWindowHint);  // a framed window is wider than 90 px on Windows
    pill.resize(90, 40);
    pill.show();
    ASSERT_TRUE(waitUntil([&] { return pill.isVisible(); }));
    pill.Tapped();
    ASSERT_TRUE(waitUntil([&] { return !changes.empty(); }));
    EXPECT_EQ(changes, std::vector<bool>{true});
    EXPECT_EQ(pill.captionNow(), "OFF") << "the caption switches at half time";
    ASSERT_TRUE(waitUntil([&] { return pill.captionNow() == "ON"; }, 1000));
    ASSERT_TRUE(waitUntil([&] { return pill.fillNow() == QColor(34, 197, 94); }, 1000));
    EXPECT_EQ(pill.knobNow(), QRectF(53, 3, 34, 34));

    pill.SetChecked(true);  // unchanged: nothing
    pill.SetDisabled(true);
    spin(50);
    pill.Tapped();
    spin(250);
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_TRUE(pill.Checked());
    pill.SetChecked(false);  // disabled blocks taps only
    ASSERT_TRUE(waitUntil([&] { return changes.size() == 2; }));
    EXPECT_FALSE(changes.back());
}

TEST(PillWidget, RightToLeftSlidesTheOtherWay) {
    TogglePill pill(false, nullptr);
    pill.setWindowFlag(Qt::FramelessWindowHint);
    pill.setLayoutDirection(Qt::RightToLeft);
    pill.resize(90, 40);
    pill.show();
    ASSERT_TRUE(waitUntil([&] { return pill.isVisible(); }));
    EXPECT_EQ(pill.knobNow(), QRectF(53, 3, 34, 34)) << "off rests at the right";
    pill.Tapped();
    ASSERT_TRUE(waitUntil([&] { return pill.knobNow() == QRectF(3, 3, 34, 34); }, 1000)) << pill.knobNow().x();
    // A language switch turns the direction of a pill already shown.
    pill.setLayoutDirection(Qt::LeftToRight);
    EXPECT_EQ(pill.knobNow(), QRectF(53, 3, 34, 34));
}

TEST(FancyLabelGeometry, CentredLines) {
    FancyLabelLayout l = layoutFancyLabel({200, 80}, 6, {40, 18}, {20, 18});
    EXPECT_EQ(l.title, QRectF(80, 6, 40, 18));
    EXPECT_EQ(l.value, QRectF(90, 6 + 18 + 3, 20, 18));
    EXPECT_EQ(fancyLabelMinSize(6, {40, 18}, {70, 18}), QSizeF(82, 18 + 18 + 21));
}

TEST(Accessibility, RolesAndNames) {
    gui::setCurrentLanguage("en");
    Button flat("Login", Qt::black, Qt::gray, Qt::white, nullptr);
    gui::CustomIconButton icon("", nullptr, Qt::black, Qt::gray, Qt::white, nullptr);
    icon.setAccessibleName(gui::accessibleText("a11y.language"));
    TogglePill pill(true, nullptr);
    FancyLabel badge("Username", "alice");
    struct Case {
        QWidget* w;
        QAccessible::Role role;
        QString name;
    } cases[] = {
        {&flat, QAccessible::Button, "Login"},
        {&icon, QAccessible::Button, "Language"},
        {&pill, QAccessible::CheckBox, "ON"},
        {&badge, QAccessible::StaticText, "Username"},
    };
    for (const auto& c : cases) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c.w);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->role(), c.role);
        EXPECT_EQ(a->text(QAccessible::Name), c.name);
    }
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(&pill)->state().checked);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&badge)->text(QAccessible::Value), "alice");
    // Pressing through assistive technology is a tap.
    int runs = 0;
    gui::CustomIconButton pressMe("", nullptr, Qt::black, Qt::gray, Qt::white, [&] { ++runs; });
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&pressMe);
    a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(waitUntil([&] { return runs == 1; }));
}

// Every custom widget in its states, in a left-to-right and a right-to-left
// language, for a person to look at.
void renderGallery(const gui::Language& lang) {
    gui::setCurrentLanguage(lang);
    QWidget sheet;
    sheet.setAutoFillBackground(true);
    auto* grid = new QGridLayout(&sheet);
    auto add = [&](int row, const char* caption, QWidget* w) {
        auto* l = new QLabel(caption);
        grid->addWidget(l, row, 0);
        grid->addWidget(w, row, 1);
    };
    auto* rest = new Button(gui::Tr("ui.login.button"), QColor(64, 249, 155), QColor(56, 241, 147, 240), Qt::black, nullptr);
    auto* disabled = new Button(gui::Tr("ui.signup.button"), QColor(66, 165, 246), QColor(58, 157, 238), Qt::white, nullptr);
    disabled->Disable();
    auto* withIcon = new gui::CustomIconButton(gui::Tr("ui.logout"), gui::loadImage("img/ExitBtnSVG.svg"),
                                               QColor(30, 32, 34), QColor(45, 47, 49), QColor(230, 232, 236), nullptr);
    auto* iconRight = new gui::CustomIconButton(gui::Tr("ui.buy"), gui::loadImage("img/AddBtnSVG.svg"),
                                                QColor(30, 32, 34), QColor(45, 47, 49), QColor(230, 232, 236), nullptr);
    iconRight->IconOnRight = true;
    auto* round = new gui::CustomIconButton("", gui::loadImage("img/translation.svg"), QColor(0, 0, 0, 0),
                                            QColor(45, 47, 49, 120), QColor(230, 232, 236), nullptr);
    round->IconSize = 24;
    round->CornerRadius = 999;
    round->setFixedSize(44, 44);
    auto* offPill = new TogglePill(false, nullptr);
    auto* onPill = new TogglePill(true, nullptr);
    onPill->SetTexts(gui::Tr("ui.dns.fallback.on"), gui::Tr("ui.dns.fallback.off"));
    auto* badge = new FancyLabel(gui::Tr("ui.remainingTraffic"), gui::FormatGiB(12.5));
    badge->SetBGColor(QColor(30, 32, 34));
    add(0, "flat", rest);
    add(1, "flat disabled", disabled);
    add(2, "icon left", withIcon);
    add(3, "icon right", iconRight);
    add(4, "icon round", round);
    add(5, "pill off", offPill);
    add(6, "pill on", onPill);
    add(7, "badge", badge);
    sheet.resize(360, 480);
    sheet.show();
    spin(100);
    QString path = guitest::screenshotDir() + "/widgets-" + QString::fromStdString(lang) + ".png";
    ASSERT_TRUE(sheet.grab().save(path)) << path.toStdString();
}

TEST(Gallery, RendersInBothDirections) {
    renderGallery("en");
    renderGallery("fa");
}

}  // namespace

namespace {

TEST(Theme, ScaleColoursAndFace) {
    for (float bad : {0.0f, -2.0f}) {
        gui::Theme t = gui::NewDarkThemeWithScale(bad);
        EXPECT_EQ(t.scale(), 1.0f);
        EXPECT_EQ(t.size("text"), 14);
    }
    gui::Theme big = gui::NewDarkThemeWithScale(1.5f);
    EXPECT_EQ(big.size("text"), 21);
    EXPECT_EQ(big.size("headingText"), 30);
    EXPECT_EQ(big.size("subHeadingText"), 24);
    EXPECT_EQ(big.size("padding"), 9) << "built-in sizes scale too";
    gui::Theme t = gui::theme();
    EXPECT_EQ(t.color("foreground"), QColor(230, 232, 236, 255));
    EXPECT_EQ(t.color("success"), t.color("primary"));
    EXPECT_EQ(t.color("overlayBackground"), QColor(0, 0, 0, 150));
    EXPECT_EQ(t.color("Success"), QColor(128, 128, 128)) << "names are case-sensitive";
    EXPECT_EQ(qApp->palette().color(QPalette::Window), t.color("background"));
    ASSERT_TRUE(gui::themeFont());
    EXPECT_EQ(t.font(14).families().value(0), gui::themeFont()->family);
    EXPECT_EQ(t.font(14).weight(), QFont::Normal) << "every style is drawn in the regular face";
}

}  // namespace
