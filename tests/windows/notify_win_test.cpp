// The notification folders from %APPDATA%, and the Start-menu shortcut made
// through Wine's WScript.Shell, read back through IShellLinkW.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "notify/notify.h"
#include "notify/platform.h"
#include "utils/files.h"
#include "utils/strings.h"
#include "utils/wide_win.h"
#include "wintest.h"

namespace fs = std::filesystem;

TEST(WinNotify, FoldersFollowAppData) {
    {
        wintest::ScopedEnv appData("APPDATA", "C:\\Users\\someone\\AppData\\Roaming");
        EXPECT_EQ(notify::detail::iconFolder(), "C:\\Users\\someone\\AppData\\Roaming\\Tunvora");
        EXPECT_EQ(notify::detail::shortcutPath(),
                  "C:\\Users\\someone\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Tunvora.lnk");
    }
    wintest::ScopedEnv appData("APPDATA", "");  // unset: relative to the working folder
    EXPECT_EQ(notify::detail::iconFolder(), "Tunvora");
    EXPECT_EQ(notify::detail::shortcutPath(), "Microsoft\\Windows\\Start Menu\\Programs\\Tunvora.lnk");
}

TEST(WinNotify, ShortcutPointsAtTheProgramWithItsIcon) {
    wintest::TempDir dir;
    const std::string lnk = dir.file("Start Menu\\Programs\\Tunvora.lnk");
    const std::string target = wintest::probePath(), icon = dir.file("ico\\connected.ico");
    auto st = notify::CreateShortcut(lnk, target, notify::AppID, icon);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE(fs::exists(utils::PathFromUtf8(lnk)));

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                           reinterpret_cast<void**>(&link))));
    ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
    ASSERT_TRUE(SUCCEEDED(file->Load(utils::Widen(lnk).c_str(), STGM_READ)));
    wchar_t buf[MAX_PATH];
    int index = -1;
    EXPECT_TRUE(SUCCEEDED(link->GetPath(buf, MAX_PATH, nullptr, SLGP_RAWPATH)));
    EXPECT_TRUE(utils::containsFold(utils::Narrow(buf), "win_probe.exe")) << utils::Narrow(buf);
    EXPECT_TRUE(SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH)));
    EXPECT_EQ(fs::path(buf), utils::PathFromUtf8(wintest::exeDir()));
    EXPECT_TRUE(SUCCEEDED(link->GetIconLocation(buf, MAX_PATH, &index)));
    EXPECT_EQ(fs::path(buf), utils::PathFromUtf8(icon));
    EXPECT_EQ(index, 0);
    file->Release();
    link->Release();
    CoUninitialize();
}
