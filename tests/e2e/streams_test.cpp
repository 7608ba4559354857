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

} // namespace
