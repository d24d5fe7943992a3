/*
 * Runs the program's one window and moves the user between the login, signup and dashboard
 * screens. New creates the application, the window, the client and the engine manager; Run builds
 * the shell, starts the check of the stored session and enters the event loop; Cleanup ends it
 * all. Network and keyring work runs in the background through Go and hands its results back
 * through postTo, so that widgets are touched on the UI thread. A session counter and cancellable
 * contexts let a late result see that it no longer applies.
 */
#include "gui/gui.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#endif
#include <cstdio>
#include <map>

#include "api/api.h"
#include "api/errors.h"
#include "assets/assets.h"
#include "discord/discord.h"
#include "gui/appvpn.h"
#include "gui/subscriptions.h"
#include "gui/tray.h"
#include "gui/custom/button.h"
#include "gui/dialogs.h"
#include "engine/ports.h"
#include "session/session.h"
#include "settings/settings.h"
#include "utils/autostart.h"
#include "utils/log.h"

namespace gui {
namespace {

// The screen switch's veil: darkening to its peak, or clearing from it.
QVariantAnimation* fadeHalf(Veil* veil, bool darken) {
    // The two halves mirror each other: at p = 0.25 the darkening stands at a quarter of the peak,
    // the clearing at three quarters. Both meet at the peak, so the second can follow the first
    // without a jump.
    return veilAnimation(veil, kFadeHalfMs,
                         [darken](double p) { return int((darken ? p : 1.0 - p) * kVeilPeakAlpha); });
}

// For the start-up benchmark: one line on standard output once the first
// screen has been drawn.
class FirstFrameProbe : public QObject {
public:
    using QObject::QObject;
    // The filter sees the paint event before the widget does, so the line is printed from a zero
    // timer, once the event loop is reached again after the drawing. Returning false lets the
    // paint go on.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && !done_) {
            done_ = true;
            QTimer::singleShot(0, [] {
                std::puts("first-frame");
                std::fflush(stdout);
            });
            o->removeEventFilter(this);
        }
        return false;
    }

private:
    bool done_ = false;
};

}  // namespace

// Each call makes a new QSettings object that the caller owns; they share the same per-user store
// through the application id.
std::unique_ptr<QSettings> preferences() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(kGuiAppID));
}

Veil::Veil(QWidget* parent) : QWidget(parent) {}

void Veil::setFill(const QColor& c) {
    fill_ = c;
    update();
}

// The run is returned unstarted, so the caller can connect to finished first. alphaAt gets the
// eased progress from 0 to 1, not the elapsed time, and must return an alpha from 0 to 255.
QVariantAnimation* veilAnimation(Veil* veil, int ms, std::function<int(double)> alphaAt) {
    auto* a = new QVariantAnimation(veil);
    a->setStartValue(0.0);
    a->setEndValue(1.0);
    a->setDuration(ms);
    a->setEasingCurve(QEasingCurve::InOutQuad);
    // The connection goes with the veil, which owns the run.
    QObject::connect(a, &QVariantAnimation::valueChanged, veil, [veil, alphaAt = std::move(alphaAt)](const QVariant& v) {
        veil->setFill(QColor(0, 0, 0, alphaAt(v.toDouble())));
    });
    return a;
}

void Veil::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), fill_);
}

MainWindow::MainWindow() { setWindowTitle("Tunvora"); }

void MainWindow::closeEvent(QCloseEvent* e) {
    // Without closing_ each close, also one asked for by the program itself, ends up as a request
    // to hide; Close and Quit call allowClose before they go on.
    if (closing_) {
        e->accept();
        return;
    }
    // The close button only hides: the tunnel and the tray stay.
    e->ignore();
    if (onCloseRequest) onCloseRequest();
    else hide();
}

// The order of the list is the stacking order: each child is raised above the ones before it, so
// the veil has to come last. Null entries are skipped, which lets callers name the dashboard
// before it exists. Calling it again with the same widgets restacks them.
void Stack::setContents(const std::vector<QWidget*>& children) {
    for (QWidget* c : children) {
        if (!c) continue;
        c->setParent(this);
        c->setGeometry(rect());
        c->raise();
    }
}

// The children lie on top of each other and each fills the whole area; no layout does this for
// them.
void Stack::resizeEvent(QResizeEvent*) {
    for (QObject* o : children())
        if (auto* w = qobject_cast<QWidget*>(o)) w->setGeometry(rect());
}

