// A console program the Windows tests start: it reports what it was given.
//   args A B ...  prints each argument as parsed by CommandLineToArgvW, one per line in brackets
//   env NAME      prints the variable's value
//   exit N        writes "out" to standard output, "err" to standard error, ends with N
//   stdin         reads standard input to its end, prints the byte count
//   sleep         waits for a minute
//   startup       prints how it was asked to show its window and whether it has a console
//   (none)        appends "started" to the file named by TUNVORA_PROBE_MARKER (with
//                 " after <version>" when TUNVORA_UPDATE_RESTORED is set) and, as
//                 the program does after an update, writes it to TUNVORA_UPDATE_MARKER
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/wide_win.h"

int main() {
    int argc = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(utils::Narrow(wargv[i]));
    LocalFree(wargv);

    if (args.empty()) {
        const char* marker = std::getenv("TUNVORA_PROBE_MARKER");
        if (!marker) return 2;
        FILE* f = std::fopen(marker, "ab");
        if (!f) return 3;
        // Started again by an update that was put back: says for which version.
        const char* restored = std::getenv("TUNVORA_UPDATE_RESTORED");
        std::fprintf(f, "started%s%s\n", restored && *restored ? " after " : "", restored && *restored ? restored : "");
        std::fclose(f);
        if (const char* swap = std::getenv("TUNVORA_UPDATE_MARKER"); swap && *swap) {
            if (FILE* s = std::fopen(swap, "wb")) {
                std::fputs("started\n", s);
                std::fclose(s);
            }
        }
        return 0;
    }
    const std::string& mode = args[0];
    if (mode == "args") {
        for (size_t i = 1; i < args.size(); ++i) std::printf("[%s]\n", args[i].c_str());
        return 0;
    }
    if (mode == "env" && args.size() == 2) {
        const char* v = std::getenv(args[1].c_str());
        std::printf("%s", v ? v : "<unset>");
        return 0;
    }
    if (mode == "exit" && args.size() == 2) {
        std::fputs("out", stdout);
        std::fflush(stdout);
        std::fputs("err", stderr);
        return std::atoi(args[1].c_str());
    }
    if (mode == "stdin") {
        size_t total = 0;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) total += n;
        std::printf("%zu", total);
        return 0;
    }
    if (mode == "startup") {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        GetStartupInfoW(&si);
        bool useShow = si.dwFlags & STARTF_USESHOWWINDOW;
        std::printf("show=%s console=%s", useShow ? std::to_string(si.wShowWindow).c_str() : "default",
                    GetConsoleWindow() ? "yes" : "no");
        return 0;
    }
    if (mode == "sleep") {
        Sleep(60000);
        return 0;
    }
    return 64;
}
