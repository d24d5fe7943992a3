#pragma once
// Small services every screen uses: posting results to the UI thread, folding
// bursts of requests, background tasks, the font cache, images and links.

#include <QByteArray>
#include <QCoreApplication>
#include <QFont>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "gui/theme.h"
#include "utils/context.h"

class QFrame;
class QLabel;
class QPainter;
class QSvgRenderer;

namespace gui {

// The one way back to the UI thread: action runs there, queued, only if
// receiver (an object of the UI thread) still exists when its turn comes. So
// the results of background work go to the widget or screen that wants them
// and never outlive it. Safe from any thread while receiver exists at the
// call; a failure that escapes action is logged as "[ui panic] ..." with a
// stack trace and the UI thread carries on. Code with no receiver of its own
// posts to qApp.
void postTo(const QObject* receiver, std::function<void()> action);
template <typename T>
void postTo(const QPointer<T>& receiver, std::function<void()> action) {
    postTo(static_cast<const QObject*>(receiver.data()), std::move(action));
}

// Starts action as a background task. Tasks take their Context from
// appContext(), which ends when the program is cleaning up.
void Go(std::function<void()> action);
utils::Context appContext();
// Ends appContext() and waits up to limit for the background tasks to finish;
// false when some still run (a keyring call ignores cancellation).
bool stopBackgroundTasks(std::chrono::milliseconds limit);

// Runs an action on the UI thread once calls have paused for the delay.
class Debouncer {
public:
    Debouncer();
    void Do(std::chrono::milliseconds delay, std::function<void()> action);

private:
    struct State;
    std::shared_ptr<State> s_;
};

// A font file of the payload store registered with Qt, cached by key; null
// when the key cannot be loaded ("failed to load font ...").
FontRef getStaticResource(const QString& key);
// A font of that resource at a pixel size; the theme's face when res is null.
QFont fontFor(const FontRef& res, int pixelSize);

// An SVG or PNG image, drawn scaled to fit its rectangle keeping its aspect.
class Image {
public:
    Image() = default;
    Image(QString name, QByteArray bytes);
    ~Image();
    const QString& name() const { return name_; }
    bool empty() const { return bytes_.isEmpty(); }
    // The rectangle inside r that the image fills, keeping its aspect.
    QRectF fitRect(const QRectF& r) const;
    void paint(QPainter& p, const QRectF& r) const;

private:
    QString name_;
    QByteArray bytes_;
    QSizeF natural_;
    std::unique_ptr<QSvgRenderer> svg_;
    mutable QImage bitmap_;
    bool drawnLarge_ = false;  // an SVG that this build has as a large PNG
    mutable QImage scaled_;
};
using ImageRef = std::shared_ptr<const Image>;

// The image of the payload store by name; an empty image when it is missing
// ("failed to load image ...").
ImageRef loadImage(const QString& name);

// A label that shows its text as it is: never as markup, whatever a server,
// a share link or the user put in it.
QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr);

// An icon-only control's words: its accessible name and its tooltip, one text.
// The tooltip also shows when the control is reached with the keyboard.
void nameControl(QWidget* control, const QString& name);

// Shows the control's tooltip at the control when Tab (or a shortcut) gives it
// the focus: a keyboard user never hovers, and the icon alone says little.
void showTipOnKeyboardFocus(QWidget* control);

// A one-pixel line in the theme's separator colour.
QFrame* separatorLine(QWidget* parent = nullptr);

// The text with its first letter upper-cased (error dialogs).
QString upperFirst(QString s);

// Hands an http(s) address to the desktop's default handler.
void openURL(const QString& address);

}  // namespace gui