void initWidgets(QApplication& app) {
    applyTheme(app, NewDarkThemeWithScale(1));
    custom::installAccessibility();
    // Mirroring is done where the screens ask for it, never by Qt on top.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

std::unique_ptr<CommonGUI> CommonGUI::New(int* argc, char** argv) {
    std::unique_ptr<CommonGUI> g(new CommonGUI());
    discord::start();
    // An application object that exists already is used as it is, and app_ then stays empty, so
    // this class does not destroy it.
    if (!qApp) {
        static int fallbackArgc = 1;
        static char name[] = "tunvora";
        static char* fallbackArgv[] = {name, nullptr};
        QApplication::setApplicationName("tunvora");
        QApplication::setOrganizationDomain("tunvora.app");
        QGuiApplication::setDesktopFileName(QString::fromLatin1(kGuiAppID));
        g->app_ = std::make_unique<QApplication>(argc ? *argc : fallbackArgc, argc ? argv : fallbackArgv);
    }
    initWidgets(*qApp);

    g->window_ = new MainWindow();
    g->window_->setFixedSize(300, 600);
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        QRect area = s->availableGeometry();
        // Half the window's 300 by 600 is taken off the centre: on a free area of 1920 by 1080 at
        // the origin the centre is (959, 539) and the window goes to (809, 239).
        g->window_->move(area.center() - QPoint(150, 300));
    }

    ImageRef logo = loadImage("img/inAppLogo.png");
    if (logo->empty()) TLOG("[WARN] failed to load logo: asset not found: img/inAppLogo.png");
    if (auto icon = assets::GetResource("img/app.png")) {
        QPixmap pm;
        pm.loadFromData(reinterpret_cast<const uchar*>(icon->bytes.data()), uint(icon->bytes.size()), "PNG");
        QApplication::setWindowIcon(QIcon(pm));
        g->window_->setWindowIcon(QIcon(pm));
    } else {
        TLOGF("[WARN] failed to load app icon: %s", icon.error().message().c_str());
    }

    g->backend_ = api::NewClient();
    g->mgr_ = std::make_unique<engine::Manager>();
    // Holds until ensureDashboard puts the stored preference in its place.
    g->mgr_->SetTunDNSFallback(true);

    // The language is set before a screen is built, so the first layout and texts already use it.
    setCurrentLanguage(normalizeLanguage(preference("ui.language", "fa").toString()));

    g->logo_ = logo;
    return g;
}

// Cleanup comes first, while the window that background tasks post to still exists. After Run it
// has been done already and returns at once.
CommonGUI::~CommonGUI() {
    Cleanup();
    delete window_;
}

// Builds the dashboard right away, where Run leaves it to startupDecision, and neither checks a
// stored session nor enters the event loop.
void CommonGUI::prepare() {
    prepareShell();
    ensureDashboard();
}

void CommonGUI::prepareShell() {
    // The callbacks below run later and on other threads; the QPointer lets the posted step be
    // tied to the window's life.
    QPointer<QWidget> w = window_.data();
    listener_ = single::StartListener(settings::Get().instanceKey, [this, w] {
        // A listener thread: the window is only touched on the UI thread.
        postTo(w, [this] { showWindow(); });
    });
    // A failed watch is only logged: the program runs on without quit requests from outside.
    if (auto q = single::WatchQuitRequest([this, w] { postTo(w, [this] { Quit(); }); }))
        quitWatch_ = std::move(*q);
    else
        TLOGF("[WARN] %s", q.error().message().c_str());
    root_ = new Stack(window_);
    login_ = new LoginScreen(logo_, root_);
    register_ = new SignupScreen(logo_, root_);
    wireAccountScreens();
    register_->hide();
    login_->show();
    TrayHooks hooks = trayHooks(*this);
    if (trayAvailable_) hooks.available = trayAvailable_;
    tray_ = std::make_unique<Tray>(std::move(hooks));
    // Without a tray there is nothing to bring a hidden window back, nor to
    // quit from: closing the window ends the program.
    window_->onCloseRequest = [this] {
        if (tray_ && tray_->hasTray()) window_->hide();
        else Quit();
    };
    // The timer may fire after Cleanup has dropped the tray, hence the test. The window as context
    // cancels the call if it is destroyed first.
    QTimer::singleShot(200, window_, [this] {
        if (tray_) tray_->setupTray();
    });
    startAutoUpdateCheck();
    // The veil stays hidden except during a screen change, as it would otherwise lie over the
    // screens and take their clicks.
    overlay_ = new Veil(root_);
    overlay_->hide();
    root_->setGeometry(window_->rect());
    // The dashboard is missing here; ensureDashboard sets the contents again with it in place.
    root_->setContents({login_, register_, overlay_});
    auto* box = new QVBoxLayout(window_);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(root_);
}

// Needs both account screens to exist. window_ is the context of the connections, so they end with
// the window.
void CommonGUI::wireAccountScreens() {
    for (AccountScreen* screen : {static_cast<AccountScreen*>(login_), static_cast<AccountScreen*>(register_)}) {
        screen->setBackend(backend_);
        QObject::connect(screen, &AccountScreen::languageChosen, window_, [this](const Language& l) { setLanguage(l); });
        // The user's own sign-in comes before a stored session that waits for the service.
        QObject::connect(screen, &AccountScreen::requestStarted, window_, [this] { stopResume(); });
    }
    QObject::connect(login_, &LoginScreen::createAccountRequested, window_, [this] { fadeTo(register_, login_); });
    QObject::connect(register_, &SignupScreen::loginRequested, window_, [this] { fadeTo(login_, register_); });
    // enterDashboard has to run before the side panel is closed, because main_ may be created only
    // there.
    QObject::connect(login_, &LoginScreen::loginSucceeded, window_, [this](const std::string& token, const std::string& name) {
        enterDashboard(token, name, login_, "login");
        main_->setSidePanelVisible(false);
    });
    QObject::connect(register_, &SignupScreen::signupSucceeded, window_,
                     [this](const std::string& token, const std::string& name) { enterDashboard(token, name, register_, "signup"); });
}

