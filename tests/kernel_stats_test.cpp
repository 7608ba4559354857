#include "kernel_stats.hpp"
#include "sysfs_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Fixture kernel files in a folder of their own, removed afterwards.
class KernelFiles : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "zentrak-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string write_file(const std::string& name, const std::string& content) {
        const std::filesystem::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    int64_t line_value(const std::string& content, int index) {
        const std::string path = write_file("file", content);
        return get_file_line_value(path.c_str(), index);
    }

    std::filesystem::path folder_;
};

file_reading read_as(int64_t value) { return {file_status::read, value}; }
constexpr file_reading UNREADABLE{file_status::unreadable, 0};
constexpr file_reading UNOPENABLE{file_status::unopenable, 0};

struct digits_case {
    const char* text;
    int64_t value;
};

void PrintTo(const digits_case& c, std::ostream* out) { *out << c.value; }

class JoinedDigits : public testing::TestWithParam<digits_case> {};

TEST_P(JoinedDigits, FormOneNumber) { EXPECT_EQ(extract_int(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(Table, JoinedDigits,
                         testing::Values(digits_case{"MemTotal:       16303672 kB\n", 16303672},
                                         digits_case{"cpu MHz : 2100.000\n", 2100000},
                                         digits_case{"microcode : 0xf0\n", 0}, digits_case{"x1 y2 z3", 123},
                                         digits_case{"offset : -5", 5}, digits_case{"flags : fpu vme\n", 0},
                                         digits_case{"", 0},
                                         // A machine with 4 TiB: beyond 32 bits, still exact.
                                         digits_case{"MemTotal:       4294967296 kB\n", 4294967296},
                                         digits_case{"9223372036854775807", std::numeric_limits<int64_t>::max()},
                                         // Too many digits saturate instead of being undefined.
                                         digits_case{"99999999999999999999999", std::numeric_limits<int64_t>::max()},
                                         digits_case{"\xd9\xa3 7", 7}));

// The integer scan as scanf's %ld takes it, one character at a time, kept
// plain to check the scan that takes eight at once against.
std::optional<int64_t> reference_scan(const std::string& text, std::size_t& at) {
    std::size_t pos = at;
    while (pos < text.size() && std::string_view(" \t\n\v\f\r").find(text[pos]) != std::string_view::npos) {
        ++pos;
    }
    const bool negative = pos < text.size() && text[pos] == '-';
    pos += pos < text.size() && (text[pos] == '-' || text[pos] == '+') ? 1 : 0;
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') {
        return std::nullopt;
    }
    int64_t magnitude = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        magnitude = magnitude > (std::numeric_limits<int64_t>::max() - (text[pos] - '0')) / 10
                        ? std::numeric_limits<int64_t>::max()
                        : magnitude * 10 + (text[pos] - '0');
    }
    at = pos;
    return negative ? -magnitude : magnitude;
}

// Numbers of every length up to 21 digits, after 0 to 9 blanks, followed by
// each kind of byte (among them those whose adding of 6 carries, 0xFA and
// up), at the end of the text or before more: as the plain scan takes them.
TEST(IntegerScan, EightAtOnceIsAsOneByOne) {
    const std::string digits = "984217365091827364519";
    int checked = 0;
    for (std::size_t length = 1; length <= digits.size(); ++length) {
        for (std::size_t blanks = 0; blanks < 10; ++blanks) {
            for (const char after : {' ', ':', '/', '\n', 'k', '\xFA', '\xFF', '\t', '\0'}) {
                for (const std::string tail : {"", "5 kB\n", "99999999"}) {
                    const std::string text = std::string(blanks, ' ') + (length % 3 == 0 ? "-" : "") +
                                             digits.substr(0, length) + after + tail;
                    std::size_t fast = 0;
                    std::size_t plain = 0;
                    ASSERT_EQ(scan_integer(text, fast), reference_scan(text, plain)) << text;
                    ASSERT_EQ(fast, plain) << text;
                    ++checked;
                }
            }
        }
    }
    EXPECT_EQ(checked, 21 * 10 * 9 * 3);
}

TEST_F(KernelFiles, LinesAreTakenByPosition) {
    const std::string three = "a 1\nb 2\nc 3\n";
    EXPECT_EQ(line_value(three, 0), 1);
    EXPECT_EQ(line_value(three, 2), 3);
    EXPECT_EQ(line_value(three, 11), 3) << "a short file leaves its last line";
    EXPECT_EQ(line_value(three, -1), 0) << "a negative index reads nothing";
    EXPECT_EQ(line_value("", 0), 0);
    EXPECT_EQ(line_value("x 4\ny 5", 1), 5) << "a last line without a newline";
    EXPECT_EQ(line_value("no digits\n", 0), 0);
}

TEST_F(KernelFiles, LongLinesTakeSeveralReads) {
    // 127 characters before the newline: the newline is read as a line of its own.
    const std::string long_line = std::string(126, 'x') + "7\n" + "next 8\n";
    EXPECT_EQ(line_value(long_line, 0), 7);
    EXPECT_EQ(line_value(long_line, 1), 0);
    EXPECT_EQ(line_value(long_line, 2), 8);
    // 126 characters and the newline fit in one read.
    EXPECT_EQ(line_value(std::string(125, 'x') + "7\n" + "next 8\n", 1), 8);
}

TEST_F(KernelFiles, UnopenableFileEndsTheProcess) {
    const std::string missing = (folder_ / "missing").string();
    EXPECT_EQ(try_file_line_value(missing.c_str(), 0), std::nullopt);
    EXPECT_EXIT(get_file_line_value(missing.c_str(), 0), testing::ExitedWithCode(1), "");
    EXPECT_EQ(count_cpu_lines(missing.c_str()), UNOPENABLE);
    EXPECT_EXIT(value_or_report(UNOPENABLE, "/proc/stat"), testing::ExitedWithCode(1), "");
}

TEST(KernelFileMessages, SayWhetherTheFileOpened) {
    testing::internal::CaptureStdout();
    const pid_t child = fork();
    if (child == 0) {
        value_or_report(UNREADABLE, "/proc/meminfo");
        std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "could not read /proc/meminfo");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(value_or_report(read_as(7), "/proc/stat"), 7);
}

struct ticks_case {
    const char* name;
    std::string stat_start;
    std::optional<cpu_ticks> ticks;
};

void PrintTo(const ticks_case& c, std::ostream* out) { *out << c.name; }

class AggregateLine : public testing::TestWithParam<ticks_case> {};

TEST_P(AggregateLine, GivesBusyAndTotalTicks) {
    const std::optional<cpu_ticks> ticks = sum_cpu_ticks(GetParam().stat_start);
    ASSERT_EQ(ticks.has_value(), GetParam().ticks.has_value());
    if (ticks) {
        EXPECT_EQ(ticks->busy, GetParam().ticks->busy);
        EXPECT_EQ(ticks->total, GetParam().ticks->total);
    }
}

constexpr int64_t INT64_LARGEST = std::numeric_limits<int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Table, AggregateLine,
    testing::Values(
        // Guest and guest_nice are inside user and nice already: in neither sum.
        ticks_case{"AllTenCounters", "cpu  1 2 4 1000 8 16 32 2000 3000 4000\ncpu0 1 2 3 4 5 6 7 8 9 10\n",
                   cpu_ticks{63, 3063}},
        ticks_case{"OldKernelFourCounters", "cpu  10 20 30 40\ncpu0 1 1 1 1 1 1 1 1 1 1\n", cpu_ticks{60, 100}},
        ticks_case{"BareLine", "cpu\n", cpu_ticks{0, 0}}, ticks_case{"StopsAtAWord", "cpu 5 abc 7\n", cpu_ticks{5, 5}},
        ticks_case{"Signs", "cpu -3 +4 0 0 0 0 0\n", cpu_ticks{1, 1}},
        ticks_case{"Saturates", "cpu 9223372036854775807 9223372036854775807 0 0 0 0 0\n",
                   cpu_ticks{INT64_LARGEST, INT64_LARGEST}},
        // The kernel's own form (two blanks, then one between), a counter of
        // 18 digits and one of 20 beyond any signed 64-bit value.
        ticks_case{"KernelFormEighteenDigits", "cpu  999999999999999999 1 2 3 4 5 6 7 8 9\n",
                   cpu_ticks{999999999999999999 + 1 + 2 + 4 + 5 + 6, 999999999999999999 + 1 + 2 + 3 + 4 + 5 + 6 + 7}},
        ticks_case{"KernelFormTwentyDigits", "cpu  77777777777777777395 1 2 3 4 5 6 7 8 9\n",
                   cpu_ticks{INT64_LARGEST, INT64_LARGEST}},
        ticks_case{"Empty", "", std::nullopt}, ticks_case{"CpuLineFirst", "cpu0 1 2 3 4\n", std::nullopt},
        ticks_case{"OtherLineFirst", "intr 1 2 3\ncpu  1 2 3\n", std::nullopt},
        ticks_case{"Zeros", std::string(64, '\0'), std::nullopt},
        // Any white space that scanf skips parts the counters.
        ticks_case{"EveryBlankOfScanf", "cpu\t1 \v2\f3\r4\n5", cpu_ticks{11, 15}}),
    [](const testing::TestParamInfo<ticks_case>& info) { return info.param.name; });

