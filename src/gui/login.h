#pragma once
// The login and signup screens, and the checks of their forms.

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>

#include "api/api.h"
#include "gui/custom/button.h"
#include "gui/i18n.h"
#include "gui/iconbutton.h"
#include "gui/ui.h"

class QVBoxLayout;

namespace gui {

// The checks of the forms: each gives the catalogue key of its message, or
// null when the text passes. Lengths are in bytes, and only ASCII letters and
// digits count as letters and digits.
const char* validatePassword(const QString& password);
const char* validateSignupUsername(const QString& username);
const char* validateRepeat(const QString& repeat, const QString& password);
// The login form's check, in its order; the password's upper limit and
// characters are not part of it.
const char* validateLogin(const QString& username, const QString& password);

// What the two account screens share: the language button, the logo and
// title, a status line, and one request to the backend at a time. UI thread.
class AccountScreen : public QWidget {
    Q_OBJECT
public:
    void setBackend(api::Client c) { backend_ = std::move(c); }
    // A request in flight; a language switch keeps it so.
    bool busy() const { return busy_; }
    // Builds the contents anew in the current language: what was typed goes,
    // a request in flight stays shown.
    virtual void rebuild() = 0;
    virtual void applyTranslations() = 0;
    // Typing goes where the screen's work starts: the user name.
    void focusFirstField();
    // Password entries do not keep what was typed once the screen is left.
    virtual void clearPasswords() = 0;

    QLabel* statusLabel() const { return statusLabel_; }
    CustomIconButton* languageBtn() const { return languageBtn_; }
    QLineEdit* usernameEntry() const { return usernameEntry_; }
    QLineEdit* passwordEntry() const { return passwordEntry_; }

signals:
    void languageChosen(const Language& code);
    // A request of the user's own is on its way.
    void requestStarted();

protected:
    AccountScreen(ImageRef logo, QWidget* parent);
    // Empties the screen and opens a new column: the language button, then the
    // logo and the title (a catalogue key) with room above and below.
    QVBoxLayout* beginColumn(const char* titleKey);
    // Shows the new contents at once (a layout would show them a turn later).
    void showContents();
    void setStatus(const QString& text, std::optional<QColor> color = std::nullopt);
    void applySharedTranslations();

    api::Client backend_;
    bool busy_ = false;
    QPointer<QLabel> title_, statusLabel_;
    QPointer<CustomIconButton> languageBtn_;
    QPointer<QLineEdit> usernameEntry_, passwordEntry_;

private:
    ImageRef logo_;
};

class LoginScreen : public AccountScreen {
    Q_OBJECT
public:
    LoginScreen(ImageRef logo, QWidget* parent);
    void rebuild() override;
    void applyTranslations() override;
    void clearPasswords() override;
    // Checks the form and signs in in the background.
    void doLogin();
    // The note that the service cannot be reached.
    void showOfflineNotice(bool on);

    QLabel* loginLbl() const { return title_; }
    custom::Button* loginBtn() const { return loginBtn_; }

signals:
    // The backend accepted the user (the token is already stored).
    void loginSucceeded(const std::string& token, const std::string& name);
    void createAccountRequested();

private:
    QPointer<QLabel> newAccountLbl_;
    QPointer<custom::Button> loginBtn_, createAccountBtn_;
};

class SignupScreen : public AccountScreen {
    Q_OBJECT
public:
    SignupScreen(ImageRef logo, QWidget* parent);
    void rebuild() override;
    void applyTranslations() override;
    void clearPasswords() override;
    // Creates the account in the background once the form is right.
    void doSignup();

    QLineEdit* repeatPasswordEntry() const { return repeatPasswordEntry_; }
    custom::Button* createAccountBtn() const { return createAccountBtn_; }

signals:
    // The account exists and is signed in (the token is already stored).
    void signupSucceeded(const std::string& token, const std::string& name);
    void loginRequested();

private:
    bool allValid() const;
    void formChanged();

    QPointer<QLineEdit> repeatPasswordEntry_;
    QPointer<custom::Button> createAccountBtn_, backBtn_;
};

}  // namespace gui
