/*
 * Builds the program's message boxes, which open without blocking. newBox sets up what they share:
 * title, plain text, a drawn icon and the reading direction. openDialog and openChoiceDialog add
 * the buttons, connect the caller's callback to the box's finished signal and open the box last,
 * so the answer comes later from the event loop and not as a return value.
 */
#include "gui/dialogs.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPushButton>
#include <QMessageBox>
#include <QTranslator>
#include <QPainter>
#include <QPixmap>

#include "gui/i18n.h"
#include "gui/theme.h"
#include "gui/ui.h"

namespace gui {
namespace {

constexpr int kIconPx = 40;

// A disc in the state's colour with its sign, drawn like the rest of the
// program's art rather than the toolkit's old bitmaps.
QPixmap dialogIcon(DialogKind kind) {
    const QColor disc = kind == DialogKind::Error      ? QColor(0xE5, 0x39, 0x35)
                        : kind == DialogKind::Warning  ? QColor(0xF9, 0xA8, 0x25)
                        : kind == DialogKind::Question ? QColor(0x2C, 0xE6, 0x6F)
                                                       : QColor(0x42, 0xA5, 0xF6);
    const QChar sign = kind == DialogKind::Error || kind == DialogKind::Warning ? u'!'
                       : kind == DialogKind::Question                          ? u'?'
                                                                               : u'i';
    // The amber and green discs are light, so their sign is near-black; the red and blue ones
    // carry a white sign.
    const bool darkSign = kind == DialogKind::Question || kind == DialogKind::Warning;
    // Twice the pixels with a device pixel ratio of 2: the drawing below works in 40 by 40 units
    // on an 80 by 80 pixel picture, which stays sharp on dense screens.
    QPixmap pm(kIconPx * 2, kIconPx * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QRectF(2, 2, kIconPx - 4, kIconPx - 4));
    QFont f = theme().font(22);
    f.setWeight(QFont::Black);
    p.setFont(f);
    p.setPen(darkSign ? QColor(0x10, 0x12, 0x14) : QColor(0xFF, 0xFF, 0xFF));
    p.drawText(QRectF(0, 0, kIconPx, kIconPx), Qt::AlignCenter, QString(sign));
    return pm;
}

// The toolkit's own words a dialog shows (its details button), in ours.
class ToolkitTexts : public QTranslator {
public:
    // No translation file is loaded here, so the base class would report an empty translator,
    // which Qt does not count as installed.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override {
        // A null result sends Qt on to the next translator and at last to the source text, so
        // other texts stay as they were.
        if (qstrcmp(context, "QMessageBox") != 0) return {};
        if (qstrcmp(source, "Show Details...") == 0) return Tr("dialog.details.show");
        if (qstrcmp(source, "Hide Details...") == 0) return Tr("dialog.details.hide");
        return {};
    }
};

QMessageBox* newBox(QWidget* parent, DialogKind kind, const QString& text, const QString& title) {
    // The static makes the first box install the translator for the whole application, once. The
    // texts can follow a language switch because translate asks Tr at each lookup.
    static const bool translated = QCoreApplication::installTranslator(new ToolkitTexts);
    (void)translated;
    auto* box = new QMessageBox(parent);
    // The box is gone after closing: a caller that keeps the returned pointer needs a QPointer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(!title.isEmpty()              ? title
                        : kind == DialogKind::Error   ? Tr("dialog.title.error")
                        : kind == DialogKind::Warning ? Tr("dialog.title.warning")
                                                      : Tr("dialog.title.info"));
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setIconPixmap(dialogIcon(kind));
    box->setLayoutDirection(IsRTL() ? Qt::RightToLeft : Qt::LeftToRight);
    box->setAccessibleDescription(text);
    return box;
}

}  // namespace

QMessageBox* openChoiceDialog(QWidget* parent, DialogKind kind, const QString& text, const QStringList& buttons,
                              std::function<void(int chosen)> chosen, const QString& dismiss, const QString& title) {
    QMessageBox* box = newBox(parent, kind, text, title);
    QList<QAbstractButton*> added;
    for (const QString& b : buttons) added << box->addButton(b, QMessageBox::AcceptRole);
    QAbstractButton* close =
        box->addButton(dismiss.isEmpty() ? Tr("dialog.close") : dismiss, QMessageBox::RejectRole);
    if (!added.isEmpty()) box->setDefaultButton(qobject_cast<QPushButton*>(added.front()));
    // Escape counts as a click on this button, which is not in added, so indexOf gives -1; a click
    // on the second of two choices gives 1.
    box->setEscapeButton(close);
    box->setAccessibleName(box->windowTitle());
    if (chosen)
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, added, chosen] { chosen(int(added.indexOf(box->clickedButton()))); });
    box->open();
    return box;
}

QMessageBox* openDialog(QWidget* parent, DialogKind kind, const QString& text, const QString& title,
                        std::function<void(bool yes)> answered) {
    QMessageBox* box = newBox(parent, kind, text, title);
    QAbstractButton* yes = nullptr;
    if (kind == DialogKind::Question) {
        yes = box->addButton(Tr("dialog.yes"), QMessageBox::YesRole);
        QAbstractButton* no = box->addButton(Tr("dialog.no"), QMessageBox::NoRole);
        box->setDefaultButton(qobject_cast<QPushButton*>(yes));
        box->setEscapeButton(no);
    } else {
        yes = box->addButton(Tr("dialog.ok"), QMessageBox::AcceptRole);
        // OK is the escape button too, so answered gets true even when the box is dismissed with
        // Escape.
        box->setEscapeButton(yes);
    }
    box->setAccessibleName(box->windowTitle());
    if (answered)
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, yes, answered] { answered(box->clickedButton() == yes); });
    box->open();
    return box;
}

}  // namespace gui
