/*
 * Draws a two-line badge and sizes it from its text, fonts and the theme's padding. Setters do not
 * touch the fields directly: they post a step through onMain, and the label's own thread applies
 * it and repaints. Painting and measuring on that thread can therefore read the fields without a
 * lock. Both share the same fonts and line sizes, so the text is drawn in rectangles measured for
 * it.
 */
#include "gui/custom/fancylabel.h"

#include <QFontMetricsF>
#include <cmath>
#include <QPainter>
#include <QPainterPath>

#include "gui/ui.h"

namespace custom {

// Each line is centred on its own width, with half the padding between them. For width 100, p = 4,
// a 40 x 12 title and a 60 x 16 value, the title sits at (30, 4) and the value at (20, 18).
FancyLabelLayout layoutFancyLabel(QSizeF size, double p, QSizeF titleMin, QSizeF valueMin) {
    FancyLabelLayout l;
    l.title = QRectF((size.width() - titleMin.width()) / 2, p, titleMin.width(), titleMin.height());
    l.value = QRectF((size.width() - valueMin.width()) / 2, p + titleMin.height() + p / 2, valueMin.width(),
                     valueMin.height());
    return l;
}

// Of the 3.5 paddings, one lies above the title, half between the lines and two below the value.
// With p = 4 and lines of 40 x 12 and 60 x 16 this gives 68 x 42.
QSizeF fancyLabelMinSize(double p, QSizeF titleMin, QSizeF valueMin) {
    return {2 * p + std::max(titleMin.width(), valueMin.width()), titleMin.height() + valueMin.height() + 3.5 * p};
}

FancyLabel::FancyLabel(QString title, QString text, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), text_(std::move(text)) {}

FancyLabel* NewFancyLabel(const QString& title, const QString& text, QWidget* parent) {
    return new FancyLabel(title, text, parent);
}

// A queued call is posted even from the label's own thread, so a setter returns before its change
// is visible and title() may still give the old text. Steps posted from one thread run in order,
// and those pending when the label is destroyed are dropped.
void FancyLabel::onMain(std::function<void()> step) {
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

void FancyLabel::SetTitle(const QString& t) {
    onMain([this, t] {
        title_ = t;
        // The size hints follow the text, so a new string needs a new layout pass as well as a
        // repaint.
        updateGeometry();
        Refresh();
    });
}
void FancyLabel::SetText(const QString& t) {
    onMain([this, t] {
        text_ = t;
        updateGeometry();
        Refresh();
    });
}
void FancyLabel::SetTitleFont(gui::FontRef f) {
    onMain([this, f] {
        fontTitle_ = f;
        Refresh();
    });
}
void FancyLabel::SetTextFont(gui::FontRef f) {
    onMain([this, f] {
        fontText_ = f;
        Refresh();
    });
}
void FancyLabel::SetTitleColor(const QColor& c) {
    onMain([this, c] {
        titleColor_ = c;
        Refresh();
    });
}
void FancyLabel::SetTextColor(const QColor& c) {
    onMain([this, c] {
        textColor_ = c;
        Refresh();
    });
}
void FancyLabel::SetBGColor(const QColor& c) {
    onMain([this, c] {
        bg_ = c;
        Refresh();
    });
}

void FancyLabel::Refresh() {
    // update() belongs on the widget's thread, hence the post; from inside a setter's step it runs
    // in a later event.
    onMain([this] { update(); });
}

QFont FancyLabel::titleFont() const { return gui::fontFor(fontTitle_, int(gui::theme().size("text"))); }
QFont FancyLabel::valueFont() const { return gui::fontFor(fontText_, int(gui::theme().size("text"))); }

QSizeF FancyLabel::lineSize(const QFont& f, const QString& s) const {
    QFontMetricsF fm(f);
    // Uses the font's line height rather than the ink of the string, so an empty line keeps its
    // row.
    return {fm.horizontalAdvance(s), fm.height()};
}

FancyLabelLayout FancyLabel::currentLayout() const {
    return layoutFancyLabel(size(), gui::theme().size("padding"), lineSize(titleFont(), title_),
                            lineSize(valueFont(), text_));
}

QSize FancyLabel::minimumSizeHint() const {
    QSizeF m = fancyLabelMinSize(gui::theme().size("padding"), lineSize(titleFont(), title_), lineSize(valueFont(), text_));
    // Rounds up, since a hint of 68 for a text needing 68.2 would be a little too narrow.
    return QSize(int(std::ceil(m.width())), int(std::ceil(m.height())));
}

QSize FancyLabel::sizeHint() const { return minimumSizeHint(); }

void FancyLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The default background is fully transparent and skips the fill.
    if (bg_.alpha() > 0) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), corner_, corner_);
        p.fillPath(path, bg_);
    }
    FancyLabelLayout l = currentLayout();
    p.setFont(titleFont());
    p.setPen(titleColor_);
    p.drawText(l.title, Qt::AlignCenter, title_);
    p.setFont(valueFont());
    p.setPen(textColor_);
    p.drawText(l.value, Qt::AlignCenter, text_);
}

}  // namespace custom
