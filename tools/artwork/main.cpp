// Renders the raster artwork of the payload store: brand mark, mode shields,
// tray icons, notification icons and the dotted world map. The vector icons
// are hand-written SVGs in <assets>/img; the small icons reuse the power symbol.
//
// Usage: tunvora-artwork <path to src/assets> [contact sheet to write]

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <QtEndian>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "worldmap.h"

namespace {

const QColor kAccent(0x2C, 0xE6, 0x6F);
const QColor kAccentLight(0x40, 0xF9, 0x9B);
const QColor kTileTop(0x26, 0x2A, 0x31);
const QColor kTileBottom(0x11, 0x13, 0x16);
const QColor kText(0xE6, 0xE8, 0xEC);

// Both are set in main() before any drawing. gAssets is the root for each relative path, and
// gFamily is the family name that face() looks up.
QString gAssets;
QString gFamily;

QImage canvas(int w, int h) {
    // A new QImage has uninitialised pixels, so the fill is needed before anything is blended on
    // top.
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

void beginPainter(QPainter& p) {
    // Render hints belong to one painter and are not kept by the image, so each new QPainter has
    // to pass through here again.
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
}

QFont face(const char* style, double pixelSize) {
    // The point size 12 is only a placeholder that the pixel size replaces on the next line. Pixel
    // sizes are whole numbers, hence the rounding.
    QFont f = QFontDatabase::font(gFamily, style, 12);
    f.setPixelSize(int(std::lround(pixelSize)));
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

void save(const QImage& img, const QString& rel) {
    const QString path = gAssets + "/" + rel;
    // The canvas holds premultiplied colours, so they are converted to plain ARGB before encoding.
    // QImage does not create folders: the target folder must exist, or the program ends here with
    // status 1.
    if (!img.convertToFormat(QImage::Format_ARGB32).save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// An .ico holding one PNG-encoded image (the form Windows accepts since Vista).
void saveIco(const QImage& img, const QString& rel) {
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.convertToFormat(QImage::Format_ARGB32).save(&buf, "PNG");

    // 22 bytes are the 6-byte icon directory followed by one 16-byte entry. Fields not set below
    // stay zero, as the zero fill leaves them.
    QByteArray ico(22, '\0');
    // Icon fields are little-endian whatever the host is, so they are written through
    // qToLittleEndian rather than copied from memory.
    auto put16 = [&](int at, quint16 v) { qToLittleEndian(v, ico.data() + at); };
    auto put32 = [&](int at, quint32 v) { qToLittleEndian(v, ico.data() + at); };
    put16(2, 1);  // type: icon
    put16(4, 1);  // one image
    // Width and height have one byte each, and 0 stands for 256. A 128 pixel icon stores 128, a
    // 256 pixel one stores 0.
    ico[6] = char(img.width() >= 256 ? 0 : img.width());
    ico[7] = char(img.height() >= 256 ? 0 : img.height());
    put16(10, 1);   // planes
    put16(12, 32);  // bits per pixel
    put32(14, quint32(png.size()));
    // Offset of the image data, directly behind the header. contactSheet() skips the same 22 bytes
    // to get at the PNG, so the two must change together.
    put32(18, 22);
    ico += png;

    QFile f(gAssets + "/" + rel);
    if (!f.open(QIODevice::WriteOnly) || f.write(ico) != ico.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
        std::exit(1);
    }
}

// Dark rounded tile, the ground of the brand mark and the small icons.
void drawTile(QPainter& p, const QRectF& r) {
    // The corner follows the width: a 480 pixel tile gets a radius of 105.6. powerTile() repeats
    // the factor 0.22 for its glow, which would otherwise not match the corners.
    const double radius = r.width() * 0.22;
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, kTileTop);
    g.setColorAt(1, kTileBottom);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r, radius, radius);
    // A faint rim keeps the tile readable on dark panels.
    p.setBrush(Qt::NoBrush);
    // The rim scales with the tile but is never thinner than one pixel: 480 gives 3.75, while a 31
    // pixel tile gets 1.
    p.setPen(QPen(QColor(255, 255, 255, 28), std::max(1.0, r.width() / 128)));
    // Half the rim's width on tiles of 128 pixels or more, which puts the outer edge of the stroke
    // on the edge of the tile.
    const double inset = r.width() / 256;
    p.drawRoundedRect(r.adjusted(inset, inset, -inset, -inset), radius, radius);
}

// The mark itself: nested tunnel portals narrowing towards a bright exit.
void drawTunnel(QPainter& p, const QRectF& r) {
    const double w = r.width();
    const QPointF base(r.center().x(), r.top() + w * 0.80);
    const int rings = 3;
    for (int i = 0; i < rings; ++i) {
        // Half width, height and stroke shrink together from ring to ring. The half widths are
        // 0.36, 0.255 and 0.15 of w, the heights 0.56, 0.40 and 0.24. Height must stay above half
        // width, or the straight legs would turn over.
        const double half = w * (0.36 - 0.105 * i);
        const double height = w * (0.56 - 0.16 * i);
        const double stroke = w * (0.085 - 0.018 * i);
        QPainterPath arch;
        arch.moveTo(base.x() - half, base.y());
        arch.lineTo(base.x() - half, base.y() - height + half);
        // Qt counts angles counter-clockwise from three o'clock. Starting at 180 and sweeping -180
        // goes from the left leg over the top to the right leg, which is where the next line
        // continues.
        arch.arcTo(QRectF(base.x() - half, base.y() - height, 2 * half, 2 * half), 180, -180);
        arch.lineTo(base.x() + half, base.y());
        QColor c = i == 0 ? kAccent : kAccentLight;
        // The alpha falls with each ring: 255, 200, 145. More than five rings would make it
        // negative.
        c.setAlpha(255 - 55 * i);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(c, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(arch);
    }
    // Light at the end of the tunnel.
    const QPointF glow(base.x(), base.y() - w * 0.12);
    QRadialGradient rg(glow, w * 0.12);
    rg.setColorAt(0, QColor(255, 255, 255, 235));
    rg.setColorAt(0.45, QColor(kAccentLight.red(), kAccentLight.green(), kAccentLight.blue(), 160));
    // Alpha reaches 0 exactly at the radius of the ellipse drawn below, so the glow has no visible
    // edge.
    rg.setColorAt(1, QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(rg);
    p.drawEllipse(glow, w * 0.12, w * 0.12);
    // Road into the tunnel.
    QPainterPath road;
    // A trapezoid widening from 0.10 to 0.40 of the width, just below the base line. It is filled
    // without an outline because the pen is still off from the glow.
    road.moveTo(base.x() - w * 0.05, base.y() - w * 0.02);
    road.lineTo(base.x() + w * 0.05, base.y() - w * 0.02);
    road.lineTo(base.x() + w * 0.20, base.y() + w * 0.10);
    road.lineTo(base.x() - w * 0.20, base.y() + w * 0.10);
    road.closeSubpath();
    QLinearGradient rgd(base, QPointF(base.x(), base.y() + w * 0.10));
    rgd.setColorAt(0, QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 40));
    rgd.setColorAt(1, QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 150));
    p.setBrush(rgd);
    p.drawPath(road);
}

// The product name, shrunk when needed so that it fits the box.
void drawWordmark(QPainter& p, const QRectF& r, double pixelSize, Qt::Alignment align) {
    QFont f = face("Black", pixelSize);
    const double width = QFontMetricsF(f).horizontalAdvance("Tunvora");
    // Text width grows roughly in proportion to the pixel size, so one division is enough. If 64
    // pixels gave a width of 256 in a box of 228, the size would become 57. The cast rounds down,
    // which errs towards fitting.
    if (width > r.width()) f.setPixelSize(int(pixelSize * r.width() / width));
    p.setFont(f);
    p.setPen(kText);
    p.drawText(r, int(align), "Tunvora");
}

// The tile leaves a margin of 16 on each side. The mark's base line is at y 296 and its road ends
// at y 328, clear of the name's box, which starts at y 372.
QImage appIcon() {
    QImage img = canvas(512, 512);
    QPainter p(&img);
    beginPainter(p);
    const QRectF tile(16, 16, 480, 480);
    drawTile(p, tile);
    drawTunnel(p, QRectF(96, 40, 320, 320));
    drawWordmark(p, QRectF(16, 372, 480, 96), 84, Qt::AlignCenter);
    return img;
}

QImage inAppLogo() {
    QImage img = canvas(400, 219);
    QPainter p(&img);
    beginPainter(p);
    // The top of 39.5 centres the 140 pixel tile in the height of 219. The name's box uses the
    // full height and is centred vertically, so both share one middle line.
    const QRectF tile(8, 39.5, 140, 140);
    drawTile(p, tile);
    drawTunnel(p, tile.adjusted(14, 6, -14, -22));
    drawWordmark(p, QRectF(164, 0, 228, 219), 64, Qt::AlignLeft | Qt::AlignVCenter);
    return img;
}

// The outline runs clockwise from the top centre over the right shoulder to the bottom tip and
// back up the left side. The left control points mirror the right ones, such as 0.66 and 0.34 or
// 0.88 and 0.12, so a change on one side needs its counterpart on the other.
QPainterPath shieldPath(const QRectF& r) {
    const double w = r.width(), h = r.height();
    const double x = r.left(), y = r.top();
    QPainterPath s;
    s.moveTo(x + w * 0.5, y);
    s.cubicTo(x + w * 0.66, y + h * 0.09, x + w * 0.82, y + h * 0.12, x + w, y + h * 0.12);
    s.cubicTo(x + w, y + h * 0.52, x + w * 0.88, y + h * 0.80, x + w * 0.5, y + h);
    s.cubicTo(x + w * 0.12, y + h * 0.80, x, y + h * 0.52, x, y + h * 0.12);
    s.cubicTo(x + w * 0.18, y + h * 0.12, x + w * 0.34, y + h * 0.09, x + w * 0.5, y);
    s.closeSubpath();
    return s;
}

QImage modeShield(QColor top, QColor bottom, const QString& letter) {
    QImage img = canvas(500, 500);
    QPainter p(&img);
    beginPainter(p);
    // Margins of 70 at the sides and 36 above and below. The shadow is shifted down by 10 and
    // still ends inside the canvas, at y 474.
    const QRectF r(70, 36, 360, 428);
    // Soft drop shadow.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawPath(shieldPath(r.translated(0, 10)));

    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.setBrush(g);
    p.drawPath(shieldPath(r));

    // Inner bevel line.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 90), 10));
    p.drawPath(shieldPath(r.adjusted(30, 32, -30, -34)));

    // Gloss over the upper left half.
    QPainterPath gloss = shieldPath(r);
    QPainterPath cut;
    // The rectangle is intersected with the shield so that the gloss cannot spill over the curved
    // edge. The gradient is fully transparent from the vertical middle down, so only the upper
    // part of this half is seen.
    cut.addRect(QRectF(r.left(), r.top(), r.width() / 2, r.height()));
    QLinearGradient gg(r.topLeft(), QPointF(r.left(), r.center().y()));
    gg.setColorAt(0, QColor(255, 255, 255, 50));
    gg.setColorAt(1, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(gg);
    p.drawPath(gloss.intersected(cut));

    // Centre the glyph's own outline, not its line box, a little above the middle.
    QPainterPath glyph;
    // The text is placed with its baseline at the origin, and its bounding box is then moved onto
    // the target point. Working from the outline keeps letters of different shapes equally
    // centred.
    glyph.addText(0, 0, face("Black", 250), letter);
    const QPointF centre(r.center().x(), r.top() + r.height() * 0.45);
    glyph.translate(centre - glyph.boundingRect().center());
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 70));
    p.drawPath(glyph.translated(0, 6));
    p.setBrush(Qt::white);
    p.drawPath(glyph);
    return img;
}

// A dark tile with the power symbol of the ring button.
QImage powerTile(int size, const char* svgName, bool glow) {
    QImage img = canvas(size, size);
    QPainter p(&img);
    beginPainter(p);
    // The half pixel on each side keeps the tile's edge inside the image, where the rim would
    // otherwise be cut off.
    const QRectF tile(0.5, 0.5, size - 1.0, size - 1.0);
    drawTile(p, tile);
    if (glow) {
        QRadialGradient rg(tile.center(), size * 0.5);
        rg.setColorAt(0, QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 70));
        rg.setColorAt(1, QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 0));
        p.setPen(Qt::NoPen);
        p.setBrush(rg);
        p.drawRoundedRect(tile, size * 0.22, size * 0.22);
    }
    // The SVG is read from the assets folder at run time, so gAssets must be set. An unreadable
    // symbol ends the program instead of leaving an empty tile.
    QSvgRenderer svg(gAssets + "/img/" + svgName);
    if (!svg.isValid()) {
        std::fprintf(stderr, "cannot read %s\n", svgName);
        std::exit(1);
    }
    // The symbol keeps 17 percent clear on each side: at size 128 it is about 83 pixels wide
    // inside the 127 pixel tile.
    const double m = size * 0.17;
    svg.render(&p, tile.adjusted(m, m, -m, -m));
    return img;
}

