// zentrak as scripts, shells and supervisors start it: a background job that
// outlives its shell, an interrupt where nobody can answer, timeout, a
// container's first process started in the background, a parent that ignored
// SIGCHLD, SIGHUP and SIGTERM ignored from the start, a terminal set to tostop.
#include "harness.hpp"

namespace {

using namespace e2e;

// The shell's text for a path of the test's own.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

struct background_case {
    const char* name;
    const char* after_start; // what the user types between the start and exit
};

void PrintTo(const background_case& c, std::ostream* out) { *out << c.name; }

class BackgroundJobOfAShellThatExits : public EndToEnd, public testing::WithParamInterface<background_case> {};

// `zentrak ... > log &`, then the shell exits (a script returns, a user logs
// out): the job's group is orphaned while the sampling workers are stopped
// between frames. The run must still go on whole, every panel live, to status
// 0, as vmstat beside it does.
TEST_P(BackgroundJobOfAShellThatExits, RunsToItsLastScreen) {
    scratch_file out;
    scratch_file err;
    scratch_file status;
    scratch_file vmstat_log;
    auto run = start_command_on_a_changing_machine({"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"});
    // The job's subshell waits for zentrak and says how it ended.
    run->type("(" + quoted(zentrak_binary()) + " 30 100000 >" + quoted(out.path()) + " 2>" + quoted(err.path()) +
              "; echo \"status $?\" >" + quoted(status.path()) + ") & " + GetParam().after_start + "vmstat 1 2 >" +
              quoted(vmstat_log.path()) + " & sleep 0.5; exit\n");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0") << "the shell exits, its job goes on";
    EXPECT_EQ(wait_for_line_in(status.path(), 20s), "status 0");
    const std::string screens = out.text();
    EXPECT_EQ(count_in(screens, "- 30 samples"), 30);
    EXPECT_EQ(err.text(), "");
    // Live to the end: the last screens' panels still grow by a column each,
    // whatever their figures (a starved emulator may repeat a CPU figure);
    // a panel whose worker was hung up stands still.
    const std::size_t late = screens.find("- 30 samples", screens.size() * 2 / 3);
    ASSERT_NE(late, std::string::npos);
    for (const char* title : {"\n- Memory Used: ", "\n- CPU Used: "}) {
        EXPECT_GE(count_distinct_panels(screens, title, late), 3U) << title << "stood still";
    }
    EXPECT_EQ(vmstat_log.count("\n"), 4) << "the reference, vmstat, ran to its end too";
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Jobs, BackgroundJobOfAShellThatExits,
                         testing::Values(background_case{"Exit", ""}, background_case{"DisownThenExit", "disown; "}),
                         [](const testing::TestParamInfo<background_case>& info) { return info.param.name; });

// The prompt reads the terminal: a process group in the background (under
// timeout, a job started with &) would be stopped by SIGTTIN there, and its
// script would wait for ever. There SIGINT ends zentrak as any program.
struct timeout_case {
    const char* name;
    const char* options;
    const char* status; // what the script sees
};

void PrintTo(const timeout_case& c, std::ostream* out) { *out << c.name; }

class InterruptUnderTimeout : public EndToEnd, public testing::WithParamInterface<timeout_case> {};

// In a script, timeout's interrupt ends zentrak; the script sees timeout's
// own 124, or with --preserve-status zentrak's 130, as the README says.
TEST_P(InterruptUnderTimeout, EndsTheRun) {
    auto run =
        start_in_shell(std::string("timeout ") + GetParam().options + " -s INT 1 \"$0\" 40 100000; echo \"rc=$?\"");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count(std::string("rc=") + GetParam().status + "\n"), 1)
        << run->output().substr(run->output().rfind("\x1b[2J"));
    EXPECT_EQ(run->count(PROMPT), 0);
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Scripts, InterruptUnderTimeout,
                         testing::Values(timeout_case{"Plain", "", "124"},
                                         timeout_case{"PreserveStatus", "--preserve-status", "130"}),
                         [](const testing::TestParamInfo<timeout_case>& info) { return info.param.name; });