TEST_F(KernelFiles, CoreCountIsTheNumberOfCpuLines) {
    const std::string intr = "intr " + std::string(5000, '1') + "\n"; // a line far longer than one read
    const std::string stat = "cpu  1 2 3 4 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\ncpu1 1 2 3 4 5 6 7 8 0 0\n"
                             "cpu12 1 2 3 4 5 6 7 8 0 0\n" +
                             intr + "ctxt 5\nbtime 17\nprocesses 9\ncpu5 1\n";
    EXPECT_EQ(count_cpu_lines(write_file("stat", stat).c_str()), read_as(3)) << "the count stops after the CPU lines";
    // The count stops at the first other line, whatever follows it.
    const std::string other = "cpu  1\ncpu0 1\nab12 5\ncpu1 1\n";
    EXPECT_EQ(count_cpu_lines(write_file("other", other).c_str()), read_as(1));
    // A continuation piece of a long line is no line start.
    const std::string tricky = "cpu  1\ncpu0 " + std::string(122, 'x') + "cpu3 1\ncpu1 1\n";
    EXPECT_EQ(count_cpu_lines(write_file("tricky", tricky).c_str()), read_as(2));
}

TEST_F(KernelFiles, CoreCountNeedsTheAggregateAndACpuLine) {
    for (const char* stat :
         {"", "cpu", "cpu  1 2 3\n", "cpu  1 2 3\ncpu", "cpu  1 2 3\nintr 5\ncpu0 1\n", "cpu0 1 2 3\ncpu1 1 2 3\n"}) {
        EXPECT_EQ(count_cpu_lines(write_file("stat", stat).c_str()), UNREADABLE) << stat;
    }
}

