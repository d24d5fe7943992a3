// The login and signup screens and what their buttons do.

#include "gui/login.h"

#include "gui/custom/button.h"
#include "gui/iconbutton.h"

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

// Looks the name up in the theme on every call, so widgets built later take whatever the theme
// holds at that moment.
QColor themed(const char* name) { return theme().color(name); }
// These colours are read from the theme once, when the program initialises its statics, so theme()
// must already be usable by then.
const QColor kTextColor = themed("foreground");
const QColor kStatusRest = themed("statusRest");
const QColor kStatusWorking = themed("statusWorking");
const QColor kStatusFailed = themed("statusFailed");
const QColor kStatusFollowUp = themed("statusWarning");
const QColor kStatusSignedUp = themed("statusSuccess");
const QColor kStatusOffline = themed("statusWarning");

// Works on UTF-8 bytes: a letter such as é is two bytes, neither in the ASCII ranges, so it fails.
// Empty input passes, which is why the callers check the length as well.
bool lettersAndDigits(const QByteArray& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// One filled action per screen, the one the screen is for; the way to the
// other screen is outlined, so the two never compete.
custom::Button* primaryButton(const QString& text, std::function<void()> tapped, QWidget* parent) {
    return custom::NewCustomButton(text, themed("primaryButton"), themed("primaryButtonHover"),
                                   themed("primaryButtonText"), std::move(tapped), parent);
}

custom::Button* secondaryButton(const QString& text, std::function<void()> tapped, QWidget* parent) {
    // The fill has zero alpha, so until the pointer is over it the button shows only its outline
    // and text.
    auto* b = custom::NewCustomButton(text, QColor(0, 0, 0, 0), themed("menuBackground"), themed("foreground"),
                                      std::move(tapped), parent);
    b->SetOutline(themed("outline"), 1);
    return b;
}

QLabel* textLabel(const QString& text, const char* fontKey, int px, QWidget* parent) {
    auto* l = plainLabel(text, parent);
    l->setFont(fontFor(getStaticResource(fontKey), px));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, kTextColor);
    l->setPalette(pal);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    return l;
}

QLabel* statusLine(QWidget* parent) {
    auto* l = plainLabel({}, parent);
    l->setFont(theme().font(int(theme().size("text"))));
    l->setWordWrap(true);
    // Room for two lines at all times: a message appearing, or wrapping,
    // does not push the buttons below it.
    l->setMinimumHeight(2 * l->fontMetrics().lineSpacing());
    l->setAlignment(textAlignForLanguage() | Qt::AlignVCenter);
    l->setAccessibleName("status");
    return l;
}

// Without a colour the label keeps the one set last, so a plain message after a red one is red
// too. The label may be null.
void setStatusOf(QLabel* l, const QString& text, std::optional<QColor> color = std::nullopt) {
    if (!l) return;
    if (color) {
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, *color);
        l->setPalette(pal);
    }
    l->setText(text);
    // The accessible name is fixed to "status", so the message itself reaches screen readers
    // through the description.
    l->setAccessibleDescription(text);
}

QLineEdit* entry(const QString& placeholder, bool masked, QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setPlaceholderText(placeholder);
    e->setAccessibleName(placeholder);
    if (masked) e->setEchoMode(QLineEdit::Password);
    e->setMinimumHeight(36);
    // Text direction inside an entry follows what is typed, not the language;
    // its side follows the language, so an empty entry's cursor waits where
    // reading starts.
    e->setAlignment(textAlignForLanguage() | Qt::AlignVCenter);
    // Focus thickens the border in the neutral focus colour; an invalid entry
    // keeps its red along the bottom edge while it is being typed in.
    e->setStyleSheet(QStringLiteral(
        "QLineEdit { background: %1; border: 1px solid %2; border-radius: 5px; padding: 0 8px; color: %3; }"
        "QLineEdit:focus { border: 2px solid %4; padding: 0 7px; }"
        "QLineEdit[invalid=\"true\"] { border-color: %5; }"
        "QLineEdit[invalid=\"true\"]:focus { border-color: %4; border-bottom-color: %5; }")
                         .arg(themed("inputBackground").name(), themed("inputBorder").name(), themed("foreground").name(),
                              themed("focus").name(), themed("error").name()));
    return e;
}

// An empty entry is never marked, whatever the caller passes, so a fresh form does not open in
// red.
void markValidity(QLineEdit* e, bool valid) {
    if (!e) return;
    bool invalid = !valid && !e->text().isEmpty();
    // This runs on every keystroke; restyling is worth its cost only when the mark really changes.
    if (e->property("invalid").toBool() == invalid) return;
    e->setProperty("invalid", invalid);
    // The style sheet selects on the "invalid" property, and Qt does not re-evaluate such
    // selectors when a property changes, so the entry has to be polished again.
    e->style()->unpolish(e);
    e->style()->polish(e);
}



