// The login and signup screens against a loopback backend and a real
// keyring on a private session bus.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include "gui/custom/button.h"
#include "gui/gui.h"
#include "gui/login.h"
#include "gui_main.h"
#include "httpserver.h"
#include "keyring.h"
#include "session/session.h"

using namespace gui;
using guitest::spin;
using guitest::waitUntil;

namespace {

// One private keyring serves all tests in the program, so a token stored by one test is still
// there when the next begins. That is why Screens deletes the token before it builds a GUI.
class KeyringSession : public ::testing::Environment {
public:
    void SetUp() override { keyring_ = std::make_unique<testutil::PrivateKeyring>(); }
    void TearDown() override { keyring_.reset(); }

private:
    std::unique_ptr<testutil::PrivateKeyring> keyring_;
};
// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the pointer and deletes it; nothing here may free it.
[[maybe_unused]] auto* const keyringEnv = ::testing::AddGlobalTestEnvironment(new KeyringSession);

// A backend whose answers each test sets.
struct Backend {
    testutil::HttpServer http;
    // Goes up when a reply is written, on whichever of the four routes, so a held request is not
    // counted until it is released. The handlers run on server threads while the tests read the
    // counters, hence the atomics.
    std::atomic<int> calls{0};
    // Read when a handler builds its reply, not when the server starts, so a test can change the
    // answer between two requests.
    std::atomic<int> loginStatus{200}, signupStatus{200}, verifyStatus{200}, inboundsStatus{200};
    // While set, the request waits (twenty seconds at most); the counts say how many came.
    std::atomic<bool> holdLogin{false}, holdInbounds{false};
    // The two asked counters rise before the wait and inboundsServed after it, so a test can tell
    // a request in flight from a released one. inboundsServed still rises before the reply is
    // written: it does not prove that the client has the answer.
    std::atomic<int> loginAsked{0}, inboundsAsked{0}, inboundsServed{0};

