// Machines as they come: frequency files or none, meminfo layouts, kernel files
// missing, empty or endless.
#include "harness.hpp"

namespace {

using namespace e2e;

struct frequency_case {
    const char* name;
    sysfs_tree cpus;
    std::string shown;
};

void PrintTo(const frequency_case& c, std::ostream* out) { *out << c.name; }

class MaxFrequency : public EndToEnd, public testing::WithParamInterface<frequency_case> {};

// The fastest CPU's frequency, and not a word about the machines that have
// none: the screen is exactly the panel.
TEST_P(MaxFrequency, IsShownForTheFastestCpu) {
    kernel_files files;
    files.cpus = GetParam().cpus;
    auto run = start({"--cores"}, files);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->output(), "\x1b[2J\x1b[H- 1 samples | 500000μs (0.50s) intervals\n\n- Number of Cores: 4\n"
                             "  Max frequency: " +
                                 GetParam().shown + "\n" + BOXES_4);
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Machines, MaxFrequency,
                         testing::Values(
                             // cpu0-3 are the slow cluster of a phone; two faster clusters above.
                             frequency_case{"BigLittlePhone",
                                            with_policies({{0, "1700000\n"}, {4, "2420000\n"}, {7, "2910000\n"}}, 8),
                                            "2.91 GHz"},
                             frequency_case{"OfflineCpu0", with_offline_cpu0(), "2.00 GHz"},
                             frequency_case{"NoFrequencyFiles", without_frequency_files(), "unknown"}),
                         [](const testing::TestParamInfo<frequency_case>& info) { return info.param.name; });

TEST_F(EndToEnd, NoFrequencyFileIsNoAlarmInALongerRun) {
    kernel_files files;
    files.cpus = without_frequency_files();
    auto run = start({"2", "2000"}, files);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_TRUE(run->output().starts_with("\x1b[2J")) << run->output();
    EXPECT_EQ(run->count("could not open"), 0);
    EXPECT_EQ(run->count("  Max frequency: unknown\n"), 2);
}

struct meminfo_case {
    const char* name;
    std::string meminfo;
    std::string title;
};

void PrintTo(const meminfo_case& c, std::ostream* out) { *out << c.name; }

class MemoryFigure : public EndToEnd, public testing::WithParamInterface<meminfo_case> {};

TEST_P(MemoryFigure, ComesFromTheNamedLines) {
    kernel_files files;
    files.meminfo = GetParam().meminfo;
    auto run = start({"--memory", "1", "2000"}, files);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("\n- Memory Used: " + GetParam().title + "\n100%|"), 1) << run->output();
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, MemoryFigure,
    testing::Values(
        // The old "total: used: free:" table above the named lines.
        meminfo_case{"OldTableOnTop",
                     "        total:    used:    free:  shared: buffers:  cached:\n"
                     "Mem:  62054400 60448768  1605632        0  1916928 32907264\n"
                     "Swap: 34365440  2473984 31891456\n"
                     "MemTotal:      4060600 kB\nMemFree:        1000000 kB\nMemShared:           0 kB\n"
                     "Buffers:         100000 kB\nCached:          500000 kB\n",
                     "2.46/4.06 GB"},
        // Before Linux 3.14: MemFree + Buffers + Cached are available.
        meminfo_case{"WithoutMemAvailable",
                     "MemTotal:        3742444 kB\nMemFree:          178904 kB\nBuffers:          254828 kB\n"
                     "Cached:           746400 kB\nSwapCached:            0 kB\n",
                     "2.56/3.74 GB"},
        // The kernel's own figure wherever it stands, not the estimate of
        // the lines before it.
        meminfo_case{"MemAvailableAfterCached",
                     "MemTotal:       16000000 kB\nMemFree:         2000000 kB\nBuffers:          500000 kB\n"
                     "Cached:          3000000 kB\nMemAvailable:    8000000 kB\n",
                     "8.00/16.00 GB"},
        meminfo_case{"AvailableAboveTotal",
                     "MemTotal:       16303672 kB\nMemFree:         1000000 kB\nMemAvailable:   20000000 kB\n",
                     "0.00/16.30 GB"}),
    [](const testing::TestParamInfo<meminfo_case>& info) { return info.param.name; });

