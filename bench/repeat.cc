// repeat N INPUT PROGRAM [ARG...]
//
// Runs PROGRAM N times, one after the other, each with INPUT opened afresh as its standard
// input (so that each reads it from its start), and stops at the first run that fails. For
// timing programs whose single run is too short to time: the loop costs the same on both sides.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fputs("usage: repeat N INPUT PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    long n = std::strtol(argv[1], nullptr, 10);
    for (long i = 0; i < n; ++i) {
        int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "repeat: %s: %s\n", argv[2], std::strerror(errno));
            return 1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "repeat: fork: %s\n", std::strerror(errno));
            return 1;
        }
        if (pid == 0) {
            if (dup2(fd, 0) < 0)
                _exit(126);
            execv(argv[3], argv + 3);
            _exit(127);
        }
        close(fd);
        int ws = 0;
        if (waitpid(pid, &ws, 0) != pid) {
            std::fprintf(stderr, "repeat: waitpid: %s\n", std::strerror(errno));
            return 1;
        }
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
            std::fprintf(stderr, "repeat: run %ld of %s failed (wait status %d)\n", i + 1, argv[3],
                         ws);
            return 1;
        }
    }
    return 0;
}
