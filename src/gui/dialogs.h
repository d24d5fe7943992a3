#pragma once
// The program's one kind of dialog: in the current language's direction, with
// its title and buttons from the catalogue, the theme's icons, and plain text
// only (what it shows may come from a server or a share link).

#include <QString>
#include <QStringList>
#include <functional>

class QMessageBox;
class QWidget;

namespace gui {

enum class DialogKind { Info, Warning, Error, Question };

// Opens without blocking and deletes itself when closed. A Question has Yes
// and No; the others have OK. answered (may be empty) gets whether Yes or OK
// was chosen.
QMessageBox* openDialog(QWidget* parent, DialogKind kind, const QString& text, const QString& title = {},
                        std::function<void(bool yes)> answered = {});

// The same with buttons of its own (the first is the default) and a Close
// (or dismiss, when given): chosen gets the index of the button, or -1 for
// Close or Escape.
QMessageBox* openChoiceDialog(QWidget* parent, DialogKind kind, const QString& text, const QStringList& buttons,
                              std::function<void(int chosen)> chosen, const QString& dismiss = {},
                              const QString& title = {});

}  // namespace gui
