#include "panels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string text_of(const panel_buffer& buffer) { return std::string(panel_text(buffer)); }

// The lines of a panel text (without its leading newline): the title, then
// each graph row with its label.
std::vector<std::string> rows_of(const std::string& text) {
    std::vector<std::string> rows;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        rows.push_back(text.substr(at, newline - at));
        at = newline + 1;
    }
    return rows;
}

level_history levels_from(const std::vector<int32_t>& per_pass) {
    level_history levels{};
    for (std::size_t pass = 0; pass < per_pass.size(); ++pass) {
        store_level(levels, static_cast<int32_t>(pass), per_pass[pass]);
    }
    return levels;
}

// The graph as the drawing is described: row by row, each cell looked up on
// its own, kept plain on purpose to check the faster drawing against.
std::string reference_graph(const level_history& levels, int64_t end) {
    const int64_t start = end > GRAPH_SAMPLES - 1 ? end - (GRAPH_SAMPLES - 1) : 0;
    std::string graph;
    for (int32_t row = 10; row >= 2; --row) {
        graph += row == 10 ? "\n100%|" : "\n    |";
        for (int64_t k = start; k <= end; ++k) {
            graph += level_of(levels, k) == row ? '#' : ' ';
        }
    }
    graph += "\n  0%|";
    for (int64_t k = start; k < start + GRAPH_SAMPLES - 1; ++k) {
        graph += (k <= end && level_of(levels, k) <= 1) ? '#' : '_';
    }
    return graph + "\n";
}

TEST(Graph, RandomHistoriesMatchTheReference) {
    std::mt19937 random(20261225);                        // fixed: a failure shows again
    std::uniform_int_distribution<int32_t> level(-2, 12); // beyond 0 to 10 too
    std::uniform_int_distribution<int32_t> short_end(0, 130);
    std::uniform_int_distribution<int32_t> any_end(0, 2147483647);
    for (int round = 0; round < 5000; ++round) {
        level_history levels{};
        for (int32_t& entry : levels) {
            entry = level(random);
        }
        const int32_t end = round % 10 == 0 ? any_end(random) : short_end(random);
        panel_buffer buffer;
        draw_mem_title(buffer, 1.5F, 2.0F);
        draw_graph(buffer, levels, end);
        ASSERT_EQ(text_of(buffer), "\n- Memory Used: 1.50/2.00 GB" + reference_graph(levels, end))
            << "round " << round << ", end " << end;
    }
}

// Text so long before it that the graph does not fit: what fits is
// appended, and the text stays terminated within the buffer.
TEST(Graph, AfterALongTextItIsCutToTheBuffer) {
    const level_history levels = levels_from({3, 0, 9});
    for (const std::size_t before : {FRAME_SIZE - 700, FRAME_SIZE - 300, FRAME_SIZE - 1}) {
        panel_buffer buffer;
        std::fill_n(buffer.begin(), before, 'x');
        buffer[before] = '\0';
        draw_graph(buffer, levels, 2);
        const std::string expected = std::string(before, 'x') + reference_graph(levels, 2);
        EXPECT_EQ(text_of(buffer), expected.substr(0, FRAME_SIZE - 1)) << before;
    }
}

TEST(Graph, CpuPanelAtPassFour) {
    panel_buffer buffer;
    const level_history levels = levels_from({0, 1, 2, 5, 10});
    draw_cpu_title(buffer, 95.25F);
    draw_graph(buffer, levels, 4);
    const std::string expected = "\n- CPU Used: 95.25%"
                                 "\n100%|    #"
                                 "\n    |     "
                                 "\n    |     "
                                 "\n    |     "
                                 "\n    |     "
                                 "\n    |   # "
                                 "\n    |     "
                                 "\n    |     "
                                 "\n    |  #  "
                                 "\n  0%|##______________________________________"
                                 "\n";
    EXPECT_EQ(text_of(buffer), expected);
    EXPECT_EQ(expected.size(), 165U);
}

struct window_case {
    int32_t end;
    int32_t newest_level;
    std::size_t upper_cells;
    std::string bottom_cells;
};

void PrintTo(const window_case& c, std::ostream* out) { *out << "end " << c.end << " level " << c.newest_level; }

class GraphWindow : public testing::TestWithParam<window_case> {};

