// Screens still to be built: each builder gives its container for the
// current language, and the hooks below are filled in as the screens land.

#include <QLabel>
#include <QVBoxLayout>

#include "gui/gui.h"

namespace gui {

QWidget* CommonGUI::buildLoginScreen() {
    auto* screen = new QWidget;
    auto* box = new QVBoxLayout(screen);
    loginGUI_.languageBtn = buildLanguageButton([this](const Language& l) { setLanguage(l); });
    loginGUI_.languageBtn->setFixedSize(32, 32);
    box->addWidget(alignTrailingBox(loginGUI_.languageBtn));
    loginGUI_.loginLbl = new QLabel(Tr("ui.login.title"));
    loginGUI_.loginLbl->setAlignment(Qt::AlignCenter);
    QFont f = fontFor(getStaticResource("IRANYEKAN-BOLD"), 22);
    loginGUI_.loginLbl->setFont(f);
    box->addWidget(loginGUI_.loginLbl);
    box->addStretch(1);
    return screen;
}

QWidget* CommonGUI::buildSignupScreen() {
    auto* screen = new QWidget;
    auto* box = new QVBoxLayout(screen);
    signupGUI_.languageBtn = buildLanguageButton([this](const Language& l) { setLanguage(l); });
    signupGUI_.languageBtn->setFixedSize(32, 32);
    box->addWidget(alignTrailingBox(signupGUI_.languageBtn));
    signupGUI_.createLbl = new QLabel(Tr("ui.signup.title"));
    signupGUI_.createLbl->setAlignment(Qt::AlignCenter);
    signupGUI_.createLbl->setFont(fontFor(getStaticResource("IRANYEKAN-BOLD"), 22));
    box->addWidget(signupGUI_.createLbl);
    box->addStretch(1);
    return screen;
}

QWidget* CommonGUI::buildMainContainer() {
    auto* screen = new QWidget;
    mainGUI_.mainRoot = screen;
    return screen;
}

void CommonGUI::setupMainFormElements() {}
void CommonGUI::applyMainTranslations() {}
void CommonGUI::applyLoginTranslations() {}
void CommonGUI::applySignupTranslations() {}

void CommonGUI::setMapVisible(bool visible) {
    mainGUI_.mapVisible = visible;
    setWindowSize(visible ? 400 : 300, 600);
}

void CommonGUI::startSubscriptionRefresh() {}
void CommonGUI::Logout() {}

}  // namespace gui
