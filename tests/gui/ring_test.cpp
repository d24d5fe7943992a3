/*
 * Covers the round connect button in two layers: the arithmetic that places ring, disc and icon in
 * a given area, and the widget that uses it to paint, to describe itself to assistive tools and to
 * report taps. The geometry cases call layoutRing directly; the widget cases reach the same layout
 * through currentLayout() and then confirm it on rendered pixels. A state change takes two steps,
 * setting Active and calling Refresh(). The language is shared by the whole process, so a test
 * that changes it puts it back. The last test compares nothing and only saves pictures.
 */
#include <QAccessible>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <cstdio>
#include <gtest/gtest.h>

#include "gui/i18n.h"
#include "gui/ringbutton.h"
#include "gui/theme.h"
#include "gui_main.h"
#include "testutil.h"
#include "utils/log.h"

using namespace gui;

namespace {

// Must be created before the language is changed, since it remembers the value found at that
// moment. The destructor also runs when an ASSERT leaves the test early.
struct LangGuard {
    Language saved = currentLanguage();
    ~LangGuard() { setCurrentLanguage(saved); }
};

// The tolerance is needed because the scale is a float: 210 × 0.92f is not exactly 193.2.
void expectNear(const QRectF& got, const QRectF& want, const std::string& what) {
    EXPECT_NEAR(got.x(), want.x(), 1e-4) << what;
    EXPECT_NEAR(got.y(), want.y(), 1e-4) << what;
    EXPECT_NEAR(got.width(), want.width(), 1e-4) << what;
    EXPECT_NEAR(got.height(), want.height(), 1e-4) << what;
}

// The diameter is the smallest of width, height and 210 × scale. The scale acts on the cap alone:
// a 200 × 200 area at 0.92 gives 193.2, not 200 × 0.92 = 184.
TEST(RingGeometry, DiameterFollowsAreaAndScale) {
    struct Case {
        QSizeF area;
        float scale;
        double d;
    } cases[] = {
        {{300, 400}, 1, 210},          // capped at 210 × scale
        {{150, 400}, 1, 150},          // the narrow side wins
        {{200, 200}, 0.92f, 193.2},    // the pulse's deepest point in its own 200 × 200 cell
        {{1000, 1000}, 0.92f, 193.2},
    };
    for (const auto& c : cases) {
        RingLayout l = layoutRing(c.area, c.scale);
        // t is 18% of the diameter. The disc is inset by t / 2 on each side, so the visible band
        // is half of t: for d = 210, t is 37.8 and the band 18.9 wide.
        double d = c.d, t = 0.18 * d;
        double x0 = (c.area.width() - d) / 2, y0 = (c.area.height() - d) / 2;
        std::string what = std::to_string(c.area.width()) + "x" + std::to_string(c.area.height());
        EXPECT_NEAR(l.ring.width(), d, 1e-4) << what;
        expectNear(l.ring, {x0, y0, l.ring.width(), l.ring.width()}, what);
        expectNear(l.inner, {x0 + t / 2, y0 + t / 2, d - t, d - t}, what);
        EXPECT_NEAR(l.icon.width(), t, 1e-4) << what;
        EXPECT_EQ(l.icon.center(), l.inner.center()) << what;
        EXPECT_EQ(l.ring.center(), QPointF(c.area.width() / 2, c.area.height() / 2)) << what;
    }
    // Fixed numbers, so that an error shared by layoutRing and the formulas above would still
    // show: 45 + 18.9 = 63.9 for the disc, 150 - 18.9 = 131.1 for the icon.
    RingLayout l = layoutRing({300, 400}, 1);
    expectNear(l.inner, {63.9, 113.9, 172.2, 172.2}, "300x400 disc");
    expectNear(l.icon, {131.1, 181.1, 37.8, 37.8}, "300x400 icon");
}

TEST(RingButton, ScaleAndSize) {
    RingButton b;
    EXPECT_EQ(b.minimumSizeHint(), QSize(200, 200));
    b.resize(300, 400);
    expectNear(b.currentLayout().ring, {45, 95, 210, 210}, "300x400");
    b.resize(200, 200);
    expectNear(b.currentLayout().ring, {0, 0, 200, 200}, "at its minimum size");

    b.SetScale(0.92f);
    EXPECT_EQ(b.minimumSizeHint(), QSize(184, 184));
    EXPECT_EQ(b.size(), QSize(200, 200)) << "a refresh never resizes the widget";
    EXPECT_NEAR(b.currentLayout().ring.width(), 193.2, 1e-4);
    // The first bad value arrives while the scale is 0.92, so a result of 1 means a reset and not
    // that the old scale was kept.
    for (float bad : {0.0f, -2.0f}) {
        b.SetScale(bad);
        EXPECT_EQ(b.scale(), 1.0f) << bad;
    }
}

TEST(RingButton, ActiveLookAndAccessibility) {
    LangGuard lang;
    setCurrentLanguage("en");
    RingButton b;
    b.resize(300, 400);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->role(), QAccessible::Button);