// Quietly: an emptied entry is no mistake of the user's to point out.
void clearQuietly(QLineEdit* e) {
    if (!e) return;
    // With signals blocked, textChanged starts neither the login screen's password message nor the
    // signup screen's formChanged(). The red mark is therefore taken off by hand below.
    QSignalBlocker quiet(e);
    e->clear();
    markValidity(e, true);
}

// The error may not come from an HTTP reply at all; then find() gives null and the answer is
// false, which callers show as a general failure.
bool isStatus401(const utils::Error& err) {
    const api::HTTPError* h = err.find<api::HTTPError>();
    return h && h->StatusCode == 401;
}

}  // namespace

// Accepts 8 to 32 bytes, and the first rule broken gives the message. "éééé" is four characters
// but eight bytes, so it passes the length test and is refused for its characters.
const char* validatePassword(const QString& password) {
    QByteArray b = password.toUtf8();
    if (b.size() < 8) return "ui.login.validation.password.short";
    if (b.size() > 32) return "ui.login.validation.password.long";
    if (!lettersAndDigits(b)) return "ui.login.validation.password.alnum";
    return nullptr;
}

// Accepts 4 to 16 bytes. Characters are checked before the upper limit, so a 20-byte name with a
// dash in it is told about the dash, not about its length.
const char* validateSignupUsername(const QString& username) {
    QByteArray b = username.toUtf8();
    if (b.size() < 4) return "ui.signup.validation.username.short";
    if (!lettersAndDigits(b)) return "ui.signup.validation.username.alnum";
    if (b.size() > 16) return "ui.signup.validation.username.long";
    return nullptr;
}

// Two empty texts match, so this alone does not prove a password was given; allValid() relies on
// validatePassword() for that.
const char* validateRepeat(const QString& repeat, const QString& password) {
    return repeat == password ? nullptr : "ui.signup.validation.password.mismatch";
}

// Looser than signup: a name of 3 bytes is enough here, where signup asks for 4. An empty field is
// reported before anything else, then the name, then the password.
const char* validateLogin(const QString& username, const QString& password) {
    QByteArray u = username.toUtf8(), p = password.toUtf8();
    if (u.isEmpty() || p.isEmpty()) return "ui.login.validation.empty";
    if (u.size() < 3) return "ui.login.validation.username";
    if (!lettersAndDigits(u)) return "ui.login.validation.username.alnum";
    if (p.size() < 8) return "ui.login.validation.password.short";
    return nullptr;
}


// ---- shared ---------------------------------------------------------------

AccountScreen::AccountScreen(ImageRef logo, QWidget* parent) : QWidget(parent), logo_(std::move(logo)) {}

QVBoxLayout* AccountScreen::beginColumn(const char* titleKey) {
    // The old contents go once the language menu that asked for this has closed.
    for (QObject* o : children())
        if (auto* w = qobject_cast<QWidget*>(o)) {
            // Hiding also sets the explicit show/hide attribute, which is how showContents() later
            // tells these old widgets from the new ones while both are still children.
            w->hide();
            w->deleteLater();
        }
    // A widget holds one layout at a time, so the old one must be gone before the new column is
    // installed on this.
    delete layout();

    languageBtn_ = buildLanguageButton([this](const Language& l) { emit languageChosen(l); }, this);
    languageBtn_->setFixedSize(32, 32);
    auto* logo = new ImageView(logo_, QSize(96, 96), this);
    title_ = textLabel(Tr(titleKey), "IRANYEKAN-BOLD", 22, this);
    // Created here but not placed: each screen adds the status line to the column where it wants
    // it, below its main button.
    statusLabel_ = statusLine(this);
    setStatus("", kStatusRest);

    auto* box = new QVBoxLayout(this);
    int pad = int(theme().size("padding"));
    box->setContentsMargins(pad, pad, pad, pad);
    box->setSpacing(pad);
    box->addWidget(alignTrailingBox(languageBtn_, this));
    box->addStretch(1);
    box->addWidget(logo, 0, Qt::AlignHCenter);
    box->addWidget(title_);
    box->addStretch(1);
    return box;
}

// Widgets whose visibility was already set explicitly are passed over. That covers the old
// contents beginColumn() hid, which wait for deletion and would otherwise reappear over the new
// ones.
void AccountScreen::showContents() {
    for (QObject* o : children())
        if (auto* w = qobject_cast<QWidget*>(o); w && !w->testAttribute(Qt::WA_WState_ExplicitShowHide)) w->show();
}