TEST_F(KernelFiles, EndlessFilesAreReadWithinTheBound) {
    // /dev/zero over a kernel file: no line ever ends, no figure comes.
    EXPECT_EQ(count_cpu_lines("/dev/zero"), UNREADABLE);
    EXPECT_EQ(read_mem_total_kb("/dev/zero"), UNREADABLE);
    EXPECT_EQ(read_mem_now("/dev/zero"), (mem_reading{file_status::unreadable, 0, 0}));
    // CPU lines beyond the bound: no real kernel has that many.
    std::string stat = "cpu  1\n";
    while (stat.size() <= static_cast<std::size_t>(KERNEL_FILE_BOUND)) {
        stat += "cpu0 1\n";
    }
    EXPECT_EQ(count_cpu_lines(write_file("stat", stat).c_str()), UNREADABLE);
    // Far more CPUs than any kernel has (8192) still count.
    stat.resize(std::string("cpu  1\n").size() + 100000 * std::string("cpu0 1\n").size());
    EXPECT_EQ(count_cpu_lines(write_file("stat", stat).c_str()), read_as(100000));
}

TEST(Levels, RoundUpAndCapAtTen) {
    EXPECT_EQ(level_from_tenths(0.0), 0);
    EXPECT_EQ(level_from_tenths(1.0), 1);
    EXPECT_EQ(level_from_tenths(1.0000001), 2);
    EXPECT_EQ(level_from_tenths(-2.3), -2);
    EXPECT_EQ(level_from_tenths(12.0), 10);
    EXPECT_EQ(level_from_tenths(std::numeric_limits<double>::infinity()), 10);
    EXPECT_EQ(level_from_tenths(std::nan("")), 10);
    EXPECT_EQ(level_from_tenths(-1e300), std::numeric_limits<int>::min());
}

