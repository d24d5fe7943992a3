#pragma once
// Stand-in for the app list window until it lands; the tray is real.

#include <QWidget>
#include <string>
#include <string_view>
#include <vector>

#include "engine/manager.h"
#include "gui/tray.h"

namespace gui {

std::vector<std::string> parseAppList(std::string_view raw);
void applyAppVPNButtonVisibility(engine::Mode mode, QWidget* button, QWidget* slot, QWidget* spacer);

class AppVPNWindow {
public:
    AppVPNWindow(engine::Manager&, QWidget*) {}
    void open() {}
    void refreshTexts() {}
};

}  // namespace gui
