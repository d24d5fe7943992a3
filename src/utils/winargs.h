#pragma once
// Windows command-line quoting: the inverse of CommandLineToArgvW.

#include <string>
#include <vector>

namespace utils {

// An empty argument becomes "", an argument with a blank, tab, line feed,
// vertical tab or double quote is wrapped in double quotes, with the quotes
// and the backslashes that precede them (or the closing quote) escaped.
std::string QuoteWindowsArg(const std::string& arg);

// Each argument quoted, joined by single blanks.
std::string JoinWindowsArgs(const std::vector<std::string>& args);

}  // namespace utils
