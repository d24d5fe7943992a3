#include "gui/gui.h"

#include <QApplication>
#include <QMetaObject>

#include "settings/settings.h"
#include "single/instance.h"

namespace gui {

std::unique_ptr<CommonGUI> CommonGUI::New() {
    std::unique_ptr<CommonGUI> g(new CommonGUI());
    g->window_ = new QWidget();
    g->window_->setWindowTitle("Tunvora");
    g->window_->setFixedSize(300, 600);
    return g;
}

void CommonGUI::showWindow() {
    if (!window_) return;
    window_->show();
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window_->raise();
    window_->activateWindow();
}

void CommonGUI::Run() {
    QPointer<QWidget> w = window_;
    // Stopped once the event loop ends, before the window goes.
    single::Listener listener = single::StartListener(settings::Get().instanceKey, [this, w] {
        // The listener runs on its own thread: hand the work to the UI thread.
        QMetaObject::invokeMethod(
            qApp,
            [this, w] {
                if (w) showWindow();
            },
            Qt::QueuedConnection);
    });
    window_->show();
    QApplication::exec();
    listener = {};
    delete window_;
}

}  // namespace gui