TEST(Levels, MinReturnsTheSecondUnlessTheFirstIsSmaller) {
    EXPECT_EQ(min(1.0, 2.0), 1.0);
    EXPECT_EQ(min(3.0, 2.0), 2.0);
    EXPECT_EQ(min(std::nan(""), 2.0), 2.0);
    EXPECT_TRUE(std::isnan(min(2.0, std::nan(""))));
}

struct cpu_case {
    const char* name;
    cpu_ticks before;
    cpu_ticks after;
    const char* percent;
    int level;
};

void PrintTo(const cpu_case& c, std::ostream* out) { *out << c.name; }

class CpuSample : public testing::TestWithParam<cpu_case> {};

TEST_P(CpuSample, IsTheBusyShareOfTheCountedTicks) {
    const cpu_case& c = GetParam();
    const cpu_figure figure = compute_cpu_figure(c.before, c.after);
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.2f", static_cast<double>(figure.percent));
    EXPECT_STREQ(shown, c.percent);
    EXPECT_EQ(figure.level, c.level);
}

// The growth of busy and total ticks over a window, from counters far from 0.
cpu_case grown(const char* name, int64_t busy, int64_t total, const char* percent, int level) {
    const cpu_ticks before{123456789, 987654321};
    return {name, before, {before.busy + busy, before.total + total}, percent, level};
}

constexpr int64_t BEYOND_DOUBLE = int64_t{1} << 53; // where a double no longer holds every integer

INSTANTIATE_TEST_SUITE_P(
    Table, CpuSample,
    testing::Values(grown("Idle", 0, 100, "0.00", 0), grown("OneTick", 1, 200, "0.50", 1),
                    grown("OneTenth", 10, 100, "10.00", 1), grown("JustAboveATenth", 1001, 10000, "10.01", 2),
                    grown("EighthIsLevelTwo", 5, 40, "12.50", 2), grown("FourTenths", 16, 40, "40.00", 4),
                    grown("SevenTenths", 7, 10, "70.00", 7), grown("Nearly", 95, 100, "95.00", 10),
                    grown("Full", 100, 100, "100.00", 10),
                    // 4 CPUs, a 0.25 s window stretched to 2.5 s by a stop: half busy all along.
                    grown("StretchedWindow", 500, 1000, "50.00", 5),
                    // 8 CPUs at the start, 4 of them offline now, half busy.
                    grown("CpusGoneOffline", 50, 100, "50.00", 5),
                    // No tick counted (a very short window): nothing measured, nothing shown as load.
                    grown("NoTick", 0, 0, "0.00", 0), grown("BusyWithoutTotal", 5, 0, "0.00", 0),
                    grown("BusyAboveTotal", 115, 100, "100.00", 10), grown("BusyStepsBack", -1, 100, "0.00", 0),
                    grown("TotalStepsBack", 5, -10, "0.00", 0),
                    // Counters beyond 2^53: subtracted exactly, on every FPU.
                    cpu_case{"HugeCounters",
                             {BEYOND_DOUBLE + 1, 4 * BEYOND_DOUBLE + 1},
                             {BEYOND_DOUBLE + 2, 4 * BEYOND_DOUBLE + 4},
                             "33.33",
                             4},
                    cpu_case{
                        "GrowthOverflows", {std::numeric_limits<int64_t>::min(), 0}, {INT64_LARGEST, 100}, "0.00", 0}),
    [](const testing::TestParamInfo<cpu_case>& info) { return info.param.name; });

