#pragma once
// The command line: two boolean options, -logs and -autostart.

#include <optional>
#include <string>
#include <vector>

namespace app {

struct Options {
    bool logs = false;
    bool autostart = false;  // started at login: in the tray, the window hidden
};

struct ParsedCommandLine {
    Options options;
    std::optional<int> exitCode;  // set when the program must end now (help: 0, misuse: 2)
    std::string stderrText;       // usage or error text to print before ending
};

// Parses the arguments after the program name with the usual boolean option
// syntax: -logs, --logs, -logs=true|false; -h / -help print the usage.
ParsedCommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

std::string Usage(const std::string& program);

}  // namespace app
