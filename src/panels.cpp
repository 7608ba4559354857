#include "panels.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::size_t TITLE_BOUND = 128;
// A graph row composed in whole 16-byte vectors: 41 cells and the rest.
constexpr std::size_t ROW_CELLS = 48;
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

namespace {

// A title composed in full, then cut to its bound as snprintf would cut it.
struct title_text {
    std::array<char, TITLE_BOUND> bytes;
    char* at;
};

void put_text(title_text& title, std::string_view text) {
    std::memcpy(title.at, text.data(), text.size());
    title.at += text.size();
}

// "00" to "99", for two digits a step.
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
    std::array<char, 200> pairs{};
    for (std::size_t n = 0; n < 100; ++n) {
        pairs[2 * n] = static_cast<char>('0' + n / 10);
        pairs[2 * n + 1] = static_cast<char>('0' + n % 10);
    }
    return pairs;
}();

// Two decimals, exactly as printf's "%.2f" gives them, at a fraction of
// snprintf's cost. A float times 100 is exact in a double (24 + 7 bits), so
// that product rounded to a whole number, ties to even as printf rounds them,
// is the figure in hundredths. Figures beyond 2^63 hundredths, infinities and
// not-a-numbers, which no sample gives, are left to snprintf.
void put_two_decimals(title_text& title, float value) {
    const double hundredths = std::fabs(static_cast<double>(value) * 100.0);
    if (!(hundredths < 9.0e18)) {
        const std::size_t room = static_cast<std::size_t>(title.bytes.data() + title.bytes.size() - title.at);
        const int n = std::snprintf(title.at, room, "%.2f", static_cast<double>(value));
        title.at += std::clamp<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), 0, room - 1);
        return;
    }
    // Truncation is the floor here, and the remainder is exact.
    auto whole = static_cast<uint64_t>(hundredths);
    const double rest = hundredths - static_cast<double>(whole);
    if (rest > 0.5 || (rest == 0.5 && whole % 2 == 1)) {
        ++whole;
    }
    if (std::signbit(value)) {
        *title.at++ = '-';
    }
    // From the last: the two decimals, the point, the whole part two digits a step.
    std::array<char, 24> digits;
    char* at = digits.data() + digits.size();
    at -= 2;
    std::memcpy(at, DIGIT_PAIRS.data() + 2 * (whole % 100), 2);
    *--at = '.';
    uint64_t units = whole / 100;
    for (; units >= 100; units /= 100) {
        at -= 2;
        std::memcpy(at, DIGIT_PAIRS.data() + 2 * (units % 100), 2);
    }
    if (units >= 10) {
        at -= 2;
        std::memcpy(at, DIGIT_PAIRS.data() + 2 * units, 2);
    } else {
        *--at = static_cast<char>('0' + units);
    }
    const auto length = static_cast<std::size_t>(digits.data() + digits.size() - at);
    std::memcpy(title.at, at, length);
    title.at += length;
}

void write_title(panel_buffer& buffer, const title_text& title, std::size_t bound) {
    const std::size_t length = std::min(static_cast<std::size_t>(title.at - title.bytes.data()), bound - 1);
    std::memcpy(buffer.data(), title.bytes.data(), length);
    buffer[length] = '\0';
}

} // namespace

void draw_mem_title(panel_buffer& buffer, float used_gb, float total_gb) {
    title_text title;
    title.at = title.bytes.data();
    put_text(title, "\n- Memory Used: ");
    put_two_decimals(title, used_gb);
    put_text(title, "/");
    put_two_decimals(title, total_gb);
    put_text(title, " GB");
    write_title(buffer, title, TITLE_BOUND);
}

void draw_cpu_title(panel_buffer& buffer, float percent) {
    title_text title;
    title.at = title.bytes.data();
    put_text(title, "\n- CPU Used: ");
    put_two_decimals(title, percent);
    put_text(title, "%");
    write_title(buffer, title, TITLE_BOUND);
}