void CommonGUI::wireDashboard() {
    DashboardScreen* d = main_;
    QObject::connect(d, &DashboardScreen::ringTapped, window_, [this] { ringTapped(); });
    // Steps through three modes by number and wraps around: 0 to 1, 1 to 2, 2 to 0.
    QObject::connect(d, &DashboardScreen::modeCycleRequested, window_, [this] { setMode(engine::Mode((int(state_.mode) + 1) % 3)); });
    QObject::connect(d, &DashboardScreen::appListRequested, window_, [this] { openAppVPNManager(); });
    QObject::connect(d, &DashboardScreen::latencyTestRequested, window_, [this] { startLatencyTest(); });
    QObject::connect(d, &DashboardScreen::logoutRequested, window_, [this] { Logout(); });
    QObject::connect(d, &DashboardScreen::languageChosen, window_, [this](const Language& l) { setLanguage(l); });
    QObject::connect(d, &DashboardScreen::serverSelected, window_, [this](const QString& label) { onSubscriptionSelected(label); });
    // Only a pick by the user: the fastest is no longer preselected for them.
    QObject::connect(d, &DashboardScreen::serverPicked, window_, [this] { state_.userChoseServer = true; });
    QObject::connect(d, &DashboardScreen::widthWanted, window_, [this](int width) { setWindowSize(width, 600); });
    // The switch is stored for the next start and passed to the manager for this one;
    // ensureDashboard reads the same key back.
    QObject::connect(d, &DashboardScreen::killSwitchToggled, window_, [this](bool on) {
        setPreference("tun.kill_switch", on);
        mgr_->SetTunKillSwitch(on);
    });
    QObject::connect(d, &DashboardScreen::autostartToggled, window_, [this](bool on) { setAutostart(on); });
    QObject::connect(d, &DashboardScreen::dnsFallbackToggled, window_, [this](bool on) {
        setPreference("tun.dns.iran_fallback", on);
        mgr_->SetTunDNSFallback(on);
    });
}

// The former manager is destroyed here, and what ensureDashboard has set in it is not carried over
// to the new one.
void CommonGUI::setEngine(std::unique_ptr<engine::Manager> m) { mgr_ = std::move(m); }

// The pair holds pointers, so the result goes straight into state_. A port that cannot be picked
// becomes 0 and brings up a dialog, and the loop still tries the other one.
void CommonGUI::pickListenerPorts() {
    for (auto [port, what] : {std::pair{&state_.httpPort, "HTTP"}, std::pair{&state_.socksPort, "SOCKS"}}) {
        auto picked = engine::pickFreePort(0);
        if (!picked) {
            QString text = QString("pick free %1 port: %2").arg(what, QString::fromStdString(picked.error().message()));
            TLOG(text.toStdString());
            openDialog(window_, DialogKind::Error, Tr("dialog.connect.port"));
            *port = 0;
        } else {
            *port = *picked;
        }
    }
}

void CommonGUI::applyMainTranslations() {
    if (!main_) return;
    main_->applyTranslations();
    applyLatencyState();
    if (appVPN_) appVPN_->refreshTexts();
    applyInboundLabelsLanguage();
    if (tray_) tray_->refreshTrayLanguage();
}

// The account screens were given the client in wireAccountScreens, so they need the new one as
// well. Background work already started goes on with the copy it took.
void CommonGUI::setBackend(api::Client c) {
    backend_ = std::move(c);
    if (login_) login_->setBackend(backend_);
    if (register_) register_->setBackend(backend_);
}

// Can be called as often as needed; after the first call it returns at once. The stored
// preferences go to the manager and to the toggles from the same values, so both start in
// agreement.
void CommonGUI::ensureDashboard() {
    if (main_) return;
    pickListenerPorts();
    bool killSwitch = preference("tun.kill_switch", false).toBool();
    bool dnsFallback = preference("tun.dns.iran_fallback", true).toBool();
    mgr_->SetTunKillSwitch(killSwitch);
    mgr_->SetTunDNSFallback(dnsFallback);
    mgr_->SetTunIncludeApps(parseAppList(preference("appvpn.apps", "").toString().toStdString()));
    main_ = new DashboardScreen(logo_, killSwitch, dnsFallback, root_);
    main_->showAutostart(preference("app.autostart", false).toBool());
    // The new screen must not cover the login screen; startupDecision or fadeTo shows it when its
    // turn comes.
    main_->hide();
    // The signals are connected before the first layout, so one sent while the form is built
    // already reaches its handler.
    wireDashboard();
    main_->GetMainForm();
    publishSelection();
    applyAllTranslations();
    root_->setContents({login_, main_, register_, overlay_});
}

