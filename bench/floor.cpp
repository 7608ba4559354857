// The least any monitor like zentrak can do per pass: one read of /proc/stat
// and of /proc/meminfo, a screen of about a kilobyte composed in memory, one
// write. Its figures are the reference for zentrak's.
//   floor PASSES INTERVAL_US [sleep]
// With "sleep" it only sleeps: the cost of one wake-up per pass.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

long read_first_number(const char* path, char* buffer, size_t size) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    const ssize_t n = read(fd, buffer, size - 1);
    close(fd);
    buffer[n > 0 ? n : 0] = '\0';
    const char* digit = std::strpbrk(buffer, "0123456789");
    return digit != nullptr ? std::strtol(digit, nullptr, 10) : 0;
}

} // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 20;
    const long interval_us = argc > 2 ? std::atol(argv[2]) : 500000;
    const bool sleep_only = argc > 3 && std::strcmp(argv[3], "sleep") == 0;
    char stat[4096];
    char meminfo[4096];
    char screen[1400];
    for (int pass = 0; pass < passes; ++pass) {
        const timespec sleep_for{interval_us / 1000000, (interval_us % 1000000) * 1000};
        nanosleep(&sleep_for, nullptr);
        if (sleep_only) {
            continue;
        }
        const long user = read_first_number("/proc/stat", stat, sizeof stat);
        const long total = read_first_number("/proc/meminfo", meminfo, sizeof meminfo);
        int length = std::snprintf(screen, sizeof screen, "\x1b[2J\x1b[H- %d samples\n- CPU %ld\n- Memory %ld\n",
                                   passes, user, total);
        for (; length < 1000; ++length) {
            screen[length] = length % 50 == 0 ? '\n' : '#';
        }
        if (write(1, screen, static_cast<size_t>(length)) < 0) {
            return 1;
        }
    }
    return 0;
}