    // The flag is read again in each round, so clearing it releases the request within about 5 ms.
    // The limit of 4000 rounds keeps a failed test from leaving a server thread waiting for ever.
    static void waitWhile(const std::atomic<bool>& hold) {
        for (int i = 0; hold && i < 4000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    Backend() {
        // Builds a handler that holds its own copy of status and body. The routes call it afresh
        // for each request, which is how they pick up the current status, and they capture it by
        // value because this local ends with the constructor.
        auto reply = [this](int status, const std::string& body) {
            return [this, status, body](const httplib::Request&, httplib::Response& res) {
                ++calls;
                res.status = status;
                res.set_content(body, "application/json");
            };
        };
        // The status is read after the wait, so a change made while the request is held still
        // counts. The body reports success whatever the status is; a refusal differs in the HTTP
        // status alone.
        http.server.Post("/api/v1/user/login", [this, reply](const httplib::Request& q, httplib::Response& r) {
            ++loginAsked;
            waitWhile(holdLogin);
            reply(loginStatus, R"({"success":true,"message":"","data":{"username":"alice","token":"tok-login"}})")(q, r);
        });
        http.server.Post("/api/v1/user/signup", [this, reply](const httplib::Request& q, httplib::Response& r) {
            reply(signupStatus, R"({"success":true,"message":"","data":{"token":"tok-signup","username":"bob"}})")(q, r);
        });
        http.server.Post("/api/v1/user/verify", [this, reply](const httplib::Request& q, httplib::Response& r) {
            reply(verifyStatus, R"({"success":true,"message":"","data":{"username":"bob"}})")(q, r);
        });
        // The list has exactly one entry, DE-1. The signup test relies on that when it waits for
        // the selector's count to become 1.
        http.server.Get("/api/v1/inbounds", [this, reply](const httplib::Request& q, httplib::Response& r) {
            ++inboundsAsked;
            waitWhile(holdInbounds);
            ++inboundsServed;
            reply(inboundsStatus,
                  R"({"success":true,"message":"","data":{"inbounds":[)"
                  R"({"remark":"DE-1","config":"vless://11111111-2222-3333-4444-555555555555@127.0.0.1:443?type=tcp#DE-1","totalTraffic":0,"trafficUsage":0,"expireDate":"30"}]}})")(q, r);
        });
        // Comes after the routes are registered, so no request can arrive before its handler
        // exists.
        http.start();
    }
};

// The backend is declared before the GUI and therefore destroyed after it, so the server outlives
// the client that talks to it.
struct Screens {
    Backend backend;
    std::unique_ptr<CommonGUI> g;
    // The order matters: the old token goes first, then the language is stored, and the GUI is
    // made and given its backend before prepare() builds on both. The result of the deletion is
    // ignored because there may be no token to delete.
    explicit Screens(const Language& lang) {
        (void)session::DeleteToken();
        setPreference("ui.language", QString::fromStdString(lang));
        g = CommonGUI::New();
        g->setBackend(api::Client{.URL = backend.http.url()});
        g->prepare();
        g->showWindow();
    }
    QString status() const { return g->login().statusLabel()->text(); }
    QString signupStatus() const { return g->signup().statusLabel()->text(); }
    void typeLogin(const QString& user, const QString& pass) {
        g->login().usernameEntry()->setText(user);
        g->login().passwordEntry()->setText(pass);
    }
    // setText emits textChanged for each entry that changes, so the form can be checked in
    // half-filled states on the way. Callers look only at the state after the third call.
    void typeSignup(const QString& user, const QString& pass, const QString& repeat) {
        g->signup().usernameEntry()->setText(user);
        g->signup().passwordEntry()->setText(pass);
        g->signup().repeatPasswordEntry()->setText(repeat);
    }
};

// A validator returns a translation key for the first rule broken, or nullptr when the input is
// accepted. The sign-in check sets no upper length and no character rule for the password; the
// signup checks below do.
TEST(Validators, Table) {
    struct Case {
        const char* user;
        const char* pass;
        const char* key;
    } login[] = {
        {"ab", "password1", "ui.login.validation.username"},
        {"a_b", "password1", "ui.login.validation.username.alnum"},
        {"alice", "pass123", "ui.login.validation.password.short"},
        {"", "password1", "ui.login.validation.empty"},
        {"alice", "", "ui.login.validation.empty"},
        {"alice", "password1", nullptr},
        {"alice", "pass word with more than thirty-two bytes!", nullptr},  // sent as typed
    };
    for (const auto& c : login) {
        const char* got = validateLogin(c.user, c.pass);
        // nullptr becomes an empty string on both sides, because a std::string cannot be built
        // from null and comparing the bare pointers would compare addresses instead of text.
        EXPECT_EQ(got ? std::string(got) : "", c.key ? std::string(c.key) : "") << c.user << "/" << c.pass;
    }
    // Names of 4 to 16 characters pass: the first two rows sit on the limits, and 3 and 17 letters
    // fall just outside. "ab!" breaks two rules and is reported as short, so the length is checked
    // before the characters.
    struct Name {
        const char* name;
        const char* key;
    } names[] = {
        {"abcd", nullptr},
        {"abcdefghijklmnop", nullptr},
        {"abc", "ui.signup.validation.username.short"},
        {"abcdefghijklmnopq", "ui.signup.validation.username.long"},
        {"ab!", "ui.signup.validation.username.short"},
        {"abc!", "ui.signup.validation.username.alnum"},
        {"ابجد", "ui.signup.validation.username.alnum"},  // four letters, eight bytes, not ASCII
    };
    for (const auto& c : names) {
        const char* got = validateSignupUsername(QString::fromUtf8(c.name));
        EXPECT_EQ(got ? std::string(got) : "", c.key ? std::string(c.key) : "") << c.name;
    }
    // 33 characters are one too many and 32 just fit. "abcdefg!" has the minimum of 8, so only its
    // last character can be the reason for the refusal.
    EXPECT_STREQ(validatePassword(QString(33, 'a')), "ui.login.validation.password.long");
    EXPECT_STREQ(validatePassword("abcdefg!"), "ui.login.validation.password.alnum");
    EXPECT_EQ(validatePassword(QString(32, 'a')), nullptr);
}

TEST(Login, InvalidFormsSendNothing) {
    Screens s("en");
    // One window serves all three rows, so each message must also replace the one before it.
    for (auto [user, pass, want] : std::vector<std::tuple<QString, QString, QString>>{
             {"ab", "password1", "Username must be at least 3 characters"},
             {"a_b", "password1", "Username must be alphanumeric"},
             {"alice", "pass123", "Password must be at least 8 characters"}}) {
        s.typeLogin(user, pass);
        QTest::keyClick(s.g->login().passwordEntry(), Qt::Key_Return);
        EXPECT_EQ(s.status(), want);
    }
    // Gives a request sent by mistake time to arrive; without the pause the count could be zero
    // merely because it was read too early.
    spin(100);
    EXPECT_EQ(s.backend.calls, 0);
}

TEST(Login, RefusalsShowInTheStatusLine) {
    // 401 has a message of its own, while 500 gets the general one. Each code starts with a new
    // window, so neither the text nor the button state can be left over from the other.
    for (auto [code, want] : std::vector<std::pair<int, QString>>{{401, "Invalid username or password"}, {500, "Sign-in failed"}}) {
        Screens s("en");
        s.backend.loginStatus = code;
        s.typeLogin("alice", "password1");
        s.g->login().loginBtn()->Tapped();
        ASSERT_TRUE(waitUntil([&] { return s.status() == want; })) << s.status().toStdString();
        EXPECT_EQ(s.g->login().statusLabel()->palette().color(QPalette::WindowText), QColor(255, 100, 100));
        EXPECT_FALSE(s.g->login().loginBtn()->Disabled());
        EXPECT_TRUE(s.g->loginScreen()->isVisible());
        EXPECT_TRUE(session::LoadToken().error().message().size() > 0) << "nothing stored";
    }
}

TEST(Login, SuccessStoresTheTokenAndOpensTheDashboard) {
    // The second round makes the subscription list fail: that must not keep a signed-in user from
    // the dashboard.
    for (int inboundsStatus : {200, 500}) {
        Screens s("en");
        s.backend.inboundsStatus = inboundsStatus;
        s.typeLogin("Alice", "password1");
        QTest::keyClick(s.g->login().usernameEntry(), Qt::Key_Return);
        // Checked before the first wait, so the progress text and the disabled button must be set
        // by the key press itself, not by the reply.
        EXPECT_EQ(s.status(), "Signing in...");
        EXPECT_TRUE(s.g->login().loginBtn()->Disabled());
        // The main screen becomes visible in the middle of the fade, so waiting for visibility
        // alone would run the checks below during the animation.
        ASSERT_TRUE(waitUntil([&] { return s.g->mainScreen()->isVisible() && !s.g->animating(); }));
        EXPECT_FALSE(s.g->loginScreen()->isVisible());
        EXPECT_EQ(s.g->apiToken(), "tok-login");
        EXPECT_EQ(session::LoadToken().value_or(""), "tok-login");
        EXPECT_EQ(s.status(), "");
        EXPECT_FALSE(s.g->login().loginBtn()->Disabled());
        EXPECT_EQ(s.g->login().usernameEntry()->text(), "Alice") << "the name stays";
        EXPECT_EQ(s.g->login().passwordEntry()->text(), "") << "the password does not stay once the screen is left";
        // The login reply is the first call and the list the second. The comparison is >= because
        // the list may be asked for more than once.
        ASSERT_TRUE(waitUntil([&] { return s.backend.calls >= 2; })) << "the subscriptions are asked for";
    }
}

TEST(Signup, ButtonFollowsTheForm) {
    Screens s("en");
    auto* btn = s.g->signup().createAccountBtn();
    EXPECT_FALSE(btn->Disabled()) << "enabled at first";
    btn->Tapped();  // an empty form: the check disables it
    // Waits instead of checking at once, so the test does not depend on the button being disabled
    // within the tap itself.
    ASSERT_TRUE(waitUntil([&] { return btn->Disabled(); }));
    s.typeSignup("bobby", "password1", "password2");
    EXPECT_TRUE(btn->Disabled());
    EXPECT_EQ(s.signupStatus(), "Passwords do not match") << "the line says why";
    // These rows fix the order of the messages. "bo" is reported although the passwords are empty
    // too, and "bob_by" with "pass" is reported for its name, not for its short password: the name
    // comes first.
    s.typeSignup("bo", "", "");
    EXPECT_EQ(s.signupStatus(), "Username must be at least 4 characters");
    s.typeSignup("bob_by", "pass", "");
    EXPECT_EQ(s.signupStatus(), "Username must be alphanumeric");
    s.typeSignup("bobby", "pass", "");
    EXPECT_EQ(s.signupStatus(), "Password must be at least 8 characters");
    // Puts a text in the line by hand, so that the empty line below shows that a valid form clears
    // it, and not that it was empty already.
    s.g->signup().statusLabel()->setText("old");
    s.typeSignup("bobby", "password1", "password1");
    EXPECT_FALSE(btn->Disabled());
    EXPECT_EQ(s.signupStatus(), "");
    EXPECT_EQ(s.backend.calls, 0);
    // The form is valid at this point, so it is the entry that ignores the key and not the
    // validation that stops the request. The password entry does submit on Enter, as the next test
    // shows.
    QTest::keyClick(s.g->signup().repeatPasswordEntry(), Qt::Key_Return);
    spin(100);
    EXPECT_EQ(s.backend.calls, 0) << "Enter in the repeat entry does nothing";
}

// A signup takes two requests, signup and then verify. In the third row the account exists on the
// backend but verify fails, so the token already received must not be stored and the screen stays,
// with a colour of its own.
TEST(Signup, Outcomes) {
    struct Case {
        int signup, verify;
        QString text;
        QColor color;
        const char* stored;
    } cases[] = {
        {401, 200, "User already exists", QColor(255, 100, 100), nullptr},
        {500, 200, "Sign-up failed", QColor(255, 100, 100), nullptr},
        {200, 500, "Account created, but signing in failed", QColor(255, 180, 100), nullptr},
        {200, 200, "Account created and signed in", QColor(120, 230, 120), "tok-signup"},
    };
    for (const auto& c : cases) {
        Screens s("en");
        s.backend.signupStatus = c.signup;
        s.backend.verifyStatus = c.verify;
        s.g->fadeTo(s.g->registerScreen(), s.g->loginScreen());
        // A fade requested while another runs is ignored, so the form is submitted only once this
        // one has ended; otherwise a quick reply could lose its switch to the dashboard.
        ASSERT_TRUE(waitUntil([&] { return !s.g->animating(); }));
        s.typeSignup("bobby", "password1", "password1");
        QTest::keyClick(s.g->signup().passwordEntry(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return s.signupStatus() == c.text; })) << s.signupStatus().toStdString();
        EXPECT_EQ(s.g->signup().statusLabel()->palette().color(QPalette::WindowText), c.color);
        // Read as soon as the message appears, so the token has to be stored before the form
        // announces success.
        auto token = session::LoadToken();
        if (c.stored) {
            EXPECT_EQ(token.value_or(""), c.stored);
            ASSERT_TRUE(waitUntil([&] { return s.g->mainScreen()->isVisible() && !s.g->animating(); }));
            // A new account can connect at once: its subscriptions are there.
            ASSERT_TRUE(waitUntil([&] { return s.g->dashboard().configSelector()->count() == 1; }));
            EXPECT_EQ(s.g->dashboard().configSelector()->currentText(), "DE-1");
            EXPECT_EQ(s.g->signup().passwordEntry()->text(), "");
            EXPECT_EQ(s.g->signup().repeatPasswordEntry()->text(), "");
        } else {
            EXPECT_FALSE(token.has_value()) << "nothing is stored";
            EXPECT_TRUE(s.g->registerScreen()->isVisible());
        }
        EXPECT_FALSE(s.g->signup().createAccountBtn()->Disabled());
    }
}

TEST(Login, LanguageSwitchEmptiesTheEntries) {
    Screens s("en");
    s.typeLogin("alice", "pass");
    // The switch rebuilds the form, so this pointer is used only before it. The edge is kept as a
    // number, and the new button is fetched again afterwards.
    CustomIconButton* before = s.g->login().languageBtn();
    int leftEdge = before->mapTo(s.g->window(), QPoint(0, 0)).x();
    s.g->setLanguage("fa");
    spin(20);
    EXPECT_TRUE(s.g->loginScreen()->isVisible());
    EXPECT_EQ(s.g->login().usernameEntry()->text(), "");
    EXPECT_EQ(s.g->login().passwordEntry()->text(), "");
    int rightEdge = s.g->login().languageBtn()->mapTo(s.g->window(), QPoint(0, 0)).x();
    // The window is 300 wide, so the two limits tell the left edge from the right one without
    // depending on exact margins.
    EXPECT_LT(leftEdge, 50);
    EXPECT_GT(rightEdge, 200) << "the language button moves to the right edge";
    EXPECT_TRUE(s.g->login().statusLabel()->alignment() & Qt::AlignRight);
}

TEST(Login, ALanguageSwitchKeepsTheRequestInFlight) {
    Screens s("en");
    s.backend.holdLogin = true;
    s.typeLogin("alice", "password1");
    s.g->login().doLogin();
    // Without this wait the language could change before the request has left, and the test would
    // not cover a request in flight.
    ASSERT_TRUE(waitUntil([&] { return s.backend.loginAsked == 1; }));
    s.g->setLanguage("de");
    EXPECT_TRUE(s.g->login().loginBtn()->Disabled());
    EXPECT_EQ(s.status(), "Anmeldung läuft...");
    // Neither Enter nor the button starts a second request meanwhile.
    s.typeLogin("alice", "password1");
    // The entries were filled again because the switch empties them. With empty entries the
    // validation would refuse the form, and the test would say nothing about the guard against a
    // second request.
    QTest::keyClick(s.g->login().passwordEntry(), Qt::Key_Return);
    s.g->login().loginBtn()->Tapped();
    s.backend.holdLogin = false;
    ASSERT_TRUE(waitUntil([&] { return s.g->mainScreen()->isVisible() && !s.g->animating(); }));
    // Counted on arrival, before any hold, so a second request would show here even if its answer
    // were still on the way.
    EXPECT_EQ(s.backend.loginAsked, 1);
    EXPECT_FALSE(s.g->login().loginBtn()->Disabled());
}

TEST(Session, TheListOfAnEndedSessionIsDropped) {
    Screens s("en");
    s.backend.holdInbounds = true;
    s.typeLogin("alice", "password1");
    s.g->login().doLogin();
    // The list is still held at this point, so the dashboard has to open without waiting for it.
    ASSERT_TRUE(waitUntil([&] { return s.g->mainScreen()->isVisible() && !s.g->animating(); }));
    // Makes sure that the request belongs to the session about to end; logging out earlier could
    // mean that none was ever sent.
    ASSERT_TRUE(waitUntil([&] { return s.backend.inboundsAsked == 1; }));
    s.g->Logout();
    ASSERT_TRUE(waitUntil([&] { return s.g->loginScreen()->isVisible() && !s.g->animating(); }));
    s.backend.holdInbounds = false;
    ASSERT_TRUE(waitUntil([&] { return s.backend.inboundsServed == 1; }));
    // Time for the late reply to reach the UI thread, had it been taken.
    spin(500);
    EXPECT_EQ(s.g->dashboard().configSelector()->count(), 0);
    EXPECT_TRUE(s.g->state().inbounds.empty());
    EXPECT_FALSE(s.g->state().inboundsCancel) << "no refresh for the ended session";
}

// The stored session at start: only the backend's refusal ends it.
TEST(Session, AStartWithoutTheServiceKeepsTheSession) {
    const QString offline = "Cannot reach the service; you are still signed in";
    for (int verify : {401, 503}) {
        // Screens is not used here because its constructor deletes the stored token, and this test
        // needs one in place before the GUI starts. The backend again comes first, so that it
        // outlives the GUI.
        Backend backend;
        backend.verifyStatus = verify;
        backend.inboundsStatus = 500;
        setPreference("ui.language", "en");
        ASSERT_TRUE(session::SaveToken("tok-kept"));
        auto g = CommonGUI::New();
        g->setBackend(api::Client{.URL = backend.http.url()});
        // Shortens the pause between attempts to resume, so that the return of the service is
        // noticed within the wait below.
        g->setResumeInterval(std::chrono::milliseconds(100));
        g->prepareShell();
        g->startupDecision();
        ASSERT_TRUE(waitUntil([&] { return g->window()->isVisible() && backend.calls >= 1; }));
        if (verify == 401) {
            // The window may show before the refusal has been dealt with, so the removal of the
            // token is waited for and not read once.
            EXPECT_TRUE(waitUntil([] { return !session::LoadToken().has_value(); })) << "a refused session is gone";
            EXPECT_EQ(g->login().statusLabel()->text(), "");
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return g->login().statusLabel()->text() == offline; }));
        EXPECT_TRUE(g->loginScreen()->isVisible());
        EXPECT_EQ(session::LoadToken().value_or(""), "tok-kept");
        // The service answers again: the session resumes, and with its first
        // list failing the refresh loop runs all the same.
        backend.verifyStatus = 200;
        ASSERT_TRUE(waitUntil([&] { return g->mainScreen() && g->mainScreen()->isVisible() && !g->animating(); }, 10000));
        EXPECT_EQ(g->apiToken(), "tok-kept");
        EXPECT_TRUE(g->state().inboundsCancel);
        EXPECT_EQ(g->login().statusLabel()->text(), "");
    }
}

// The visible custom buttons of a screen that are filled at rest.
std::vector<custom::ButtonBase*> filledButtons(QWidget* screen) {
    std::vector<custom::ButtonBase*> out;
    // findChildren searches the whole subtree. isVisible() is false for widgets on a hidden
    // screen, so a screen must be shown before it is passed in, or the list comes back empty.
    for (auto* b : screen->findChildren<custom::ButtonBase*>())
        if (b->isVisible() && b->filled()) out.push_back(b);
    return out;
}

// The status line keeps room for two lines: a message that appears, or wraps,
// moves nothing on the form.
TEST(Screens, AnErrorMovesNothingOnTheForm) {
    Screens s("en");
    spin(50);
    QWidget* screen = s.g->loginScreen();
    auto where = [&] {
        // Sign in, create account and the entries.
        std::vector<QRect> out;
        std::vector<QWidget*> widgets{s.g->login().usernameEntry(), s.g->login().passwordEntry()};
        for (auto* b : screen->findChildren<custom::ButtonBase*>()) widgets.push_back(b);
        // Positions are taken relative to the screen. Relative to its own parent, a widget would
        // seem to stay put when the whole container around it moves.
        for (QWidget* w : widgets) out.push_back(QRect(w->mapTo(screen, QPoint(0, 0)), w->size()));
        return out;
    };
    // The first measurement must be the case without a message, or the comparisons below would
    // miss the shift from none to one line.
    ASSERT_TRUE(s.status().isEmpty());
    auto before = where();
    s.typeLogin("ab", "password1");
    QTest::keyClick(s.g->login().passwordEntry(), Qt::Key_Return);
    spin(50);
    ASSERT_EQ(s.status(), Tr("ui.login.validation.username"));
    EXPECT_EQ(where(), before) << "one line";
    QLabel* status = s.g->login().statusLabel();
    status->setText(Tr("ui.login.status.offline"));
    spin(50);
    // Guards the test itself: one line is about 1 line spacing high and two are about 2, so the
    // limit of 1.5 proves that the text wraps. If it did not, the next check would only repeat the
    // one-line case.
    ASSERT_GT(status->heightForWidth(status->width()), status->fontMetrics().lineSpacing() * 3 / 2) << "wraps";
    EXPECT_EQ(where(), before) << "two lines";
    ASSERT_TRUE(s.g->window()->grab().save(guitest::screenshotDir() + "/login-en-error.png"));
}

TEST(Screens, RenderBothScreensInBothDirections) {
    for (const Language lang : {"en", "fa"}) {
        Screens s(lang);
        s.typeLogin("ab", "password1");
        QTest::keyClick(s.g->login().passwordEntry(), Qt::Key_Return);
        spin(100);
        QString dir = guitest::screenshotDir();
        ASSERT_TRUE(s.g->window()->grab().save(dir + "/login-" + QString::fromStdString(lang) + ".png"));
        // One filled action per screen, the one the screen is for.
        EXPECT_EQ(filledButtons(s.g->loginScreen()), std::vector<custom::ButtonBase*>{s.g->login().loginBtn()}) << lang;
        s.g->fadeTo(s.g->registerScreen(), s.g->loginScreen());
        // The veil has to be gone before the picture is taken, and filledButtons counts only what
        // is visible.
        ASSERT_TRUE(waitUntil([&] { return !s.g->animating(); }));
        s.typeSignup("bob", "password1", "password2");
        // Replaces the form's own message: "bob" has three letters, one below the minimum, so the
        // check would complain about the name and not about the passwords.
        s.g->signup().statusLabel()->setText(Tr("ui.signup.validation.password.mismatch"));
        spin(100);
        ASSERT_TRUE(s.g->window()->grab().save(dir + "/signup-" + QString::fromStdString(lang) + ".png"));
        EXPECT_EQ(filledButtons(s.g->registerScreen()), std::vector<custom::ButtonBase*>{s.g->signup().createAccountBtn()})
            << lang;
    }
}

}  // namespace
