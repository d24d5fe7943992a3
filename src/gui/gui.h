#pragma once
// The application controller: owns the window and runs the event loop.

#include <QPointer>
#include <QWidget>
#include <memory>

namespace gui {

class CommonGUI {
public:
    static std::unique_ptr<CommonGUI> New();
    // Starts the single-instance listener, shows the window and runs the
    // event loop until the application quits.
    void Run();
    // Brings the window to the front (also when hidden); UI thread only.
    void showWindow();
    QWidget* window() const { return window_; }

private:
    CommonGUI() = default;
    QPointer<QWidget> window_;
};

}  // namespace gui