void AccountScreen::focusFirstField() {
    if (usernameEntry_) usernameEntry_->setFocus(Qt::OtherFocusReason);
}

void AccountScreen::setStatus(const QString& text, std::optional<QColor> color) {
    setStatusOf(statusLabel_, text, color);
}

void AccountScreen::applySharedTranslations() {
    nameControl(languageBtn_, accessibleText("a11y.language"));
    applyDirectionalLabel(statusLabel_);
}

// ---- login ----------------------------------------------------------------

LoginScreen::LoginScreen(ImageRef logo, QWidget* parent) : AccountScreen(std::move(logo), parent) { rebuild(); }

// Runs from the constructor and again whenever the contents are rebuilt. The QPointer members are
// pointed at the new widgets, so code that reads them later works on what is on screen.
void LoginScreen::rebuild() {
    QVBoxLayout* box = beginColumn("ui.login.title");
    usernameEntry_ = entry(Tr("ui.login.username.placeholder"), false, this);
    passwordEntry_ = entry(Tr("ui.login.password.placeholder"), true, this);
    // Flat buttons run their handler on a background task: the screen is read on the UI thread.
    loginBtn_ = primaryButton(Tr("ui.login.button"), [this] { postTo(this, [this] { doLogin(); }); }, this);
    newAccountLbl_ = textLabel(Tr("ui.login.clickOnAccountCreation"), "IRANYEKAN", 14, this);
    createAccountBtn_ = secondaryButton(
        Tr("ui.login.createAccount"), [this] { postTo(this, [this] { emit createAccountRequested(); }); }, this);

    connect(usernameEntry_, &QLineEdit::returnPressed, this, &LoginScreen::doLogin);
    connect(passwordEntry_, &QLineEdit::returnPressed, this, &LoginScreen::doLogin);
    // Only puts up a hint while typing; it does not hold back the button. Whether a login is sent
    // is decided by validateLogin() in doLogin().
    connect(passwordEntry_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (const char* key = validatePassword(text)) setStatus(Tr(key));
    });

    box->addWidget(usernameEntry_);
    box->addWidget(passwordEntry_);
    box->addWidget(separatorLine(this));
    box->addWidget(loginBtn_);
    box->addWidget(statusLabel_);
    box->addStretch(1);
    box->addWidget(newAccountLbl_);
    box->addWidget(createAccountBtn_);
    showContents();
    // A request outlives the widgets it was started from. The new button and status line are put
    // into the waiting state here, and the reply, which reads loginBtn_ only on arrival, enables
    // the new button.
    if (busy_) {
        loginBtn_->Disable();
        setStatus(Tr("ui.login.status.signing"), kStatusWorking);
    }
}

void LoginScreen::doLogin() {
    // Enter in either entry calls this directly, past the disabled button, so busy_ is what keeps
    // a second request from starting.
    if (busy_ || !usernameEntry_ || !passwordEntry_) return;
    QString user = usernameEntry_->text(), pass = passwordEntry_->text();
    if (const char* key = validateLogin(user, pass)) {
        setStatus(Tr(key));
        return;
    }
    // Emitted only after the form has passed, so listeners hear of requests that are really sent
    // and not of refused attempts.
    emit requestStarted();
    busy_ = true;
    loginBtn_->Disable();
    setStatus(Tr("ui.login.status.signing"), kStatusWorking);
    // The name, the password and the backend client are copied into the task, because the widgets
    // and members belong to the UI thread and may change while the request runs. Results go back
    // through postTo().
    Go([this, backend = backend_, u = user.toStdString(), p = pass.toStdString()] {
        utils::Context ctx = appContext().withTimeout(std::chrono::seconds(12));
        auto reply = backend.Login(ctx, u, p);
        if (!reply) {
            // Worked out here so that only a bool travels to the UI thread; reply itself ends with
            // this task.
            bool unauthorized = isStatus401(reply.error());
            TLOGF("[login] failed: %s", reply.error().message().c_str());
            // busy_ has to be cleared on every way out of the task, or doLogin() would refuse all
            // further attempts.
            postTo(this, [this, unauthorized] {
                busy_ = false;
                setStatus(Tr(unauthorized ? "ui.login.status.unauthorized" : "ui.login.status.error"), kStatusFailed);
                if (loginBtn_) loginBtn_->Enable();
            });
            return;
        }
        // Copied out of the reply because the UI-thread step below may run after this task has
        // returned. A failed save is only logged, and the login still goes through with the token
        // in memory.
        std::string token = reply->Data.Token, name = reply->Data.Username;
        // The keyring is not asked from the UI thread.
        if (auto st = session::SaveToken(token); !st) TLOGF("[login] save token failed: %s", st.error().message().c_str());
        // busy_ is cleared before the signal, so a slot that asks busy() or rebuilds the screen
        // finds it idle. The button is tested for null afterwards, since a slot may have replaced
        // the contents.
        postTo(this, [this, token, name] {
            busy_ = false;
            emit loginSucceeded(token, name);
            setStatus("");
            if (loginBtn_) loginBtn_->Enable();
        });
    });
}

