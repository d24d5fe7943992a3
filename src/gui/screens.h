#pragma once
// The records of the three screens: QPointers to their widgets, built by the
// controller's builder functions.

#include <QPointer>
#include <QString>
#include <map>

#include "api/api.h"
#include "engine/manager.h"
#include "gui/custom/button.h"
#include "gui/custom/fancylabel.h"
#include "gui/custom/togglepill.h"
#include "gui/iconbutton.h"
#include "gui/ui.h"
#include "utils/context.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace gui {

class CommonGUI;

struct loginGUI {
    QPointer<QWidget> appLogo;
    QPointer<QLabel> loginLbl;
    QPointer<QLineEdit> usernameEntry;
    QPointer<QLineEdit> passwordEntry;
    QPointer<custom::Button> loginBtn;
    QPointer<QLabel> statusLabel;
    QPointer<QLabel> newAccountLbl;
    QPointer<custom::Button> createAccountBtn;
    QPointer<CustomIconButton> languageBtn;
    ImageRef logoRes;
};

struct SignupGUI {
    QPointer<QWidget> appLogo;
    QPointer<QLabel> createLbl;
    QPointer<QLineEdit> usernameEntry;
    QPointer<QLineEdit> passwordEntry;
    QPointer<QLineEdit> repeatPasswordEntry;
    QPointer<custom::Button> createAccountBtn;
    QPointer<QLabel> statusLabel;
    QPointer<CustomIconButton> languageBtn;
    ImageRef logoRes;
};

struct mainGUI {
    CommonGUI* common = nullptr;
    QPointer<custom::FancyLabel> usernameLabel;
    QPointer<QComboBox> configSelector;
    QPointer<QLabel> modeLabel;
    QPointer<QLabel> labelStatus;
    QPointer<custom::FancyLabel> expireDate;
    QPointer<custom::FancyLabel> availableTraffic;
    QPointer<CustomIconButton> logoutBtn, buySubBtn, menuBtn, linkBtn, vpnBtn, appVPNBtn, languageBtn;
    QPointer<custom::TogglePill> dnsFallbackToggle;
    QPointer<QWidget> mapPanel, mainRoot;
    std::map<QString, api::InboundItem> inbounds;
    bool connected = false;
    int httpPort = 0, socksPort = 0;
    engine::Mode mode = engine::Mode::Proxy;
    bool mapVisible = false;
    QString statusKey;
    ImageRef logoRes;
    // The periodic loops of the dashboard; empty while not running.
    std::optional<utils::Context> inboundsCancel, uptimeCancel, statsCancel;
};

}  // namespace gui
