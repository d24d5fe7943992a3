// The Windows test executable. Started as "--relaunch-probe FILE ARGS..." (by
// the elevation test, through ShellExecute), it writes the arguments it got
// to FILE, one per line, and ends instead of running the tests.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "utils/wide_win.h"

namespace {

int relaunchProbe(int argc, LPWSTR* argv) {
    std::string out = utils::Narrow(argv[2]);
    std::string tmp = out + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return 3;
    for (int i = 3; i < argc; ++i) std::fprintf(f, "[%s]\n", utils::Narrow(argv[i]).c_str());
    std::fclose(f);
    // Renamed when complete, so the test never reads half a file.
    return MoveFileExA(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    int wargc = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    if (wargv && wargc >= 3 && std::wstring(wargv[1]) == L"--relaunch-probe") return relaunchProbe(wargc, wargv);
    LocalFree(wargv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