#ifndef _WIN32
namespace {
// Carries signal numbers from the handler to the event loop: index 0 is read by the notifier,
// index 1 is written by the handler, and -1 means not opened yet.
int g_signalPipe[2] = {-1, -1};
// The result of the write is ignored on purpose. Should the pipe be full, the call returns at
// once, as the pipe does not block, and the bytes waiting in it wake the notifier anyway.
void onQuitSignal(int signo) {
    // Only a write is safe here; the UI thread does the rest.
    const char c = char(signo);
    (void)!::write(g_signalPipe[1], &c, 1);
}
}  // namespace
#endif

void CommonGUI::quitOnSignals() {
#ifndef _WIN32
    // SIGTERM, SIGINT and SIGHUP end the program as the tray's Quit does:
    // the core stopped, the user's proxy put back, the document removed.
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, window_);
    QObject::connect(notifier, &QSocketNotifier::activated, window_, [this] {
        char signo = 0;
        while (::read(g_signalPipe[0], &signo, 1) > 0) TLOGF("[startup] ending on signal %d", int(signo));
        Quit();
    });
    // The handlers are installed last: before the pipe exists a signal would have nowhere to write
    // its number.
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    // System calls that a signal interrupts are restarted where the system allows it, instead of
    // failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &sa, nullptr);
#endif
}

bool CommonGUI::Run() {
    prepareShell();
    quitOnSignals();
    // Running: the swap script that put this program in place may let go.
    QTimer::singleShot(0, window_, [this] {
        if (auto installed = updater::ConfirmStarted()) showUpdated(QString::fromStdString(*installed));
    });
    // The filter must be in place before startupDecision, whose posted result shows the window and
    // so causes the first paint.
    if (qEnvironmentVariableIsSet("TUNVORA_REPORT_FIRST_FRAME")) login_->installEventFilter(new FirstFrameProbe(login_));
    startupDecision();
    // A moved or upgraded program: the login start runs this one.
    if (preference("app.autostart", false).toBool())
        Go([] {
            if (auto st = utils::SetAutostart(true); !st) TLOGF("[WARN] start at login: %s", st.error().message().c_str());
        });
    QApplication::exec();
    // False when background tasks were still running after the time Cleanup gives them.
    return Cleanup();
}

// Several paths lead here, among them the tray, a signal and a quit request from another process;
// the flag makes the second and later calls do nothing. The clean-up itself runs in Run, after
// exec has returned.
void CommonGUI::Quit() {
    if (quitting_) return;
    quitting_ = true;
    TLOG("[startup] quitting");
    // Nothing stays on screen while the clean-up runs: not the window, not a
    // dialog, not the tray icon.
    if (window_) window_->allowClose();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) w->hide();
    if (tray_) tray_->hideIcon();
    // exit(), not quit(): quit() first asks every window to close, and the
    // window answers a close by hiding, which would cancel the quit.
    QCoreApplication::exit(0);
}

namespace {

// Only the backend's own word ends a session: a 401 or "success": false.
// Anything else (no network, a timeout, a server error) says nothing about it.
bool sessionRefused(const utils::Result<api::VerifyResponse>& v) {
    // A reply was read, so its Success field decides. Below, the error decides: with a status of
    // 503 and no Refused the answer is no, and the stored token stays.
    if (v) return !v->Success;
    if (v.error().find<api::Refused>()) return true;
    const api::HTTPError* h = v.error().find<api::HTTPError>();
    return h && h->StatusCode == 401;
}

// For the log: a refusal whose body is empty says nothing without its status.
std::string failureText(const utils::Error& e) {
    std::string text = e.message();
    if (const api::HTTPError* h = e.find<api::HTTPError>()) text += " (HTTP " + std::to_string(h->StatusCode) + ")";
    return text;
}

}  // namespace

