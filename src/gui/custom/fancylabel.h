#pragma once
// A badge: a small title line above a value line, both centred, on an
// optional rounded background. Setters are safe from any thread.

#include <QColor>
#include <QRectF>
#include <QWidget>

#include "gui/theme.h"

namespace custom {

struct FancyLabelLayout {
    QRectF title;
    QRectF value;
};
// p is the theme's padding; titleMin / valueMin the lines' own sizes.
FancyLabelLayout layoutFancyLabel(QSizeF size, double p, QSizeF titleMin, QSizeF valueMin);
QSizeF fancyLabelMinSize(double p, QSizeF titleMin, QSizeF valueMin);

class FancyLabel : public QWidget {
    Q_OBJECT
public:
    FancyLabel(QString title, QString text, QWidget* parent = nullptr);

    void SetTitle(const QString& t);
    void SetText(const QString& t);
    void SetTitleFont(gui::FontRef f);
    void SetTextFont(gui::FontRef f);
    void SetTitleColor(const QColor& c);
    void SetTextColor(const QColor& c);
    void SetBGColor(const QColor& c);
    void Refresh();

    QString title() const { return title_; }
    QString text() const { return text_; }
    QColor titleColor() const { return titleColor_; }
    QColor textColor() const { return textColor_; }
    QColor bgColor() const { return bg_; }
    double corner() const { return corner_; }
    FancyLabelLayout currentLayout() const;
    QFont titleFont() const;
    QFont valueFont() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void onMain(std::function<void()> step);
    QSizeF lineSize(const QFont& f, const QString& s) const;

    QString title_, text_;
    QColor titleColor_ = gui::theme().color("badgeTitle");
    QColor textColor_ = gui::theme().color("badgeText");
    QColor bg_{0, 0, 0, 0};
    double corner_ = 10;
    gui::FontRef fontTitle_, fontText_;
};

FancyLabel* NewFancyLabel(const QString& title, const QString& text, QWidget* parent = nullptr);

}  // namespace custom
