// The login and signup screens and what their buttons do.

#include "gui/login.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QVBoxLayout>

#include "api/errors.h"
#include "gui/gui.h"
#include "gui/imageview.h"
#include "gui/subscriptions.h"
#include "session/session.h"
#include "utils/log.h"

namespace gui {
namespace {

const QColor kTextColor(230, 232, 236, 255);
const QColor kStatusRest(255, 138, 138, 255);
const QColor kStatusWorking(200, 200, 0, 255);
const QColor kStatusFailed(255, 100, 100, 255);
const QColor kStatusFollowUp(255, 180, 100, 255);
const QColor kStatusSignedUp(120, 230, 120, 255);
const QColor kStatusOffline(255, 180, 100, 255);

bool lettersAndDigits(const QByteArray& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

custom::Button* greenButton(const QString& text, std::function<void()> tapped) {
    return custom::NewCustomButton(text, QColor(64, 249, 155, 255), QColor(56, 241, 147, 240), QColor(0, 0, 0, 255),
                                   std::move(tapped));
}

custom::Button* blueButton(const QString& text, std::function<void()> tapped) {
    // A deeper blue than the accent: white on it reads at 4.6:1.
    return custom::NewCustomButton(text, QColor(25, 118, 210, 255), QColor(21, 101, 192, 255),
                                   QColor(255, 255, 255, 255), std::move(tapped));
}

QLabel* textLabel(const QString& text, const char* fontKey, int px) {
    auto* l = plainLabel(text);
    l->setFont(fontFor(getStaticResource(fontKey), px));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, kTextColor);
    l->setPalette(pal);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    return l;
}

QLabel* statusLine() {
    auto* l = plainLabel();
    l->setFont(theme().font(int(theme().size("text"))));
    l->setWordWrap(true);
    l->setAlignment(textAlignForLanguage() | Qt::AlignVCenter);
    l->setAccessibleName("status");
    return l;
}

void setStatus(QLabel* l, const QString& text, std::optional<QColor> color = std::nullopt) {
    if (!l) return;
    if (color) {
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, *color);
        l->setPalette(pal);
    }
    l->setText(text);
    l->setAccessibleDescription(text);
}

QLineEdit* entry(const QString& placeholder, bool masked) {
    auto* e = new QLineEdit;
    e->setPlaceholderText(placeholder);
    e->setAccessibleName(placeholder);
    if (masked) e->setEchoMode(QLineEdit::Password);
    e->setMinimumHeight(36);
    // Text direction inside an entry follows what is typed, not the language.
    e->setStyleSheet(QStringLiteral(
        "QLineEdit { background: #141618; border: 1px solid #1C1E20; border-radius: 5px; padding: 0 8px; color: #E6E8EC; }"
        "QLineEdit:focus { border-color: #2CE66F; }"
        "QLineEdit[invalid=\"true\"] { border-color: #F44336; }"));
    return e;
}

void markValidity(QLineEdit* e, bool valid) {
    if (!e) return;
    bool invalid = !valid && !e->text().isEmpty();
    if (e->property("invalid").toBool() == invalid) return;
    e->setProperty("invalid", invalid);
    e->style()->unpolish(e);
    e->style()->polish(e);
}


QWidget* languageRow(CustomIconButton* btn) {
    btn->setFixedSize(32, 32);
    return alignTrailingBox(btn);
}

bool isStatus401(const utils::Error& err) {
    const api::HTTPError* h = err.find<api::HTTPError>();
    return h && h->StatusCode == 401;
}

// The frame both account screens share: a padded column that opens with the
// language button, then the logo and the title with room above and below.
QVBoxLayout* screenColumn(QWidget* screen, CustomIconButton* languageBtn, QWidget* logo, QWidget* title) {
    auto* box = new QVBoxLayout(screen);
    int pad = int(theme().size("padding"));
    box->setContentsMargins(pad, pad, pad, pad);
    box->setSpacing(pad);
    box->addWidget(languageRow(languageBtn));
    box->addStretch(1);
    box->addWidget(logo, 0, Qt::AlignHCenter);
    box->addWidget(title);
    box->addStretch(1);
    return box;
}

}  // namespace

