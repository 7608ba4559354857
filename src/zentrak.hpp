// The command line and the settings it gives the monitor; the frames the
// coordinator takes from its workers.
#pragma once

#include "panels.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <time.h>

struct settings {
    bool memory = false;
    bool cpu = false;
    bool cores = false;
    bool show_all = false; // none of the three asked for: every panel
    int32_t samples = 20;
    int32_t tdelay = 500000; // microseconds
};

inline bool memory_wanted(const settings& config) { return config.memory || config.show_all; }
inline bool cpu_wanted(const settings& config) { return config.cpu || config.show_all; }
inline bool cores_wanted(const settings& config) { return config.cores || config.show_all; }

struct parsed_command_line {
    settings config;
    const char* unknown_argument; // the argument that fits no rule, or nullptr
};

// True when every character is a digit 0 to 9; the empty text too.
bool isint(const char* text);

// The number at the start of the text as atoi reads it (blanks, a sign, then
// digits), saturated to the 32-bit range instead of undefined.
int32_t convert_leading_int(std::string_view text);

// Reads the arguments after the program's own name.
parsed_command_line parse_settings(std::span<char* const> arguments);

// Prints "Unknown flag ARG" and the usage line on standard output.
void print_usage(const char* unknown_argument);

enum class frame_result { whole, ended };

// A panel's frames at the coordinator: the one shown, and the other, into
// which the next frame is read straight from the pipe. A whole, terminated
// frame then becomes the one shown, without a copy.
struct panel_frames {
    std::array<panel_buffer, 2> buffers{};
    std::size_t shown = 0;
    std::size_t length = 0; // of the shown text, up to its terminator
    std::string_view text() const { return {buffers[shown].data(), length}; }
};

// Takes one whole frame from a worker's pipe into `panel`. A frame is larger
// than a pipe moves at once, so it may come in pieces; on a non-blocking pipe
// that is empty it waits, and an interrupt (a byte on `wake_read_fd`) meanwhile
// brings the prompt and the wait goes on. A frame without a terminator is
// taken but not shown; a short frame at end of file is dropped and gives `ended`.
frame_result receive_frame(int fd, panel_frames& panel, int wake_read_fd);

// Takes one whole frame as receive_frame does, then any further frames that
// are already whole in the pipe, so that `panel` shows the newest.
frame_result receive_newest_frame(int fd, panel_frames& panel, int wake_read_fd);

// A time of the monotonic clock in nanoseconds, for the interval's deadline.
int64_t to_nanoseconds(const timespec& time);
