// The screen of one pass: the header, which clears the terminal, and the
// panels' texts, composed in one buffer and written at once.
#pragma once

#include "panels.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct screen {
    std::array<char, 3 * FRAME_SIZE + 256> bytes;
    std::size_t length;
};

// Appends as much of the text as the screen still holds.
void append_to_screen(screen& out, std::string_view text);

// The header line of every pass, with the controls that clear the terminal
// and home the cursor; the same text all run long, so it is formatted once.
std::string_view draw_reset(std::array<char, 128>& header, int32_t samples, int32_t tdelay);

// Writes the whole text, waiting for room on a descriptor left non-blocking;
// a reader that has gone ends the process ("write: ...", status 1).
void write_all(int fd, std::string_view text);