const char* validatePassword(const QString& password) {
    QByteArray b = password.toUtf8();
    if (b.size() < 8) return "ui.login.validation.password.short";
    if (b.size() > 32) return "ui.login.validation.password.long";
    if (!lettersAndDigits(b)) return "ui.login.validation.password.alnum";
    return nullptr;
}

const char* validateSignupUsername(const QString& username) {
    QByteArray b = username.toUtf8();
    if (b.size() < 4) return "ui.signup.validation.username.short";
    if (!lettersAndDigits(b)) return "ui.signup.validation.username.alnum";
    if (b.size() > 16) return "ui.signup.validation.username.long";
    return nullptr;
}

const char* validateRepeat(const QString& repeat, const QString& password) {
    return repeat == password ? nullptr : "ui.signup.validation.password.mismatch";
}

const char* validateLogin(const QString& username, const QString& password) {
    QByteArray u = username.toUtf8(), p = password.toUtf8();
    if (u.isEmpty() || p.isEmpty()) return "ui.login.validation.empty";
    if (u.size() < 3) return "ui.login.validation.username";
    if (!lettersAndDigits(u)) return "ui.login.validation.username.alnum";
    if (p.size() < 8) return "ui.login.validation.password.short";
    return nullptr;
}

bool CommonGUI::validGuiUsernamePassword(const QString& username, const QString& password, QLabel* status) {
    const char* key = validateLogin(username, password);
    if (!key) return true;
    setStatus(status, Tr(key));
    return false;
}

QWidget* CommonGUI::buildLoginScreen() {
    LoginWidgets& g = loginForm_;
    auto* screen = new QWidget;

    g.languageBtn = buildLanguageButton([this](const Language& l) { setLanguage(l); });
    g.appLogo = new ImageView(g.logoRes, QSize(96, 96));
    g.loginLbl = textLabel(Tr("ui.login.title"), "IRANYEKAN-BOLD", 22);
    g.usernameEntry = entry(Tr("ui.login.username.placeholder"), false);
    g.passwordEntry = entry(Tr("ui.login.password.placeholder"), true);
    g.statusLabel = statusLine();
    setStatus(g.statusLabel, "", kStatusRest);
    g.loginBtn = greenButton(Tr("ui.login.button"), [this] { postTo(window_, [this] { doLogin(); }); });
    g.newAccountLbl = textLabel(Tr("ui.login.clickOnAccountCreation"), "IRANYEKAN", 14);
    // Flat buttons run their handler on a background task: the screens are read on the UI thread.
    g.createAccountBtn = blueButton(Tr("ui.login.createAccount"), [this] { postTo(window_, [this] { fadeTo(register_, login_); }); });

    QObject::connect(g.usernameEntry, &QLineEdit::returnPressed, screen, [this] { doLogin(); });
    QObject::connect(g.passwordEntry, &QLineEdit::returnPressed, screen, [this] { doLogin(); });
    QPointer<QLabel> status = g.statusLabel;
    QObject::connect(g.passwordEntry, &QLineEdit::textChanged, screen, [status](const QString& text) {
        if (const char* key = validatePassword(text)) setStatus(status, Tr(key));
    });

    QVBoxLayout* box = screenColumn(screen, g.languageBtn, g.appLogo, g.loginLbl);
    box->addWidget(g.usernameEntry);
    box->addWidget(g.passwordEntry);
    box->addWidget(separatorLine());
    box->addWidget(g.loginBtn);
    box->addWidget(g.statusLabel);
    box->addStretch(1);
    box->addWidget(g.newAccountLbl);
    box->addWidget(g.createAccountBtn);
    if (loginBusy_) {
        g.loginBtn->Disable();
        setStatus(g.statusLabel, Tr("ui.login.status.signing"), kStatusWorking);
    }
    return screen;
}