// Turning the notice off empties the line, whatever message stood there.
void LoginScreen::showOfflineNotice(bool on) {
    setStatus(on ? Tr("ui.login.status.offline") : QString(), kStatusOffline);
}

void LoginScreen::clearPasswords() { clearQuietly(passwordEntry_); }

// Changes texts on the existing widgets, so unlike rebuild() it keeps what was typed. Each pointer
// is tested because its widget may be gone.
void LoginScreen::applyTranslations() {
    if (title_) title_->setText(Tr("ui.login.title"));
    if (newAccountLbl_) newAccountLbl_->setText(Tr("ui.login.clickOnAccountCreation"));
    if (usernameEntry_) usernameEntry_->setPlaceholderText(Tr("ui.login.username.placeholder"));
    if (passwordEntry_) passwordEntry_->setPlaceholderText(Tr("ui.login.password.placeholder"));
    if (loginBtn_) loginBtn_->SetText(Tr("ui.login.button"));
    if (createAccountBtn_) createAccountBtn_->SetText(Tr("ui.login.createAccount"));
    applySharedTranslations();
}

// ---- signup ---------------------------------------------------------------

SignupScreen::SignupScreen(ImageRef logo, QWidget* parent) : AccountScreen(std::move(logo), parent) { rebuild(); }

void SignupScreen::rebuild() {
    QVBoxLayout* box = beginColumn("ui.signup.title");
    usernameEntry_ = entry(Tr("ui.signup.username.placeholder"), false, this);
    passwordEntry_ = entry(Tr("ui.signup.password.placeholder"), true, this);
    repeatPasswordEntry_ = entry(Tr("ui.signup.password.repeat.placeholder"), true, this);
    createAccountBtn_ = primaryButton(Tr("ui.signup.button"), [this] { postTo(this, [this] { doSignup(); }); }, this);
    backBtn_ = secondaryButton(Tr("ui.signup.login"), [this] { postTo(this, [this] { emit loginRequested(); }); }, this);

    // All three entries lead to the same check because they depend on each other: editing the
    // password can make a repeat that matched wrong again.
    for (QLineEdit* e : {usernameEntry_.data(), passwordEntry_.data(), repeatPasswordEntry_.data()})
        connect(e, &QLineEdit::textChanged, this, &SignupScreen::formChanged);
    connect(usernameEntry_, &QLineEdit::returnPressed, this, &SignupScreen::doSignup);
    connect(passwordEntry_, &QLineEdit::returnPressed, this, &SignupScreen::doSignup);
    // Enter in the repeat entry does nothing.

    box->addWidget(usernameEntry_);
    box->addWidget(passwordEntry_);
    box->addWidget(repeatPasswordEntry_);
    box->addWidget(separatorLine(this));
    box->addWidget(createAccountBtn_);
    box->addWidget(statusLabel_);
    box->addStretch(1);
    box->addWidget(backBtn_);
    showContents();
    // As on the login screen, a rebuild during a request must show the new widgets as waiting.
    if (busy_) {
        createAccountBtn_->Disable();
        setStatus(Tr("ui.signup.status.signing"), kStatusWorking);
    }
}

// The validators return null for a good text, so the form is right when all three give null. A
// missing entry counts as not valid, which lets doSignup() use the entries without testing them
// again.
bool SignupScreen::allValid() const {
    if (!usernameEntry_ || !passwordEntry_ || !repeatPasswordEntry_) return false;
    return !validateSignupUsername(usernameEntry_->text()) && !validatePassword(passwordEntry_->text()) &&
           !validateRepeat(repeatPasswordEntry_->text(), passwordEntry_->text());
}