// The aggregate line as a machine up for months writes it: ten counters of up
// to 12 digits, steal and guest among them, and a guest counter of 20 digits
// (beyond any signed 64-bit value, and counted in neither sum), over 100
// bytes in all. 30 of the window's 80 ticks were busy.
TEST_F(EndToEnd, CpuFigureOfALongAggregateLine) {
    const auto line = [](int64_t user, int64_t idle) {
        return "cpu  " + std::to_string(user) + " 123456789 98765432109 " + std::to_string(idle) +
               " 2345678901 0 345678901 456789012345 18446744073709551615 0\n";
    };
    const std::string before = line(123456789012, 987654321098);
    const std::string after = line(123456789012 + 30, 987654321098 + 50);
    ASSERT_GT(before.size(), 100U);
    kernel_files files;
    files.stat_is_served = true;
    folder_ = std::make_unique<fixture_folder>(files);
    const std::string cpus = STAT_4_CORES.substr(STAT_4_CORES.find("cpu0"));
    // Open 0 counts the CPUs; the sample reads opens 1 and 2.
    open_server stat(folder_->path() + "/stat", [&](int n) { return (n < 2 ? before : after) + cpus; });
    auto run = std::make_unique<terminal_run>(std::vector<std::string>{zentrak_binary(), "--cpu", "1", "200000"},
                                              folder_->path(), files);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("\n- CPU Used: 37.50%\n"), 1) << run->output();
    EXPECT_EQ(stat.opens().size(), 3U);
}

struct missing_case {
    const char* name;
    kernel_files files;
    const char* path;
    std::string message;
    const char* panel;       // the panel whose worker reads the file in every pass
    std::string replacement; // laid over the file mid-run, in the fixture folder or absolute
};

void PrintTo(const missing_case& c, std::ostream* out) { *out << c.name; }

class MissingKernelFile : public EndToEnd, public testing::WithParamInterface<missing_case> {
protected:
    // Status 1 with the file's message once, no screen, and no process left
    // behind; an endless file (/dev/zero) is read only up to a bound.
    void expect_the_run_ends() {
        auto run = start({"5", "1000"}, GetParam().files);
        ASSERT_EQ(ending_of(*run, 10s), "exit 1");
        EXPECT_EQ(run->output(), GetParam().message) << "one message, and nothing else";
        EXPECT_TRUE(run->nothing_left());
    }
};

TEST_P(MissingKernelFile, EndsTheRun) { expect_the_run_ends(); }

// Files whose flaw shows at the start only (the aggregate line is still there
// for every sample).
class UnusableKernelFile : public MissingKernelFile {};

TEST_P(UnusableKernelFile, EndsTheRun) { expect_the_run_ends(); }

// A file that goes in the middle of a run (a container's /proc unmounted):
// its worker says so and ends, the run goes on to its last screen, and then
// says which panel stood still, with status 1.
TEST_P(MissingKernelFile, IsReportedWhenItGoesMidRun) {
    auto run = start({"--memory", "--cpu", "20", "50000"});
    ASSERT_TRUE(run->wait_for("- 20 samples", 10s, 3));
    const std::string& replacement = GetParam().replacement;
    ASSERT_TRUE(lay_over_in_run(
        run->pid(), replacement.starts_with('/') ? replacement : folder_->path() + "/" + replacement, GetParam().path));
    ASSERT_EQ(ending_of(*run, 15s), "exit 1");
    EXPECT_EQ(run->count(GetParam().message), 1) << run->output();
    EXPECT_EQ(run->count("- 20 samples"), 20);
    EXPECT_TRUE(run->output().ends_with(stopped_early(GetParam().panel, "exited with status 1")))
        << run->output().substr(run->output().rfind("\x1b[2J"));
    EXPECT_TRUE(run->nothing_left());
}

kernel_files without_stat() {
    kernel_files files;
    files.stat.reset();
    return files;
}

kernel_files without_meminfo() {
    kernel_files files;
    files.meminfo.reset();
    return files;
}

kernel_files stat_from(const std::string& path) {
    kernel_files files;
    files.stat_from = path;
    return files;
}

kernel_files meminfo_from(const std::string& path) {
    kernel_files files;
    files.meminfo_from = path;
    return files;
}

kernel_files with_stat(const std::string& stat) {
    kernel_files files;
    files.stat = stat;
    return files;
}

