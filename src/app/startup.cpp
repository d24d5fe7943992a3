#include "app/startup.h"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <string>
#include <vector>

#include "app/logging.h"
#include "app/options.h"
#include "assets/assets.h"
#include "gui/gui.h"
#include "settings/settings.h"
#include "single/instance.h"
#include "utils/admin.h"
#include "utils/log.h"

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
    std::vector<std::string> args(argv + 1, argv + argc);
    ParsedCommandLine cl = ParseCommandLine(argc > 0 ? argv[0] : "tunvora", args);
    if (cl.exitCode) {
        std::fputs(cl.stderrText.c_str(), stderr);
        return *cl.exitCode;
    }

    CloseOnExit logFile{setupLogging(cl.options)};

    if (!utils::IsAdministrator()) {
        if (auto st = utils::RelaunchAsAdmin(args); !st) TLOGF("admin relaunch failed: %s", st.error().message().c_str());
        return 0;
    }
    TLOG("[startup] running as admin");

    // The second core is only unpacked, never run.
    if (auto p = assets::writeOnceVersioned("mihomo", kExeExt, assets::MihomoPayload()); !p)
        TLOGF("clash extract failed: %s", p.error().message().c_str());

    if (!single::EnsureOrSignal(settings::Get().instanceKey)) return 0;

    qInstallMessageHandler(qtMessage);
    QApplication::setApplicationName("bin/Tunvora");
    QApplication::setApplicationVersion("0.0.1");
    QApplication qapp(argc, argv);
    if (auto icon = assets::GetAsset("img/app.png")) {
        QPixmap pm;
        pm.loadFromData(reinterpret_cast<const uchar*>(icon->data()), static_cast<uint>(icon->size()), "PNG");
        QApplication::setWindowIcon(QIcon(pm));
    }

    auto gui = gui::CommonGUI::New();
    gui->Run();
    return 0;
}

}  // namespace app