struct mem_case {
    int64_t total_kb;
    int64_t available_kb;
    int level;
    const char* used_gb;
    const char* total_gb;
};

void PrintTo(const mem_case& c, std::ostream* out) { *out << c.total_kb << "-" << c.available_kb; }

class MemSample : public testing::TestWithParam<mem_case> {};

TEST_P(MemSample, GivesLevelAndFigures) {
    const mem_case& c = GetParam();
    const mem_figure figure = compute_mem_figure(c.total_kb, c.available_kb);
    char used[32];
    char total[32];
    std::snprintf(used, sizeof used, "%.2f", static_cast<double>(figure.used_gb));
    std::snprintf(total, sizeof total, "%.2f", static_cast<double>(figure.total_gb));
    EXPECT_EQ(figure.level, c.level);
    EXPECT_STREQ(used, c.used_gb);
    EXPECT_STREQ(total, c.total_gb);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemSample,
    testing::Values(mem_case{16303672, 9876543, 4, "6.43", "16.30"}, mem_case{8046512, 8046512, 0, "0.00", "8.05"},
                    mem_case{8046512, 0, 10, "8.05", "8.05"}, mem_case{32768000, 29491200, 1, "3.28", "32.77"},
                    mem_case{32768000, 29491199, 2, "3.28", "32.77"}, mem_case{2000000, 100000, 10, "1.90", "2.00"},
                    // More available than the total (a patched or racing kernel): none used.
                    mem_case{16303672, 20000000, 0, "0.00", "16.30"},
                    // 4 TiB with 1 TiB free: 64-bit figures.
                    mem_case{4294967296, 1073741824, 8, "3221.23", "4294.97"}, mem_case{0, 0, 0, "0.00", "0.00"},
                    // In single precision on every FPU: x87 keeps more and would show 41.84.
                    mem_case{50008264, 8173263, 9, "41.83", "50.01"}));

struct meminfo_case {
    const char* name;
    std::string content;
    file_reading total_kb;
    int64_t available_kb; // of the same read; 0 when it is unreadable
};

void PrintTo(const meminfo_case& c, std::ostream* out) { *out << c.name; }

class MeminfoFile : public KernelFiles, public testing::WithParamInterface<meminfo_case> {};

