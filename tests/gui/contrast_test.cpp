// Contrast of the colour pairs the screens draw with (WCAG 2.x ratio), and a
// focus indicator that is visible and never a state colour.

#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <gtest/gtest.h>

#include "gui/custom/button.h"
#include "gui/custom/fancylabel.h"
#include "gui/custom/togglepill.h"
#include "gui/dashboard.h"
#include "gui/login.h"
#include "gui/ringbutton.h"
#include "gui/theme.h"
#include "gui_main.h"

using namespace gui;
using guitest::waitUntil;

namespace {

// Checks the screens' colours in two ways: by arithmetic on colours and by counting pixels of
// rendered widgets. The ratio comes from contrast(), which flattens a translucent foreground with
// over() and then compares luminances, so the background handed to it has to be opaque already.
// The Contrast tests apply it to theme names and to colours read back from widgets. The Focus
// tests take a focused and an unfocused picture of a widget through renderFocus(), and the pixels
// are then sorted by hue.
double channel(int c8) {
    double c = c8 / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1. Alpha is ignored, which is why a
// translucent colour has to go through over() first.
double luminance(const QColor& c) {
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// A translucent colour as it shows over an opaque one.
QColor over(const QColor& fg, const QColor& bg) {
    // White at alpha 128 over black gives 255 * 128/255 = 128 in each channel, the very grey the
    // ratio test compares it with.
    double a = fg.alphaF();
    auto mix = [a](int f, int b) { return int(std::lround(f * a + b * (1 - a))); };
    return QColor(mix(fg.red(), bg.red()), mix(fg.green(), bg.green()), mix(fg.blue(), bg.blue()));
}

// The order of light and dark does not matter, as the larger luminance goes on top. The 0.05 keeps
// black from dividing by zero: white on black is 1.05 / 0.05 = 21.
double contrast(const QColor& fg, const QColor& bg) {
    double a = luminance(over(fg, bg)), b = luminance(bg);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor named(const char* n) { return theme().color(n); }

TEST(Contrast, RatioFollowsTheStandard) {
    EXPECT_NEAR(contrast(Qt::white, Qt::black), 21.0, 1e-9);
    // The sample between the extremes: grey 118 has a luminance of about 0.181, so the ratio is
    // 1.05 / 0.231, about 4.54.
    EXPECT_NEAR(contrast(QColor(0x76, 0x76, 0x76), Qt::white), 4.54, 0.01);
    EXPECT_NEAR(contrast(Qt::black, Qt::black), 1.0, 1e-9);
    // Half-transparent white over black is mid grey, not white.
    EXPECT_NEAR(contrast(QColor(255, 255, 255, 128), Qt::black), contrast(QColor(128, 128, 128), Qt::black), 1e-9);
}

constexpr double kText = 4.5, kLarge = 3.0, kGraphic = 3.0;

// Foreground over background (a translucent background is laid over backdrop first).
struct Pair {
    // Both colours are theme names and are looked up when the test runs, so a changed theme is
    // tested without touching the table.
    const char* fg;
    const char* bg;
    double min;
    const char* backdrop = "background";
};

TEST(Contrast, ThemePairsMeetTheirRatio) {
    const Pair pairs[] = {
        // Text.
        {"foreground", "background", kText},
        {"foreground", "inputBackground", kText},
        {"foreground", "menuBackground", kText},
        {"placeholder", "inputBackground", kText},
        {"disabled", "background", kText},
        {"badgeTitle", "dashboardBackground", kText},
        {"badgeText", "dashboardBackground", kText},
        {"statusRest", "background", kText},
        {"statusWorking", "background", kText},
        {"statusFailed", "background", kText},
        {"statusWarning", "background", kText},
        {"statusSuccess", "background", kText},
        {"primaryButtonText", "primaryButton", kText},
        {"primaryButtonText", "primaryButtonHover", kText},
        {"toggleText", "toggleOn", kText},
        {"toggleText", "toggleOff", kText},
        {"primary", "dashboardBackground", kText},  // latency and the buy button
        {"warning", "dashboardBackground", kText},  // a badge with nothing left: "0 days · Renew"
        // Borders and focus.
        {"inputBorder", "inputBackground", kGraphic},
        {"inputBorder", "background", kGraphic},
        {"outline", "background", kGraphic},
        {"error", "inputBackground", kGraphic},  // an invalid entry's border
        {"focus", "background", kGraphic},
        {"focus", "inputBackground", kGraphic},
        {"focus", "menuBackground", kGraphic},
        {"focus", "dashboardBackground", kGraphic},
        {"focus", "toggleOff", kGraphic},
        // On a filled shape the dark line inside the focus ring carries it.
        {"focusGap", "primaryButton", kGraphic},
        {"focusGap", "toggleOn", kGraphic},
        {"focusGap", "success", kGraphic},
    };
    for (const Pair& p : pairs) {
        QColor bg = named(p.bg);
        // contrast() reads a background's luminance without its alpha, so a translucent one is
        // flattened here. A translucent foreground needs no such step, since contrast() does it.
        if (bg.alpha() < 255) bg = over(bg, named(p.backdrop));
        double r = contrast(named(p.fg), bg);
        // An EXPECT and not an ASSERT, so that one run reports each pair that falls short, with
        // its ratio.
        EXPECT_GE(r, p.min) << p.fg << " on " << p.bg << ": " << r;
    }
}

TEST(Contrast, FocusIsNoStateColour) {
    QColor focus = named("focus");
    EXPECT_EQ(focus.alpha(), 255) << "a translucent ring takes the colour of what is under it";
    for (const char* state : {"success", "primary", "error", "warning", "selection", "hyperlink", "statusFailed",
                              "statusWarning", "statusSuccess", "statusWorking", "toggleOn", "primaryButton"}) {
        QColor s = named(state);
        EXPECT_NE(focus.rgb(), s.rgb()) << state;
        // Hue is a circle, so the shorter way round counts: 350 and 10 degrees differ by 340, and
        // min(340, 20) gives 20. A grey has hue -1, which makes the result zero or less and fails
        // the check.
        double d = std::abs(focus.hsvHueF() - s.hsvHueF()) * 360;
        EXPECT_GE(std::min(d, 360 - d), 60) << "focus hue too near " << state;
    }
}

TEST(Contrast, WidgetsDrawWithTheThemePairs) {
    // What the widgets are really given, not only what the theme says.
    custom::FancyLabel badge("Username", "alice");
    EXPECT_GE(contrast(badge.titleColor(), named("dashboardBackground")), kText);
    EXPECT_GE(contrast(badge.textColor(), named("dashboardBackground")), kText);

    DashboardScreen dash(nullptr, true, false, nullptr);
    custom::TogglePill* ks = dash.killSwitchToggle();
    // The pointer is dereferenced from here on, so a missing toggle has to end the test.
    ASSERT_TRUE(ks);
    EXPECT_EQ(ks->OnBG, named("toggleOn")) << "on is the accent, not an error red";
    EXPECT_LT(std::abs(ks->OnBG.hsvHueF() * 360 - named("primary").hsvHueF() * 360), 20) << "green family";
    EXPECT_GE(contrast(ks->OnColor, ks->OnBG), kText);
    EXPECT_GE(contrast(ks->OffColor, ks->OffBG), kText);
    // The knob is a shape and not text, so the lower graphic ratio applies, against both fills.
    EXPECT_GE(contrast(ks->Knob, ks->OnBG), kGraphic);
    EXPECT_GE(contrast(ks->Knob, ks->OffBG), kGraphic);
}

// ---- focus rendering ------------------------------------------------------

bool greenFamily(QRgb px) {
    // The saturation and brightness floors keep greyish and nearly black pixels out, whose hue
    // says little. A pure grey has hue -1, so h is -360 and falls outside the range.
    QColor c = QColor::fromRgb(px);
    double h = c.hsvHueF() * 360;
    return h >= 90 && h <= 170 && c.hsvSaturationF() >= 0.35 && c.valueF() >= 0.3;
}

// Within 15 degrees of the focus hue, with a low saturation floor so that softened edge pixels
// still count. The test for a hue of at least 0 is needed: a grey's -1 makes 360 - d zero or
// negative, which would pass as a near match.
bool focusFamily(QRgb px) {
    QColor c = QColor::fromRgb(px), f = named("focus");
    double d = std::abs(c.hsvHueF() - f.hsvHueF()) * 360;
    return c.hsvHueF() >= 0 && std::min(d, 360 - d) <= 15 && c.hsvSaturationF() >= 0.15 && c.valueF() >= 0.5;
}

struct Shots {
    QImage focused, unfocused;
};

// The widget in a window of its own, rendered with and without keyboard focus.
Shots renderFocus(QWidget* w, QSize size) {
    QWidget window;
    window.setAutoFillBackground(true);
    auto* box = new QVBoxLayout(&window);
    box->setContentsMargins(8, 8, 8, 8);
    w->setParent(&window);
    w->setFixedSize(size);
    box->addWidget(w);
    window.show();
    window.activateWindow();
    // A widget has keyboard focus only while its window is the active one, so the Tab key has to
    // wait for that.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    // By the keyboard, as a user gets there: some styles show focus only then.
    QTest::keyClick(&window, Qt::Key_Tab);
    EXPECT_TRUE(waitUntil([&] { return w->hasFocus(); }, 2000));
    Shots s;
    // Both pictures are brought to the same opaque format, so that their pixels can be compared by
    // value.
    s.focused = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    w->clearFocus();
    EXPECT_TRUE(waitUntil([&] { return !w->hasFocus(); }, 2000));
    s.unfocused = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Taken out before the local window is destroyed, which would delete its children. The caller
    // keeps ownership and deletes the widget itself.
    w->setParent(nullptr);
    return s;
}

struct Count {
    int focusPixels = 0;      // in the focused picture
    int greenChanged = 0;     // changed by focus and of the green family
};

Count countPixels(const Shots& s) {
    // Walks the focused picture's size and reads the other at the same coordinates, so both must
    // be equally large. renderFocus() ensures this with a fixed widget size.
    Count n;
    for (int y = 0; y < s.focused.height(); ++y)
        for (int x = 0; x < s.focused.width(); ++x) {
            QRgb on = s.focused.pixel(x, y);
            if (focusFamily(on)) ++n.focusPixels;
            // Green that is the same in both pictures is the widget's own and is not counted.
            if (on != s.unfocused.pixel(x, y) && greenFamily(on)) ++n.greenChanged;
        }
    return n;
}

TEST(Focus, TheInactiveRingShowsNeutralFocus) {
    auto* ring = new RingButton;
    Shots s = renderFocus(ring, QSize(200, 200));
    int green = 0;
    // Here each green pixel counts, changed by focus or not, because a disconnected ring should
    // have none at all.
    for (int y = 0; y < s.focused.height(); ++y)
        for (int x = 0; x < s.focused.width(); ++x) green += greenFamily(s.focused.pixel(x, y));
    EXPECT_EQ(green, 0) << "a focused, disconnected ring must not look half connected";
    EXPECT_GT(countPixels(s).focusPixels, 300) << "the focus ring is plainly visible";
    delete ring;
}

TEST(Focus, EveryFocusableWidgetUsesTheFocusColour) {
    struct Case {
        const char* what;
        // A factory, so that each widget is made only when its turn comes and is deleted before
        // the next one.
        std::function<QWidget*()> make;
        QSize size;
        bool filledGreen;  // its own fill is green: only the focus colour's presence is checked
    };
    // Lends its entry to the last case, which moves it out of this screen and deletes it. The
    // screen is declared before the table because that case's factory refers to it.
    LoginScreen login(nullptr, nullptr);
    const Case cases[] = {
        {"primary button",
         [] { return custom::NewCustomButton("Login", named("primaryButton"), named("primaryButtonHover"),
                                             named("primaryButtonText"), nullptr); },
         {200, 40}, true},
        {"outline button",
         [] {
             auto* b = custom::NewCustomButton("Create", QColor(0, 0, 0, 0), named("menuBackground"),
                                               named("foreground"), nullptr);
             b->SetOutline(named("outline"), 1);
             return b;
         },
         {200, 40}, false},
        {"pill off", [] { return custom::NewTogglePill(false, nullptr); }, {150, 32}, false},
        {"pill on",
         [] {
             auto* p = custom::NewTogglePill(true, nullptr);
             // The same accent the dashboard's own pill is expected to carry, so the focus colour
             // is tried on the fill users see.
             p->OnBG = named("toggleOn");
             return p;
         },
         {150, 32}, true},
        {"combo box",
         [] {
             auto* c = new QComboBox;
             c->addItem("DE-1");
             return c;
         },
         {200, 36}, false},
        {"entry", [&login] { return static_cast<QWidget*>(login.usernameEntry()); }, {200, 36}, false},
    };
    for (const Case& c : cases) {
        QWidget* w = c.make();
        Shots sh = renderFocus(w, c.size);
        Count n = countPixels(sh);
        EXPECT_GT(n.focusPixels, 100) << c.what;
        // On a green fill, softened ring edges may well be green and changed, so the second check
        // would say nothing there.
        if (!c.filledGreen) {
            EXPECT_EQ(n.greenChanged, 0) << c.what;
        }
        delete w;
    }
}

}  // namespace
