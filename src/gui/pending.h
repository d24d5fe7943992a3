#pragma once
// A stand-in for the tray until it lands.

namespace gui {

class Tray {
public:
    void updateTrayMenu() {}
    void setTrayConnected(bool) {}
    void refreshTrayLanguage() {}
};

}  // namespace gui
