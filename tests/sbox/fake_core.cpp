// Stands in for the proxy core in tests. It is installed as "sing-box" in a
// folder put first on PATH. What it does comes from FAKE_CORE_SCRIPT, a list
// of steps separated by ';':
//   print:TEXT   TEXT and a line feed on standard output
//   eprint:TEXT  the same on standard error
//   crlf:TEXT    TEXT, carriage return, line feed
//   bytes:N      N bytes of a fixed pattern (a line feed every 100th byte)
//   line:N       one line of N letters
//   cfg          the configuration file named after "-c"
//   exit:N       ends with status N
//   sleep        waits until killed
// The arguments are written one per line to FAKE_CORE_ARGS when it is set.
// "version" alone prints a version line of a core that is not tunvora-core.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

static void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) std::exit(90);
        off += static_cast<size_t>(n);
    }
}

int main(int argc, char** argv) {
    // Asked like any sing-box: a core that is not ours.
    if (argc == 2 && std::string(argv[1]) == "version") {
        std::puts("sing-box version 0.0.0-fake");
        return 0;
    }
    if (const char* argsFile = std::getenv("FAKE_CORE_ARGS")) {
        std::ofstream f(argsFile);
        for (int i = 1; i < argc; ++i) f << argv[i] << "\n";
    }
    std::string cfgPath;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-c") cfgPath = argv[i + 1];

    const char* script = std::getenv("FAKE_CORE_SCRIPT");
    std::stringstream steps(script ? script : "");
    std::string step;
    while (std::getline(steps, step, ';')) {
        auto colon = step.find(':');
        std::string op = step.substr(0, colon);
        std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (op == "print") {
            writeAll(1, arg + "\n");
        } else if (op == "eprint") {
            writeAll(2, arg + "\n");
        } else if (op == "crlf") {
            writeAll(1, arg + "\r\n");
        } else if (op == "bytes") {
            size_t n = std::stoul(arg);
            std::string s(n, '\0');
            for (size_t i = 0; i < n; ++i) s[i] = (i % 100 == 99) ? '\n' : static_cast<char>('a' + i % 26);
            writeAll(1, s);
        } else if (op == "line") {
            writeAll(1, std::string(std::stoul(arg), 'x') + "\n");
        } else if (op == "cfg") {
            std::ifstream f(cfgPath, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            writeAll(1, ss.str());
        } else if (op == "exit") {
            return std::atoi(arg.c_str());
        } else if (op == "sleep") {
            for (;;) ::pause();
        }
    }
    return 0;
}