// Decides what the first screen is. Reading the token and asking the service can block, so both
// run in the background, and the window appears with the posted result. There are three outcomes:
// a verified session opens the dashboard, a missing or refused one shows the login screen, and an
// unreachable service shows the login screen with a notice while resumeWhenReachable keeps trying.
void CommonGUI::startupDecision() {
    QPointer<QWidget> w = window_.data();
    api::Client client = backend_;
    Go([this, w, client] {
        utils::Context ctx = appContext();
        auto token = session::LoadToken();
        std::shared_ptr<Choices> inbounds;
        std::string user;
        bool verified = false, unreachable = false;
        // Without a token both flags stay false, which leads to the plain login screen with no
        // notice.
        if (token && !token->empty()) {
            auto v = client.Verify(ctx.withTimeout(std::chrono::seconds(8)), *token);
            if (v && v->Success) {
                verified = true;
                user = v->Data.Username;
                // A failed list does not undo the verified session: inbounds stays null, and
                // openStoredSession starts the refresh loop instead.
                if (auto in = client.GetInbounds(ctx.withTimeout(std::chrono::seconds(10)), *token)) inbounds = prepareChoices(*in);
                else TLOGF("[startup] get inbounds failed: %s", failureText(in.error()).c_str());
            } else if (sessionRefused(v)) {
                TLOGF("[startup] stored session rejected: %s",
                      v ? (v->Message.empty() ? "not accepted" : v->Message.c_str()) : v.error().message().c_str());
                // A token that is already gone is what was wanted, so only other failures are
                // logged.
                if (auto st = session::DeleteToken(); !st && !session::IsNotFound(st.error()))
                    TLOGF("[startup] delete token failed: %s", st.error().message().c_str());
            } else {
                unreachable = true;
                TLOGF("[startup] cannot reach the service, the session is kept: %s", failureText(v.error()).c_str());
            }
        }
        std::string tok = token ? *token : std::string();
        postTo(w, [this, verified, unreachable, tok, user, inbounds] {
            if (!verified) {
                showAtStart();
                focusFirstField(login_);
                if (unreachable) {
                    login_->showOfflineNotice(true);
                    resumeWhenReachable(tok);
                }
                // The dashboard is built once the login screen is up: it is not needed before a sign-in.
                QTimer::singleShot(50, window_, [this] { ensureDashboard(); });
                checkBlockLeftBehind();
                showUpdateRestored();
                return;
            }
            // The dashboard is filled before it is shown and before the window appears, so the
            // login screen is not seen first.
            openStoredSession(tok, user, inbounds);
            login_->hide();
            register_->hide();
            main_->show();
            main_->setSidePanelVisible(false);
            showAtStart();
            checkBlockLeftBehind();
            showUpdateRestored();
            focusFirstField(main_);
        });
    });
}

void CommonGUI::focusFirstField(QWidget* screen) {
    // Typing goes where the screen's work starts: the user name, or the round button.
    if (auto* account = qobject_cast<AccountScreen*>(screen)) account->focusFirstField();
    else if (screen && screen == main_) main_->ringBtn()->setFocus(Qt::OtherFocusReason);
}

// ensureDashboard has to come first because main_ is used below. The token is set before the list
// is applied or the refresh loop starts, so both belong to the new session.
void CommonGUI::openStoredSession(const std::string& token, const std::string& user,
                                  std::shared_ptr<Choices> inbounds) {
    ensureDashboard();
    setAPIToken(token);
    main_->showUserName(QString::fromStdString(user));
    if (inbounds) applyInitialSubscriptions(std::move(inbounds));
    // A first fetch that failed is not the end: the refresh loop tries again.
    else startAutoRefreshInbounds();
}

void CommonGUI::resumeWhenReachable(std::string token) {
    // At most one resume loop is left uncancelled: an earlier one is stopped before its context is
    // replaced.
    stopResume();
    utils::Context ctx = appContext().withCancel();
    resumeCancel_ = ctx;
    api::Client client = backend_;
    // Copied here so that the loop does not read the member from its own thread.
    auto every = resumeEvery_;
    Go([this, ctx, client, token, every] {
        // A blip (a restarting service, a network coming up) is over in
        // moments: look again soon, then less and less often.
        auto wait = std::min<std::chrono::milliseconds>(every, std::chrono::seconds(1));
        std::string lastFailure;
        // The wait doubles up to the limit: with a limit of 10 seconds the pauses are 1, 2, 4, 8,
        // 10 and 10 seconds. waitFor comes back early with true on a cancel, which ends the loop.
        for (; !ctx.waitFor(wait); wait = std::min<std::chrono::milliseconds>(every, wait * 2)) {
            auto v = client.Verify(ctx.withTimeout(std::chrono::seconds(8)), token);
            if (ctx.done()) return;
            if (!v && !sessionRefused(v)) {
                // The same failure is logged once, not at each try; a different one is logged
                // again.
                if (std::string why = failureText(v.error()); why != lastFailure) {
                    TLOGF("[startup] the service does not answer yet: %s", why.c_str());
                    lastFailure = why;
                }
                continue;
            }
            if (sessionRefused(v)) {
                TLOG("[startup] stored session rejected once the service answered");
                (void)session::DeleteToken();
                // The context is tested once more on the UI thread, since the user may have
                // started a sign-in between the post and this step.
                postTo(window_, [this, ctx] {
                    if (!ctx.done() && login_) login_->showOfflineNotice(false);
                });
                return;
            }
            std::shared_ptr<Choices> inbounds;
            if (auto in = client.GetInbounds(ctx.withTimeout(std::chrono::seconds(10)), token)) inbounds = prepareChoices(*in);
            std::string user = v->Data.Username;
            postTo(window_, [this, ctx, token, user, inbounds] {
                // A sign-in or signup of the user's own came first.
                if (ctx.done()) return;
                TLOG("[startup] the service answers again: the stored session resumes");
                // Only forgotten, not cancelled: the loop has done its work and returns by itself.
                resumeCancel_.reset();
                openStoredSession(token, user, inbounds);
                login_->showOfflineNotice(false);
                // The user may have moved on to the signup screen while waiting, and fadeTo must
                // hide the screen that is really shown.
                QWidget* shown = register_->isVisibleTo(root_) ? static_cast<QWidget*>(register_) : login_;
                fadeTo(main_, shown);
                main_->setSidePanelVisible(false);
            });
            return;
        }
    });
}