// Every older sample has level 3, so the bottom row shows "_" for each taken
// sample, and the newest sample has a level of its own.
TEST_P(GraphWindow, ShowsTheNewestSamples) {
    const window_case& c = GetParam();
    std::vector<int32_t> per_pass(static_cast<std::size_t>(c.end), 3);
    per_pass.push_back(c.newest_level);
    const level_history levels = levels_from(per_pass);
    panel_buffer buffer;
    draw_cpu_title(buffer, 0.0F);
    draw_graph(buffer, levels, c.end);
    const std::vector<std::string> rows = rows_of(text_of(buffer).substr(1));
    ASSERT_EQ(rows.size(), 11U);
    for (std::size_t row = 1; row <= 9; ++row) {
        EXPECT_EQ(rows[row].size(), 5 + c.upper_cells) << "row " << row;
    }
    EXPECT_EQ(rows[10], "  0%|" + c.bottom_cells);
    const std::size_t newest_column = 5 + c.upper_cells - 1;
    for (std::size_t row = 1; row <= 9; ++row) {
        const int32_t row_level = 11 - static_cast<int32_t>(row);
        EXPECT_EQ(rows[row][newest_column], row_level == c.newest_level ? '#' : ' ') << "row " << row;
    }
    EXPECT_EQ(text_of(buffer).size(), 18 + 9 * (6 + c.upper_cells) + 47);
}

// A bottom row of 40 "_" with a "#" at one cell, or none.
std::string bottom_with_mark_at(std::size_t cell) {
    std::string cells(40, '_');
    if (cell < cells.size()) {
        cells[cell] = '#';
    }
    return cells;
}

constexpr std::size_t NO_MARK = 40;

INSTANTIATE_TEST_SUITE_P(Table, GraphWindow,
                         testing::Values(window_case{0, 0, 1, bottom_with_mark_at(0)},
                                         window_case{0, 7, 1, bottom_with_mark_at(NO_MARK)},
                                         window_case{39, 1, 40, bottom_with_mark_at(39)},
                                         // From 40 on the newest sample has no bottom cell.
                                         window_case{40, 0, 41, bottom_with_mark_at(NO_MARK)},
                                         window_case{41, 1, 41, bottom_with_mark_at(NO_MARK)},
                                         window_case{42, 10, 41, bottom_with_mark_at(NO_MARK)},
                                         window_case{57, 1, 41, bottom_with_mark_at(NO_MARK)},
                                         // A level above 10 shows nothing above and "_" below; a
                                         // negative one draws as 0.
                                         window_case{3, 11, 4, bottom_with_mark_at(NO_MARK)},
                                         window_case{3, -4, 4, bottom_with_mark_at(3)}));

TEST(Graph, WindowMovesLeftFromPassFortyOne) {
    std::vector<int32_t> per_pass(58, 0);
    per_pass[17] = 9; // the oldest sample shown at pass 57
    per_pass[16] = 8; // one pass too old
    const level_history levels = levels_from(per_pass);
    panel_buffer buffer;
    draw_cpu_title(buffer, 0.0F);
    draw_graph(buffer, levels, 57);
    const std::vector<std::string> rows = rows_of(text_of(buffer).substr(1));
    EXPECT_EQ(rows[2], "    |#" + std::string(40, ' '));
    EXPECT_EQ(rows[3], "    |" + std::string(41, ' '));
    EXPECT_EQ(rows[10], "  0%|_" + std::string(39, '#'));
}

TEST(Graph, LastPassOfTheLongestRun) {
    level_history levels{};
    store_level(levels, 2147483647, 7);
    panel_buffer buffer;
    draw_cpu_title(buffer, 0.0F);
    draw_graph(buffer, levels, 2147483647);
    const std::vector<std::string> rows = rows_of(text_of(buffer).substr(1));
    EXPECT_EQ(rows[4], "    |" + std::string(40, ' ') + "#");
    EXPECT_EQ(rows[10], "  0%|" + std::string(40, '#'));
}

TEST(Graph, KeepsOnlyTheLevelsItDraws) {
    // A run of any length stores its levels in the same 41 entries.
    EXPECT_EQ(sizeof(level_history), 41 * sizeof(int32_t));
    level_history levels{};
    store_level(levels, 2000000000, 6);
    EXPECT_EQ(level_of(levels, 2000000000), 6);
    store_level(levels, 2000000000 - 41, 2);
    EXPECT_EQ(level_of(levels, 2000000000), 2) << "pass k and k + 41 share an entry";
}

struct title_case {
    float used;
    float total;
    std::string title;
};

void PrintTo(const title_case& c, std::ostream* out) { *out << c.title; }

class MemoryTitle : public testing::TestWithParam<title_case> {};