QWidget* CommonGUI::buildSignupScreen() {
    SignupWidgets& g = signupForm_;
    auto* screen = new QWidget;

    g.languageBtn = buildLanguageButton([this](const Language& l) { setLanguage(l); });
    g.appLogo = new ImageView(g.logoRes, QSize(96, 96));
    g.createLbl = textLabel(Tr("ui.signup.title"), "IRANYEKAN-BOLD", 22);
    g.usernameEntry = entry(Tr("ui.signup.username.placeholder"), false);
    g.passwordEntry = entry(Tr("ui.signup.password.placeholder"), true);
    g.repeatPasswordEntry = entry(Tr("ui.signup.password.repeat.placeholder"), true);
    g.statusLabel = statusLine();
    setStatus(g.statusLabel, "", kStatusRest);
    g.createAccountBtn = blueButton(Tr("ui.signup.button"), [this] { postTo(window_, [this] { doSignup(); }); });
    auto* back = greenButton(Tr("ui.signup.login"), [this] { postTo(window_, [this] { fadeTo(login_, register_); }); });

    for (QLineEdit* e : {g.usernameEntry.data(), g.passwordEntry.data(), g.repeatPasswordEntry.data()})
        QObject::connect(e, &QLineEdit::textChanged, screen, [this] { signupChanged(); });
    QObject::connect(g.usernameEntry, &QLineEdit::returnPressed, screen, [this] { doSignup(); });
    QObject::connect(g.passwordEntry, &QLineEdit::returnPressed, screen, [this] { doSignup(); });
    // Enter in the repeat entry does nothing.

    QVBoxLayout* box = screenColumn(screen, g.languageBtn, g.appLogo, g.createLbl);
    box->addWidget(g.usernameEntry);
    box->addWidget(g.passwordEntry);
    box->addWidget(g.repeatPasswordEntry);
    box->addWidget(separatorLine());
    box->addWidget(g.createAccountBtn);
    box->addWidget(g.statusLabel);
    box->addStretch(1);
    box->addWidget(back);
    if (signupBusy_) {
        g.createAccountBtn->Disable();
        setStatus(g.statusLabel, Tr("ui.signup.status.signing"), kStatusWorking);
    }
    return screen;
}

bool CommonGUI::signupAllValid() const {
    const SignupWidgets& g = signupForm_;
    if (!g.usernameEntry || !g.passwordEntry || !g.repeatPasswordEntry) return false;
    return !validateSignupUsername(g.usernameEntry->text()) && !validatePassword(g.passwordEntry->text()) &&
           !validateRepeat(g.repeatPasswordEntry->text(), g.passwordEntry->text());
}

void CommonGUI::signupChanged() {
    SignupWidgets& g = signupForm_;
    if (!g.usernameEntry || !g.passwordEntry || !g.repeatPasswordEntry) return;
    markValidity(g.usernameEntry, !validateSignupUsername(g.usernameEntry->text()));
    markValidity(g.passwordEntry, !validatePassword(g.passwordEntry->text()));
    markValidity(g.repeatPasswordEntry, !validateRepeat(g.repeatPasswordEntry->text(), g.passwordEntry->text()));
    if (signupBusy_) {
        // The request in flight keeps the button and its line.
    } else if (signupAllValid()) {
        if (g.createAccountBtn) g.createAccountBtn->Enable();
        setStatus(g.statusLabel, "");
    } else {
        if (g.createAccountBtn) g.createAccountBtn->Disable();
        // Why the button waits: the first field typed in that is not right yet.
        const char* why = nullptr;
        if (!g.usernameEntry->text().isEmpty()) why = validateSignupUsername(g.usernameEntry->text());
        if (!why && !g.passwordEntry->text().isEmpty()) why = validatePassword(g.passwordEntry->text());
        if (!why && !g.repeatPasswordEntry->text().isEmpty())
            why = validateRepeat(g.repeatPasswordEntry->text(), g.passwordEntry->text());
        setStatus(g.statusLabel, why ? Tr(why) : QString(), kStatusFailed);
    }
    if (g.statusLabel) g.statusLabel->update();
}

