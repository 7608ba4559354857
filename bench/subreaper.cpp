// Runs a command as a subreaper, waits for every descendant, orphans
// included, and prints the CPU time of them all and the wall time:
//   subreaper COMMAND [ARG...]   ->   "cpu_us wall_us" on standard error
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: subreaper COMMAND [ARG...]\n");
        return 2;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    timespec began{};
    clock_gettime(CLOCK_MONOTONIC, &began);
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    timespec ended{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const long cpu_us =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    const long wall_us = (ended.tv_sec - began.tv_sec) * 1000000L + (ended.tv_nsec - began.tv_nsec) / 1000;
    std::fprintf(stderr, "%ld %ld\n", cpu_us, wall_us);
    return 0;
}