TEST_F(EndToEnd, InterruptOfABackgroundJobEndsTheRun) {
    // With job control the job has a group of its own, not the terminal's
    // foreground, and SIGINT is not ignored in it. zentrak dies of the signal
    // itself, as any program does: bash tells such a job "Interrupt", and a
    // supervisor sees a death by SIGINT, not an exit with status 130.
    auto run = start_in_shell("exec /bin/bash -c 'set -m; \"$0\" 40 100000 & wait $!; echo \"rc=$?\"' \"$0\"");
    const pid_t coordinator = wait_for_only_child(run->pid());
    ASSERT_GT(coordinator, 0);
    ASSERT_TRUE(run->wait_for("- 40 samples", 10s, 2));
    ASSERT_TRUE(wait_until_catching_interrupts(coordinator));
    kill(coordinator, SIGINT);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    const std::string tail = run->output().substr(run->output().rfind("\x1b[2J"));
    EXPECT_EQ(run->count("rc=130"), 1) << tail;
    EXPECT_EQ(run->count("Interrupt"), 1) << "no death by the signal:" << tail;
    EXPECT_EQ(run->count(PROMPT), 0);
    EXPECT_TRUE(run->nothing_left());
}

// A container's first process in a background job (unshare -fp --mount-proc
// ... &, then kill -INT %1): no group id is visible in its namespace, yet it
// must see that it is not the foreground. The run ends at once with the
// signal's status, asks nothing in the shell's terminal and never spins on a
// read that the kernel would answer with a SIGTTIN that it drops.
TEST_F(EndToEnd, InterruptOfAFirstProcessInTheBackgroundEndsTheRun) {
    // The propagation stays as the harness made it (private): in a chroot,
    // whose root is no mount point, unshare could not change it.
    // The shell sends the interrupt once the test has seen a screen (its
    // dispositions are set before the first), when the go file appears.
    scratch_file go;
    std::filesystem::remove(go.path());
    auto run =
        start_in_shell("exec /bin/bash -c 'set -m; unshare --fork --pid --mount-proc --propagation unchanged "
                       "\"$0\" 1000 100000 & "
                       "while [ ! -e " +
                       quoted(go.path()) + " ]; do sleep 0.02; done; kill -INT %1; wait %1; echo \"rc=$?\"' \"$0\"");
    const pid_t unshare_proc = wait_for_child_named(run->pid(), "unshare");
    ASSERT_GT(unshare_proc, 0);
    ASSERT_GT(wait_for_only_child(unshare_proc), 0);
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s)) << "its screens come before the interrupt";
    ASSERT_TRUE(write_file(go.path(), "go\n"));
    const auto sent = clock_type::now();
    ASSERT_TRUE(run->wait_for("rc=", 10s)) << "zentrak waits for an answer nobody can give";
    EXPECT_LT(clock_type::now() - sent, 3s) << "the run went on after the interrupt";
    EXPECT_EQ(run->count("rc=130"), 1) << run->output().substr(run->output().rfind("\x1b[2J"));
    EXPECT_EQ(run->count(PROMPT), 0);
    ASSERT_EQ(ending_of(*run, 5s), "exit 0");
    EXPECT_TRUE(run->nothing_left());
}

class FirstProcessStartedInTheBackground : public EndToEnd, public testing::WithParamInterface<int> {};

// A shell without job control starts a background job with SIGINT ignored;
// as a container's first process it must still end on SIGTERM (docker stop)
// and SIGHUP, with the signal's status.
TEST_P(FirstProcessStartedInTheBackground, EndsOnTerminationAndHangUp) {
    auto run = start_in_shell("unshare --fork --pid \"$0\" 1000 100000 & wait $!; echo \"rc=$?\"");
    const pid_t unshare_proc = wait_for_only_child(run->pid());
    ASSERT_GT(unshare_proc, 0);
    const pid_t first = wait_for_only_child(unshare_proc);
    ASSERT_GT(first, 0);
    // Its dispositions are set before its first screen.
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s, 2));
    kill(first, GetParam());
    ASSERT_EQ(ending_of(*run, 5s), "exit 0");
    EXPECT_EQ(run->count("rc=" + std::to_string(128 + GetParam())), 1) << run->output();
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstProcessStartedInTheBackground, testing::Values(SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); });

class IgnoredAtTheStart : public EndToEnd, public testing::WithParamInterface<int> {};

// nohup, or a supervisor's trap: a SIGHUP or SIGTERM ignored from the start
// stays ignored.
TEST_P(IgnoredAtTheStart, StaysIgnored) {
    auto run = start_in_shell("trap '' HUP TERM; exec \"$0\" 8 100000");
    ASSERT_TRUE(run->wait_for("- 8 samples", 10s, 2));
    kill(run->pid(), GetParam());
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 8 samples"), 8);
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredAtTheStart, testing::Values(SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); });

