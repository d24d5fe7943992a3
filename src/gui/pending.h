#pragma once
// Stand-ins for the app list window and the tray until they land.

#include <QWidget>
#include <string>
#include <string_view>
#include <vector>

#include "engine/manager.h"

namespace gui {

std::vector<std::string> parseAppList(std::string_view raw);
void applyAppVPNButtonVisibility(engine::Mode mode, QWidget* button, QWidget* slot, QWidget* spacer);

class AppVPNWindow {
public:
    AppVPNWindow(engine::Manager&, QWidget*) {}
    void open() {}
    void refreshTexts() {}
};

class Tray {
public:
    void updateTrayMenu() {}
    void setTrayConnected(bool) {}
    void refreshTrayLanguage() {}
};

}  // namespace gui