void CommonGUI::doLogin() {
    LoginWidgets& g = loginForm_;
    if (loginBusy_ || !g.usernameEntry || !g.passwordEntry) return;
    QString user = g.usernameEntry->text(), pass = g.passwordEntry->text();
    if (!validGuiUsernamePassword(user, pass, g.statusLabel)) return;
    stopResume();
    loginBusy_ = true;
    if (g.loginBtn) g.loginBtn->Disable();
    setStatus(g.statusLabel, Tr("ui.login.status.signing"), kStatusWorking);
    api::Client backend = backend_;
    Go([this, backend, u = user.toStdString(), p = pass.toStdString()] {
        utils::Context ctx = appContext().withTimeout(std::chrono::seconds(12));
        auto reply = backend.Login(ctx, u, p);
        if (!reply) {
            bool unauthorized = isStatus401(reply.error());
            TLOGF("[login] failed: %s", reply.error().message().c_str());
            postTo(window_, [this, unauthorized] {
                loginBusy_ = false;
                setStatus(loginForm_.statusLabel,
                          Tr(unauthorized ? "ui.login.status.unauthorized" : "ui.login.status.error"), kStatusFailed);
                if (loginForm_.loginBtn) loginForm_.loginBtn->Enable();
            });
            return;
        }
        std::string token = reply->Data.Token, name = reply->Data.Username;
        // The keyring is not asked from the UI thread.
        if (auto st = session::SaveToken(token); !st) TLOGF("[login] save token failed: %s", st.error().message().c_str());
        postTo(window_, [this, token, name] {
            loginBusy_ = false;
            enterDashboard(token, name, login_, "login");
            setSidePanelVisible(false);
            setStatus(loginForm_.statusLabel, "");
            if (loginForm_.loginBtn) loginForm_.loginBtn->Enable();
        });
    });
}

void CommonGUI::enterDashboard(const std::string& token, const std::string& name, QWidget* from, const char* tag) {
    ensureDashboard();
    setAPIToken(token);
    if (dashboard_.usernameLabel) dashboard_.usernameLabel->SetText(QString::fromStdString(name));
    fadeTo(main_, from);
    fetchSubscriptions(tag);
}

void CommonGUI::fetchSubscriptions(const char* tag) {
    quint64 session = session_;
    std::string token = apiToken_;
    api::Client backend = backend_;
    Go([this, backend, token, session, tag] {
        std::shared_ptr<Choices> reply;
        if (auto in = backend.GetInbounds(appContext().withTimeout(std::chrono::seconds(10)), token)) reply = prepareChoices(*in);
        else TLOGF("[%s] get inbounds failed: %s", tag, in.error().message().c_str());
        postTo(window_, [this, session, reply, tag] {
            // A logout or another sign-in since: the list belongs to nobody now.
            if (session != session_) {
                TLOGF("[%s] subscriptions of an ended session dropped", tag);
                return;
            }
            if (reply) applyInitialSubscriptions(reply);
            else startAutoRefreshInbounds();
        });
    });
}

