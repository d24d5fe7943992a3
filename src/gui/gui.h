#pragma once
// The application controller: the window with its stacked screens, the fade
// between them, the language switch, and what lives as long as the window.

#include <QPointer>
#include <QWidget>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>

#include "engine/manager.h"
#include "gui/i18n.h"
#include "gui/login.h"
#include "gui/dashboard.h"
#include "gui/dashboard_state.h"
#include "gui/ui.h"
#include "single/instance.h"
#include "single/quit.h"
#include "updater/updater.h"

class QApplication;
class QLabel;
class QMessageBox;
class QSettings;
class QVariantAnimation;

namespace gui {

struct Choices;

class AppVPNWindow;
class Tray;

// Reverse-domain identifier of the application; keys the preference store.
inline constexpr const char* kGuiAppID = "app.tunvora.tunvora";

// The preference store of the application (reads and tests; the program
// writes through setPreference).
std::unique_ptr<QSettings> preferences();
// A stored preference, a value still waiting to be written included. Any thread.
QVariant preference(const QString& key, const QVariant& fallback = {});
// Any thread, never waits: a background thread writes the latest value of each
// key (an invalid value removes the key).
void setPreference(const QString& key, const QVariant& value);
// Waits up to limit for the queued writes; false when some are still queued.
bool flushPreferences(std::chrono::milliseconds limit);

// The fade veil: a black rectangle drawn over every screen.
class Veil : public QWidget {
    Q_OBJECT
public:
    explicit Veil(QWidget* parent = nullptr);
    void setFill(const QColor& c);
    QColor fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor fill_{0, 0, 0, 0};
};

// A 0 → 1 ease-in-out run over ms whose ticks set the veil's alpha to
// alphaAt(progress); owned by the veil, not yet started.
QVariantAnimation* veilAnimation(Veil* veil, int ms, std::function<int(double)> alphaAt);

// The window: its close button hides it, the program runs on in the tray.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow();
    void allowClose() { closing_ = true; }
    // What the close button does instead of closing (hide when unset).
    std::function<void()> onCloseRequest;

protected:
    void closeEvent(QCloseEvent*) override;

private:
    bool closing_ = false;
};

// Children all fill the container, drawn over each other in order.
class Stack : public QWidget {
    Q_OBJECT
public:
    explicit Stack(QWidget* parent = nullptr) : QWidget(parent) {}
    void setContents(const std::vector<QWidget*>& children);

protected:
    void resizeEvent(QResizeEvent*) override;
};

inline constexpr int kFadeHalfMs = 220;
inline constexpr int kVeilPeakAlpha = 200;

// The words for a failed update: what went wrong and what to do next.
QString updateFailureText(const utils::Error& e);

class CommonGUI {
public:
    // Creates the application (unless one exists), window, engine and screen
    // records; shows nothing.
    static std::unique_ptr<CommonGUI> New(int* argc = nullptr, char** argv = nullptr);
    ~CommonGUI();

    // Builds the screens, makes the start-up decision, shows the window and
    // runs the event loop; Cleanup runs before it returns.
    // Returns false when Cleanup left a background task running.
    bool Run();
    // Everything of Run before the event loop (tests drive the window from here).
    void prepare();
    // The window with the login and signup screens; the dashboard comes later.
    void prepareShell();
    void ensureDashboard();
    // Stops what outlives the window, waiting a few seconds at most; false
    // when some background task was still running at the end.
    bool Cleanup();
    void Close();
    // Ends the program whatever is shown: the window and the tray icon go at
    // once, the event loop ends, and Cleanup follows. UI thread.
    void Quit();
    // A short line over the bottom of the window for a few seconds; nothing to
    // answer. The last one replaces the one before. UI thread.
    void showNotice(const QString& text);
    QLabel* notice() const { return notice_; }
    QWidget* blockedBanner() const { return blockedBanner_; }
    // SIGTERM, SIGINT and SIGHUP call Quit (Run sets this up; not on Windows).
    void quitOnSignals();
    bool quitting() const { return quitting_; }
    // Tests say whether the desktop has a tray (before prepare).
    void setTrayAvailable(std::function<bool()> available) { trayAvailable_ = std::move(available); }

    // Switches screens through the veil; ignored while a fade runs. Any thread.
    void fadeTo(QWidget* show, QWidget* hide);
    bool animating() const { return animating_.load(); }
    void setWindowSize(int w, int h);
    void showWindow();

