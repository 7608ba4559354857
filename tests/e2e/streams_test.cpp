// Standard input and output closed, failing or gone, and descriptor limits.
#include "harness.hpp"

namespace {

using namespace e2e;

TEST_F(EndToEnd, ClosedStandardInputLeavesEveryPanelRunning) {
    // Started with standard input closed (as some supervisors do), descriptor 0
    // is the first free one: a pipe, or a kernel file a worker opens.
    auto run = start_in_shell("exec \"$0\" 3 10000 <&-");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    for (const char* title : {"- 3 samples", "\n- Memory Used: ", "\n- CPU Used: ", "\n- Number of Cores: "}) {
        EXPECT_EQ(run->count(title), 3) << title;
    }
    EXPECT_EQ(run->count("could not open"), 0);
    EXPECT_TRUE(run->nothing_left());
}

TEST_F(EndToEnd, LongRunUnderALowDescriptorLimitKeepsUpdating) {
    // A descriptor lost per sample would freeze a panel after some 25 samples
    // here ("could not open"), while the run still ended with status 0.
    auto run = start_in_shell("ulimit -n 32 && exec \"$0\" --memory --cpu 400 200");
    file_rewriter memory(folder_->path() + "/meminfo", meminfo_at_step);
    ASSERT_EQ(ending_of(*run, 30s), "exit 0");
    EXPECT_EQ(run->count("- 400 samples"), 400);
    EXPECT_EQ(run->count("could not open"), 0);
    // Where the last 100 memory titles begin.
    const std::string& out = run->output();
    std::size_t at = out.size();
    for (int screen = 0; screen < 100; ++screen) {
        at = out.rfind("\n- Memory Used: ", at - 1);
        ASSERT_NE(at, std::string::npos);
    }
    EXPECT_GE(count_distinct_lines(out, "\n- Memory Used: ", at), 2U) << "the memory panel froze";
}

struct call_failure_case {
    const char* name;
    std::string script;
    std::string report; // what perror says on standard error
};

void PrintTo(const call_failure_case& c, std::ostream* out) { *out << c.name; }

class CallFailure : public EndToEnd, public testing::WithParamInterface<call_failure_case> {};

// A call the run cannot do without fails (nobody can see the screens any
// more, or no descriptor is left): status 1 at once, the call named, nothing left.
TEST_P(CallFailure, EndsWithStatusOne) {
#ifdef ZENTRAK_EMULATED
    if (std::string(GetParam().name) == "NoDescriptorLeftForAPipe") {
        GTEST_SKIP() << "the emulator's own descriptors count against the limit";
    }
#endif
    auto run = start_in_shell(GetParam().script);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0") << "the script did not end: zentrak spins";
    EXPECT_EQ(run->count("status 1\n"), 1) << run->output();
    EXPECT_EQ(run->count(GetParam().report), 1) << "the failed call is reported on standard error";
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CallFailure,
    testing::Values(
        call_failure_case{"ReaderClosedWithSigpipeIgnored",
                          "trap '' PIPE; { \"$0\" 100000 1000; echo \"status $?\" >&2; } | head -c 100 >/dev/null",
                          "write: "},
        call_failure_case{"OutputClosed", "\"$0\" 100000 1000 >&-; echo \"status $?\"", "write: "},
        // Standard input, output and error, and the /proc/stat read before the pipes.
        call_failure_case{"NoDescriptorLeftForAPipe", "ulimit -n 4; \"$0\" 5 1000; echo \"status $?\"",
                          "pipe: Too many open files"}),
    [](const testing::TestParamInfo<call_failure_case>& info) { return info.param.name; });

TEST_F(EndToEnd, ReaderGoingAwayEndsEverything) {
    auto run = start_in_shell("\"$0\" 100000 1000 | head -c 100 >/dev/null");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0") << "the pipeline hung";
    EXPECT_TRUE(run->nothing_left());
}

// A pids cgroup of this test's own that allows `limit` processes; removed
// once its processes are gone. Empty path() when none can be made, and
// why_not() says which cause held.
class pids_group {
public:
    explicit pids_group(int limit) {
        // cgroup v1 has a pids hierarchy of its own; v2 one tree for all.
        std::string root = "/sys/fs/cgroup/pids";
        if (!std::filesystem::exists(root + "/cgroup.procs")) {
            root = "/sys/fs/cgroup";
            if (!std::filesystem::exists(root + "/cgroup.controllers")) {
                why_not_ = "no cgroup2 is mounted at /sys/fs/cgroup, nor a pids hierarchy of cgroup v1 "
                           "(mount -t cgroup2 none /sys/fs/cgroup)";
                return;
            }
            std::ifstream controllers(root + "/cgroup.controllers");
            std::string all;
            std::getline(controllers, all);
            if (all.find("pids") == std::string::npos) {
                why_not_ = "the cgroup2 at /sys/fs/cgroup has no pids controller";
                return;
            }
            if (geteuid() != 0) {
                why_not_ = "a pids cgroup needs root";
                return;
            }
            if (!write_file(root + "/cgroup.subtree_control", "+pids")) {
                why_not_ = "the pids controller cannot be enabled in /sys/fs/cgroup (read-only, or inside a "
                           "cgroup that has processes)";
                return;
            }
        }
        std::string folder = root + "/zentrak-e2e-" + std::to_string(getpid()) + "-" + std::to_string(limit);
        if (mkdir(folder.c_str(), 0755) != 0 || !write_file(folder + "/pids.max", std::to_string(limit))) {
            why_not_ = geteuid() != 0 ? "a pids cgroup needs root" : "a pids cgroup cannot be made in " + root;
            rmdir(folder.c_str());
            return;
        }
        path_ = folder;
    }
    const std::string& why_not() const { return why_not_; }
    ~pids_group() {
        for (const auto deadline = clock_type::now() + 3s;
             !path_.empty() && rmdir(path_.c_str()) != 0 && errno == EBUSY && clock_type::now() < deadline;) {
            std::this_thread::sleep_for(10ms);
        }
    }
    pids_group(const pids_group&) = delete;
    pids_group& operator=(const pids_group&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string why_not_;
};

class ProcessLimit : public EndToEnd, public testing::WithParamInterface<int> {};

// Under a pids limit (a container's, a systemd unit's TasksMax) one of the
// forks fails: the first, the second, or the cores worker's. zentrak says so
// and ends with status 1, and no worker is left behind.
TEST_P(ProcessLimit, FailedForkIsReported) {
#ifdef ZENTRAK_EMULATED
    GTEST_SKIP() << "the emulator's own threads count against the limit";
#endif
    pids_group group(GetParam());
    if (group.path().empty()) {
        GTEST_SKIP() << group.why_not();
    }
    auto run = start_in_shell("\"$0\" 5 1000; echo \"status $?\"", joining(group.path() + "/cgroup.procs"));
    ASSERT_EQ(ending_of(*run, 10s), "exit 0") << run->output();
    EXPECT_EQ(run->count("fork: Resource temporarily unavailable\n"), 1) << run->output();
    EXPECT_EQ(run->count("status 1\n"), 1) << run->output();
    EXPECT_TRUE(run->nothing_left());
}

// The shell that runs zentrak counts as one process.
INSTANTIATE_TEST_SUITE_P(Limits, ProcessLimit, testing::Values(2, 3, 4), [](const testing::TestParamInfo<int>& info) {
    return "OnlyRoomFor" + std::to_string(info.param - 1);
});

class SmallPipes : public EndToEnd, public testing::WithParamInterface<std::vector<std::string>> {};

// A user whose pipe allowance is spent gets pipes of a page or two: a frame
// (8194 bytes) no longer fits in one, so every worker's write waits for the
// coordinator, and no end of a pipe may stay open where it is not used.
TEST_P(SmallPipes, OfAUserOverItsAllowanceEndTheRun) {
#ifdef ZENTRAK_EMULATED
    GTEST_SKIP() << "the emulator's wrapper is a script, and the other user may not reach the binary it names";
#endif
    if (const long page = sysconf(_SC_PAGESIZE); page > 4096) {
        GTEST_SKIP() << "a page here is " << page << " bytes (ppc64el and some arm64 kernels): "
                     << "a pipe of one page holds a whole frame";
    }
    kernel_files files;
    folder_ = std::make_unique<fixture_folder>(files);
    std::vector<std::string> args = GetParam();
    args.insert(args.begin(), zentrak_binary());
    run_options options;
    options.small_pipes = true;
    auto run = std::make_unique<terminal_run>(args, folder_->path(), files, options);
    ASSERT_EQ(run->setup_error(), "");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0") << run->output();
    EXPECT_EQ(run->count("- " + GetParam()[0] + " samples"), std::stoi(GetParam()[0]));
    EXPECT_EQ(run->count(CORES_PANEL), std::stoi(GetParam()[0]));
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Limits, SmallPipes,
                         testing::Values(std::vector<std::string>{"0"}, std::vector<std::string>{"3", "1000"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& info) {
                             return "Samples" + info.param[0];
                         });

} // namespace