void CommonGUI::doSignup() {
    SignupWidgets& g = signupForm_;
    if (signupBusy_) return;
    if (!signupAllValid()) {
        signupChanged();
        return;
    }
    stopResume();
    signupBusy_ = true;
    std::string u = g.usernameEntry->text().toStdString(), p = g.passwordEntry->text().toStdString();
    if (g.createAccountBtn) g.createAccountBtn->Disable();
    setStatus(g.statusLabel, Tr("ui.signup.status.signing"), kStatusWorking);
    api::Client backend = backend_;
    Go([this, backend, u, p] {
        utils::Context ctx = appContext().withTimeout(std::chrono::seconds(15));
        auto finish = [this](const char* key, QColor color) {
            postTo(window_, [this, key, color] {
                signupBusy_ = false;
                setStatus(signupForm_.statusLabel, Tr(key), color);
                if (signupForm_.createAccountBtn) signupForm_.createAccountBtn->Enable();
            });
        };
        auto reply = backend.Signup(ctx, u, p);
        if (!reply) {
            TLOGF("[signup] failed: %s", reply.error().message().c_str());
            finish(isStatus401(reply.error()) ? "ui.signup.status.exists" : "ui.signup.status.error", kStatusFailed);
            return;
        }
        std::string token = reply->Data.Token;
        auto verified = backend.Verify(ctx, token);
        if (!verified || !verified->Success) {
            TLOGF("[signup] verify failed: %s", verified ? verified->Message.c_str() : verified.error().message().c_str());
            finish("ui.signup.status.login.failed", kStatusFollowUp);
            return;
        }
        std::string name = verified->Data.Username;
        if (auto st = session::SaveToken(token); !st) TLOGF("[signup] save token failed: %s", st.error().message().c_str());
        postTo(window_, [this, token, name] {
            signupBusy_ = false;
            setStatus(signupForm_.statusLabel, Tr("ui.signup.status.login.success"), kStatusSignedUp);
            // A new account has its subscriptions too: without them it could not connect.
            enterDashboard(token, name, register_, "signup");
            if (signupForm_.createAccountBtn) signupForm_.createAccountBtn->Enable();
        });
    });
}

void CommonGUI::showOfflineNotice(bool on) {
    setStatus(loginForm_.statusLabel, on ? Tr("ui.login.status.offline") : QString(), kStatusOffline);
}

void CommonGUI::clearPasswords(QWidget* leaving) {
    // Quietly: an emptied entry is no mistake of the user's to point out.
    auto clear = [](QLineEdit* e) {
        if (!e) return;
        QSignalBlocker quiet(e);
        e->clear();
        markValidity(e, true);
    };
    if (leaving && leaving == login_) clear(loginForm_.passwordEntry);
    if (leaving && leaving == register_) {
        clear(signupForm_.passwordEntry);
        clear(signupForm_.repeatPasswordEntry);
    }
}

void CommonGUI::applyLoginTranslations() {
    LoginWidgets& g = loginForm_;
    if (g.loginLbl) g.loginLbl->setText(Tr("ui.login.title"));
    if (g.newAccountLbl) g.newAccountLbl->setText(Tr("ui.login.clickOnAccountCreation"));
    if (g.usernameEntry) g.usernameEntry->setPlaceholderText(Tr("ui.login.username.placeholder"));
    if (g.passwordEntry) g.passwordEntry->setPlaceholderText(Tr("ui.login.password.placeholder"));
    if (g.loginBtn) g.loginBtn->SetText(Tr("ui.login.button"));
    if (g.createAccountBtn) g.createAccountBtn->SetText(Tr("ui.login.createAccount"));
    nameControl(g.languageBtn, accessibleText("a11y.language"));
    applyDirectionalLabel(g.statusLabel);
}

void CommonGUI::applySignupTranslations() {
    SignupWidgets& g = signupForm_;
    if (g.createLbl) g.createLbl->setText(Tr("ui.signup.title"));
    if (g.usernameEntry) g.usernameEntry->setPlaceholderText(Tr("ui.signup.username.placeholder"));
    if (g.passwordEntry) g.passwordEntry->setPlaceholderText(Tr("ui.signup.password.placeholder"));
    if (g.repeatPasswordEntry) g.repeatPasswordEntry->setPlaceholderText(Tr("ui.signup.password.repeat.placeholder"));
    if (g.createAccountBtn) g.createAccountBtn->SetText(Tr("ui.signup.button"));
    nameControl(g.languageBtn, accessibleText("a11y.language"));
    applyDirectionalLabel(g.statusLabel);
}

}  // namespace gui