TEST_P(MeminfoFile, GivesTotalAndAvailableByName) {
    const std::string path = write_file("meminfo", GetParam().content);
    EXPECT_EQ(read_mem_total_kb(path.c_str()), GetParam().total_kb);
    const mem_reading now = read_mem_now(path.c_str());
    EXPECT_EQ(now.status, GetParam().total_kb.status);
    EXPECT_EQ(now.total_kb, GetParam().total_kb.value);
    EXPECT_EQ(now.available_kb, GetParam().available_kb);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MeminfoFile,
    testing::Values(
        meminfo_case{"Current",
                     "MemTotal:       16303672 kB\nMemFree:         1000000 kB\nMemAvailable:    9876543 kB\n"
                     "Buffers:           12345 kB\nCached:           500000 kB\n",
                     read_as(16303672), 9876543},
        // The kernel's own first three lines, in its form and just off it: each
        // as the line reader takes it.
        meminfo_case{"KernelFormEighteenDigits",
                     "MemTotal:       999999999999999999 kB\nMemFree:        1 kB\nMemAvailable:   2 kB\n",
                     read_as(999999999999999999), 2},
        meminfo_case{"KernelFormTwentyDigits",
                     "MemTotal:       77777777777777777395 kB\nMemFree:        1 kB\nMemAvailable:   2 kB\n",
                     read_as(std::numeric_limits<int64_t>::max()), 2},
        meminfo_case{"KernelFormWithTabs", "MemTotal:\t16000000 kB\nMemFree:\t1 kB\nMemAvailable:\t8000000 kB\n",
                     read_as(16000000), 8000000},
        meminfo_case{"KernelFormWithoutUnit", "MemTotal: 16000000\nMemFree: 1\nMemAvailable: 8000000\n",
                     read_as(16000000), 8000000},
        // Past the 127 characters that a line read takes, its figure is the
        // next piece's, which no name starts.
        meminfo_case{"KernelFormLineOfOver127",
                     "MemTotal:" + std::string(118, ' ') + "16000000 kB\nMemFree: 1 kB\nMemAvailable: 8 kB\n",
                     UNREADABLE, 0},
        meminfo_case{"KernelFormLineOf127",
                     "MemTotal:" + std::string(107, ' ') + "16000000 kB\nMemFree: 1 kB\nMemAvailable: 8 kB\n",
                     read_as(16000000), 8},
        // Linux 2.4, and routers that still print its table above the named lines.
        meminfo_case{"OldTableOnTop",
                     "        total:    used:    free:  shared: buffers:  cached:\n"
                     "Mem:  62054400 60448768  1605632        0  1916928 32907264\n"
                     "Swap: 34365440  2473984 31891456\n"
                     "MemTotal:        60600 kB\nMemFree:          1568 kB\nMemShared:           0 kB\n"
                     "Buffers:          1872 kB\nCached:          31688 kB\nSwapCached:       1000 kB\n",
                     read_as(60600), 1568 + 1872 + 31688},
        // Before Linux 3.14 there is no MemAvailable: free(1)'s old figure.
        meminfo_case{"WithoutMemAvailable",
                     "MemTotal:        3742444 kB\nMemFree:          178904 kB\n"
                     "Buffers:          254828 kB\nCached:           746400 kB\n"
                     "SwapCached:        10000 kB\n",
                     read_as(3742444), 178904 + 254828 + 746400},
        // SwapCached is not Cached, wherever it stands.
        meminfo_case{"SwapCachedFirst",
                     "SwapCached: 7 kB\nMemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 20 kB\n"
                     "Cached: 30 kB\n",
                     read_as(100), 60},
        meminfo_case{"AvailableLast",
                     "MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 20 kB\nFoo: 1 kB\n"
                     "MemAvailable: 77 kB\n",
                     read_as(100), 77},
        // Beyond the first kilobyte, where the kernel never puts them: read line by line.
        meminfo_case{"FiguresAfterAKilobyte", "MemTotal: 100 kB\n" + std::string(1100, 'x') + "\nMemAvailable: 40 kB\n",
                     read_as(100), 40},
        // A NUL byte ends a line's text, and the line after it is taken as the
        // rest of that line, as fgets hands them over.
        meminfo_case{"NulInALine",
                     "MemTotal: 100 kB\nFoo: 1" + std::string(1, '\0') +
                         "x\nMemAvailable: 60 kB\nMemAvailable: 70 kB\n",
                     read_as(100), 70},
        // What the memory panel needs is checked at the start: a positive total
        // and an available figure.
        meminfo_case{"Empty", "", UNREADABLE, 0},
        meminfo_case{"ZeroTotal", "MemTotal: 0 kB\nMemAvailable: 5 kB\n", UNREADABLE, 0},
        meminfo_case{"NoTotal", "MemFree: 10 kB\nMemAvailable: 5 kB\n", UNREADABLE, 0},
        meminfo_case{"NoAvailableFigure", "MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 20 kB\n", UNREADABLE, 0},
        meminfo_case{"OldTableAlone",
                     "        total:    used:    free:  shared: buffers:  cached:\n"
                     "Mem:  62054400 60448768  1605632        0  1916928 32907264\n",
                     UNREADABLE, 0}),
    [](const testing::TestParamInfo<meminfo_case>& info) { return info.param.name; });

