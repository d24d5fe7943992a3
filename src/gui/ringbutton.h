#pragma once
// The round connect button: a filled ring, a dark disc inside it and the power
// icon in the middle. Grey while disconnected, the theme's success colour while
// connected. What a tap does (lock, pulse, connect/disconnect) belongs to the
// dashboard: it listens to tapped().

#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <mutex>

#include "gui/ui.h"
#include "utils/error.h"

class QVariantAnimation;

namespace gui {


inline constexpr QColor kRingIdle{60, 65, 70, 255};
inline constexpr QColor kRingInner{14, 16, 18, 255};

struct RingLayout {
    QRectF ring;
    QRectF inner;
    QRectF icon;
};
// d = min(210·scale, W, H), centred; the disc is d − 0.18d, the icon 0.18d
// square on the disc's centre.
RingLayout layoutRing(QSizeF area, float scale);
// A square of 200 × scale.
QSizeF ringMinSize(float scale);

// One power icon of the payload store as a named image; null (and logged as
// "ring button <which> icon missing: <cause>") when it cannot be read.
ImageRef ringIconResource(const char* name, const char* which);

class RingButton : public QWidget {
    Q_OBJECT
public:
    explicit RingButton(QWidget* parent = nullptr);

    // The record the tap logic works on; change Active on the UI thread and
    // call Refresh() afterwards.
    bool Active = false;
    bool locked = false;  // a tap's work runs: further taps wait for it
    QPointer<QVariantAnimation> pulse;

    float scale() const { return scale_; }
    // 0 or below becomes 1. UI thread (the pulse calls it on every frame).
    void SetScale(float scale);
    // Lays out at the current size with the current Active and repaints.
    void Refresh();

    RingLayout currentLayout() const;
    QColor ringColor() const { return ringFill_; }
    // The picture the icon shows now (the active or inactive drawing).
    const ImageRef& iconShown() const { return icon_; }

    // Emits tapped(); what a click, Enter/Space and the accessible press do.
    void press();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void tapped();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    void layout();

    float scale_ = 1;
    RingLayout layout_;
    QColor ringFill_ = kRingIdle;
    bool shownActive_ = false;
    ImageRef icon_;
    ImageRef activeRes_, inactiveRes_;
};

// scale 1, the two actions, the dashboard record; the dashboard connects

}  // namespace gui
