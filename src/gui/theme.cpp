#include "gui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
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
    Named{"inputBorder", 0xFF1C1E20},     Named{"menuBackground", 0xFF1E2022},
    Named{"overlayBackground", 0x96000000}, Named{"placeholder", 0xFFACAEB0},
    Named{"primary", 0xFF2CE66F},         Named{"selection", 0x5A2CE66F},
    Named{"separator", 0xFF141618},       Named{"success", 0xFF2CE66F},
};

// What the dark layer does not answer itself.
constexpr std::array kBuiltIn{
    Named{"error", 0xFFF44336},   Named{"warning", 0xFFFF9800}, Named{"shadow", 0x66000000},
    Named{"focus", 0x7F2CE66F},   Named{"pressed", 0x66FFFFFF}, Named{"scrollBar", 0x99FFFFFF},
    Named{"hyperlink", 0xFF2CE66F}, Named{"headerBackground", 0xFF1E2022},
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
    app.setStyle(QStyleFactory::create("Fusion"));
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

}  // namespace gui
