// The screens byte for byte, the CPU figure of known windows, and the interval.
#include "harness.hpp"

namespace {

using namespace e2e;

struct screen_case {
    const char* name;
    std::vector<std::string> args;
    std::string screen;
};

void PrintTo(const screen_case& c, std::ostream* out) { *out << c.name; }

class ExactScreen : public EndToEnd, public testing::WithParamInterface<screen_case> {};

TEST_P(ExactScreen, IsDrawnByteForByte) {
    auto run = start(GetParam().args);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0") << run->output();
    EXPECT_EQ(run->output(), GetParam().screen);
    EXPECT_TRUE(run->nothing_left());
}

const std::string HEADER_1_AT_2000 = "\x1b[2J\x1b[H- 1 samples | 2000μs (0.00s) intervals\n";

INSTANTIATE_TEST_SUITE_P(
    Panels, ExactScreen,
    testing::Values(
        screen_case{"All", {"1", "2000"}, HEADER_1_AT_2000 + MEM_PANEL + CPU_PANEL + CORES_PANEL},
        screen_case{"Memory", {"--memory", "1", "2000"}, HEADER_1_AT_2000 + MEM_PANEL},
        screen_case{"Cpu", {"--cpu", "--tdelay=2000", "--samples=1"}, HEADER_1_AT_2000 + CPU_PANEL},
        screen_case{"Cores", {"--cores"}, "\x1b[2J\x1b[H- 1 samples | 500000μs (0.50s) intervals\n" + CORES_PANEL},
        screen_case{"CoresAndMemory", {"--cores", "--memory", "1", "2000"}, HEADER_1_AT_2000 + MEM_PANEL + CORES_PANEL},
        screen_case{"NoSamples", {"0"}, ""}, screen_case{"NegativeSamples", {"--samples=-3"}, ""}),
    [](const testing::TestParamInfo<screen_case>& info) { return info.param.name; });

TEST_F(EndToEnd, LaterPassesAddColumnsAndKeepTheCoresPanel) {
    auto run = start({"3", "1000"});
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 3 samples | 1000μs (0.00s) intervals\n"), 3);
    EXPECT_EQ(run->count(CORES_PANEL), 3);
    // The third memory graph has three columns of level 4.
    EXPECT_NE(run->output().find("\n    |###\n"), std::string::npos);
    EXPECT_NE(run->output().find("\n  0%|###_____________________________________\n"), std::string::npos);
}

TEST_F(EndToEnd, CoresPanelAloneDoesNotSleep) {
    const auto began = clock_type::now();
    auto run = start({"--cores", "--tdelay=5000000"});
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_LT(clock_type::now() - began, 2s);
    EXPECT_EQ(run->count("- 1 samples | 5000000μs (5.00s) intervals\n"), 1);
}

// The screens of a run whose busy ticks climb through the level boundaries to
// full load and back, each figure known: 4 CPUs and 100000 us windows count 40
// ticks, so one busy tick is 2.5 %. Then the windows a kernel gives when a
// stop stretches one, when half the CPUs go offline, and when no tick passes.
TEST_F(EndToEnd, CpuPanelFollowsTheBusyTicks) {
    kernel_files files;
    files.stat_is_served = true;
    folder_ = std::make_unique<fixture_folder>(files);
    open_server stat(folder_->path() + "/stat", stat_with_windows({{0, 40},
                                                                   {4, 40},
                                                                   {5, 40},
                                                                   {16, 40},
                                                                   {17, 40},
                                                                   {36, 40},
                                                                   {37, 40},
                                                                   {40, 40},
                                                                   {80, 80}, // stretched twofold, busy all along
                                                                   {40, 80}, // stretched twofold, half busy
                                                                   {10, 20}, // 2 of the 4 CPUs online, half busy
                                                                   {0, 0},   // no tick
                                                                   {0, 40}},
                                                                  40));
    auto run = std::make_unique<terminal_run>(std::vector<std::string>{zentrak_binary(), "--cpu", "13", "200000"},
                                              folder_->path(), files);
    ASSERT_EQ(ending_of(*run, 20s), "exit 0");
    const std::vector<std::string> titles = {"0.00",   "10.00",  "12.50", "40.00", "42.50", "90.00", "92.50",
                                             "100.00", "100.00", "50.00", "50.00", "0.00",  "0.00"};
    const std::string header = "\x1b[2J\x1b[H- 13 samples | 200000μs (0.20s) intervals\n\n- CPU Used: ";
    std::vector<std::string> shown;
    std::size_t at = 0;
    for (std::size_t found = run->output().find(header); found != std::string::npos;
         found = run->output().find(header, at)) {
        at = run->output().find("%\n", found);
        ASSERT_NE(at, std::string::npos);
        shown.push_back(run->output().substr(found + header.size(), at - found - header.size()));
        at += 2;
    }
    EXPECT_EQ(shown, titles);
    // Levels 0 1 2 4 5 9 10 10 10 5 5 0 0, the last screen's graph column by column.
    const std::string last_graph = "100%|      ###    \n"
                                   "    |     #       \n"
                                   "    |             \n"
                                   "    |             \n"
                                   "    |             \n"
                                   "    |    #    ##  \n"
                                   "    |   #         \n"
                                   "    |             \n"
                                   "    |  #          \n"
                                   "  0%|##_________##___________________________\n";
    EXPECT_EQ(run->output().substr(at), last_graph);
    const std::vector<clock_type::time_point> opens = stat.opens();
    ASSERT_EQ(opens.size(), 27U) << "the CPU count, then two reads per sample";
    for (std::size_t sample = 0; sample < 13; ++sample) {
        // The window is half the interval; the server may see an open a little late.
        EXPECT_GE(opens[2 * sample + 2] - opens[2 * sample + 1], 75ms) << "sample " << sample;
    }
    EXPECT_TRUE(run->nothing_left());
}

struct interval_case {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const interval_case& c, std::ostream* out) { *out << c.name; }

class Interval : public EndToEnd, public testing::WithParamInterface<interval_case> {};

// N screens at interval T take at least (N - 1) x T: a lower bound only, so
// that no test depends on the machine being fast.
TEST_P(Interval, SpacesTheScreens) {
    const auto began = clock_type::now();
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"6", "200000"});
    auto run = start(args);
    ASSERT_TRUE(run->wait_for("- 6 samples", 20s, 6));
    EXPECT_GE(clock_type::now() - began, 5 * 200ms);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
}

