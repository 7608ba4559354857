// The text of the panels: the usage graph and its titles, and the cores panel.
// Everything here composes into a caller's fixed-size buffer; only draw_cores
// and write_frame touch a descriptor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// One frame through a pipe: the panel's NUL-terminated text at its start.
inline constexpr std::size_t FRAME_SIZE = 8194;
using panel_buffer = std::array<char, FRAME_SIZE>;

// The graph shows the newest 41 samples at most, so only those are kept: the
// level of pass k lives at k % GRAPH_SAMPLES.
inline constexpr int32_t GRAPH_SAMPLES = 41;
using level_history = std::array<int32_t, GRAPH_SAMPLES>;

void store_level(level_history& levels, int64_t pass, int32_t level);
int32_t level_of(const level_history& levels, int64_t pass);

// The text held in a buffer: up to its terminator, or nothing when there is none.
std::string_view panel_text(const panel_buffer& buffer);

// Titles start the panel text afresh at the start of the buffer.
void draw_mem_title(panel_buffer& buffer, float used_gb, float total_gb);
void draw_cpu_title(panel_buffer& buffer, float percent);

// Appends the graph of the samples up to pass `end` (0 or more) to the text.
void draw_graph(panel_buffer& buffer, const level_history& levels, int32_t end);

// The cores panel: its header and one box per core, in rows of four. Box rows
// stop once the next would not fit in the frame; the header keeps the true
// count. Without a frequency the header says "unknown".
void compose_cores_panel(panel_buffer& buffer, int32_t core_count, std::optional<int64_t> max_freq_khz);

// Composes the cores panel and sends it to the descriptor as one frame.
void draw_cores(int32_t core_count, std::optional<int64_t> max_freq_khz, int fd);

// Sends the whole buffer as one frame; false when the descriptor fails.
bool write_frame(int fd, const panel_buffer& buffer);
