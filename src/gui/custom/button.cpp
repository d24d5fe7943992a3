/*
 * Paints the flat buttons and turns mouse, key and accessibility input into one delayed call of
 * their handler. Free functions work out colours and geometry from plain values, and ButtonBase
 * feeds them its current state, so paintEvent keeps no results of its own. Input ends in Tapped,
 * which shows the press flash and then runs OnTapped, directly or through gui::Go. The subclass
 * hook behind ensureRenderer has to run before sizes or layout are read, so the paths that
 * measure, show or paint call it first.
 */
#include "gui/custom/button.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "gui/theme.h"
#include "gui/ui.h"

namespace custom {

// Scales each channel after premultiplying it by alpha, and keeps alpha itself. White at alpha 128
// dimmed by 0.45 gives 32896, then 128 after the shift, then 70 once 70.4 is truncated, so the
// result is (70, 70, 70, 128).
QColor dim(const QColor& c, double amount) {
    QRgb rgba = c.rgba();
    uint32_t a = qAlpha(rgba);
    auto scale = [&](uint32_t ch) {
        // 16-bit premultiplied value as the standard conversion computes it, top 8 bits.
        uint32_t pre16 = (ch * 257 * a) / 255;
        uint32_t pre8 = pre16 >> 8;
        return int(double(pre8) * (1.0 - amount));
    };
    return QColor(scale(qRed(rgba)), scale(qGreen(rgba)), scale(qBlue(rgba)), int(a));
}

// Places the icon first, then moves the caption only if it would come too near. With width 100 and
// an 18 px icon on the left, the icon spans 10 to 28. A 60 px caption would start at 20, and 20 -
// 6 < 28, so it gets the room from 34 to 90. A 20 px caption starts at 40 and stays centred over
// the whole button.
ButtonLayout layoutButton(QSizeF size, bool showIcon, int iconSize, bool iconOnRight, bool hasText,
                          double captionWidth) {
    ButtonLayout l;
    l.bg = QRectF(QPointF(0, 0), size);
    l.caption = l.bg;
    if (showIcon) {
        // Zero or a negative size means the default of 18.
        double s = iconSize > 0 ? iconSize : kDefaultIconSize;
        double y = (size.height() - s) / 2;
        double x = !hasText ? (size.width() - s) / 2 : iconOnRight ? size.width() - kIconMargin - s : kIconMargin;
        l.icon = QRectF(x, y, s, s);
        // The default captionWidth of 0 skips the collision test and leaves the caption over the
        // whole button.
        if (hasText && captionWidth > 0) {
            double left = (size.width() - captionWidth) / 2, right = left + captionWidth;
            bool touches = iconOnRight ? right + kCaptionGap > x : left - kCaptionGap < x + s;
            if (touches)
                l.caption = iconOnRight ? QRectF(kIconMargin, 0, x - kCaptionGap - kIconMargin, size.height())
                                        : QRectF(x + s + kCaptionGap, 0, size.width() - kIconMargin - (x + s + kCaptionGap),
                                                 size.height());
        }
    }
    return l;
}

// A 50 x 20 caption with an 18 px icon needs 50 + 32 + 10 + 18 = 110 by 36. The icon adds to the
// width only.
QSizeF buttonMinSize(QSizeF captionMin, bool showIcon, int iconSizeRaw) {
    QSizeF m(captionMin.width() + 32, captionMin.height() + 16);
    if (showIcon) m.rwidth() += kIconMargin + iconSizeRaw;
    return m;
}

// Disabled outranks both hover and press: it dims the resting colour and suppresses the overlay.
// Hover and press combine, the overlay darkening whichever background was chosen.
ButtonLook buttonLook(const QColor& bg, const QColor& hover, const QColor& text, bool disabled, bool hovered,
                      bool pressed) {
    ButtonLook l;
    l.background = disabled ? dim(bg, 0.45) : hovered ? hover : bg;
    l.overlay = pressed && !disabled ? QColor(0, 0, 0, 55) : QColor(0, 0, 0, 0);
    l.caption = disabled ? QColor(220, 220, 220, 255) : text;
    return l;
}

ButtonBase::ButtonBase(QString text, QColor bg, QColor hover, QColor textColor, std::function<void()> tapped,
                       bool handlerInBackground, QWidget* parent)
    : QWidget(parent),
      Text(std::move(text)),
      OnTapped(std::move(tapped)),
      bgColor_(bg),
      hoverColor_(hover),
      textColor_(textColor),
      handlerInBackground_(handlerInBackground) {
    setAttribute(Qt::WA_Hover);
    // Tab reaches the button but a click does not focus it, so clicking leaves no focus ring
    // behind.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ButtonBase::SetColors(const QColor& bg, const QColor& hover, const QColor& text) {
    bgColor_ = bg;
    hoverColor_ = hover;
    textColor_ = text;
    update();
}

ButtonLook ButtonBase::look() const { return buttonLook(bgColor_, hoverColor_, textColor_, Disabled(), hovered_, pressed_); }

ButtonLayout ButtonBase::currentLayout() const {
    ensureRenderer();
    // Measured with the font paintEvent draws with; a different one would make the collision test
    // in layoutButton disagree with the screen.
    double captionWidth = Text.isEmpty() ? 0 : QFontMetricsF(gui::theme().font(int(gui::theme().size("text")))).horizontalAdvance(Text);
    return layoutButton(size(), showsIcon(), iconSizeRaw(), iconOnRight(), !Text.isEmpty(), captionWidth);
}

void ButtonBase::ensureRenderer() const {
    if (rendererMade_) return;
    // Set before the hook runs, so a hook that asks for a size or layout does not come back here
    // and recurse.
    rendererMade_ = true;
    rendererCreated();
}

QSizeF ButtonBase::captionMinSize() const {
    QFontMetricsF fm(gui::theme().font(int(gui::theme().size("text"))));
    // An empty caption has no width but still a line's height, which keeps icon-only buttons as
    // tall as those with text.
    return {Text.isEmpty() ? 0.0 : fm.horizontalAdvance(Text), fm.height()};
}

QSize ButtonBase::minimumSizeHint() const {
    ensureRenderer();
    return buttonMinSize(captionMinSize(), showsIcon(), iconSizeRaw()).toSize();
}

QSize ButtonBase::sizeHint() const { return minimumSizeHint(); }

// Shows the flash now and runs the handler kFlashMs later. Disabled() is checked at the tap, not
// again when the timer fires.
void ButtonBase::Tapped() {
    if (Disabled()) return;
    pressed_ = true;
    update();
    // Passing this as the context drops the callback if the button is destroyed during the flash,
    // so the captured pointer cannot dangle.
    QTimer::singleShot(kFlashMs, this, [this] {
        pressed_ = false;
        update();
        if (!OnTapped) return;
        if (handlerInBackground_) gui::Go(OnTapped);
        else OnTapped();
    });
}

void ButtonBase::paintEvent(QPaintEvent*) {
    ensureRenderer();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    ButtonLayout l = currentLayout();
    ButtonLook lk = look();
    double r = radius();
    QPainterPath shape;
    double bw = borderWidth();
    // A pen is centred on its path, so the shape is inset by half the border. A 2 px border is
    // inset by 1 and covers the outermost 2 px without being clipped.
    QRectF bgRect = l.bg.adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
    // The radius is capped at half the shorter side: 10 on a 16 px high shape becomes 8.
    double rr = std::min(r, std::min(bgRect.width(), bgRect.height()) / 2);
    shape.addRoundedRect(bgRect, rr, rr);
    p.fillPath(shape, lk.background);
    if (bw > 0 && borderColor().isValid()) p.strokePath(shape, QPen(borderColor(), bw));
    // Painted before the caption and icon, so the flash darkens the button but not what is written
    // on it.
    if (lk.overlay.alpha() > 0) p.fillPath(shape, lk.overlay);
    if (!Text.isEmpty()) {
        p.setFont(gui::theme().font(int(gui::theme().size("text"))));
        p.setPen(lk.caption);
        p.drawText(l.caption, Qt::AlignCenter, Text);
    }
    if (l.icon) paintIcon(p, *l.icon);
    if (hasFocus()) gui::paintFocusRing(p, l.bg, rr);
}

void ButtonBase::showEvent(QShowEvent* e) {
    ensureRenderer();
    QWidget::showEvent(e);
}

void ButtonBase::enterEvent(QEnterEvent*) {
    if (Disabled()) return;
    hovered_ = true;
    update();
}

void ButtonBase::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

void ButtonBase::mousePressEvent(QMouseEvent* e) {
    if (Disabled() || e->button() != Qt::LeftButton) return;
    pressed_ = true;
    update();
}

void ButtonBase::mouseReleaseEvent(QMouseEvent* e) {
    if (Disabled() || e->button() != Qt::LeftButton) return;
    pressed_ = false;
    update();
    // Qt sends the release to the widget that took the press even when the pointer has left it, so
    // releasing outside cancels the click. Inside, Tapped sets pressed_ again for the timed flash.
    if (rect().contains(e->position().toPoint())) Tapped();
}

void ButtonBase::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        Tapped();
        return;
    }
    // Unhandled keys go to the base class, which lets them travel on to the parent.
    QWidget::keyPressEvent(e);
}

void ButtonBase::changeEvent(QEvent* e) {
    // A button disabled under the pointer drops its hover once the pointer leaves.
    if (e->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(e);
}

Button::Button(QString text, QColor bg, QColor hover, QColor textColor, std::function<void()> tapped, QWidget* parent)
    : ButtonBase(std::move(text), bg, hover, textColor, std::move(tapped), true, parent) {}

// The border is drawn inside the widget's rectangle and does not enter the size hint, so a repaint
// is enough.
void Button::SetOutline(const QColor& color, double width) {
    outlineColor_ = color;
    outlineWidth_ = width;
    update();
}

void Button::SetText(const QString& text) {
    Text = text;
    // The minimum width follows Text, so the layout has to ask for the hint again.
    updateGeometry();
    update();
}

Button* NewCustomButton(const QString& text, QColor bg, QColor hover, QColor textColor, std::function<void()> tapped,
                        QWidget* parent) {
    return new Button(text, bg, hover, textColor, std::move(tapped), parent);
}

}  // namespace custom