// Intervals under a few milliseconds are waited whole too: the wait is
// rounded up, never down, to the clock's step.
TEST_F(EndToEnd, ShortIntervalsAreNotCutShort) {
    const auto began = clock_type::now();
    auto run = start({"--memory", "200", "1500"});
    ASSERT_EQ(ending_of(*run, 20s), "exit 0");
    EXPECT_EQ(run->count("- 200 samples"), 200);
    EXPECT_GE(clock_type::now() - began, 200 * 1500us);
}

INSTANTIATE_TEST_SUITE_P(Panels, Interval,
                         testing::Values(interval_case{"All", {}}, interval_case{"Memory", {"--memory"}},
                                         interval_case{"Cpu", {"--cpu"}}),
                         [](const testing::TestParamInfo<interval_case>& info) { return info.param.name; });

TEST_F(EndToEnd, ZeroIntervalNeverHangs) {
    for (int round = 0; round < 5; ++round) {
        auto run = start({"--memory", "--cpu", "3000", "0"});
        ASSERT_EQ(ending_of(*run, 30s), "exit 0")
            << "round " << round << " after " << run->count("- 3000 samples") << " screens";
        EXPECT_EQ(run->count("- 3000 samples"), 3000);
        EXPECT_TRUE(run->nothing_left());
    }
}

TEST_F(EndToEnd, NegativeIntervalSleepsNothing) {
    auto run = start({"--tdelay=-2000000", "5"});
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 5 samples | -2000000μs (-2.00s) intervals"), 5);
}

// What strace saw of the coordinator's screens: the writes to standard
// output, and the /proc files that other processes opened while one of them
// was under way.
struct screen_writes {
    int count = 0;
    std::vector<std::string> opened_meanwhile;
};