// Cancelling reaches the loop's copy of the context, so both the loop and a result it has already
// posted see ctx.done() and give up.
void CommonGUI::stopResume() {
    if (!resumeCancel_) return;
    resumeCancel_->cancel();
    resumeCancel_.reset();
}

// Takes over a fetched list. It moves the items out of choices, so the caller must not use them
// afterwards. Without a dashboard or a list it changes nothing.
void CommonGUI::applyInitialSubscriptions(std::shared_ptr<Choices> choices) {
    QComboBox* sel = main_ ? main_->configSelector() : nullptr;
    if (!choices || !sel) return;
    // A remark met twice has a label of its own: each choice connects to its own server.
    state_.inbounds = std::move(choices->items);
    const QStringList& options = choices->labels;
    if (options.isEmpty()) return;
    publishSelection();
    fillSelector(sel, options);
    // The figures are kept by label and belong to the former list; the test started below measures
    // the new one.
    state_.latencies.clear();
    // Selecting the first option runs the selector's change action.
    if (sel->currentIndex() < 0) sel->setCurrentIndex(0);
    startLatencyTest();
    startAutoRefreshInbounds();
}

// Raising the session number makes replies still under way for the former session stale, as
// fetchSubscriptions compares it. selMu_ covers only the copy in selection_; apiToken_ and
// session_ are written outside the lock and belong to the UI thread.
void CommonGUI::setAPIToken(std::string t) {
    apiToken_ = std::move(t);
    ++session_;
    state_.userChoseServer = false;
    std::lock_guard lock(selMu_);
    selection_.token = apiToken_;
}

// Created at the first opening and kept, so later openings show the same window object.
void CommonGUI::openAppVPNManager() {
    if (!appVPN_) appVPN_ = std::make_unique<AppVPNWindow>(*mgr_, window_);
    appVPN_->open();
}

// Both Run and the destructor call this, and only the first call does the work. The loops are
// cancelled and the listeners dropped before the engine stops, so that they do not act on it while
// it goes down. The waits at the end are bounded, 2 seconds for the preferences and 3 for the
// tasks. A repeated call returns true, whatever the first one returned.
bool CommonGUI::Cleanup() {
    if (cleanedUp_) return true;
    cleanedUp_ = true;
    if (window_) window_->hide();
    if (state_.inboundsCancel) {
        state_.inboundsCancel->cancel();
        state_.inboundsCancel.reset();
    }
    if (state_.statsCancel) state_.statsCancel->cancel();
    if (state_.latencyCancel) state_.latencyCancel->cancel();
    if (tray_) tray_->hideIcon();
    tray_.reset();
    listener_.reset();
    quitWatch_.reset();
    if (mgr_) mgr_->Stop();
    discord::close();
    if (!flushPreferences(std::chrono::seconds(2))) TLOG("[WARN] preferences not written before exit");
    // A keyring or lister call may ignore cancellation: it is not waited for long.
    bool ended = stopBackgroundTasks(std::chrono::seconds(3));
    if (!ended) TLOG("[WARN] background tasks still running at exit");
    return ended;
}

// allowClose makes closeEvent accept; without it the window would only be hidden or Quit called.
void CommonGUI::Close() {
    if (!window_) return;
    window_->allowClose();
    window_->close();
}

void CommonGUI::showAtStart() {
    // Staying hidden needs a tray to bring the window back; without one the wish is passed over
    // and the window shown.
    if (startHidden_ && tray_ && tray_->hasTray()) {
        TLOG("[startup] started at login: in the tray, the window hidden");
        return;
    }
    showWindow();
}

// The system call runs in the background, and the preference is stored only once it has succeeded.
// After a failure the toggle goes back to its former state and the reason is shown.
void CommonGUI::setAutostart(bool on) {
    QPointer<DashboardScreen> d = main_;
    Go([this, d, on] {
        auto st = utils::SetAutostart(on);
        if (st) TLOGF("start at login: %s", on ? "on" : "off");
        else TLOGF("[WARN] start at login: %s", st.error().message().c_str());
        QString reason = st ? QString() : QString::fromStdString(st.error().message());
        postTo(window_, [this, d, on, reason, ok = bool(st)] {
            if (ok) {
                setPreference("app.autostart", on);
                return;
            }
            if (d) d->showAutostart(!on);
            openDialog(window_, DialogKind::Error, Tr("dialog.autostart.failed") + "\n\n" + reason);
        });
    });
}

void CommonGUI::showWindow() {
    if (!window_) return;
    window_->show();
    // Clears the minimized flag and keeps the others, so a maximized window would stay maximized.
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window_->raise();
    window_->activateWindow();
}

void CommonGUI::setWindowSize(int w, int h) {
    MainWindow* win = window_;
    postTo(win, [win, w, h] {
        QSize old = win->size();
        QRect frame = win->frameGeometry();
        win->setFixedSize(w, h);
        // A window that already has the size is not moved either, even if it reaches past the
        // screen's edge.
        if (old == QSize(w, h)) return;
        QScreen* screen = win->screen() ? win->screen() : QGuiApplication::primaryScreen();
        // The frame's extra size is added to the new one: a frame of 302 by 630 around 300 by 600
        // adds 2 by 30, so a width of 600 becomes 602 framed.
        QSize framed = QSize(w, h) + (frame.size() - old);
        win->move(resizedWindowFrame(frame, framed, IsRTL(), screen ? screen->availableGeometry() : QRect()).topLeft());
    });
}

