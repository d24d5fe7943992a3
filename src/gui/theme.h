#pragma once
// The dark, green-accented theme every widget draws with. Colours and the
// three text sizes are answered by name; everything else comes from Qt's own
// Fusion look.

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <memory>

class QApplication;
class QPainter;
class QRectF;

namespace gui {

// The regular face registered with Qt, or none when it could not be loaded.
struct FontResource {
    QString key;     // "IRANYEKAN", "IRANYEKAN-BOLD", ...
    QString family;  // the family Qt registered the file under
    int weight = QFont::Normal;
};
using FontRef = std::shared_ptr<const FontResource>;

// The faces after the bundled one, for the scripts it lacks: Cyrillic and
// Chinese, in the same weights (Debian's Noto packages; Windows' own faces).
const QStringList& fallbackFamilies();

class Theme {
public:
    // A scale of 0 or below becomes 1.
    explicit Theme(float scale);

    float scale() const { return scale_; }
    // One of the fourteen named colours, or the built-in palette's answer.
    QColor color(const QString& name) const;
    // "text", "headingText", "subHeadingText" (times the scale); other names
    // ("padding", "iconInline", ...) are the built-in values times the scale.
    double size(const QString& name) const;
    // The regular face for every style; Qt's default font when it is missing.
    QFont font(int pixelSize) const;
    FontRef fontResource() const;

private:
    float scale_;
};

Theme NewDarkThemeWithScale(float scale);

// Installs the theme on the application: Fusion style, palette, font.
void applyTheme(QApplication& app, const Theme& theme);

// The theme the application runs with (scale 1 until applyTheme sets another).
const Theme& theme();

// The one focus indicator of every custom widget: a 2 px ring in the "focus"
// colour along the inside of edge (corner radius radius), and a 1 px
// "focusGap" line inside that, so the ring reads on dark and filled shapes alike.
void paintFocusRing(QPainter& p, const QRectF& edge, double radius);

// The one process-wide regular face, loaded at the first request.
FontRef themeFont();

}  // namespace gui