screen_writes read_screen_writes(const std::string& trace) {
    screen_writes seen;
    std::istringstream lines(trace);
    std::string coordinator;
    bool writing = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        const std::string call = line.substr(line.find_first_not_of(' ', pid.size()));
        if (coordinator.empty()) {
            coordinator = pid; // the first traced process is zentrak itself
        }
        // A write that a signal cuts short before it began (SIGCHLD of a
        // worker that stops) is restarted by the kernel: one write.
        const bool restarted = call.find("ERESTART") != std::string::npos;
        // write and writev alike: a screen is one call either way.
        if (pid == coordinator && (call.starts_with("write(1,") || call.starts_with("writev(1,"))) {
            seen.count += restarted ? 0 : 1;
            writing = call.find("<unfinished ...>") != std::string::npos || restarted;
        } else if (pid == coordinator &&
                   (call.starts_with("<... write resumed>") || call.starts_with("<... writev resumed>"))) {
            seen.count -= restarted ? 1 : 0;
            writing = restarted;
        } else if (writing && pid != coordinator && call.find("openat(") != std::string::npos &&
                   call.find("\"/proc/") != std::string::npos) {
            seen.opened_meanwhile.push_back(line);
        }
    }
    return seen;
}

// A screen is one write, so it does not flicker, and the workers wait while
// it is written: none takes its next sample before its last one is on the
// screen. strace holds every write 50 ms, so a worker let go too early would
// open its kernel file meanwhile.
TEST_F(EndToEnd, EachScreenIsOneWriteWhileTheWorkersWait) {
#ifdef ZENTRAK_EMULATED
    GTEST_SKIP() << "strace would see the emulator's calls, not zentrak's";
#endif
    scratch_file trace;
    auto run =
        start_in_shell("exec env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e signal=none -e trace=write,writev,openat "
                       "-e inject=write,writev:delay_enter=50000 "
                       "-o " +
                       trace.path() + " \"$0\" 6 100000");
    ASSERT_EQ(ending_of(*run, 30s), "exit 0") << run->output();
    EXPECT_EQ(run->count("- 6 samples"), 6);
    const screen_writes seen = read_screen_writes(trace.text());
    EXPECT_EQ(seen.count, 6) << trace.text();
    EXPECT_EQ(seen.opened_meanwhile, std::vector<std::string>{});
}

// A /proc/stat of `cpus` CPUs: the aggregate line and a line each.
std::string stat_of_cpus(int cpus) {
    std::string stat = "cpu  100 0 100 1000 0 0 0 0 0 0\n";
    for (int n = 0; n < cpus; ++n) {
        stat += "cpu" + std::to_string(n) + " 25 0 25 250 0 0 0 0 0 0\n";
    }
    return stat + "intr 1\nctxt 2\n";
}

struct height_case {
    const char* name;
    std::vector<std::string> args;
    int cpus;
    int rows;           // of a terminal that shows the whole screen
    std::string readme; // how the README says it, or empty
};

void PrintTo(const height_case& c, std::ostream* out) { *out << c.name; }

class ScreenHeight : public EndToEnd, public testing::WithParamInterface<height_case> {};

// A screen ends with a newline, so the cursor stands on the row below its
// last line: a terminal needs one row more than the screen has lines. The
// README says so, case by case.
TEST_P(ScreenHeight, NeedsTheRowsTheReadmeNames) {
    const height_case& c = GetParam();
    kernel_files files;
    files.stat = stat_of_cpus(c.cpus);
    files.cpus = with_policies({{0, "4700000\n"}}, c.cpus);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"1", "0"});
    auto run = start(args, files);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    ASSERT_TRUE(run->output().starts_with("\x1b[2J\x1b[H")) << run->output();
    EXPECT_EQ(count_in(run->output(), "\n") + 1, c.rows) << run->output();
    if (!c.readme.empty()) {
        std::ifstream readme(ZENTRAK_README);
        std::string text{std::istreambuf_iterator<char>(readme), std::istreambuf_iterator<char>()};
        std::ranges::replace(text, '\n', ' '); // a claim may run over a line's end
        EXPECT_NE(text.find(c.readme), std::string::npos) << "the README no longer says: " << c.readme;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, ScreenHeight,
    testing::Values(
        height_case{"AllPanelsOn15Cpus", {}, 15, 44, "A screen with all three panels on 15 CPUs needs 44 rows"},
        height_case{"TwoPanels", {"--cpu", "--memory"}, 4, 26, "--cpu --memory  # two panels: 26 rows"},
        height_case{"OnePanel", {"--cpu"}, 4, 14, "--cpu           # one panel: 14 rows, fits 80x24"},
        height_case{"CoresOf64Cpus", {"--cores"}, 64, 53, "64 CPUs: 16 rows, 51 lines"}),
    [](const testing::TestParamInfo<height_case>& info) { return info.param.name; });

} // namespace