// A notification icon: the power tile with a status badge.
QImage statusIcon(bool connected) {
    QImage img = powerTile(128, connected ? "powerSVGActive.svg" : "powerSVGInactive.svg", connected);
    QPainter p(&img);
    beginPainter(p);
    // With radius 22 and half of the 6 pixel pen, the badge reaches 25 pixels from its centre, to
    // 126, and so fits the 128 pixel image. The dark outline sets it off from the symbol
    // underneath.
    const QPointF c(101, 101);
    p.setPen(QPen(kTileBottom, 6));
    p.setBrush(connected ? kAccent : QColor(0xFF, 0x37, 0x32));
    p.drawEllipse(c, 22, 22);
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (connected) {
        QPainterPath tick;
        tick.moveTo(c + QPointF(-10, 1));
        tick.lineTo(c + QPointF(-3, 8));
        tick.lineTo(c + QPointF(10, -7));
        p.drawPath(tick);
    } else {
        p.drawLine(c + QPointF(-8, -8), c + QPointF(8, 8));
        p.drawLine(c + QPointF(8, -8), c + QPointF(-8, 8));
    }
    return img;
}

// Dotted world map in Miller projection, centred on a transparent ground.
QImage worldMap() {
    const int w = 843, h = 700;
    // Pixels per radian, about 134. Using it for both axes keeps the projection's proportions,
    // because 360 degrees of longitude then span exactly the width.
    const double scale = w / (2 * std::numbers::pi);
    auto miller = [](double lat) {
        const double phi = lat * std::numbers::pi / 180;
        return 1.25 * std::log(std::tan(std::numbers::pi / 4 + 0.4 * phi));
    };
    const double top = miller(84), bottom = miller(-56);
    // Only latitudes from 84 to -56 are drawn. They take up about 415 of the 700 pixels, which
    // leaves an empty band of about 142 above and below.
    const double y0 = (h - (top - bottom) * scale) / 2;
    auto project = [&](double lon, double lat) {
        return QPointF((lon + 180) / 360 * w, y0 + (top - miller(lat)) * scale);
    };

    QPainterPath land;
    // Under the default odd-even rule, an area covered by two outlines would count as sea. The
    // winding rule keeps it land when the outlines run the same way.
    land.setFillRule(Qt::WindingFill);
    for (const auto& outline : artwork::landOutlines()) {
        QPolygonF poly;
        for (auto [lon, lat] : outline) poly << project(lon, lat);
        // Closes the ring. An outline must have at least one point, because first() on an empty
        // polygon is not allowed.
        poly << poly.first();
        land.addPolygon(poly);
    }

    QImage img = canvas(w, h);
    QPainter p(&img);
    beginPainter(p);
    p.setPen(Qt::NoPen);
    const double step = 8.5;
    // The grid starts half a step in, so the dots sit in the middle of their cells. With a
    // diameter of 5.8 and a step of 8.5 they stay 2.7 pixels apart.
    for (double y = y0 + step / 2; y < h - y0; y += step) {
        for (double x = step / 2; x < w; x += step) {
            if (!land.contains(QPointF(x, y))) continue;
            // Shade the dots from the accent in the north to grey in the south.
            const double t = (y - y0) / (h - 2 * y0);
            QColor c = QColor::fromRgbF(0.17 + 0.20 * t, 0.90 - 0.50 * t, 0.44 - 0.10 * t, 0.85);
            p.setBrush(c);
            p.drawEllipse(QPointF(x, y), 2.9, 2.9);
        }
    }
    return img;
}