TEST_F(EndToEnd, NohupRunGoesOnWhenTheTerminalCloses) {
    scratch_file out;
    scratch_file status;
    auto run = start_in_shell("nohup sh -c '\"$0\" 10 100000; echo \"status $?\" >\"$1\"' \"$0\" " +
                              quoted(status.path()) + " >" + quoted(out.path()) + " 2>/dev/null & wait");
    ASSERT_TRUE(out.wait_for("- 10 samples", 10s, 2));
    run->hang_up();
    EXPECT_EQ(ending_of(*run, 5s), "killed by SIGHUP") << "the shell is hung up";
    EXPECT_EQ(wait_for_line_in(status.path(), 10s), "status 0");
    EXPECT_EQ(out.count("- 10 samples"), 10);
    EXPECT_TRUE(run->nothing_left());
}

TEST_F(EndToEnd, HangUpOfTheTerminalEndsTheWholeRun) {
    auto run = start({"1000", "100000"});
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s, 2));
    run->hang_up();
    EXPECT_EQ(ending_of(*run, 5s), "killed by SIGHUP");
    EXPECT_TRUE(run->nothing_left());
}

// The stopped-early line is for the person, not for the log of screens.
TEST_F(EndToEnd, StoppedEarlyLineGoesToStandardError) {
    scratch_file out;
    scratch_file err;
    auto run = start_in_shell("exec \"$0\" 20 50000 >" + quoted(out.path()) + " 2>" + quoted(err.path()));
    ASSERT_TRUE(out.wait_for("- 20 samples", 10s, 3));
    const pid_t worker = wait_for_child_named(run->pid(), "zentrak-mem");
    ASSERT_GT(worker, 0);
    kill(worker, SIGKILL);
    ASSERT_EQ(ending_of(*run, 10s), "exit 1");
    EXPECT_EQ(err.text(), stopped_early("memory", "was killed by signal 9"));
    EXPECT_EQ(out.count("stopped early"), 0);
    EXPECT_EQ(out.count("- 20 samples"), 20);
    EXPECT_TRUE(run->nothing_left());
}

// A worker's message to a terminal set to tostop is printed: the worker is
// not stopped by SIGTTOU for good, and the run goes on to its last screen.
TEST_F(EndToEnd, WorkerMessageReachesATerminalSetToTostop) {
    run_options options;
    options.tostop = true;
    auto run = start({"--memory", "--cpu", "20", "50000"}, {}, options);
    ASSERT_TRUE(run->wait_for("- 20 samples", 10s, 3));
    ASSERT_TRUE(lay_over_in_run(run->pid(), folder_->path() + "/unopenable.sock", "/proc/stat"));
    ASSERT_EQ(ending_of(*run, 15s), "exit 1");
    EXPECT_EQ(run->count("could not open /proc/stat"), 1);
    EXPECT_EQ(run->count("- 20 samples"), 20);
    EXPECT_TRUE(run->output().ends_with(stopped_early("CPU", "exited with status 1")));
    EXPECT_TRUE(run->nothing_left());
}

// A balloon driver, a hot-plug or a container's new limit: each sample shows
// the moment's total, read with the available memory.
TEST_F(EndToEnd, MemoryTotalThatChangesMidRunIsShown) {
    kernel_files files;
    files.meminfo_is_served = true;
    folder_ = std::make_unique<fixture_folder>(files);
    open_server meminfo(folder_->path() + "/meminfo", [](int n) -> std::string {
        if (n == 0) {
            return MEMINFO; // the check at the start
        }
        return n % 2 == 1 ? "MemTotal: 12000000 kB\nMemFree: 1000 kB\nMemAvailable: 4000000 kB\n"
                          : "MemTotal: 16000000 kB\nMemFree: 1000 kB\nMemAvailable: 12000000 kB\n";
    });
    auto run = std::make_unique<terminal_run>(std::vector<std::string>{zentrak_binary(), "--memory", "4", "20000"},
                                              folder_->path(), files);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("\n- Memory Used: 8.00/12.00 GB\n"), 2) << run->output();
    EXPECT_EQ(run->count("\n- Memory Used: 4.00/16.00 GB\n"), 2);
    EXPECT_EQ(meminfo.opens().size(), 5U) << "one read a sample";
}

} // namespace
