#pragma once
// The flat button with an optional icon, a chosen corner radius and an
// outline: every button of the dashboard and the language button. Its
// handler runs on the UI thread right after the 90 ms flash.

#include "gui/custom/button.h"
#include "gui/ui.h"

namespace gui {

using custom::dim;

class CustomIconButton : public custom::ButtonBase {
    Q_OBJECT
public:
    CustomIconButton(QString text, ImageRef icon, QColor bg, QColor hover, QColor textColor,
                     std::function<void()> tapped, QWidget* parent = nullptr);

    // Change these before the button is first shown: the radius and whether an
    // icon is drawn at all are fixed when it is.
    ImageRef Icon;
    bool IconOnRight = false;
    int IconSize = custom::kDefaultIconSize;
    float CornerRadius = -1;
    QColor BorderColor;  // invalid: no outline
    float BorderWidth = 0;

    void SetIcon(ImageRef icon);
    bool hasIconObject() const { return iconObject_; }

protected:
    void rendererCreated() const override;
    double radius() const override { return radius_; }
    bool showsIcon() const override { return iconObject_ && Icon; }
    int iconSizeRaw() const override { return IconSize; }
    bool iconOnRight() const override { return IconOnRight; }
    void paintIcon(QPainter& p, const QRectF& r) const override;
    QColor borderColor() const override { return BorderColor; }
    double borderWidth() const override { return BorderWidth; }

private:
    mutable bool iconObject_ = false;
    mutable double radius_ = custom::kDefaultRadius;
};

CustomIconButton* NewCustomIconButton(const QString& text, ImageRef icon, QColor bg, QColor hover, QColor textColor,
                                      std::function<void()> tapped, QWidget* parent = nullptr);

}  // namespace gui