// Everything on the program's dark ground, for a person to look at.
QImage contactSheet() {
    // The icons lie in a sibling folder, so their names go through "../" and work with the same
    // img prefix as the rest.
    const QStringList files = QDir(gAssets + "/img").entryList({"*.png", "*.svg"}, QDir::Files, QDir::Name) +
                              QStringList{"../ico/connected.ico", "../ico/disconnect.ico"};
    const int cell = 150, cols = 6;
    // Adding cols - 1 rounds the number of rows up: 20 files give 25 / 6 = 4 rows, a sheet 600
    // pixels high.
    QImage img(cols * cell, int((files.size() + cols - 1) / cols) * cell, QImage::Format_ARGB32_Premultiplied);
    img.fill(QColor(0x18, 0x1A, 0x1C));
    QPainter p(&img);
    beginPainter(p);
    for (int i = 0; i < files.size(); ++i) {
        const QRectF box((i % cols) * cell + 15, (i / cols) * cell + 15, cell - 30, cell - 30);
        const QString path = gAssets + "/img/" + files[i];
        if (files[i].endsWith(".svg")) {
            QSvgRenderer(path).render(&p, box);
            continue;
        }
        QImage pic;
        if (files[i].endsWith(".ico")) {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            // Skips the header written by saveIco() and decodes the PNG behind it, which avoids
            // the need for an icon plugin.
            pic.loadFromData(f.readAll().mid(22), "PNG");
        } else {
            pic.load(path);
        }
        // Scales to fit the 120 pixel box without distortion: the 400 by 219 logo becomes 120 by
        // 65.7 and is then centred.
        const QSizeF s = QSizeF(pic.size()).scaled(box.size(), Qt::KeepAspectRatio);
        p.drawImage(QRectF(box.center() - QPointF(s.width() / 2, s.height() / 2), s), pic);
    }
    return img;
}

}  // namespace

