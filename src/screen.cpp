#include "screen.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

void append_to_screen(screen& out, std::string_view text) {
    const std::size_t taken = std::min(text.size(), out.bytes.size() - out.length);
    std::memcpy(out.bytes.data() + out.length, text.data(), taken);
    out.length += taken;
}

std::string_view draw_reset(std::array<char, 128>& header, int32_t samples, int32_t tdelay) {
    const int n =
        std::snprintf(header.data(), header.size(), "\x1b[2J\x1b[H- %d samples | %d\u03bcs (%.2fs) intervals\n",
                      samples, tdelay, tdelay / 1000000.0);
    return {header.data(), std::min(static_cast<std::size_t>(std::max(n, 0)), header.size() - 1)};
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN) {
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            // The reader has gone (or the terminal): nobody sees the screens.
            std::perror("write");
            std::exit(1);
        }
    }
}
