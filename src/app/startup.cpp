#include "app/startup.h"

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/logging.h"
#include "app/options.h"
#include "assets/assets.h"
#include "gui/gui.h"
#include "sbox/handle.h"
#include "settings/settings.h"
#include "single/instance.h"
#include "utils/admin.h"
#include "utils/log.h"
#include "winproxy/proxy.h"

namespace app {
namespace {

#ifdef _WIN32
constexpr char kExeExt[] = ".exe";
#else
constexpr char kExeExt[] = "";
#endif

// Runs the close action on every way out of Main.
struct CloseOnExit {
    std::optional<std::function<void()>> action;
    ~CloseOnExit() {
        if (action) (*action)();
    }
};

// Qt's own warnings go to the one process log like everything else.
void qtMessage(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
    utils::log::write(ctx.file ? ctx.file : "qt", ctx.line, msg.toStdString());
}

}  // namespace

int Main(int argc, char** argv) {
    // A copy of this program that only guards the system proxy runs nothing else.
    if (auto code = winproxy::GuardianMain()) return *code;

    std::vector<std::string> args(argv + 1, argv + argc);
    ParsedCommandLine cl = ParseCommandLine(argc > 0 ? argv[0] : "tunvora", args);
    if (cl.exitCode) {
        std::fputs(cl.stderrText.c_str(), stderr);
        return *cl.exitCode;
    }

    CloseOnExit logFile{setupLogging(cl.options)};

#ifdef _WIN32
    if (!utils::IsAdministrator()) {
        if (auto st = utils::RelaunchAsAdmin(args); !st) TLOGF("admin relaunch failed: %s", st.error().message().c_str());
        return 0;
    }
    TLOG("[startup] running as admin");
#else
    // The keyring, notifications and desktop proxy live in the user's session:
    // stay the user, and let only the TUN modes' core ask for rights.
    if (utils::IsAdministrator()) TLOG("[startup] running as admin");
    else TLOGF("[startup] running as user %s; the TUN modes will ask for administrator rights when used",
               utils::UserName().c_str());
#endif

    // The second core is only unpacked, never run.
    if (auto p = assets::writeOnceVersioned("mihomo", kExeExt, assets::MihomoPayload()); !p)
        TLOGF("clash extract failed: %s", p.error().message().c_str());

    if (!single::EnsureOrSignal(settings::Get().instanceKey)) {
        TLOG("[startup] another instance is running: asked it to show its window");
        return 0;
    }

    // What a crashed or powered-off run left behind; the only instance now, so none of it is live.
    if (int n = sbox::RemoveStaleConfigs(); n > 0) TLOGF("[startup] removed %d core documents left by an unclean exit", n);
    if (auto r = winproxy::RestoreLeftoverProxy(utils::Context::background().withTimeout(std::chrono::seconds(10))); !r)
        TLOGF("[startup] restore saved proxy settings failed: %s", r.error().message().c_str());
    else if (*r)
        TLOG("[startup] restored the system proxy settings saved before an unclean exit");

    qInstallMessageHandler(qtMessage);
    QApplication::setApplicationName("tunvora");
    QApplication::setApplicationVersion(QStringLiteral(TUNVORA_VERSION));
    auto gui = gui::CommonGUI::New(&argc, argv);
    gui->setStartHidden(cl.options.autostart);
    if (!gui->Run()) {
        // The engine is stopped and the proxy restored; what is left is a
        // background call that ignores cancellation, and nothing waits for it.
        TLOG("[startup] leaving without waiting for the background tasks");
        if (logFile.action) (*logFile.action)();
        logFile.action.reset();
        std::fflush(stderr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace app
