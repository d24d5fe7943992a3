// The GUI tests run in one QApplication on the offscreen platform, with
// preferences and settings of their own.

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
    // The build tree the tests were made in, wherever ctest runs them from.
    QString dir = QString::fromUtf8(TUNVORA_BUILD_DIR) + "/screenshots";
    QDir().mkpath(dir);
    return dir;
}

}  // namespace guitest

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testutil::TempDir home;
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home.path() + "/state").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Nothing of the user's session: no keyring, no backend.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    testutil::WriteFile(home.file("tunvora.ini"), "[backend]\nurl = http://127.0.0.1:9\n[discord]\nclient_id = 0\n"
                                                      "[latency]\nurl =\n"
                                                      "[app]\ninstance_key = " + testutil::FreeInstanceKey() + "\n");
    setenv("TUNVORA_AUTO_UPDATE", "0", 1);
    setenv("TUNVORA_SETTINGS", home.file("tunvora.ini").c_str(), 1);
    QApplication app(argc, argv);
    gui::initWidgets(app);
    return RUN_ALL_TESTS();
}