// Computes the frame after a resize without touching a window. growLeft keeps the right edge: a
// frame at x = 500 with width 300 ends at 799, and with width 600 it starts at 200. An empty
// available area means the screen is unknown, and the result is not limited.
QRect resizedWindowFrame(const QRect& frame, const QSize& size, bool growLeft, const QRect& available) {
    QRect r(frame.topLeft(), size);
    if (growLeft) r.moveRight(frame.right());
    if (available.isEmpty()) return r;
    // Past the far edge first, so a window wider than the screen keeps its near edge in view.
    if (r.right() > available.right()) r.moveRight(available.right());
    if (r.left() < available.left()) r.moveLeft(available.left());
    if (r.bottom() > available.bottom()) r.moveBottom(available.bottom());
    if (r.top() < available.top()) r.moveTop(available.top());
    return r;
}

// Swaps two screens under the veil: darken, switch, clear. animating_ is held for the whole run,
// and a request that arrives meanwhile is dropped, not queued.
void CommonGUI::fadeTo(QWidget* show, QWidget* hide) {
    bool expected = false;
    if (!animating_.compare_exchange_strong(expected, true)) return;
    QPointer<QWidget> s(show), h(hide);
    // The window goes with the controller: the step runs only while both exist.
    postTo(window_, [this, s, h] {
        // Without a veil there is no animation whose end could release the flag, so it is released
        // here.
        Veil* veil = overlay_;
        if (!veil) {
            animating_ = false;
            return;
        }
        // Made transparent before it is shown, so that it does not flash in the colour of an
        // earlier run.
        veil->setFill(QColor(0, 0, 0, 0));
        veil->show();
        veil->raise();
        QVariantAnimation* out = fadeHalf(veil, true);
        // The switch waits for the veil's darkest frame, so neither screen is seen half-drawn.
        QObject::connect(out, &QAbstractAnimation::finished, veil, [this, s, h, veil] {
            // An open side panel may have widened the window; the screens start at the plain width
            // again.
            if (s && (s == main_ || s == login_ || s == register_)) setWindowSize(300, 600);
            // Typed passwords are not left in the fields of an account screen that goes out of
            // view.
            if (auto* account = qobject_cast<AccountScreen*>(h.data())) account->clearPasswords();
            if (h) h->hide();
            if (s) s->show();
            if (s) focusFirstField(s);
            veil->raise();
            if (root_) root_->update();
            QVariantAnimation* in = fadeHalf(veil, false);
            QObject::connect(in, &QAbstractAnimation::finished, veil, [this, veil] {
                veil->hide();
                veil->setFill(QColor(0, 0, 0, 0));
                if (root_) root_->update();
                // Released only after the clearing half, so a second change cannot start while the
                // veil is still visible.
                animating_ = false;
            });
            in->start(QAbstractAnimation::DeleteWhenStopped);
        });
        out->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

CustomIconButton* buildLanguageButton(std::function<void(const Language&)> onChange, QWidget* parent) {
    auto* btn = NewCustomIconButton("", loadImage("img/translation.svg"), QColor(0, 0, 0, 0), QColor(45, 47, 49, 120),
                                    QColor(230, 232, 236, 255), nullptr, parent);
    // A picture that could not be loaded is dropped, so the button does not hold an empty one.
    if (btn->Icon && btn->Icon->empty()) btn->Icon.reset();
    btn->IconSize = 20;
    btn->CornerRadius = 8;
    btn->BorderColor = QColor(0, 0, 0, 255);
    btn->BorderWidth = 2;
    nameControl(btn, accessibleText("a11y.language"));
    // The handler is stored in the button itself; a weak pointer avoids using the button once it
    // has been deleted.
    QPointer<CustomIconButton> guard(btn);
    btn->OnTapped = [guard, onChange] {
        if (guard) showLanguageMenu(guard, onChange);
    };
    return btn;
}

QString nativeLanguageName(const Language& code) {
    // The catalogue's own column of each language holds its name in its own words.
    return Tr(("lang.native." + code).c_str(), code);
}

QPoint languageMenuPosition(const QRect& button, const QSize& menu, const QRect& window, bool rtl) {
    // Under the button, on its reading side, and never past the window's edges.
    int x = rtl ? button.right() + 1 - menu.width() : button.left();
    // The upper limit is applied first and the left edge last, so a menu wider than the window
    // starts at the left edge. For a window from 0 to 299, a button at 250 and a menu of 120, x
    // goes from 250 to 180.
    x = std::max(window.left(), std::min(x, window.right() + 1 - menu.width()));
    return {x, button.bottom() + 1};
}

void showLanguageMenu(QWidget* button, std::function<void(const Language&)> onChange) {
    // The menu hangs on a visible button: without one there is no place for it.
    if (!button || !button->window() || !button->isVisible()) return;
    auto* menu = new QMenu(button);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setLayoutDirection(IsRTL() ? Qt::RightToLeft : Qt::LeftToRight);
    // One choice of six: the current one is marked as a radio item.
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    for (const Language& code : menuLanguages()) {
        QAction* a = menu->addAction(nativeLanguageName(code));
        a->setCheckable(true);
        a->setActionGroup(group);
        a->setChecked(code == currentLanguage());
        QObject::connect(a, &QAction::triggered, menu, [menu, onChange, code] {
            // An entry chosen through accessibility does not close the popup by itself.
            menu->close();
            if (onChange) onChange(code);
        });
    }
    // popup takes screen coordinates, so the button and the window are both converted before the
    // position is computed.
    QRect global(button->mapToGlobal(QPoint(0, 0)), button->size());
    QRect window(button->window()->mapToGlobal(QPoint(0, 0)), button->window()->size());
    menu->popup(languageMenuPosition(global, menu->sizeHint(), window, IsRTL()));
}

void CommonGUI::setLanguage(const Language& code) {
    if (code == currentLanguage()) return;
    // The open panel changes sides with the reading direction: the window
    // moves so the main column stays where it was on screen.
    std::optional<int> columnX;
    // Left empty unless the panel is open on a visible dashboard; the window is then not moved at
    // the end.
    if (main_ && main_->isVisible() && main_->sidePanelVisible() && main_->mainColumn())
        columnX = main_->mainColumn()->mapToGlobal(QPoint(0, 0)).x();
    // The language changes before the rebuild, because the layouts and texts read the current one.
    setCurrentLanguage(code);
    setPreference("ui.language", QString::fromStdString(code));
    rebuildLayoutsForLanguage();
    applyAllTranslations();
    if (!columnX) return;
    QPointer<DashboardScreen> d = main_;
    MainWindow* win = window_;
    // After the resize the rebuild has posted.
    postTo(win, [win, d, x = *columnX] {
        if (!d || !d->mainColumn() || !d->layout()) return;
        // Forces the pending layout to be computed now; otherwise the column's position below
        // could still be the old one.
        d->layout()->activate();
        // The window moves by the distance the column was displaced: from 400 to 700 on screen
        // gives a shift of -300.
        int shift = x - d->mainColumn()->mapToGlobal(QPoint(0, 0)).x();
        if (shift == 0) return;
        QScreen* screen = win->screen() ? win->screen() : QGuiApplication::primaryScreen();
        QRect frame = win->frameGeometry().translated(shift, 0);
        // The size stays the same, so this call only keeps the moved frame inside the screen.
        win->move(resizedWindowFrame(frame, frame.size(), false, screen ? screen->availableGeometry() : QRect()).topLeft());
    });
}

void CommonGUI::rebuildLayoutsForLanguage() {
    // isVisibleTo asks whether the screen would show if its parent did, so the answer is right
    // even while the window is hidden in the tray.
    bool loginVisible = login_ && login_->isVisibleTo(root_);
    bool signupVisible = register_ && register_->isVisibleTo(root_);
    bool mainVisible = main_ && main_->isVisibleTo(root_);
    if (main_) main_->GetMainForm();
    else ensureDashboard();
    login_->rebuild();
    register_->rebuild();
    // Stacks the screens and the veil in their order again; the visibility noted above is restored
    // right after.
    root_->setContents({login_, main_, register_, overlay_});
    login_->setVisible(loginVisible);
    register_->setVisible(signupVisible);
    main_->setVisible(mainVisible);
    // The keyboard stays on the language button that was just used.
    CustomIconButton* langBtn = loginVisible    ? login_->languageBtn()
                                : signupVisible ? register_->languageBtn()
                                                : main_->languageBtn();
    if (langBtn) langBtn->setFocus(Qt::OtherFocusReason);
    // A running fade still needs the veil and hides it itself at its end.
    if (overlay_ && !animating_) overlay_->hide();
    root_->update();
}

void CommonGUI::applyAllTranslations() {
    applyMainTranslations();
    login_->applyTranslations();
    register_->applyTranslations();
}

}  // namespace gui

namespace gui {

// The token is set before the fetch, which copies it together with the new session number. The
// list may arrive before or after the fade ends; neither waits for the other.
void CommonGUI::enterDashboard(const std::string& token, const std::string& name, QWidget* from, const char* tag) {
    ensureDashboard();
    setAPIToken(token);
    main_->showUserName(QString::fromStdString(name));
    fadeTo(main_, from);
    fetchSubscriptions(tag);
}

void CommonGUI::fetchSubscriptions(const char* tag) {
    // Session, token and client are copied on the UI thread, so the background task does not read
    // members that may change meanwhile. tag is kept as a bare pointer and must outlive the task;
    // the callers pass string literals.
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
            // A failed fetch leaves the lists as they are, and the refresh loop takes over the
            // retries.
            if (reply) applyInitialSubscriptions(reply);
            else startAutoRefreshInbounds();
        });
    });
}

}  // namespace gui
