#pragma once
// The program's own flat buttons: an exact hover colour, a dark press flash
// and a dimmed disabled look. `Button` is the text button; the icon button of
// the dashboard (gui::CustomIconButton) is the same widget with an icon, a
// chosen radius and an outline.

#include <QColor>
#include <QRectF>
#include <QSize>
#include <QWidget>
#include <functional>
#include <optional>

namespace custom {

// The colour darkened by amount, the translucent ones premultiplied first.
QColor dim(const QColor& c, double amount);

inline constexpr int kFlashMs = 90;
inline constexpr double kDefaultRadius = 10;
inline constexpr int kDefaultIconSize = 18;
inline constexpr int kIconMargin = 10;

struct ButtonLayout {
    QRectF bg;       // background and press overlay
    QRectF caption;  // the caption is centred over the whole button
    std::optional<QRectF> icon;
};
// showIcon: the icon object exists and an icon is set. The caption is centred
// over the whole button; a caption of captionWidth that would come within
// kCaptionGap of the icon is centred in the room beside the icon instead.
inline constexpr double kCaptionGap = 6;
ButtonLayout layoutButton(QSizeF size, bool showIcon, int iconSize, bool iconOnRight, bool hasText,
                          double captionWidth = 0);
// Caption's own size plus 32 × 16, plus 10 + iconSizeRaw with an icon.
QSizeF buttonMinSize(QSizeF captionMin, bool showIcon, int iconSizeRaw);

struct ButtonLook {
    QColor background;
    QColor overlay;
    QColor caption;
};
ButtonLook buttonLook(const QColor& bg, const QColor& hover, const QColor& text, bool disabled, bool hovered,
                      bool pressed);

// The family's common widget.
class ButtonBase : public QWidget {
    Q_OBJECT
public:
    QString Text;
    std::function<void()> OnTapped;

    void SetColors(const QColor& bg, const QColor& hover, const QColor& text);
    void Enable() { setEnabled(true); }
    void Disable() { setEnabled(false); }
    bool Disabled() const { return !isEnabled(); }
    void Refresh() { update(); }

    // A tap, as a click or assistive technology delivers it.
    void Tapped();

    // Opaque at rest: the screen's one filled (primary) action, as against
    // an outlined or transparent one.
    bool filled() const { return bgColor_.alpha() == 255; }
    bool hovered() const { return hovered_; }
    bool pressed() const { return pressed_; }
    ButtonLook look() const;
    // The geometry at the current size.
    ButtonLayout currentLayout() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    ButtonBase(QString text, QColor bg, QColor hover, QColor textColor, std::function<void()> tapped,
               bool handlerInBackground, QWidget* parent);

    // The renderer is made once, when the button is first measured or shown;
    // the radius and whether an icon object exists are fixed then.
    void ensureRenderer() const;
    virtual void rendererCreated() const {}
    virtual double radius() const { return kDefaultRadius; }
    virtual bool showsIcon() const { return false; }
    virtual int iconSizeRaw() const { return kDefaultIconSize; }
    virtual bool iconOnRight() const { return false; }
    virtual void paintIcon(QPainter&, const QRectF&) const {}
    virtual QColor borderColor() const { return {}; }
    virtual double borderWidth() const { return 0; }
    QSizeF captionMinSize() const;

    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void changeEvent(QEvent*) override;

    QColor bgColor_, hoverColor_, textColor_;
    mutable bool rendererMade_ = false;

private:
    bool handlerInBackground_;
    bool hovered_ = false;
    bool pressed_ = false;
};

// The flat text button. Its handler runs as a background task when the
// 90 ms flash ends, so it must post its own widget changes.
class Button : public ButtonBase {
    Q_OBJECT
public:
    Button(QString text, QColor bg, QColor hover, QColor textColor, std::function<void()> tapped,
           QWidget* parent = nullptr);
    void SetText(const QString& text);
    // An outline in place of a fill, for a secondary action beside the filled one.
    void SetOutline(const QColor& color, double width);

protected:
    QColor borderColor() const override { return outlineColor_; }
    double borderWidth() const override { return outlineWidth_; }

private:
    QColor outlineColor_;
    double outlineWidth_ = 0;
};

Button* NewCustomButton(const QString& text, QColor bg, QColor hover, QColor textColor, std::function<void()> tapped,
                        QWidget* parent = nullptr);

// Registers the accessibility interfaces of the custom widgets (once).
void installAccessibility();

}  // namespace custom
