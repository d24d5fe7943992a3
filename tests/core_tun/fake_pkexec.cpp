// Stands in for pkexec in tests: installed setuid root in a private folder,
// it appends its arguments (one per line, then "--") to the file named in
// FAKE_PKEXEC_LOG, or exits with FAKE_PKEXEC_EXIT when that is set, and
// otherwise becomes root and runs the program as pkexec would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] != '/') {
        std::fputs("fake pkexec: an absolute program path is required\n", stderr);
        return 127;
    }
    if (const char* log = std::getenv("FAKE_PKEXEC_LOG")) {
        if (std::FILE* f = std::fopen(log, "a")) {
            for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
            std::fputs("--\n", f);
            std::fclose(f);
        }
    }
    if (const char* code = std::getenv("FAKE_PKEXEC_EXIT")) return std::atoi(code);
    if (::setgid(0) != 0 || ::setuid(0) != 0) {
        std::perror("fake pkexec: setuid");
        return 127;
    }
    ::execv(argv[1], argv + 1);
    std::perror("fake pkexec: exec");
    return 127;
}
