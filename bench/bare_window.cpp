// The floor for the client's start-up benchmark: a bare Qt Widgets window of
// the client's size that reports its first frame the same way.

#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace {

class Window : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), QColor(14, 16, 18));
        if (reported_) return;
        reported_ = true;
        QTimer::singleShot(0, [] {
            std::puts("first-frame");
            std::fflush(stdout);
        });
    }

private:
    bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Window w;
    w.setWindowTitle("bare");
    w.setFixedSize(300, 600);
    w.show();
    return QApplication::exec();
}
