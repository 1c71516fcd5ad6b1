// SPDX-License-Identifier: GPL-3.0-or-later
// lexivert-bench-measure OUTFILE COMMAND [ARGS...]: runs COMMAND and writes its wall time,
// CPU times and peak resident memory to OUTFILE as one line of key=value pairs. Exits with
// the command's status (128 + signal number when it was killed).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: lexivert-bench-measure OUTFILE COMMAND [ARGS...]\n");
        return 64;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child < 0) {
        std::perror("lexivert-bench-measure: fork");
        return 70;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "lexivert-bench-measure: cannot run %s: %s\n", argv[2],
                     std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("lexivert-bench-measure: wait4");
            return 70;
        }
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror("lexivert-bench-measure: output");
        return 70;
    }
    // ru_maxrss is in KiB on Linux.
    std::fprintf(out, "wall=%.3f user=%.3f sys=%.3f maxrss_kib=%ld exit=%d\n", wall,
                 seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss, code);
    std::fclose(out);
    return code;
}
