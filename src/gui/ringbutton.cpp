/*
 * Draws a round power button and reports presses through tapped(). It does not change Active
 * itself: whoever does must call Refresh(), which picks the colour, icon and tool tip anew and
 * repaints. The geometry is computed in layout() on refresh and on resize, and paintEvent() draws
 * from that stored result.
 */
#include "gui/ringbutton.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "assets/assets.h"
#include "gui/i18n.h"
#include "gui/theme.h"
#include "utils/log.h"

namespace gui {

namespace {
constexpr const char* kActiveIcon = "img/powerSVGActive.svg";
constexpr const char* kInactiveIcon = "img/powerSVGInactive.svg";
}  // namespace

RingLayout layoutRing(QSizeF area, float scale) {
    // With scale 1 in a 300 by 200 area, d is 200 and the ring starts at (50, 0). t is 36, so the
    // inner disc is 164 across, leaving a band 18 wide, and the icon is a 36 pixel square centred
    // at (150, 100).
    double d = std::min({210.0 * double(scale), area.width(), area.height()});
    double x0 = (area.width() - d) / 2, y0 = (area.height() - d) / 2;
    double t = 0.18 * d;
    RingLayout l;
    l.ring = QRectF(x0, y0, d, d);
    l.inner = QRectF(x0 + t / 2, y0 + t / 2, d - t, d - t);
    QPointF c = l.inner.center();
    l.icon = QRectF(c.x() - t / 2, c.y() - t / 2, t, t);
    return l;
}

QSizeF ringMinSize(float scale) { return {200.0 * double(scale), 200.0 * double(scale)}; }

// Gives null when the asset is missing, after logging it; layout() then keeps the icon it already
// has.
ImageRef ringIconResource(const char* name, const char* which) {
    auto bytes = assets::GetAsset(name);
    if (!bytes) {
        TLOGF("ring button %s icon missing: %s", which, bytes.error().message().c_str());
        return nullptr;
    }
    return std::make_shared<const Image>(QString::fromLatin1(name), QByteArray::fromStdString(*bytes));
}

RingButton::RingButton(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    icon_ = loadImage(kInactiveIcon);
    activeRes_ = ringIconResource(kActiveIcon, "active");
    inactiveRes_ = ringIconResource(kInactiveIcon, "inactive");
    layout();
}

RingLayout RingButton::currentLayout() const {
    return layoutRing(QSizeF(size()), scale_);
}

void RingButton::layout() {
    layout_ = currentLayout();
    shownActive_ = Active;
    // The power sign alone does not say which way a press goes.
    setToolTip(accessibleText(Active ? "a11y.disconnect" : "a11y.connect"));
    if (Active) {
        ringFill_ = theme().color("success");
        if (activeRes_) icon_ = activeRes_;
    } else {
        ringFill_ = kRingIdle;
        if (inactiveRes_) icon_ = inactiveRes_;
    }
}

void RingButton::Refresh() {
    // Read before layout(), which overwrites shownActive_ with the new state; afterwards the
    // change could no longer be seen.
    bool wasActive = shownActive_;
    layout();
    if (wasActive != Active && QAccessible::isActive()) {
        QAccessibleEvent ev(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&ev);
    }
    update();
}

void RingButton::SetScale(float scale) {
    // A scale of zero or less falls back to 1, so the ring cannot vanish or get a negative size.
    scale_ = scale > 0 ? scale : 1.0f;
    Refresh();
}

QSize RingButton::minimumSizeHint() const { return ringMinSize(scale_).toSize(); }
QSize RingButton::sizeHint() const { return minimumSizeHint(); }

void RingButton::resizeEvent(QResizeEvent*) { layout(); }

void RingButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ringFill_);
    p.drawEllipse(layout_.ring);
    p.setBrush(kRingInner);
    p.drawEllipse(layout_.inner);
    if (icon_) icon_->paint(p, layout_.icon);
    if (hasFocus()) {
        // Inside the dark disc, away from the ring: a mark on the ring itself
        // would read as a state of the connection.
        QRectF edge = layout_.inner.adjusted(3, 3, -3, -3);
        paintFocusRing(p, edge, edge.width() / 2);
    }
}

void RingButton::press() { emit tapped(); }

void RingButton::mouseReleaseEvent(QMouseEvent* e) {
    // Dragging off the button before letting go cancels the press.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) press();
}

void RingButton::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        press();
        return;
    }
    // Other keys go to the base class, so they are not swallowed here.
    QWidget::keyPressEvent(e);
}

}  // namespace gui