TEST_P(MemoryTitle, KeepsItsUnit) {
    panel_buffer buffer;
    draw_mem_title(buffer, GetParam().used, GetParam().total);
    EXPECT_EQ(text_of(buffer), "\n" + GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryTitle,
                         testing::Values(title_case{7.5F, 15.5F, "- Memory Used: 7.50/15.50 GB"},
                                         title_case{12.34F, 15.5F, "- Memory Used: 12.34/15.50 GB"},
                                         title_case{12.34F, 128.0F, "- Memory Used: 12.34/128.00 GB"},
                                         // 100 GB and more keep the whole title.
                                         title_case{123.45F, 256.0F, "- Memory Used: 123.45/256.00 GB"},
                                         title_case{3221.23F, 4294.97F, "- Memory Used: 3221.23/4294.97 GB"}));

TEST(Titles, CpuTitleHasTwoDecimals) {
    panel_buffer buffer;
    for (const auto& [percent, title] : std::vector<std::pair<float, std::string>>{
             {0.0F, "- CPU Used: 0.00%"}, {37.5F, "- CPU Used: 37.50%"}, {100.0F, "- CPU Used: 100.00%"}}) {
        draw_cpu_title(buffer, percent);
        EXPECT_EQ(text_of(buffer), "\n" + title);
    }
}

// The titles write their figures as snprintf's "%.2f" would. Where the two
// could part is a rounding boundary, half a hundredth: every float within 16
// steps of each boundary from 0 to 101 % is checked, with a stride through all
// the floats between, a stride through every float bit pattern (infinities,
// not-a-numbers, subnormals), every kB figure up to 0.2 GB and those near each
// boundary up to 100 GB. ZENTRAK_EVERY_FLOAT=1 checks every float from 0 to
// 101 instead (some minutes).
std::string printf_title(const char* format, float a, float b = 0.0F) {
    std::array<char, 128> text{};
    std::snprintf(text.data(), text.size(), format, static_cast<double>(a), static_cast<double>(b));
    return text.data();
}

TEST(Titles, FiguresAreThoseOfPrintf) {
    panel_buffer buffer;
    std::size_t checked = 0;
    const auto check_cpu = [&](float percent) {
        draw_cpu_title(buffer, percent);
        ASSERT_EQ(text_of(buffer), printf_title("\n- CPU Used: %.2f%%", percent)) << percent;
        ++checked;
    };
    const auto check_memory = [&](float used, float total) {
        draw_mem_title(buffer, used, total);
        ASSERT_EQ(text_of(buffer), printf_title("\n- Memory Used: %.2f/%.2f GB", used, total)) << used;
        ++checked;
    };
    const auto float_of = [](uint32_t bits) {
        float value = 0.0F;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    };
    // The bit patterns of the floats from 0 up grow with their values.
    const char* every = std::getenv("ZENTRAK_EVERY_FLOAT");
    const uint32_t stride = every != nullptr && *every == '1' ? 1 : 4099;
    for (uint32_t bits = 0; float_of(bits) <= 101.0F; bits += stride) {
        check_cpu(float_of(bits));
    }
    for (int hundredths = 0; hundredths <= 10100; ++hundredths) {
        const auto boundary = static_cast<float>((hundredths + 0.5) / 100.0);
        float near = boundary;
        for (int step = 0; step < 16; ++step) {
            near = std::nextafter(near, 0.0F);
        }
        for (int step = 0; step <= 32; ++step, near = std::nextafter(near, 200.0F)) {
            check_cpu(near);
            check_memory(near, near * 3.0F);
        }
    }
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFU; bits += 65521) {
        const float value = float_of(static_cast<uint32_t>(bits));
        check_cpu(value);
        check_memory(value, -value);
    }
    // As the memory sample forms its figures: kB in single precision, divided in single precision.
    const auto gb_of = [](int64_t kb) { return static_cast<float>(kb) / 1000000.0F; };
    for (int64_t kb = 0; kb <= 200000; ++kb) {
        check_memory(gb_of(kb), gb_of(200000 - kb));
    }
    for (int64_t boundary = 5000; boundary <= 100000000; boundary += 10000) {
        for (int64_t kb = boundary - 16; kb <= boundary + 16; ++kb) {
            check_memory(gb_of(kb), gb_of(kb + 7));
        }
    }
    EXPECT_GT(checked, 1000000U);
}

TEST(Titles, TitleStartsThePanelAfresh) {
    panel_buffer buffer;
    draw_cpu_title(buffer, 1.0F);
    draw_graph(buffer, levels_from({1}), 0);
    draw_cpu_title(buffer, 2.0F);
    EXPECT_EQ(text_of(buffer), "\n- CPU Used: 2.00%");

    // A shorter title under a full window leaves nothing of the longer one behind.
    const level_history levels = levels_from(std::vector<int32_t>(60, 4));
    draw_cpu_title(buffer, 100.0F);
    draw_graph(buffer, levels, 59);
    const std::string graph = text_of(buffer).substr(std::string("\n- CPU Used: 100.00%").size());
    draw_cpu_title(buffer, 0.0F);
    draw_graph(buffer, levels, 59);
    EXPECT_EQ(text_of(buffer), "\n- CPU Used: 0.00%" + graph);
    EXPECT_EQ(graph.size(), 470U);
}

