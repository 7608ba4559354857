// The frames as the coordinator receives them: a panel's text, terminated,
// at the start of FRAME_SIZE bytes written in one piece by its worker. A
// frame is larger than a pipe moves at once, so it is read whole here, and
// an interrupt while its reader waits brings the prompt.
#pragma once

#include "panels.hpp"

#include <array>
#include <cstddef>
#include <string_view>

enum class frame_result { whole, ended };

// Room for two frames: one read takes a frame and tells, by coming back
// short, that no other waits; a continue from outside may have let the
// worker send one ahead.
using frame_pair_buffer = std::array<char, 2 * FRAME_SIZE>;

// A panel's frames at the coordinator: the one shown, and the other, into
// which the next frames are read straight from the pipe. A whole, terminated
// frame then becomes the one shown, without a copy. The start of a frame
// still being written that a read took along waits, `pending` bytes at the
// start of the other buffer, for the next pass.
struct panel_frames {
    std::array<frame_pair_buffer, 2> buffers{};
    std::size_t shown = 0;
    std::size_t length = 0;  // of the shown text, up to its terminator
    std::size_t pending = 0; // bytes of the next frame already taken
    std::string_view text() const { return {buffers[shown].data(), length}; }
};

// The coordinator reads its frames without blocking: a read takes a waiting
// frame at once, and only an empty pipe costs a poll, with the wake-up pipe.
void read_without_blocking(int fd);

// Waits until the pipe holds something to read or has ended; an interrupt
// meanwhile (a byte on `wake_read_fd`) brings its prompt.
void wait_until_readable(int fd, int wake_read_fd);

// Takes one whole frame from a worker's pipe into `panel`. A frame is larger
// than a pipe moves at once, so it may come in pieces; on a non-blocking pipe
// that is empty it waits, and an interrupt (a byte on `wake_read_fd`) meanwhile
// brings the prompt and the wait goes on. A frame without a terminator is
// taken but not shown; a short frame at end of file is dropped and gives `ended`.
frame_result receive_frame(int fd, panel_frames& panel, int wake_read_fd);

// Takes one whole frame as receive_frame does, and in the same reads any
// further frames that are already whole in the pipe, so that `panel` shows
// the newest. In a steady run that is one read, which comes back short.
frame_result receive_newest_frame(int fd, panel_frames& panel, int wake_read_fd);
