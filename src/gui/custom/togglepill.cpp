/*
 * Implements an on/off switch that slides its knob and blends its colours. checked_ holds the real
 * state, while knob_, fill_, captionColor_ and caption_ hold what is drawn and catch up with it
 * during an animation. Input goes through Tapped to SetChecked, which queues the change on the
 * widget's thread, starts the animation and then reports to OnChanged. Until the first show there
 * is nothing to animate, so the drawn values are set at once.
 */
#include "gui/custom/togglepill.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

#include "gui/theme.h"

namespace custom {
namespace {

// Both sides must be positive, or the whole size is replaced: 100 x 0 becomes 64 x 32, not 100 x
// 32.
QSizeF fallbackSize(QSizeF pill) { return pill.width() > 0 && pill.height() > 0 ? pill : QSizeF(64, 32); }

// Runs one eased transition and hands each value to frame. The owner is both parent and connection
// context, so frames stop when it is destroyed. The animation deletes itself when it stops, so the
// returned pointer must not be used unguarded after that.
QVariantAnimation* startAnimation(QObject* owner, const QVariant& from, const QVariant& to, std::chrono::milliseconds d,
                                  std::function<void(const QVariant&)> frame) {
    auto* a = new QVariantAnimation(owner);
    a->setStartValue(from);
    a->setEndValue(to);
    a->setDuration(int(d.count()));
    a->setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(a, &QVariantAnimation::valueChanged, owner, std::move(frame));
    a->start(QAbstractAnimation::DeleteWhenStopped);
    return a;
}

}  // namespace

// Leaves a 3 px margin around the knob. At 64 x 32 with zero radius and text sizes, the radius is
// 16, the caption size 12.16 and the knob 26 wide, at x = 35 when on and x = 3 when off.
PillLayout layoutPill(QSizeF size, double cornerRadius, double onTextSize, double offTextSize, bool checked,
                      bool mirrored) {
    double h = size.height(), w = size.width();
    PillLayout l;
    l.radius = cornerRadius == 0 ? h / 2 : cornerRadius;
    double ts = checked ? onTextSize : offTextSize;
    l.captionSize = ts > 0 ? ts : 0.38 * h;
    double k = h - 6;
    // The knob is on the right when exactly one of checked and mirrored holds, so right-to-left
    // layouts swap the ends.
    l.knob = QRectF(checked != mirrored ? w - k - 3 : 3, 3, k, k);
    return l;
}

TogglePill::TogglePill(bool initial, std::function<void(bool)> changed, QWidget* parent)
    : QWidget(parent), OnChanged(std::move(changed)), checked_(initial) {
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The drawn values start in line with the initial state, and OnChanged is not called for it.
    fill_ = currBG();
    captionColor_ = currTextColor();
    caption_ = currText();
}

TogglePill* NewTogglePill(bool initial, std::function<void(bool)> changed, QWidget* parent) {
    return new TogglePill(initial, std::move(changed), parent);
}

void TogglePill::onMain(std::function<void()> step) { QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection); }

QSizeF TogglePill::MinSize() const { return fallbackSize(pillSize_); }
QSize TogglePill::minimumSizeHint() const { return MinSize().toSize(); }
QSize TogglePill::sizeHint() const { return MinSize().toSize(); }

PillLayout TogglePill::currentLayout() const {
    // Before the widget has a usable size, the minimum size stands in, so the layout does not come
    // out empty.
    QSizeF s = size().isEmpty() ? MinSize() : QSizeF(size());
    return layoutPill(s, cornerRadius_, onTextSize_, offTextSize_, checked_, isRightToLeft());
}

void TogglePill::relayout() {
    // Puts the knob straight at its resting place for the current size, state and direction.
    knob_ = currentLayout().knob;
    update();
}

void TogglePill::refresh() {
    fill_ = currBG();
    caption_ = currText();
    captionColor_ = currTextColor();
    update();
}

void TogglePill::SetChecked(bool on) {
    onMain([this, on] {
        // Compared inside the queued step, against the state left by earlier steps. Two calls with
        // true on an off pill animate and report once.
        if (on == checked_) return;
        // Must come before animate, which takes its start and end points from the new state.
        checked_ = on;
        animate();
        // Runs on the widget's thread as the animation starts, for changes made by code as well as
        // for taps.
        if (OnChanged) OnChanged(on);
    });
}

void TogglePill::SetDisabled(bool d) {
    onMain([this, d] {
        disabled_ = d;
        update();
    });
}

void TogglePill::SetPillSize(double w, double h) {
    onMain([this, w, h] {
        pillSize_ = QSizeF(w, h);
        updateGeometry();
        update();
    });
}

void TogglePill::SetCornerRadius(double r) {
    onMain([this, r] {
        cornerRadius_ = r;
        update();
    });
}

