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

// Windows: the old program is kept as a hard link, the new one staged beside
// it and moved over it in one step (which waits until the old one has ended
// and let go of its file); the new one must confirm within 20 s, or the old
// one is put back and started, told which version failed. A second's pause is
// a ping of loopback: "timeout" refuses redirected input, and Wine has none.
// No "||": Wine's cmd takes it as failed after a redirected command.
std::string windowsUpdateScript(const std::string& target, const std::string& source, const std::string& toVersion) {
    const std::string lines[] = {
        "@echo off",
        "setlocal",
        "set \"TARGET=" + doublePercent(target) + "\"",
        "set \"SOURCE=" + doublePercent(source) + "\"",
        "set \"OLD=%TARGET%.old\"",
        "set \"STAGED=%TARGET%.new\"",
        "set \"MARKER=%~f0.started\"",
        "copy /Y /B \"%SOURCE%\" \"%STAGED%\" >nul 2>nul",
        "if errorlevel 1 exit /b 1",
        "del /Q \"%OLD%\" >nul 2>nul",
        "mklink /H \"%OLD%\" \"%TARGET%\" >nul 2>nul",
        "if errorlevel 1 copy /Y /B \"%TARGET%\" \"%OLD%\" >nul 2>nul",
        "if errorlevel 1 (",
        "  del /Q \"%STAGED%\" >nul 2>nul",
        "  exit /b 1",
        ")",
        ":wait_unlock",
        "move /Y \"%STAGED%\" \"%TARGET%\" >nul 2>nul",
        "if errorlevel 1 (",
        "  ping -n 2 127.0.0.1 >nul",
        "  goto wait_unlock",
        ")",
        "del /Q \"%MARKER%\" >nul 2>nul",
        "set \"TUNVORA_UPDATE_MARKER=%MARKER%\"",
        "set \"TUNVORA_UPDATE_VERSION=" + doublePercent(toVersion) + "\"",
        "start \"\" \"%TARGET%\"",
        "set \"TUNVORA_UPDATE_MARKER=\"",
        "set \"TUNVORA_UPDATE_VERSION=\"",
        "set /A TRIES=0",
        ":confirm",
        "if exist \"%MARKER%\" goto confirmed",
        "set /A TRIES+=1",
        "if %TRIES% GEQ 20 goto restore",
        "ping -n 2 127.0.0.1 >nul",
        "goto confirm",
        ":restore",
        "for %%I in (\"%TARGET%\") do taskkill /F /IM \"%%~nxI\" >nul 2>nul",
        ":put_back",
        "move /Y \"%OLD%\" \"%TARGET%\" >nul 2>nul",
        "if errorlevel 1 (",
        "  ping -n 2 127.0.0.1 >nul",
        "  goto put_back",
        ")",
        "set \"TUNVORA_UPDATE_RESTORED=" + doublePercent(toVersion) + "\"",
        "start \"\" \"%TARGET%\"",
        "goto done",
        ":confirmed",
        "del /Q \"%OLD%\" >nul 2>nul",
        ":done",
        "del /Q \"%MARKER%\" >nul 2>nul",
    };
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    if (std::string work = downloadFolder(source, '\\'); !work.empty())
        out += "rmdir /S /Q \"" + doublePercent(work) + "\" >nul 2>nul\r\n";
    return out + "del /Q \"%~f0\" >nul 2>nul\r\n";
}

// Every step leaves one whole program at the target: the new one arrives by
// a single rename from a copy beside it, the old one stays as a hard link
// until the new one has confirmed that it started (its marker file, within
// 20 s), else it is renamed back and started, told which version failed.
// The program file can be renamed while it runs, so the wait is on the
// process itself. Run as "sh <script>": $0 is then the script's own path.
std::string posixUpdateScript(const std::string& target, const std::string& source, long pid,
                              const std::string& toVersion) {
    // What goes once the script is done, either way.
    auto tidy = [work = downloadFolder(source, '/')](const std::string& indent) {
        return indent + "rm -f -- \"$marker\" \"$source\"\n" + (work.empty() ? "" : indent + "rm -rf -- " + shellQuote(work) + "\n") +
               indent + "rm -f -- \"$0\"\n";
    };
    return "#!/bin/sh\n"
           "# Tunvora update: swap the program once it has ended; keep the old one until the new one has started.\n"
           "target=" + shellQuote(target) + "\n" +
           "source=" + shellQuote(source) + "\n" +
           "old=\"$target.old\"\n"
           "staged=\"$target.new\"\n"
           "marker=\"$0.started\"\n"
           "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 1; done\n" +
           "# step: stage\n"
           "cp -f -- \"$source\" \"$staged\" && chmod 755 -- \"$staged\" || { rm -f -- \"$staged\"; exit 1; }\n"
           "# step: keep\n"
           "rm -f -- \"$old\"\n"
           "ln -- \"$target\" \"$old\" 2>/dev/null || cp -p -- \"$target\" \"$old\" || { rm -f -- \"$staged\"; exit 1; }\n"
           "# step: swap\n"
           "mv -f -- \"$staged\" \"$target\" || { rm -f -- \"$staged\" \"$old\"; exit 1; }\n"
           "# step: start\n"
           "rm -f -- \"$marker\"\n"
           "TUNVORA_UPDATE_MARKER=\"$marker\" TUNVORA_UPDATE_VERSION=" + shellQuote(toVersion) +
           " \"$target\" </dev/null >/dev/null 2>&1 &\n"
           "new=$!\n"
           "tries=0\n"
           "# step: confirm\n"
           "until [ -s \"$marker\" ]; do\n"
           "  state=$(sed -n 's/^[0-9]* (.*) \\([A-Z]\\) .*/\\1/p' /proc/$new/stat 2>/dev/null)\n"
           "  if [ -z \"$state\" ] || [ \"$state\" = Z ] || [ $tries -ge 100 ]; then\n"
           "    # It may have confirmed just before it ended.\n"
           "    [ -s \"$marker\" ] && break\n"
           "    # step: restore\n"
           "    kill -9 $new 2>/dev/null\n"
           "    mv -f -- \"$old\" \"$target\"\n"
           "    TUNVORA_UPDATE_RESTORED=" + shellQuote(toVersion) + " \"$target\" </dev/null >/dev/null 2>&1 &\n" +
           tidy("    ") +
           "    exit 1\n"
           "  fi\n"
           "  sleep 0.2\n"
           "  tries=$((tries + 1))\n"
           "done\n"
           "# step: done\n"
           "rm -f -- \"$old\"\n" +
           tidy("");
}

}  // namespace updater