// For a build without Qt SVG (the Windows program): each SVG drawn at <scale>
// times its own size into <out>/<name>.png, which that build loads in its place.
int rasterize(int argc, char** argv) {
    bool ok = false;
    const int scale = QByteArray(argv[2]).toInt(&ok);
    // toInt() reports text that is not a number through ok. The upper bound limits the image size,
    // which grows with the square of the scale.
    if (!ok || scale < 1 || scale > 16) {
        std::fprintf(stderr, "bad scale %s\n", argv[2]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[3]));
    for (int i = 4; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        QSvgRenderer svg(path);
        if (!svg.isValid()) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        QImage img(svg.defaultSize() * scale, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        svg.render(&p, QRectF(QPointF(0, 0), QSizeF(img.size())));
        // Painting must be finished before the image is saved, so the painter is ended here rather
        // than at the end of the loop body.
        p.end();
        // Only the last suffix is dropped, so a.b.svg becomes a.b.png. Two inputs with the same
        // name from different folders write the same target, and the later one wins.
        const QString target = out.filePath(QFileInfo(path).completeBaseName() + ".png");
        if (!img.save(target, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(target));
            return 1;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    // Must come before QGuiApplication, which picks its platform on construction. Offscreen lets
    // the tool run without a display, and a value the caller has set is kept.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    // Handled before the assets and fonts are loaded, because rasterising needs neither.
    // rasterize() relies on the check for four arguments when it reads argv[2] and argv[3].
    if (argc >= 4 && QByteArray(argv[1]) == "--raster") return rasterize(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <src/assets> [contact-sheet.png]\n"
                             "       %s --raster <scale> <out-dir> <file.svg>...\n", argv[0], argv[0]);
        return 2;
    }
    gAssets = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    for (const char* w : {"Regular", "Black", "Bold"}) {
        const int id = QFontDatabase::addApplicationFont(gAssets + "/fonts/Vazirmatn-" + w + ".ttf");
        if (id < 0) {
            std::fprintf(stderr, "cannot load font %s\n", w);
            return 1;
        }
        // Each pass overwrites the name, so the last font decides. This relies on the three files
        // sharing one family, in which face() can then find the "Black" style.
        gFamily = QFontDatabase::applicationFontFamilies(id).value(0);
    }

    save(appIcon(), "img/app.png");
    save(inAppLogo(), "img/inAppLogo.png");
    save(modeShield(QColor(0x4B, 0xF5, 0x8C), QColor(0x17, 0xA8, 0x4E), "V"), "img/vpn-on.png");
    save(modeShield(QColor(0xB4, 0xB9, 0xC0), QColor(0x5C, 0x61, 0x68), "P"), "img/vpn-proxy.png");
    save(modeShield(QColor(0xFF, 0x6E, 0x6E), QColor(0xC6, 0x24, 0x24), "A"), "img/vpn-app.png");
    save(powerTile(32, "powerSVGActive.svg", true), "img/trayConnected.png");
    save(powerTile(32, "powerSVGInactive.svg", false), "img/trayDisconnected.png");
    save(worldMap(), "img/World_Map_Transparent_2638x_1387.png");
    saveIco(statusIcon(true), "ico/connected.ico");
    saveIco(statusIcon(false), "ico/disconnect.ico");
    // Comes last because the sheet is read back from the files saved above, not from the images in
    // memory.
    if (argc == 3) contactSheet().save(QString::fromLocal8Bit(argv[2]));
    return 0;
}
