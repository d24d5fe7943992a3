// A program with one titled top-level window on the X display, for the
// running-program listing. It lives until its standard input closes.

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <unistd.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.setWindowTitle(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Titled"));
    w.resize(200, 100);
    w.show();
    QSocketNotifier lifeline(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&lifeline, &QSocketNotifier::activated, &app, [&] {
        char buf[64];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) app.quit();
    });
    return app.exec();
}
