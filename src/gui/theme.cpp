#include "gui/theme.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <array>
#include <mutex>

#include "gui/ui.h"

namespace gui {
namespace {

struct Named {
    const char* name;
    QRgb rgba;  // 0xAARRGGBB
};

constexpr std::array kDark{
    Named{"background", 0xFF0E1012},      Named{"button", 0xFF0CC64F},
    Named{"disabled", 0xD2E6E8EC},        Named{"foreground", 0xFFE6E8EC},
    Named{"hover", 0xFF0CB63F},           Named{"inputBackground", 0xFF141618},
    // Entry borders read at 3:1 against the entry and the window alike.
    Named{"inputBorder", 0xFF6E7276},     Named{"menuBackground", 0xFF1E2022},
    Named{"overlayBackground", 0x96000000}, Named{"placeholder", 0xFFACAEB0},
    Named{"primary", 0xFF2CE66F},         Named{"selection", 0x5A2CE66F},
    Named{"separator", 0xFF141618},       Named{"success", 0xFF2CE66F},
};

// What the dark layer does not answer itself.
constexpr std::array kBuiltIn{
    Named{"error", 0xFFF44336},   Named{"warning", 0xFFFF9800}, Named{"shadow", 0x66000000},
    Named{"pressed", 0x66FFFFFF}, Named{"scrollBar", 0x99FFFFFF},
    Named{"hyperlink", 0xFF2CE66F}, Named{"headerBackground", 0xFF1E2022},
    // Focus is no state: a light blue-white that no status colour shares, with a
    // dark line inside it so it also reads on a filled (green) shape.
    Named{"focus", 0xFFA8C7FA},   Named{"focusGap", 0xFF0E1012},
    // Outline of a secondary button; the one filled action of a screen uses the
    // primaryButton colours.
    Named{"outline", 0xFF6E7276},
    Named{"primaryButton", 0xFF40F99B}, Named{"primaryButtonHover", 0xF038F193},
    Named{"primaryButtonText", 0xFF000000},
    // On/off switches: on is the accent green, deep enough for white on it.
    Named{"toggleOn", 0xFF2C6E37}, Named{"toggleOff", 0xFF3C3F44}, Named{"toggleText", 0xFFFFFFFF},
    Named{"badgeTitle", 0xC8FFFFFF}, Named{"badgeText", 0xFFE6E6E6},
    Named{"dashboardBackground", 0xFF101214},
    // The account screens' status line.
    Named{"statusRest", 0xFFFF8A8A}, Named{"statusWorking", 0xFFC8C800}, Named{"statusFailed", 0xFFFF6464},
    Named{"statusWarning", 0xFFFFB464}, Named{"statusSuccess", 0xFF78E678},
};

struct Sized {
    const char* name;
    double value;
};

constexpr std::array kDarkSizes{Sized{"text", 14}, Sized{"headingText", 20}, Sized{"subHeadingText", 16}};
constexpr std::array kBuiltInSizes{
    Sized{"padding", 6},   Sized{"innerPadding", 8},      Sized{"iconInline", 20},
    Sized{"lineSpacing", 4}, Sized{"inputRadius", 5},     Sized{"selectionRadius", 3},
    Sized{"separator", 1}, Sized{"scrollBar", 16},        Sized{"inputBorder", 1},
    Sized{"captionText", 11},
};

template <typename Table, typename V>
bool lookUp(const Table& table, const QString& name, V& out) {
    for (const auto& e : table) {
        if (name == QLatin1String(e.name)) {
            if constexpr (std::is_same_v<V, QColor>) out = QColor::fromRgba(e.rgba);
            else out = e.value;
            return true;
        }
    }
    return false;
}

Theme& current() {
    static Theme t(1);
    return t;
}

// Fusion draws its focus frames (entries, combo boxes, check marks, item
// views) from the Highlight role, which is the green selection here: those
// elements get the focus colour in its place while they hold focus.
class FocusStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p, const QWidget* w) const override {
        bool frame = pe == PE_FrameFocusRect || pe == PE_FrameLineEdit || pe == PE_PanelLineEdit ||
                     pe == PE_PanelButtonCommand || pe == PE_IndicatorCheckBox || pe == PE_IndicatorRadioButton;
        FocusPalette swap(frame ? opt : nullptr, pe == PE_FrameFocusRect);
        QProxyStyle::drawPrimitive(pe, opt, p, w);
    }
    void drawComplexControl(ComplexControl cc, const QStyleOptionComplex* opt, QPainter* p,
                            const QWidget* w) const override {
        FocusPalette swap(cc == CC_ComboBox || cc == CC_SpinBox ? opt : nullptr);
        QProxyStyle::drawComplexControl(cc, opt, p, w);
    }
    void drawControl(ControlElement ce, const QStyleOption* opt, QPainter* p, const QWidget* w) const override {
        // Fusion leaves a menu entry's text to the painter's direction rather
        // than the menu's: a right-to-left menu would read from its left edge.
        if (ce == CE_MenuItem && opt->direction == Qt::RightToLeft && p->layoutDirection() != Qt::RightToLeft) {
            p->save();
            p->setLayoutDirection(Qt::RightToLeft);
            QProxyStyle::drawControl(ce, opt, p, w);
            p->restore();
            return;
        }
        QProxyStyle::drawControl(ce, opt, p, w);
    }

private:
    // The option is the caller's temporary: its palette is changed for this
    // one drawing and put back, so no option type has to be copied.
    struct FocusPalette {
        QStyleOption* opt = nullptr;
        QPalette saved;
        // A focus rectangle is focus by itself; the rest only while focused.
        explicit FocusPalette(const QStyleOption* o, bool always = false) {
            if (!o || !(always || (o->state & QStyle::State_HasFocus))) return;
            opt = const_cast<QStyleOption*>(o);
            saved = opt->palette;
            opt->palette.setColor(QPalette::Highlight, current().color("focus"));
        }
        ~FocusPalette() {
            if (opt) opt->palette = saved;
        }
    };
};

}  // namespace