void TogglePill::SetTextSizes(double on, double off) {
    onMain([this, on, off] {
        onTextSize_ = on;
        offTextSize_ = off;
        update();
    });
}

void TogglePill::SetTextStyles(TextStyle on, TextStyle off) {
    onMain([this, on, off] {
        styleOn_ = on;
        styleOff_ = off;
        update();
    });
}

void TogglePill::SetTexts(const QString& on, const QString& off) {
    onMain([this, on, off] {
        OnText = on;
        OffText = off;
        caption_ = currText();
        update();
    });
}

void TogglePill::Tapped() {
    // Only taps are blocked by this flag; SetChecked still works on a disabled pill, so code can
    // keep it in step.
    if (disabled_) return;
    SetChecked(!checked_);
}

void TogglePill::animate() {
    if (!rendered_) {
        refresh();
        return;
    }
    QSizeF s = size().isEmpty() ? MinSize() : QSizeF(size());
    double k = s.height() - 6;
    // At 64 x 32 the knob travels between x = 3 and x = 35, at y = 3.
    QPointF left(3, (s.height() - k) / 2), right(s.width() - k - 3, (s.height() - k) / 2);
    if (isRightToLeft()) std::swap(left, right);  // "on" is the reading end
    QPointF from = checked_ ? left : right, to = checked_ ? right : left;
    // An older animation left running would go on writing the same drawn values and fight the new
    // one.
    for (auto* a : {knobAnim_.data(), fillAnim_.data(), captionAnim_.data()})
        if (a) a->stop();
    knobAnim_ = startAnimation(this, from, to, Duration, [this, k](const QVariant& v) {
        knob_ = QRectF(v.toPointF(), QSizeF(k, k));
        update();
    });
    // Starts from the colour on screen, so a reversal halfway through continues from there without
    // a jump. The caption colour below does the same.
    fillAnim_ = startAnimation(this, fill_, currBG(), Duration, [this](const QVariant& v) {
        fill_ = v.value<QColor>();
        update();
    });
    captionAnim_ = startAnimation(this, captionColor_, currTextColor(), Duration, [this](const QVariant& v) {
        captionColor_ = v.value<QColor>();
        update();
    });
    // The text changes at the midpoint of the slide. It is read when the timer fires, so after a
    // quick reversal it shows the latest state.
    QTimer::singleShot(Duration / 2, this, [this] {
        caption_ = currText();
        update();
    });
}

void TogglePill::showEvent(QShowEvent* e) {
    if (!rendered_) {
        // From the first show on, animate really animates; the knob is placed now so that it does
        // not start without a position.
        rendered_ = true;
        relayout();
    }
    QWidget::showEvent(e);
}

void TogglePill::resizeEvent(QResizeEvent* e) {
    relayout();
    QWidget::resizeEvent(e);
}

void TogglePill::paintEvent(QPaintEvent*) {
    PillLayout l = currentLayout();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    QRectF r(rect());
    // The sign of the radius is dropped and its size capped at half the shorter side: 20 on a 32
    // px high pill becomes 16.
    double rr = std::min(std::abs(l.radius), std::min(r.width(), r.height()) / 2);
    pill.addRoundedRect(r, rr, rr);
    p.fillPath(pill, fill_);
    // Faces follow the theme: every style uses the regular face.
    QFont f = gui::theme().font(std::max(1, int(std::lround(l.captionSize))));
    const TextStyle& st = checked_ ? styleOn_ : styleOff_;
    f.setItalic(st.italic);
    f.setUnderline(st.underline);
    p.setFont(f);
    p.setPen(captionColor_);
    QFontMetricsF fm(f);
    QSizeF cs(fm.horizontalAdvance(caption_), fm.height());
    p.drawText(QRectF((r.width() - cs.width()) / 2, (r.height() - cs.height()) / 2, cs.width(), cs.height()),
               Qt::AlignCenter, caption_);
    p.setPen(Qt::NoPen);
    p.setBrush(Knob);
    // Uses the animated position, or the computed one while no knob position has been set.
    p.drawEllipse(knob_.isEmpty() ? l.knob : knob_);
    if (hasFocus()) gui::paintFocusRing(p, r, rr);
}

void TogglePill::changeEvent(QEvent* e) {
    // The knob's ends swap with the reading direction.
    if (e->type() == QEvent::LayoutDirectionChange) {
        // The slide's ends were computed for the old direction, and its next frame would overwrite
        // the position relayout sets.
        if (knobAnim_) knobAnim_->stop();
        relayout();
    }
    QWidget::changeEvent(e);
}

void TogglePill::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) Tapped();
}

void TogglePill::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return) {
        Tapped();
        return;
    }
    QWidget::keyPressEvent(e);
}

}  // namespace custom