    // The language button's action: UI thread.
    void setLanguage(const Language& code);
    void rebuildLayoutsForLanguage();
    void applyAllTranslations();

    // Fills the subscription selector from a reply (after start-up and login).
    void applyInitialSubscriptions(std::shared_ptr<Choices> choices);

    // Tests drive the engine with effects of their own (before prepare).
    void setEngine(std::unique_ptr<engine::Manager> m);

    // The dashboard (UI thread unless noted).
    void setMode(engine::Mode m);
    // The connect and disconnect actions: background tasks only.
    utils::Status btnConnectOnTapped();
    void btnDisconnectOnTapped();
    void setConnectButtonState(bool connected);
    void startAutoRefreshInbounds();
    void stopAutoRefreshInbounds();
    void refreshInboundsOnce(const utils::Context& ctx);
    void SetSelectedInboundTrafficAndExpiry();
    // Measures the current list's servers in the background (a test under way
    // is cancelled first); the figures reach the selector, the text under it
    // and the tray as they come. UI thread.
    void startLatencyTest();
    void stopLatencyTest();
    // Tells the user when an earlier run's kill switch still blocks traffic
    // (start-up, and a core that ended by itself). UI thread.
    void checkBlockLeftBehind();
    // Started at login (-autostart): the window stays hidden when there is a
    // tray to bring it back from. Before Run or prepare.
    void setStartHidden(bool hidden) { startHidden_ = hidden; }
    // Start at login on or off (a background task; the toggle goes back and
    // the user is told when the system refuses). UI thread.
    void setAutostart(bool on);
    void applyInboundLabelsLanguage();
    void Logout();

    QWidget* window() const { return window_; }
    LoginScreen* loginScreen() const { return login_; }
    DashboardScreen* mainScreen() const { return main_; }
    SignupScreen* registerScreen() const { return register_; }
    Veil* overlay() const { return overlay_; }
    engine::Manager& engine() { return *mgr_; }
    Tray* tray() const { return tray_.get(); }
    LoginScreen& login() { return *login_; }
    SignupScreen& signup() { return *register_; }
    DashboardScreen& dashboard() { return *main_; }
    DashboardState& state() { return state_; }
    const std::string& apiToken() const { return apiToken_; }
    // The account backend (the settings' address unless a caller points it elsewhere).
    void setBackend(api::Client c);
    // What the latency test fetches (the settings' [latency] url unless set).
    void setLatencyProbe(std::string url) { latencyProbe_ = std::move(url); }
    std::string latencyProbe() const;  // empty: no latency test
    // A new token is a new session: results of the old one are dropped.
    void setAPIToken(std::string t);
    // The stored session: the dashboard when the backend accepts it; the login
    // screen when it refuses it (the token is deleted) or cannot be reached
    // (the token is kept and tried again every resumeEvery).
    void startupDecision();
    void setResumeInterval(std::chrono::milliseconds every) { resumeEvery_ = every; }

private:
    CommonGUI() = default;

