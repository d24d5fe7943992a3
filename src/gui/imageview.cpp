/*
 * Keeps an image and paints it into the widget's whole rectangle at each repaint; a null or empty
 * image leaves the area unpainted.
 */
#include "gui/imageview.h"

#include <QPainter>

namespace gui {

ImageView::ImageView(ImageRef image, QSize minimum, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
    setMinimumSize(minimum);
}

void ImageView::setImage(ImageRef image) {
    image_ = std::move(image);
    update();
}

void ImageView::paintEvent(QPaintEvent*) {
    if (!image_ || image_->empty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    image_->paint(p, QRectF(rect()));
}

}  // namespace gui