// Marks every entry on its own first, then settles the button and the status line for the form as
// a whole.
void SignupScreen::formChanged() {
    if (!usernameEntry_ || !passwordEntry_ || !repeatPasswordEntry_) return;
    QString user = usernameEntry_->text(), pass = passwordEntry_->text(), repeat = repeatPasswordEntry_->text();
    markValidity(usernameEntry_, !validateSignupUsername(user));
    markValidity(passwordEntry_, !validatePassword(pass));
    markValidity(repeatPasswordEntry_, !validateRepeat(repeat, pass));
    if (busy_) {
        // The request in flight keeps the button and its line.
    } else if (allValid()) {
        createAccountBtn_->Enable();
        setStatus("");
    } else {
        createAccountBtn_->Disable();
        // Why the button waits: the first field typed in that is not right yet.
        const char* why = nullptr;
        // Empty fields are skipped, so the message is about something typed. With "alice",
        // "secret12" and an empty repeat the form is not valid, yet no reason is found: the button
        // is disabled and the line stays empty.
        if (!user.isEmpty()) why = validateSignupUsername(user);
        if (!why && !pass.isEmpty()) why = validatePassword(pass);
        if (!why && !repeat.isEmpty()) why = validateRepeat(repeat, pass);
        setStatus(why ? Tr(why) : QString(), kStatusFailed);
    }
    if (statusLabel_) statusLabel_->update();
}

void SignupScreen::doSignup() {
    if (busy_) return;
    // Enter in the first two entries gets here whatever state the button is in, so the form is
    // checked again; formChanged() then shows the reason instead of sending.
    if (!allValid()) {
        formChanged();
        return;
    }
    emit requestStarted();
    busy_ = true;
    std::string u = usernameEntry_->text().toStdString(), p = passwordEntry_->text().toStdString();
    createAccountBtn_->Disable();
    setStatus(Tr("ui.signup.status.signing"), kStatusWorking);
    // Runs two requests in a row, Signup and then Verify with the token it returned. Both share
    // the one 15 second context, so if Signup takes 9 seconds, Verify has 6 left.
    Go([this, backend = backend_, u, p] {
        utils::Context ctx = appContext().withTimeout(std::chrono::seconds(15));
        // The common ending of the failed paths. The key crosses to the UI thread as a bare
        // pointer, so it must be a string literal or otherwise outlive the task; it is translated
        // only there, in the language then current.
        auto finish = [this](const char* key, QColor color) {
            postTo(this, [this, key, color] {
                busy_ = false;
                setStatus(Tr(key), color);
                if (createAccountBtn_) createAccountBtn_->Enable();
            });
        };
        auto reply = backend.Signup(ctx, u, p);
        if (!reply) {
            TLOGF("[signup] failed: %s", reply.error().message().c_str());
            // Here a 401 is taken to mean that the name already exists, not that a password was
            // wrong.
            finish(isStatus401(reply.error()) ? "ui.signup.status.exists" : "ui.signup.status.error", kStatusFailed);
            return;
        }
        std::string token = reply->Data.Token;
        auto verified = backend.Verify(ctx, token);
        // Both a failed call and a reply without Success end here. Signup has already been
        // accepted by now, so the message is an amber follow-up rather than a red failure, and the
        // token is not saved.
        if (!verified || !verified->Success) {
            TLOGF("[signup] verify failed: %s", verified ? verified->Message.c_str() : verified.error().message().c_str());
            finish("ui.signup.status.login.failed", kStatusFollowUp);
            return;
        }
        // The name comes from the Verify reply, not from the entry, so listeners get it as the
        // backend gives it.
        std::string name = verified->Data.Username;
        // Saved before the signal is posted, because receivers may count on the stored token. A
        // failed save is logged and does not stop the sign-in.
        if (auto st = session::SaveToken(token); !st) TLOGF("[signup] save token failed: %s", st.error().message().c_str());
        postTo(this, [this, token, name] {
            busy_ = false;
            setStatus(Tr("ui.signup.status.login.success"), kStatusSignedUp);
            // A new account has its subscriptions too: without them it could not connect.
            emit signupSucceeded(token, name);
            if (createAccountBtn_) createAccountBtn_->Enable();
        });
    });
}

// The clearing is silent, so formChanged() does not run and the button keeps its state; doSignup()
// checks the form again before sending.
void SignupScreen::clearPasswords() {
    clearQuietly(passwordEntry_);
    clearQuietly(repeatPasswordEntry_);
}

void SignupScreen::applyTranslations() {
    if (title_) title_->setText(Tr("ui.signup.title"));
    if (usernameEntry_) usernameEntry_->setPlaceholderText(Tr("ui.signup.username.placeholder"));
    if (passwordEntry_) passwordEntry_->setPlaceholderText(Tr("ui.signup.password.placeholder"));
    if (repeatPasswordEntry_) repeatPasswordEntry_->setPlaceholderText(Tr("ui.signup.password.repeat.placeholder"));
    if (createAccountBtn_) createAccountBtn_->SetText(Tr("ui.signup.button"));
    applySharedTranslations();
}

}  // namespace gui