TEST_F(KernelFiles, MeminfoReadsOnlyTheLinesItNeeds) {
    // A pipe whose writer stays open: a reader that wanted the rest of the file
    // would wait for ever, and the alarm ends it.
    EXPECT_EXIT(
        {
            int ends[2];
            if (pipe(ends) != 0) {
                std::_Exit(2);
            }
            const std::string head = "MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 60 kB\nBuffers: 1 kB\n";
            if (write(ends[1], head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
                std::_Exit(2);
            }
            alarm(5);
            const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
            std::_Exit(read_mem_now(path.c_str()) == mem_reading{file_status::read, 100, 60} ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_mem_total_kb((folder_ / "missing").c_str()), UNOPENABLE);
    EXPECT_EQ(read_mem_now((folder_ / "missing").c_str()).status, file_status::unopenable);
}

TEST(SysfsNames, CpuAndPolicyFolders) {
    for (const char* name : {"cpu0", "cpu7", "cpu479"}) {
        EXPECT_TRUE(is_cpu_folder_name(name)) << name;
    }
    for (const char* name : {"cpu", "cpufreq", "cpuidle", "cpu1a", "policy0", ""}) {
        EXPECT_FALSE(is_cpu_folder_name(name)) << name;
    }
    EXPECT_TRUE(is_policy_folder_name("policy12"));
    EXPECT_FALSE(is_policy_folder_name("policy"));
    EXPECT_FALSE(is_policy_folder_name("ondemand"));
    EXPECT_EQ(parse_frequency_khz("2995200\n"), 2995200);
    EXPECT_EQ(parse_frequency_khz("0\n"), 0);
    EXPECT_EQ(parse_frequency_khz("<unknown>\n"), std::nullopt);
    EXPECT_EQ(parse_frequency_khz(""), std::nullopt);
}

struct frequency_case {
    const char* name;
    sysfs_tree tree;
    std::optional<int64_t> khz;
};

void PrintTo(const frequency_case& c, std::ostream* out) { *out << c.name; }

class MaxFrequency : public KernelFiles, public testing::WithParamInterface<frequency_case> {};

std::size_t count_open_descriptors() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

TEST_P(MaxFrequency, IsTheFastestCpus) {
    const std::filesystem::path root = folder_ / "cpu";
    ASSERT_TRUE(build_sysfs_tree(root, GetParam().tree));
    const std::size_t open_before = count_open_descriptors();
    EXPECT_EQ(read_max_freq_khz(root.c_str()), GetParam().khz);
    // A server with a policy per CPU reads a file per CPU: none may stay open.
    EXPECT_EQ(count_open_descriptors(), open_before);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, MaxFrequency,
    testing::Values(
        frequency_case{"SameOnEveryCpu", with_policies({{0, "4700000\n"}}, 8), 4700000},
        // A phone: cpu0-3 are the slow cluster, two faster clusters above.
        frequency_case{"BigLittlePhone", with_policies({{0, "1700000\n"}, {4, "2420000\n"}, {7, "2910000\n"}}, 8),
                       2910000},
        frequency_case{"FavouredCoreNotCpu0", with_policies({{0, "3600000\n"}, {2, "5200000\n"}, {3, "3600000\n"}}, 4),
                       5200000},
        frequency_case{"OfflineCpu0", with_offline_cpu0(), 2000000},
        frequency_case{"NoFrequencyFiles", without_frequency_files(), std::nullopt},
        // Before policy folders each CPU had its own cpufreq folder.
        frequency_case{
            "OldKernelWithoutPolicies",
            {{{"cpu0/cpufreq/cpuinfo_max_freq", "2400000\n"}, {"cpu1/cpufreq/cpuinfo_max_freq", "3000000\n"}}, {}, {}},
            3000000},
        frequency_case{"UnreadableAndEmptyFilesAreSkipped",
                       {{{"cpufreq/policy0/cpuinfo_max_freq", "\n"},
                         {"cpufreq/policy1/scaling_driver", "acpi\n"},
                         {"cpufreq/policy2/cpuinfo_max_freq/x", "9999999\n"},
                         {"cpufreq/policy3/cpuinfo_max_freq", "1800000\n"},
                         {"cpufreq/ondemand/cpuinfo_max_freq", "9999999\n"}},
                        {},
                        {}},
                       1800000}),
    [](const testing::TestParamInfo<frequency_case>& info) { return info.param.name; });

TEST_F(KernelFiles, MaxFrequencyOfAMissingFolderIsUnknown) {
    EXPECT_EQ(read_max_freq_khz((folder_ / "missing").c_str()), std::nullopt);
}

} // namespace