namespace {

// 9 rows of 6 + 41 characters, a bottom row of 46 and a newline, and the
// overhang of the last row composed.
constexpr std::size_t GRAPH_ROOM = std::size_t{10} * 47 + ROW_CELLS;

// A row of the upper graph: its label, then ROW_CELLS cells, whole vectors,
// of which the first `shown` stay; the next row's label and cells overwrite
// the rest.
char* compose_row(char* at, std::string_view label, const signed char* window, signed char row, std::size_t shown) {
    std::memcpy(at, label.data(), label.size());
    at += label.size();
    for (std::size_t k = 0; k < ROW_CELLS; ++k) {
        at[k] = window[k] == row ? '#' : ' ';
    }
    return at + shown;
}

// The graph of the window's `shown` samples (ROW_CELLS levels, see
// draw_graph) from `at`, which has GRAPH_ROOM bytes; returns its end.
char* compose_graph(char* at, const signed char* window, std::size_t shown) {
    at = compose_row(at, "\n100%|", window, 10, shown);
    for (signed char row = 9; row >= 2; --row) {
        at = compose_row(at, "\n    |", window, row, shown);
    }
    constexpr std::string_view BOTTOM = "\n  0%|";
    std::memcpy(at, BOTTOM.data(), BOTTOM.size());
    at += BOTTOM.size();
    // The bottom row is one column narrower: 40 marks.
    for (std::size_t k = 0; k < ROW_CELLS; ++k) {
        at[k] = window[k] <= 1 ? '#' : '_';
    }
    at += GRAPH_SAMPLES - 1;
    *at++ = '\n';
    return at;
}

} // namespace

void draw_graph(panel_buffer& buffer, const level_history& levels, int32_t end) {
    // 64-bit indexes: the last pass of the longest run must not overflow.
    const int64_t last = end;
    const int64_t start = last > GRAPH_SAMPLES - 1 ? last - (GRAPH_SAMPLES - 1) : 0;
    const auto shown = static_cast<std::size_t>(last - start + 1);
    // The window read once, oldest first, as signed chars: a level cut to -1
    // to 11 compares as it did (== 2 to 10 above, <= 1 below), and the cells
    // after the newest sample hold 11, blank above and _ below. The history
    // is laid out twice over, so that the window is one run of it from the
    // oldest sample's slot, whichever that is. Rows are composed ROW_CELLS
    // wide, whole vectors; what lies past a row's cells is overwritten by the
    // next row.
    alignas(16) std::array<signed char, std::size_t{2} * GRAPH_SAMPLES + ROW_CELLS> twice;
    // Cut in whole vectors: the history, padded to ROW_CELLS levels.
    std::array<int32_t, ROW_CELLS> padded{};
    std::memcpy(padded.data(), levels.data(), sizeof levels);
    for (std::size_t k = 0; k < ROW_CELLS; ++k) {
        twice[k] = static_cast<signed char>(std::clamp(padded[k], -128, 127));
    }
    std::memcpy(twice.data() + GRAPH_SAMPLES, twice.data(), GRAPH_SAMPLES);
    std::memset(twice.data() + std::size_t{2} * GRAPH_SAMPLES, 11, ROW_CELLS);
    if (shown < GRAPH_SAMPLES) {
        // The run is young: the window starts at slot 0, and the samples
        // after the newest are still to come.
        std::memset(twice.data() + shown, 11, ROW_CELLS - shown);
    }
    const signed char* window = twice.data() + start % GRAPH_SAMPLES;
    std::size_t length = std::strlen(buffer.data());
    if (length + GRAPH_ROOM < buffer.size()) {
        // Composed where it goes: the titles leave room for it and its overhang.
        buffer[compose_graph(buffer.data() + length, window, shown) - buffer.data()] = '\0';
        return;
    }
    std::array<char, GRAPH_ROOM> graph;
    const char* graph_end = compose_graph(graph.data(), window, shown);
    append_text(buffer, length, std::string_view(graph.data(), static_cast<std::size_t>(graph_end - graph.data())));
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