    // The dashboard's signals: what its buttons ask of the controller.
    void wireDashboard();
    void ringTapped();
    void onCoreExit();
    // The connected state's line: stalled core, missing system proxy or all well. UI thread.
    void showConnectedStatus(bool answering);
    TrafficPanel* trafficPanel() const { return main_ ? main_->trafficPanel() : nullptr; }
    // The controls a running core holds still: the selector, the mode buttons, the toggles.
    void setRunControlsEnabled(bool enabled, bool selector);
    void onSubscriptionSelected(const QString& name);
    // The latency figures around a new list: kept for labels whose link is
    // unchanged, measured again unless the test under way covers it.
    void keepLatencies(const std::map<QString, api::InboundItem>& before);
    void retestLatencyIfChanged();
    void preselectFastest();
    // The button, the text under the selector.
    void applyLatencyState();
    // The dialog for a block left by an earlier run of the kill switch
    // (preference "tun.kill_switch"): Unblock, Reconnect.
    void showBlockedDialog();
    // The strip that stays over the window while the block holds traffic.
    void showBlockedBanner(bool shown);
    void unblockTraffic();
    void reconnectBlocked();
    void openAppVPNManager();
    // What the background actions may read of the dashboard, kept by the UI thread.
    void publishSelection();
    struct Selection {
        bool ready = false;
        std::string remark;
        std::optional<api::InboundItem> item;
        engine::Mode mode = engine::Mode::Proxy;
        int httpPort = 0, socksPort = 0;
        std::string token;
    };
    Selection selection() const;
    // The steps of a connect (a background task): the checks with their
    // dialogs, and what the window shows while starting, after a failure and
    // once connected.
    utils::Status checkConnectable(const Selection& sel);
    void announceConnecting(const Selection& sel);
    void announceConnectFailed(const utils::Error& err);
    void announceConnected(const Selection& sel);
    void pickListenerPorts();
    void applyMainTranslations();
    void startAutoUpdateCheck();
    // The subscriptions of the current session, fetched in the background.
    void fetchSubscriptions(const char* tag);
    // A sign-in or a new account: the dashboard for the user, faded in from
    // the screen `from`, with the session's subscriptions on their way.
    void enterDashboard(const std::string& token, const std::string& name, QWidget* from, const char* tag);
    // Opens the dashboard for a verified stored session (UI thread).
    void openStoredSession(const std::string& token, const std::string& user, std::shared_ptr<Choices> choices);
    void resumeWhenReachable(std::string token);
    void focusFirstField(QWidget* screen);
    // The account screens' signals: a sign-in, a new account, the way between them.
    void wireAccountScreens();
    void stopResume();
    void runAutoUpdate(const updater::ReleaseInfo& rel);
    // Says so when this start is the old program put back after an update that did not start.
    void showUpdateRestored();
    // A quiet "Updated to vX" when this start is the one an update put in place.
    void showUpdated(const QString& version);

    std::unique_ptr<QApplication> app_;
    QPointer<MainWindow> window_;
    ImageRef logo_;
    QPointer<Veil> overlay_;
    QPointer<Stack> root_;
    std::atomic<bool> animating_{false};
    QPointer<LoginScreen> login_;
    QPointer<SignupScreen> register_;
    QPointer<DashboardScreen> main_;
    std::unique_ptr<engine::Manager> mgr_;
    std::string apiToken_;
    api::Client backend_;
    std::string latencyProbe_;
    QPointer<QMessageBox> blockedDialog_;
    QPointer<QLabel> notice_;
    QPointer<QWidget> blockedBanner_;
    DashboardState state_;
    std::optional<single::Listener> listener_;
    std::optional<single::QuitWatch> quitWatch_;  // the setup program asks us to end
    bool cleanedUp_ = false;
    // Bumped at every sign-in and sign-out (UI thread).
    quint64 session_ = 0;
    std::optional<utils::Context> resumeCancel_;
    std::chrono::milliseconds resumeEvery_{15000};
    bool startHidden_ = false;
    // The window at start, or the tray alone when started at login.
    void showAtStart();
    bool quitting_ = false;
    std::function<bool()> trayAvailable_;
    std::unique_ptr<AppVPNWindow> appVPN_;
    std::unique_ptr<Tray> tray_;
    mutable std::mutex selMu_;
    Selection selection_;
};

// The catalogue key of what a user is told when a connect fails that way.
const char* connectFailureKey(std::optional<engine::ErrorKind> kind);

// A language's name in its own words ("فارسی", "Deutsch", ...).
QString nativeLanguageName(const Language& code);
// Where the language menu opens: under the button, on its reading side, kept
// inside the window (all in global coordinates).
QPoint languageMenuPosition(const QRect& button, const QSize& menu, const QRect& window, bool rtl);

// The window's frame at its new size: it grows and shrinks on the side the
// dashboard's panel opens (the left when growLeft), so the main column keeps
// its place, and is then pushed back inside the available area.
QRect resizedWindowFrame(const QRect& frame, const QSize& size, bool growLeft, const QRect& available);

// The language button every screen shows: it opens the language menu.
CustomIconButton* buildLanguageButton(std::function<void(const Language&)> onChange, QWidget* parent = nullptr);

// Opens the language menu under the button (nothing when it is not shown).
void showLanguageMenu(QWidget* button, std::function<void(const Language&)> onChange);

// Registers the custom widgets' accessibility and the theme on the running
// application (New does this; tests that build widgets alone call it).
void initWidgets(QApplication& app);

}  // namespace gui
