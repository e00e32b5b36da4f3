// A stand-in for Chromium's crash handler in the helper's tests: attaches to the process given
// (as a debugger does, without stopping it) a moment after it starts, and then waits, still
// attached, until it is ended.
//
// Usage: quillaro-tracer-stand-in PID

#include <sys/ptrace.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PID\n", argv[0]);
        return 2;
    }
    const long pid = std::strtol(argv[1], nullptr, 10);
    ::usleep(300 * 1000);
    if (::ptrace(PTRACE_SEIZE, static_cast<pid_t>(pid), nullptr, nullptr) != 0) {
        std::fprintf(stderr, "cannot attach to %ld: %s\n", pid, std::strerror(errno));
        return 1;
    }
    for (;;) ::pause();
}
