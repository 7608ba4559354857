#include "frames.hpp"

#include "interrupt.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

void read_without_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void wait_until_readable(int fd, int wake_read_fd) {
    for (;;) {
        std::array<pollfd, 2> waits{{{fd, POLLIN, 0}, {wake_read_fd, POLLIN, 0}}};
        if (poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        if (waits[1].revents != 0) {
            prompt_if_interrupted(wake_read_fd);
        }
        if (waits[0].revents != 0) {
            return;
        }
    }
}

namespace {

// Reads frames into the arriving buffer, at most `limit` bytes of it (one
// frame, or two), until it holds a whole frame and the pipe has no more
// whole frames for it: a read that comes back short has emptied the pipe.
// Two whole frames make the older one stale. The newest whole frame is then
// at the start; what follows it is the start of the next frame.
frame_result receive_frames(int fd, panel_frames& panel, int wake_read_fd, std::size_t limit) {
    char* arriving = panel.buffers[1 - panel.shown].data();
    std::size_t got = panel.pending;
    panel.pending = 0;
    while (got < FRAME_SIZE || got == 2 * FRAME_SIZE) {
        if (got == 2 * FRAME_SIZE) {
            std::memcpy(arriving, arriving + FRAME_SIZE, FRAME_SIZE);
            got = FRAME_SIZE;
        }
        // Read first: in a steady run the frame is waiting whole, and one call takes it.
        const ssize_t n = read(fd, arriving + got, limit - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN && got < FRAME_SIZE) {
            wait_until_readable(fd, wake_read_fd);
        } else if (n < 0 && errno == EINTR) {
            prompt_if_interrupted(wake_read_fd);
        } else if (got >= FRAME_SIZE) {
            break; // the pipe is empty now, or has ended after whole frames
        } else {
            return frame_result::ended; // end of file, or the pipe failed
        }
    }
    const std::size_t next = got - FRAME_SIZE;
    if (const void* end = std::memchr(arriving, '\0', FRAME_SIZE)) {
        panel.shown = 1 - panel.shown;
        panel.length = static_cast<std::size_t>(static_cast<const char*>(end) - arriving);
        std::memcpy(panel.buffers[1 - panel.shown].data(), arriving + FRAME_SIZE, next);
    } else {
        std::memmove(arriving, arriving + FRAME_SIZE, next);
    }
    panel.pending = next;
    return frame_result::whole;
}

} // namespace

frame_result receive_frame(int fd, panel_frames& panel, int wake_read_fd) {
    return receive_frames(fd, panel, wake_read_fd, FRAME_SIZE);
}

frame_result receive_newest_frame(int fd, panel_frames& panel, int wake_read_fd) {
    return receive_frames(fd, panel, wake_read_fd, 2 * FRAME_SIZE);
}
