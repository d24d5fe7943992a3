#pragma once
// An on/off switch drawn as a pill with a sliding knob and a caption in the
// middle, with animated colours. Setters are safe from any thread.

#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <chrono>
#include <functional>

class QVariantAnimation;

namespace custom {

struct PillLayout {
    double radius;
    QRectF knob;
    double captionSize;
};
// cornerRadius 0 means half the height; text sizes of 0 or less mean 0.38 × height.
// Mirrored (right to left), "on" sits at the left end.
PillLayout layoutPill(QSizeF size, double cornerRadius, double onTextSize, double offTextSize, bool checked,
                      bool mirrored = false);

struct TextStyle {
    bool bold = false;
    bool italic = false;
    bool underline = false;
};

class TogglePill : public QWidget {
    Q_OBJECT
public:
    TogglePill(bool initial, std::function<void(bool)> changed, QWidget* parent = nullptr);

    std::function<void(bool)> OnChanged;
    QColor OnBG{34, 197, 94, 255}, OffBG{60, 63, 68, 255}, Knob{255, 255, 255, 255};
    QColor OnColor{255, 255, 255, 230}, OffColor{200, 200, 200, 255};
    QString OnText = "ON", OffText = "OFF";
    std::chrono::milliseconds Duration{180};

    bool Checked() const { return checked_; }
    void SetChecked(bool on);
    void SetDisabled(bool d);
    bool Disabled() const { return disabled_; }
    void SetPillSize(double w, double h);
    void SetCornerRadius(double r);
    void SetTextSizes(double on, double off);
    void SetTextStyles(TextStyle on, TextStyle off);
    void SetTexts(const QString& on, const QString& off);
    // A tap reads the state now and applies its opposite a moment later.
    void Tapped();

    QSizeF MinSize() const;
    PillLayout currentLayout() const;
    // What is drawn right now (animated values included).
    QColor fillNow() const { return fill_; }
    QColor captionColorNow() const { return captionColor_; }
    QString captionNow() const { return caption_; }
    QRectF knobNow() const { return knob_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void changeEvent(QEvent*) override;

private:
    void onMain(std::function<void()> step);
    void relayout();
    void refresh();
    void animate();
    QColor currBG() const { return checked_ ? OnBG : OffBG; }
    QString currText() const { return checked_ ? OnText : OffText; }
    QColor currTextColor() const { return checked_ ? OnColor : OffColor; }

    bool checked_;
    bool disabled_ = false;
    QSizeF pillSize_{90, 40};
    double cornerRadius_ = 0;
    double onTextSize_ = 0, offTextSize_ = 0;
    TextStyle styleOn_{true, false, false}, styleOff_{};
    bool rendered_ = false;
    QColor fill_;
    QColor captionColor_;
    QString caption_;
    QRectF knob_;
    QPointer<QVariantAnimation> knobAnim_, fillAnim_, captionAnim_;
};

TogglePill* NewTogglePill(bool initial, std::function<void(bool)> changed, QWidget* parent = nullptr);

}  // namespace custom
