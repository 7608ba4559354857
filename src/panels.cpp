#include "panels.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int TITLE_BOUND = 128;
constexpr int CORES_HEADER_BOUND = 127;

constexpr std::string_view FOUR_BOX_ROW = "  +——+ +——+ +——+ +——+\n"
                                          "  |  | |  | |  | |  |\n"
                                          "  +——+ +——+ +——+ +——+\n";
constexpr std::string_view TWO_BOX_ROW = "  +——+ +——+\n"
                                         "  |  | |  |\n"
                                         "  +——+ +——+\n";
constexpr std::string_view ONE_BOX_ROW = "  +——+\n"
                                         "  |  |\n"
                                         "  +——+\n";

// Appends at the text's end and terminates it again; text that would not fit
// with the terminator is dropped.
void append_text(panel_buffer& buffer, std::size_t& length, std::string_view text) {
    const std::size_t taken = std::min(text.size(), buffer.size() - 1 - length);
    std::memcpy(buffer.data() + length, text.data(), taken);
    length += taken;
    buffer[length] = '\0';
}

// A box row goes in only whole, so a frame never ends in a broken row.
bool append_row_if_fits(panel_buffer& buffer, std::size_t& length, std::string_view row) {
    if (length + row.size() + 1 > buffer.size()) {
        return false;
    }
    append_text(buffer, length, row);
    return true;
}

} // namespace

void store_level(level_history& levels, int64_t pass, int32_t level) {
    levels[static_cast<std::size_t>(pass % GRAPH_SAMPLES)] = level;
}

int32_t level_of(const level_history& levels, int64_t pass) {
    return levels[static_cast<std::size_t>(pass % GRAPH_SAMPLES)];
}

std::string_view panel_text(const panel_buffer& buffer) {
    const void* end = std::memchr(buffer.data(), '\0', buffer.size());
    if (end == nullptr) {
        return {};
    }
    return {buffer.data(), static_cast<std::size_t>(static_cast<const char*>(end) - buffer.data())};
}

void draw_mem_title(panel_buffer& buffer, float used_gb, float total_gb) {
    std::snprintf(buffer.data(), TITLE_BOUND, "\n- Memory Used: %.2f/%.2f GB", static_cast<double>(used_gb),
                  static_cast<double>(total_gb));
}

void draw_cpu_title(panel_buffer& buffer, float percent) {
    std::snprintf(buffer.data(), TITLE_BOUND, "\n- CPU Used: %.2f%%", static_cast<double>(percent));
}

void draw_graph(panel_buffer& buffer, const level_history& levels, int32_t end) {
    // 64-bit indexes: the last pass of the longest run must not overflow.
    const int64_t last = end;
    const int64_t start = last > GRAPH_SAMPLES - 1 ? last - (GRAPH_SAMPLES - 1) : 0;
    const auto shown = static_cast<std::size_t>(last - start + 1);
    // The window read once, oldest first: every row looks at every sample.
    std::array<int32_t, GRAPH_SAMPLES> window{};
    for (std::size_t k = 0, slot = static_cast<std::size_t>(start % GRAPH_SAMPLES); k < shown; ++k) {
        window[k] = levels[slot];
        slot = slot + 1 == GRAPH_SAMPLES ? 0 : slot + 1;
    }
    // At most 9 rows of 6 + 41 characters and a bottom row of 46, plus a newline.
    std::array<char, 9 * 47 + 47> graph{};
    std::size_t at = 0;
    constexpr std::string_view TOP = "\n100%|";
    constexpr std::string_view ROW = "\n    |";
    constexpr std::string_view BOTTOM = "\n  0%|";
    for (int32_t row = 10; row >= 2; --row) {
        const std::string_view start_of_row = row == 10 ? TOP : ROW;
        std::memcpy(graph.data() + at, start_of_row.data(), start_of_row.size());
        at += start_of_row.size();
        for (std::size_t k = 0; k < shown; ++k) {
            graph[at + k] = window[k] == row ? '#' : ' ';
        }
        at += shown;
    }
    std::memcpy(graph.data() + at, BOTTOM.data(), BOTTOM.size());
    at += BOTTOM.size();
    // The bottom row is one column narrower: 40 marks, the samples still to come as _.
    for (std::size_t k = 0; k < GRAPH_SAMPLES - 1; ++k) {
        graph[at + k] = (k < shown && window[k] <= 1) ? '#' : '_';
    }
    at += GRAPH_SAMPLES - 1;
    graph[at++] = '\n';
    std::size_t length = std::strlen(buffer.data());
    append_text(buffer, length, std::string_view(graph.data(), at));
}

void compose_cores_panel(panel_buffer& buffer, int32_t core_count, std::optional<int64_t> max_freq_khz) {
    std::array<char, 128> header{};
    if (max_freq_khz) {
        const double ghz = static_cast<double>(static_cast<float>(*max_freq_khz)) / 1000000.0;
        std::snprintf(header.data(), CORES_HEADER_BOUND, "\n- Number of Cores: %d\n  Max frequency: %.2f GHz\n",
                      core_count, ghz);
    } else {
        std::snprintf(header.data(), CORES_HEADER_BOUND, "\n- Number of Cores: %d\n  Max frequency: unknown\n",
                      core_count);
    }
    buffer.fill('\0');
    std::size_t length = 0;
    append_text(buffer, length, header.data());

    int32_t drawn = 0;
    bool fits = true;
    while (fits && core_count > drawn + 3) {
        fits = append_row_if_fits(buffer, length, FOUR_BOX_ROW);
        drawn += 4;
    }
    if (fits && core_count > drawn + 1) {
        fits = append_row_if_fits(buffer, length, TWO_BOX_ROW);
        drawn += 2;
    }
    if (fits && drawn < core_count) {
        append_row_if_fits(buffer, length, ONE_BOX_ROW);
    }
}

void draw_cores(int32_t core_count, std::optional<int64_t> max_freq_khz, int fd) {
    panel_buffer buffer;
    compose_cores_panel(buffer, core_count, max_freq_khz);
    write_frame(fd, buffer);
}

bool write_frame(int fd, const panel_buffer& buffer) {
    // A pipe moves at most 4096 bytes at once, so a frame may take several writes.
    std::size_t sent = 0;
    while (sent < buffer.size()) {
        const ssize_t n = write(fd, buffer.data() + sent, buffer.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}
