#include "frames.hpp"

#include "interrupt.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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

frame_result receive_frame(int fd, panel_frames& panel, int wake_read_fd) {
    panel_buffer& arriving = panel.buffers[1 - panel.shown];
    std::size_t got = 0;
    // Read first: in a steady run the frame is waiting whole, and one call takes it.
    while (got < arriving.size()) {
        const ssize_t n = read(fd, arriving.data() + got, arriving.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            wait_until_readable(fd, wake_read_fd);
        } else if (n < 0 && errno == EINTR) {
            prompt_if_interrupted(wake_read_fd);
        } else {
            return frame_result::ended; // end of file, or the pipe failed
        }
    }
    if (const void* end = std::memchr(arriving.data(), '\0', arriving.size())) {
        panel.shown = 1 - panel.shown;
        panel.length = static_cast<std::size_t>(static_cast<const char*>(end) - arriving.data());
    }
    return frame_result::whole;
}

frame_result receive_newest_frame(int fd, panel_frames& panel, int wake_read_fd) {
    const frame_result first = receive_frame(fd, panel, wake_read_fd);
    // Only frames already whole in the pipe are taken: a frame still being
    // written is the next pass's.
    int waiting = 0;
    while (first == frame_result::whole && ioctl(fd, FIONREAD, &waiting) == 0 &&
           waiting >= static_cast<int>(FRAME_SIZE)) {
        receive_frame(fd, panel, wake_read_fd);
    }
    return first;
}
