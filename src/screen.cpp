/*
 * Sends gathered texts to a descriptor, resuming after short writes, and formats the header line;
 * a lone text takes the same loop as a one-part screen.
 */
#include "screen.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

// Uses up the parts as bytes go out, so a screen must be filled again before another call.
void write_screen(int fd, screen& out) {
    iovec* part = out.parts.data();
    std::size_t left = out.count;
    while (left > 0) {
        const ssize_t n = writev(fd, part, static_cast<int>(left));
        if (n < 0 && errno == EAGAIN) {
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            // The reader has gone (or the terminal): nobody sees the screens.
            std::perror("write");
            std::exit(1);
        }
        // Past what was written: whole parts, then into the part it stopped in.
        for (auto written = static_cast<std::size_t>(std::max<ssize_t>(n, 0)); left > 0 && written > 0;) {
            // With parts of 40 and 100 bytes and 60 written, the first is finished and the second
            // keeps its last 80.
            const std::size_t taken = std::min(written, part->iov_len);
            part->iov_base = static_cast<char*>(part->iov_base) + taken;
            part->iov_len -= taken;
            written -= taken;
            if (part->iov_len == 0) {
                ++part;
                --left;
            }
        }
    }
}

std::string_view draw_reset(std::array<char, 128>& header, int32_t samples, int32_t tdelay) {
    const int n =
        std::snprintf(header.data(), header.size(), "\x1b[2J\x1b[H- %d samples | %d\u03bcs (%.2fs) intervals\n",
                      samples, tdelay, tdelay / 1000000.0);
    // snprintf returns the uncut length, hence the cap at 127; the view points into the caller's
    // header, which must outlive it.
    return {header.data(), std::min(static_cast<std::size_t>(std::max(n, 0)), header.size() - 1)};
}

void write_all(int fd, std::string_view text) {
    // Zeroed because add_to_screen appends at count.
    screen one{};
    add_to_screen(one, text);
    write_screen(fd, one);
}
