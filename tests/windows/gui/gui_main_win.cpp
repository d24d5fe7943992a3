// The platform-neutral GUI tests, cross-built and run under Wine with Qt's
// Windows platform plugin: one QApplication, preferences and settings of
// their own, screens rendered to <build>/screenshots/windows.

#include <QApplication>
#include <QDir>
#include <cstdlib>
#include <gtest/gtest.h>

#include "gui/gui.h"
#include "gui_main.h"
#include "instancekey.h"
#include "testutil.h"

namespace guitest {

QString screenshotDir() {
    QString dir = QString::fromUtf8(TUNVORA_BUILD_DIR) + "/screenshots/windows";
    QDir().mkpath(dir);
    return dir;
}

}  // namespace guitest

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testutil::TempDir home;
    for (const char* dir : {"AppData", "LocalAppData"}) {
        std::string path = home.file(dir);
        QDir().mkpath(QString::fromStdString(path));
        _putenv_s(dir, path.c_str());
    }
    testutil::WriteFile(home.file("tunvora.ini"), "[backend]\nurl = http://127.0.0.1:9\n[discord]\nclient_id = 0\n"
                                                      "[latency]\nurl =\n"
                                                      "[app]\ninstance_key = " + testutil::FreeInstanceKey() + "\n");
    _putenv_s("TUNVORA_AUTO_UPDATE", "0");
    _putenv_s("TUNVORA_SETTINGS", home.file("tunvora.ini").c_str());
    QApplication app(argc, argv);
    gui::initWidgets(app);
    return RUN_ALL_TESTS();
}
