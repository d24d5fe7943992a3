/*
 * Fills in the radius and icon hooks of custom::ButtonBase, while text, colours and handler go to
 * the base unchanged.
 */
#include "gui/iconbutton.h"

namespace gui {

CustomIconButton::CustomIconButton(QString text, ImageRef icon, QColor bg, QColor hover, QColor textColor,
                                   std::function<void()> tapped, QWidget* parent)
    : custom::ButtonBase(std::move(text), bg, hover, textColor, std::move(tapped), false, parent), Icon(std::move(icon)) {}

CustomIconButton* NewCustomIconButton(const QString& text, ImageRef icon, QColor bg, QColor hover, QColor textColor,
                                      std::function<void()> tapped, QWidget* parent) {
    return new CustomIconButton(text, std::move(icon), bg, hover, textColor, std::move(tapped), parent);
}

// A negative CornerRadius selects the default; 0 is kept as a real radius.
void CustomIconButton::rendererCreated() const {
    radius_ = CornerRadius < 0 ? custom::kDefaultRadius : double(CornerRadius);
    iconObject_ = Icon != nullptr;
}

// The size hint is announced as changed along with the repaint. A button whose renderer was
// created without an icon still shows none, because showsIcon() also needs iconObject_.
void CustomIconButton::SetIcon(ImageRef icon) {
    Icon = std::move(icon);
    updateGeometry();
    update();
}

void CustomIconButton::paintIcon(QPainter& p, const QRectF& r) const {
    if (Icon) Icon->paint(p, r);
}

}  // namespace gui