Theme::Theme(float scale) : scale_(scale > 0 ? scale : 1.0f) {}

QColor Theme::color(const QString& name) const {
    QColor c;
    if (lookUp(kDark, name, c) || lookUp(kBuiltIn, name, c)) return c;
    return QColor(128, 128, 128, 255);
}

double Theme::size(const QString& name) const {
    double v = 0;
    if (!lookUp(kDarkSizes, name, v)) lookUp(kBuiltInSizes, name, v);
    return v * static_cast<double>(scale_);
}

FontRef themeFont() {
    // Loaded once; a failure is not retried.
    static std::once_flag once;
    static FontRef res;
    std::call_once(once, [] { res = getStaticResource("IRANYEKAN"); });
    return res;
}

FontRef Theme::fontResource() const { return themeFont(); }

const QStringList& fallbackFamilies() {
#ifdef _WIN32
    static const QStringList f{"Segoe UI", "Microsoft YaHei UI", "Microsoft YaHei"};
#else
    static const QStringList f{"Noto Sans", "Noto Sans CJK SC"};
#endif
    return f;
}

QFont Theme::font(int pixelSize) const {
    QFont f = QApplication::font();
    if (FontRef r = themeFont()) {
        f.setFamilies(QStringList{r->family} + fallbackFamilies());
        f.setWeight(QFont::Weight(r->weight));
    }
    f.setPixelSize(pixelSize > 0 ? pixelSize : 14);
    return f;
}

Theme NewDarkThemeWithScale(float scale) { return Theme(scale); }

const Theme& theme() { return current(); }

void applyTheme(QApplication& app, const Theme& t) {
    current() = t;
    app.setStyle(new FocusStyle(QStyleFactory::create("Fusion")));
    QPalette p;
    auto set = [&](QPalette::ColorRole role, const char* name) {
        p.setColor(QPalette::All, role, t.color(name));
    };
    set(QPalette::Window, "background");
    set(QPalette::WindowText, "foreground");
    set(QPalette::Base, "inputBackground");
    set(QPalette::AlternateBase, "menuBackground");
    set(QPalette::Text, "foreground");
    set(QPalette::Button, "menuBackground");
    set(QPalette::ButtonText, "foreground");
    set(QPalette::Highlight, "selection");
    set(QPalette::HighlightedText, "foreground");
    set(QPalette::PlaceholderText, "placeholder");
    set(QPalette::ToolTipBase, "menuBackground");
    set(QPalette::ToolTipText, "foreground");
    set(QPalette::Link, "primary");
    set(QPalette::Mid, "inputBorder");
    set(QPalette::Dark, "separator");
    set(QPalette::Light, "inputBorder");
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, t.color("disabled"));
    app.setPalette(p);
    app.setFont(t.font(int(t.size("text"))));
}

void paintFocusRing(QPainter& p, const QRectF& edge, double radius) {
    constexpr double ring = 2, gap = 1;
    auto path = [&](double inset) {
        QRectF r = edge.adjusted(inset, inset, -inset, -inset);
        double rr = std::max(0.0, std::min(radius - inset, std::min(r.width(), r.height()) / 2));
        QPainterPath pp;
        pp.addRoundedRect(r, rr, rr);
        return pp;
    };
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.strokePath(path(ring / 2), QPen(theme().color("focus"), ring));
    p.strokePath(path(ring + gap / 2), QPen(theme().color("focusGap"), gap));
    p.restore();
}

}  // namespace gui
