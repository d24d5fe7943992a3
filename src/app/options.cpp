#include "app/options.h"

namespace app {
namespace {

std::optional<bool> parseBool(const std::string& v) {
    static const char* trueTexts[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* falseTexts[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char* t : trueTexts)
        if (v == t) return true;
    for (const char* f : falseTexts)
        if (v == f) return false;
    return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& program) {
    return "Usage of " + program + ":\n  -autostart\n    \tstart in the tray with the window hidden (start at login)\n"
           "  -logs\n    \twrite logs next to the executable\n";
}

ParsedCommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
    ParsedCommandLine r;
    auto misuse = [&](const std::string& msg) {
        r.stderrText = msg + "\n" + Usage(program);
        r.exitCode = 2;
        return r;
    };
    for (const std::string& arg : args) {
        // Parsing stops at the first argument that is not an option.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = (arg[1] == '-') ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return misuse("bad flag syntax: " + arg);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "h" || name == "help") {
            r.stderrText = Usage(program);
            r.exitCode = 0;
            return r;
        }
        bool* flag = name == "logs" ? &r.options.logs : name == "autostart" ? &r.options.autostart : nullptr;
        if (!flag) return misuse("flag provided but not defined: -" + name);
        if (!value) {
            *flag = true;
            continue;
        }
        auto b = parseBool(*value);
        if (!b) return misuse("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        *flag = *b;
    }
    return r;
}

}  // namespace app
