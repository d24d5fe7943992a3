// The swap scripts' text, shared by both platforms so that it is tested here.

#include "updater/internal.h"

namespace updater {
namespace {

// cmd expands %NAME% even inside quotes; a doubled sign is a literal one.
std::string doublePercent(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// One single-quoted shell word: nothing inside it is special but the quote itself.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The download folder the new program came from, removed once it is in place;
// empty when the source lies anywhere but in one of our "tunvora-update-" folders.
std::string downloadFolder(const std::string& source, char sep) {
    size_t cut = source.find_last_of(sep == '\\' ? "\\/" : "/");
    if (cut == std::string::npos || cut == 0) return {};
    std::string dir = source.substr(0, cut);
    size_t name = dir.find_last_of(sep == '\\' ? "\\/" : "/");
    std::string base = name == std::string::npos ? dir : dir.substr(name + 1);
    return base.starts_with("tunvora-update-") ? dir : std::string();
}

}  // namespace

std::string windowsUpdateScript(const std::string& target, const std::string& source) {
    const std::string lines[] = {
        "@echo off",
        "setlocal",
        "set \"TARGET=" + doublePercent(target) + "\"",
        "set \"SOURCE=" + doublePercent(source) + "\"",
        "set \"OLD=%TARGET%.old\"",
        ":wait_unlock",
        "move /Y \"%TARGET%\" \"%OLD%\" >nul 2>nul",
        "if errorlevel 1 (",
        "  timeout /T 1 /NOBREAK >nul",
        "  goto wait_unlock",
        ")",
        "move /Y \"%SOURCE%\" \"%TARGET%\" >nul 2>nul",
        "if errorlevel 1 (",
        "  move /Y \"%OLD%\" \"%TARGET%\" >nul 2>nul",
        "  exit /b 1",
        ")",
        "del /Q \"%OLD%\" >nul 2>nul",
        "start \"\" \"%TARGET%\"",
    };
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    if (std::string work = downloadFolder(source, '\\'); !work.empty())
        out += "rmdir /S /Q \"" + doublePercent(work) + "\" >nul 2>nul\r\n";
    return out + "del /Q \"%~f0\" >nul 2>nul\r\n";
}

// The program file can be renamed while it runs, so the wait is on the process
// itself. Run as "sh <script>": $0 is then the script's own path.
std::string posixUpdateScript(const std::string& target, const std::string& source, long pid) {
    return "#!/bin/sh\n"
           "# Tunvora update: swap the program once it has ended, then start the new one.\n"
           "target=" + shellQuote(target) + "\n" +
           "source=" + shellQuote(source) + "\n" +
           "old=\"$target.old\"\n"
           "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 1; done\n" +
           "mv -f -- \"$target\" \"$old\" || exit 1\n"
           "if ! mv -f -- \"$source\" \"$target\"; then\n"
           "  mv -f -- \"$old\" \"$target\"\n"
           "  exit 1\n"
           "fi\n"
           "rm -f -- \"$old\"\n"
           "\"$target\" </dev/null >/dev/null 2>&1 &\n" +
           (downloadFolder(source, '/').empty() ? std::string()
                                                : "rm -rf -- " + shellQuote(downloadFolder(source, '/')) + "\n") +
           "rm -f -- \"$0\"\n";
}

}  // namespace updater
