#pragma once
// What the GUI tests share: the running application, a place for the
// rendered screens, and a wait that keeps the event loop turning.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <functional>

namespace guitest {

// Turns the event loop until pred holds or the timeout passes.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// <build>/screenshots, created on first use.
QString screenshotDir();

}  // namespace guitest
