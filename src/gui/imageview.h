#pragma once
// An image drawn scaled to fit its area, keeping its aspect ratio.

#include <QWidget>

#include "gui/ui.h"

namespace gui {

class ImageView : public QWidget {
    Q_OBJECT
public:
    ImageView(ImageRef image, QSize minimum, QWidget* parent = nullptr);
    void setImage(ImageRef image);
    QSize sizeHint() const override { return minimumSize(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ImageRef image_;
};

}  // namespace gui
