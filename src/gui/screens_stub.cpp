// Screens still to be built: each builder gives its container for the
// current language, and the hooks below are filled in as the screens land.

#include "gui/gui.h"

namespace gui {

QWidget* CommonGUI::buildMainContainer() {
    auto* screen = new QWidget;
    mainGUI_.mainRoot = screen;
    return screen;
}

void CommonGUI::setupMainFormElements() {}
void CommonGUI::applyMainTranslations() {}

void CommonGUI::setMapVisible(bool visible) {
    mainGUI_.mapVisible = visible;
    setWindowSize(visible ? 400 : 300, 600);
}

void CommonGUI::startSubscriptionRefresh() {}
void CommonGUI::Logout() {}

}  // namespace gui
