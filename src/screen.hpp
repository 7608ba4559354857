// The screen of one pass: the header, which clears the terminal, and the
// panels' texts, written at once.
#pragma once

#include "panels.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/uio.h>

// The texts of one screen, in order: the header and the panels, each where it
// already lies (the header's buffer, the frames the panels came in).
struct screen {
    std::array<iovec, 4> parts;
    std::size_t count;
};

// Adds a text where it lies, without a copy; an empty one adds nothing.
inline void add_to_screen(screen& out, std::string_view text) {
    if (out.count < out.parts.size() && !text.empty()) {
        out.parts[out.count++] = {const_cast<char*>(text.data()), text.size()};
    }
}

// Writes the whole screen at once, with one writev where the terminal takes
// it whole, waiting for room on a descriptor left non-blocking; a reader that
// has gone ends the process ("write: ...", status 1).
void write_screen(int fd, screen& out);

// The header line of every pass, with the controls that clear the terminal
// and home the cursor; the same text all run long, so it is formatted once.
std::string_view draw_reset(std::array<char, 128>& header, int32_t samples, int32_t tdelay);

// Writes the whole text as a screen of one part (see write_screen).
void write_all(int fd, std::string_view text);