const std::string HEADER_8 = "\n- Number of Cores: 8\n  Max frequency: 4.70 GHz\n";
const std::string FOUR_ROW = "  +——+ +——+ +——+ +——+\n  |  | |  | |  | |  |\n  +——+ +——+ +——+ +——+\n";
const std::string TWO_ROW = "  +——+ +——+\n  |  | |  |\n  +——+ +——+\n";
const std::string ONE_ROW = "  +——+\n  |  |\n  +——+\n";

std::string cores_text(int32_t cores, std::optional<int64_t> khz) {
    panel_buffer buffer;
    compose_cores_panel(buffer, cores, khz);
    return text_of(buffer);
}

TEST(CoresPanel, WorkedExamples) {
    EXPECT_EQ(HEADER_8.size(), 48U);
    EXPECT_EQ(FOUR_ROW.size(), 98U);
    EXPECT_EQ(TWO_ROW.size(), 52U);
    EXPECT_EQ(ONE_ROW.size(), 29U);
    const std::string header = "\n- Number of Cores: %\n  Max frequency: 4.70 GHz\n";
    auto header_for = [&](char digit) {
        std::string h = header;
        h[h.find('%')] = digit;
        return h;
    };
    EXPECT_EQ(cores_text(1, 4700000), header_for('1') + ONE_ROW);
    EXPECT_EQ(cores_text(3, 4700000), header_for('3') + TWO_ROW + ONE_ROW);
    EXPECT_EQ(cores_text(6, 4700000), header_for('6') + FOUR_ROW + TWO_ROW);
    EXPECT_EQ(cores_text(8, 4700000), HEADER_8 + FOUR_ROW + FOUR_ROW);
}

TEST(CoresPanel, TextSizeFollowsTheCoreCount) {
    const std::vector<std::pair<int32_t, std::size_t>> sizes = {{-1, 49}, {0, 48},  {1, 77},  {2, 100},
                                                                {3, 129}, {4, 146}, {5, 175}, {6, 198},
                                                                {7, 227}, {8, 244}, {9, 273}, {332, 8184}};
    for (const auto& [cores, bytes] : sizes) {
        EXPECT_EQ(cores_text(cores, 4700000).size(), bytes) << cores << " cores";
    }
}

TEST(CoresPanel, FrequencyInGigahertz) {
    const std::vector<std::pair<int64_t, std::string>> shown = {
        {4700000, "4.70 GHz"}, {3600000, "3.60 GHz"}, {2995200, "3.00 GHz"}, {800000, "0.80 GHz"}, {0, "0.00 GHz"}};
    for (const auto& [khz, text] : shown) {
        EXPECT_EQ(cores_text(1, khz), "\n- Number of Cores: 1\n  Max frequency: " + text + "\n" + ONE_ROW);
    }
    EXPECT_EQ(cores_text(2, std::nullopt), "\n- Number of Cores: 2\n  Max frequency: unknown\n" + TWO_ROW);
}

TEST(CoresPanel, ManyCoresKeepTheFrameWhole) {
    // The last: a header of 59 bytes, after which the 83rd row fits with just its terminator.
    const std::vector<std::pair<int32_t, int64_t>> machines = {
        {333, 2147483647}, {334, 2147483647},  {335, 2147483647},        {336, 2147483647},
        {400, 2147483647}, {1000, 2147483647}, {2147483647, 2147483647}, {10000, 12345678900000}};
    for (const auto& [cores, khz] : machines) {
        const std::string text = cores_text(cores, khz);
        EXPECT_LT(text.size(), FRAME_SIZE) << cores << " cores";
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text.find("- Number of Cores: " + std::to_string(cores) + "\n"), std::string::npos);
        // Only whole rows: the rows after the header are a multiple of a four-box row.
        const std::size_t header_end = text.find("GHz\n") + 4;
        EXPECT_EQ((text.size() - header_end) % FOUR_ROW.size(), 0U) << cores << " cores";
        EXPECT_GT(text.size() + FOUR_ROW.size() + 1, FRAME_SIZE) << "no further row would fit";
    }
}

TEST(CoresPanel, DrawCoresSendsOneWholeFrame) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    draw_cores(3, 4700000, ends[1]);
    close(ends[1]);
    std::string received;
    char chunk[4096];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) {
        received.append(chunk, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    ASSERT_EQ(received.size(), FRAME_SIZE);
    EXPECT_EQ(received.substr(0, received.find('\0')), cores_text(3, 4700000));
}

TEST(Frames, TextWithoutTerminatorIsNone) {
    panel_buffer buffer;
    buffer.fill('x');
    EXPECT_TRUE(panel_text(buffer).empty());
    buffer[5] = '\0';
    EXPECT_EQ(panel_text(buffer), "xxxxx");
}

} // namespace