kernel_files with_meminfo(const std::string& meminfo) {
    kernel_files files;
    files.meminfo = meminfo;
    return files;
}

const std::string UNREADABLE_STAT = "could not read /proc/stat";

const std::string UNREADABLE_MEMINFO = "could not read /proc/meminfo";

INSTANTIATE_TEST_SUITE_P(Files, MissingKernelFile,
                         testing::Values(missing_case{"Stat", without_stat(), "/proc/stat", "could not open /proc/stat",
                                                      "CPU", "unopenable.sock"},
                                         missing_case{"Meminfo", without_meminfo(), "/proc/meminfo",
                                                      "could not open /proc/meminfo", "memory", "unopenable.sock"},
                                         missing_case{"EmptyStat", stat_from("/dev/null"), "/proc/stat",
                                                      UNREADABLE_STAT, "CPU", "/dev/null"},
                                         missing_case{"EmptyMeminfo", meminfo_from("/dev/null"), "/proc/meminfo",
                                                      UNREADABLE_MEMINFO, "memory", "/dev/null"},
                                         missing_case{"StatOfZeros", stat_from("/dev/zero"), "/proc/stat",
                                                      UNREADABLE_STAT, "CPU", "/dev/zero"},
                                         missing_case{"MeminfoOfZeros", meminfo_from("/dev/zero"), "/proc/meminfo",
                                                      UNREADABLE_MEMINFO, "memory", "/dev/zero"},
                                         missing_case{"StatOfRandomBytes", stat_from("/dev/urandom"), "/proc/stat",
                                                      UNREADABLE_STAT, "CPU", "/dev/urandom"},
                                         missing_case{"MeminfoOfRandomBytes", meminfo_from("/dev/urandom"),
                                                      "/proc/meminfo", UNREADABLE_MEMINFO, "memory", "/dev/urandom"}),
                         [](const testing::TestParamInfo<missing_case>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableKernelFile,
    testing::Values(missing_case{"StatWithoutCpuLines", with_stat("cpu  1 2 3 4 5 6 7 8 0 0\nintr 1\nctxt 2\n"),
                                 "/proc/stat", UNREADABLE_STAT, "CPU", ""},
                    missing_case{"MeminfoWithoutMemTotal", with_meminfo("MemFree: 1 kB\nMemAvailable: 5 kB\n"),
                                 "/proc/meminfo", UNREADABLE_MEMINFO, "memory", ""},
                    missing_case{"MeminfoWithoutAvailableFigure",
                                 with_meminfo("MemTotal: 16303672 kB\nMemFree: 1000000 kB\nBuffers: 5 kB\n"),
                                 "/proc/meminfo", UNREADABLE_MEMINFO, "memory", ""}),
    [](const testing::TestParamInfo<missing_case>& info) { return info.param.name; });

struct layout_case {
    const char* name;
    std::string meminfo;
    std::string title;
};

void PrintTo(const layout_case& c, std::ostream* out) { *out << c.name; }

class MeminfoOpens : public EndToEnd, public testing::WithParamInterface<layout_case> {};

TEST_P(MeminfoOpens, AreOnePerSample) {
    // Once at the start for the total, then once per memory sample, a kernel
    // before MemAvailable too; the CPU worker and the coordinator read it never.
    kernel_files files;
    files.meminfo_is_served = true;
    folder_ = std::make_unique<fixture_folder>(files);
    open_server meminfo(folder_->path() + "/meminfo", [](int) { return GetParam().meminfo; });
    auto run = std::make_unique<terminal_run>(std::vector<std::string>{zentrak_binary(), "6", "20000"}, folder_->path(),
                                              files);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("\n- Memory Used: " + GetParam().title + "\n"), 6) << run->output();
    EXPECT_EQ(meminfo.opens().size(), 7U);
}

INSTANTIATE_TEST_SUITE_P(Kernels, MeminfoOpens,
                         testing::Values(layout_case{"Current", MEMINFO, "6.43/16.30 GB"},
                                         layout_case{"BeforeMemAvailable",
                                                     "MemTotal:        3742444 kB\nMemFree:          178904 kB\n"
                                                     "Buffers:          254828 kB\nCached:           746400 kB\n",
                                                     "2.56/3.74 GB"}),
                         [](const testing::TestParamInfo<layout_case>& info) { return info.param.name; });

} // namespace