    // A point inside the ring's band, outside the inner disc.
    QPoint band(150, 95 + 9);
    struct Case {
        bool active;
        QColor ring;
        QString icon;
        QString name;
    } cases[] = {
        {true, theme().color("success"), "img/powerSVGActive.svg", "Disconnect"},
        {false, kRingIdle, "img/powerSVGInactive.svg", "Connect"},
    };
    for (const auto& c : cases) {
        b.Active = c.active;
        b.Refresh();
        EXPECT_EQ(b.ringColor(), c.ring);
        ASSERT_TRUE(b.iconShown());
        EXPECT_EQ(b.iconShown()->name(), c.icon);
        EXPECT_EQ(a->text(QAccessible::Name), c.name);
        QImage img = b.grab().toImage();
        EXPECT_EQ(img.pixelColor(band).rgb(), c.ring.rgb()) << c.active;
        // y = 170 lies between the top of the disc at 113.9 and the top of the icon at 181.1, so
        // neither band nor icon can colour this pixel.
        EXPECT_EQ(img.pixelColor(150, 200 - 30).rgb(), kRingInner.rgb()) << "the disc between icon and band";
    }

    QSignalSpy taps(&b, &RingButton::tapped);
    a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(150, 200));
    QTest::keyClick(&b, Qt::Key_Space);
    EXPECT_EQ(taps.count(), 3);
}

TEST(RingButton, MissingIconIsLogged) {
    testutil::TempDir dir;
    std::FILE* f = std::fopen(dir.file("log").c_str(), "w");
    utils::log::setFile(f);
    ImageRef icon = ringIconResource("img/no-such-power.svg", "active");
    // The log is detached before the file is closed, so that a later message cannot write to a
    // closed stream. Closing also flushes the text that is read back below.
    utils::log::setFile(nullptr);
    std::fclose(f);
    EXPECT_FALSE(icon);
    EXPECT_NE(testutil::ReadFile(dir.file("log")).find("ring button active icon missing: "), std::string::npos);
    EXPECT_TRUE(ringIconResource("img/powerSVGActive.svg", "active"));
}

TEST(RingButton, RendersBothStates) {
    for (bool active : {false, true}) {
        RingButton b;
        b.Active = active;
        b.resize(240, 240);
        b.Refresh();
        QImage img(b.size(), QImage::Format_ARGB32);
        // A new QImage has undefined contents, and the render flags leave out the window
        // background, so the area around the ring shows this fill.
        img.fill(theme().color("background"));
        b.render(&img, {}, {}, QWidget::DrawChildren);
        QString path = guitest::screenshotDir() + (active ? "/ring-active.png" : "/ring-inactive.png");
        ASSERT_TRUE(img.save(path)) << path.toStdString();
    }
}

}  // namespace
