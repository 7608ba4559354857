// Workers that die, stall, are woken from outside, or are named in ps.
#include "harness.hpp"

namespace {

using namespace e2e;

TEST_F(EndToEnd, CoresWorkerEndingWithoutItsFrameLeavesThePanelUnknown) {
    auto run = start({"--cores"}, with_frequency_fifo()); // the cores worker waits there until killed
    const pid_t cores = wait_for_child_named(run->pid(), "zentrak-cores");
    ASSERT_GT(cores, 0);
    kill(cores, SIGKILL);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_TRUE(run->output().ends_with("\n- Number of Cores: 4\n  Max frequency: unknown\n" + BOXES_4))
        << run->output();
    EXPECT_TRUE(run->nothing_left());
}

TEST_F(EndToEnd, WorkersAreNamedAfterTheirPanels) {
    // The frequency file is a FIFO: the cores worker waits in its open until
    // the test has read every name.
    auto run = start({"2", "100000"}, with_frequency_fifo());
    // A worker just forked still has the coordinator's name for a moment.
    const std::vector<std::string> expected{"zentrak-cores", "zentrak-cpu", "zentrak-mem"};
    std::vector<std::string> names;
    for (const auto deadline = clock_type::now() + 10s; names != expected && clock_type::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
        names.clear();
        for (pid_t child : children_of(run->pid())) {
            names.push_back(comm_of(child));
        }
        std::ranges::sort(names);
    }
    EXPECT_EQ(names, expected);
    const int fifo = open((folder_->path() + "/cpu/" + MAX_FREQ_FILE).c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(write(fifo, "4700000\n", 8), 8);
    close(fifo);
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count(CORES_PANEL), 2);
}

class KilledWorkers : public EndToEnd, public testing::WithParamInterface<bool> {};

// Also under a parent that ignored SIGCHLD (a daemon, a launcher): the kernel
// would collect the workers unseen, unless zentrak sets it to its default.
TEST_P(KilledWorkers, LeaveTheirLastPanels) {
    run_options options;
    options.child_signal_ignored = GetParam();
    auto run = start({"20", "50000"}, {}, options);
    ASSERT_TRUE(run->wait_for("- 20 samples", 10s, 3));
    const std::vector<pid_t> workers = children_of(run->pid());
    ASSERT_EQ(workers.size(), 2U) << "the CPU and memory workers (the cores worker has ended)";
    for (pid_t worker : workers) {
        kill(worker, SIGKILL);
    }
    ASSERT_EQ(ending_of(*run, 10s), "exit 1");
    EXPECT_EQ(run->count("- 20 samples"), 20);
    const std::string last = run->output().substr(run->output().rfind("\x1b[2J"));
    EXPECT_NE(last.find("- Memory Used: 6.43/16.30 GB"), std::string::npos);
    EXPECT_NE(last.find("- CPU Used: 0.00%"), std::string::npos);
    // After the last screen, each panel that stood still is named.
    EXPECT_TRUE(last.ends_with(CORES_PANEL + stopped_early("memory", "was killed by signal 9") +
                               stopped_early("CPU", "was killed by signal 9")))
        << last;
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Parents, KilledWorkers, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "ChildSignalIgnored" : "ChildSignalDefault");
});

// A continue from outside (kill -CONT of a worker) wakes the stopped worker
// early: it sends a frame ahead, and the screen must still show the newest
// sample, not one a pass old. The job's own stop and continue (kill -STOP and
// -CONT of its group, fg and bg) reach the coordinator alone.
TEST_F(EndToEnd, ContinuesFromOutsideNeverMakeThePanelLag) {
    kernel_files files;
    files.meminfo_is_served = true;
    folder_ = std::make_unique<fixture_folder>(files);
    open_server meminfo(folder_->path() + "/meminfo", meminfo_used_at_open);
    auto run = std::make_unique<terminal_run>(std::vector<std::string>{zentrak_binary(), "--memory", "12", "250000"},
                                              folder_->path(), files);
    const pid_t worker = wait_for_child_named(run->pid(), "zentrak-mem");
    ASSERT_GT(worker, 0);
    int job_continues_seen = 0;
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(run->wait_for("- 12 samples", 10s, 2 * round));
        // The worker stopped after the sample it took for the next screen.
        std::size_t opens = 0;
        for (const auto deadline = clock_type::now() + 5s; clock_type::now() < deadline;) {
            opens = meminfo.opens().size();
            std::this_thread::sleep_for(20ms);
            if (state_of(worker) == 'T' && meminfo.opens().size() == opens) {
                break;
            }
        }
        ASSERT_EQ(state_of(worker), 'T');
        run->settle(10ms);
        const int screens = run->count("- 12 samples");
        // The group's leader, the coordinator, is running: its group is this run's.
        kill(-run->pid(), SIGSTOP);
        kill(-run->pid(), SIGCONT);
        std::this_thread::sleep_for(100ms);
        // Unless the interval ended meanwhile (then the coordinator itself
        // continued the worker), the job's continue must not have reached it.
        if (!run->wait_for("- 12 samples", 1ms, screens + 1)) {
            EXPECT_EQ(meminfo.opens().size(), opens) << "the job's continue woke the worker";
            EXPECT_EQ(state_of(worker), 'T');
            ++job_continues_seen;
        }
        kill(worker, SIGCONT);
        ASSERT_TRUE(meminfo.wait_for_opens(opens + 1, 5s)) << "the continue woke the worker";
    }
    EXPECT_GE(job_continues_seen, 1) << "every round's interval ended before its look";
    ASSERT_TRUE(run->wait_for("- 12 samples", 10s, 8));
    // Right after a screen the worker has taken at most the sample after it.
    const int shown = newest_memory_figure(run->output());
    const int newest = static_cast<int>(meminfo.opens().size()) - 1;
    EXPECT_GE(shown, newest - 1) << "the panel lags " << newest - shown << " samples";
    ASSERT_EQ(ending_of(*run, 20s), "exit 0") << "a worker that ran out of samples early is no fault";
    EXPECT_TRUE(run->nothing_left());
}

enum class fault_moment { mid_run, before_first_frame, during_prompt, while_its_frame_is_late };

struct fault_case {
    const char* name;
    const char* victim;
    fault_moment when;
};

void PrintTo(const fault_case& c, std::ostream* out) { *out << c.name; }

class WorkerFault : public EndToEnd, public testing::WithParamInterface<fault_case> {};

// One worker dies alone: the run ends on time with status 1 and names the
// panel that stood still, the other panel keeps changing, and nothing is left.
TEST_P(WorkerFault, LeavesTheOtherPanelRunning) {
    const fault_case& c = GetParam();
    // The CPU count is read before the forks; held from there, the first sample waits.
    const bool held = c.when == fault_moment::before_first_frame;
    auto run = start_on_a_changing_machine({"--memory", "--cpu", "30", "60000"}, held);
    if (held) {
        ASSERT_TRUE(stat_->wait_for_opens(1, 10s));
    }
    const pid_t victim = wait_for_child_named(run->pid(), c.victim);
    ASSERT_GT(victim, 0);
    if (c.when == fault_moment::mid_run) {
        ASSERT_TRUE(run->wait_for("- 30 samples", 10s, 3));
        // The CPU worker in the middle of its sample, not stopped after a frame.
        for (const auto deadline = clock_type::now() + 5s;
             std::string(c.victim) == "zentrak-cpu" && state_of(victim) != 'S' && clock_type::now() < deadline;) {
        }
    }
    if (c.when == fault_moment::during_prompt) {
        ASSERT_TRUE(run->wait_for("- 30 samples", 10s, 3));
        ASSERT_TRUE(interrupt_and_see_prompt(*run));
    }
    if (c.when == fault_moment::while_its_frame_is_late) {
        // Only the memory worker reads /proc/meminfo after the start: a FIFO
        // without a writer laid over it holds its next sample, and the
        // coordinator waits for that frame.
        ASSERT_TRUE(run->wait_for("- 30 samples", 10s, 3));
        const std::string held_meminfo = folder_->path() + "/meminfo.held";
        ASSERT_EQ(mkfifo(held_meminfo.c_str(), 0600), 0);
        ASSERT_TRUE(lay_over_in_run(run->pid(), held_meminfo, "/proc/meminfo"));
        ASSERT_TRUE(wait_until_sleeping_in(victim, {"wait_for_partner", "fifo_open"}));
        // Well past its 60 ms interval, the coordinator waits for the late
        // frame: no screen comes, and it sleeps.
        run->settle();
        const int screens = run->count("- 30 samples");
        std::this_thread::sleep_for(400ms);
        ASSERT_FALSE(run->wait_for("- 30 samples", 1ms, screens + 1)) << "the frame is not late";
        ASSERT_EQ(state_of(run->pid()), 'S');
    }
    const std::size_t after_fault = run->output().size();
    kill(victim, SIGKILL);
    if (held) {
        stat_->release();
    }
    if (c.when == fault_moment::mid_run) {
        // The coordinator collects it within the pass, long before the run
        // ends: no zombie stays in ps.
        bool collected = false;
        for (const auto deadline = clock_type::now() + 400ms; !collected && clock_type::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
            collected = state_of(victim) == '?';
        }
        EXPECT_TRUE(collected) << "the dead worker is left a zombie";
    }
    if (c.when == fault_moment::during_prompt) {
        run->type("\n");
    }
    ASSERT_EQ(ending_of(*run, 15s), "exit 1");
    EXPECT_EQ(run->count("- 30 samples"), 30);
    const bool memory_victim = std::string(c.victim) == "zentrak-mem";
    EXPECT_TRUE(run->output().ends_with(stopped_early(memory_victim ? "memory" : "CPU", "was killed by signal 9")))
        << run->output().substr(run->output().rfind("\x1b[2J"));
    // The survivor's titles after the fault: more than one figure.
    const std::string survivor = memory_victim ? "\n- CPU Used: " : "\n- Memory Used: ";
    EXPECT_GE(count_distinct_lines(run->output(), survivor, after_fault), 3U) << "the other panel stood still";
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(
    Alone, WorkerFault,
    testing::Values(fault_case{"MemoryWorker", "zentrak-mem", fault_moment::mid_run},
                    fault_case{"CpuWorker", "zentrak-cpu", fault_moment::mid_run},
                    fault_case{"CpuWorkerBeforeItsFirstFrame", "zentrak-cpu", fault_moment::before_first_frame},
                    fault_case{"MemoryWorkerDuringThePrompt", "zentrak-mem", fault_moment::during_prompt},
                    fault_case{"MemoryWorkerWhileItsFrameIsLate", "zentrak-mem",
                               fault_moment::while_its_frame_is_late}),
    [](const testing::TestParamInfo<fault_case>& info) { return info.param.name; });

TEST_F(EndToEnd, InterruptWhileAFrameIsLateBringsThePrompt) {
    // The CPU worker waits for /proc/stat, so the coordinator waits for its
    // frame. Windows of 100 ms: a FIFO's reader that came while the server's
    // last writer is still open would read nothing.
    kernel_files files;
    files.stat_is_served = true;
    folder_ = std::make_unique<fixture_folder>(files);
    open_server stat(folder_->path() + "/stat", stat_with_windows({{4, 40}}, 40));
    stat.hold_from(1);
    auto run = std::make_unique<terminal_run>(std::vector<std::string>{zentrak_binary(), "3", "200000"},
                                              folder_->path(), files);
    ASSERT_EQ(run->setup_error(), "");
    ASSERT_TRUE(stat.wait_for_opens(1, 10s));
    ASSERT_TRUE(wait_until_catching_interrupts(run->pid()));
    std::this_thread::sleep_for(400ms); // well past the first interval: the coordinator waits for the frame
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    EXPECT_EQ(run->count("samples |"), 0) << "the prompt came before the first screen";
    run->type("\n");
    stat.release();
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 3 samples"), 3);
    EXPECT_TRUE(run->nothing_left());
}

// A worker whose coordinator dies before the worker has asked to die with it
// (between its fork and its prctl) must see that and end, not live on as an
// orphan. strace holds every worker's first prctl half a second, so the
// coordinator is killed inside that window.
TEST_F(EndToEnd, WorkerForkedAsTheCoordinatorDiesEndsToo) {
#ifdef ZENTRAK_EMULATED
    GTEST_SKIP() << "strace would hold the emulator's calls, not zentrak's";
#endif
    auto run = start_in_shell("exec env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=prctl -e "
                              "inject=prctl:delay_enter=500000:when=1 "
                              "\"$0\" 5 10000000");
    pid_t coordinator = -1;
    for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;
         std::this_thread::sleep_for(2ms)) {
        const std::vector<pid_t> traced = children_of(run->pid());
        if (!traced.empty() && children_of(traced[0]).size() >= 2) {
            coordinator = traced[0]; // its two sampling workers wait in their first prctl
            break;
        }
    }
    ASSERT_GT(coordinator, 0);
    kill(coordinator, SIGKILL); // not yet collected: strace waits for it
    // The workers end as soon as their prctl has run, and strace with them.
    EXPECT_NE(ending_of(*run, 3s), "still running") << "a worker lives on without its coordinator";
    EXPECT_TRUE(run->nothing_left());
}

// Workers end with their coordinator, whatever ends it: stopped between
// frames, with the hang-up and the broken pipe ignored (trap '' HUP PIPE), a
// killed coordinator's workers would otherwise wait stopped for ever.
TEST_F(EndToEnd, WorkersEndWithTheirCoordinator) {
    auto run = start_in_shell("trap '' HUP PIPE; exec \"$0\" 1000 100000");
    const pid_t mem = wait_for_child_named(run->pid(), "zentrak-mem");
    const pid_t cpu = wait_for_child_named(run->pid(), "zentrak-cpu");
    ASSERT_GT(mem, 0);
    ASSERT_GT(cpu, 0);
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s, 2));
    for (const auto deadline = clock_type::now() + 5s;
         (state_of(mem) != 'T' || state_of(cpu) != 'T') && clock_type::now() < deadline;) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(state_of(mem), 'T');
    ASSERT_EQ(state_of(cpu), 'T');
    kill(run->pid(), SIGKILL);
    ASSERT_EQ(ending_of(*run, 5s), "killed by SIGKILL");
    for (const pid_t worker : {mem, cpu}) {
        const auto ended = [worker] { return state_of(worker) == '?' || state_of(worker) == 'Z'; };
        for (const auto deadline = clock_type::now() + 3s; !ended() && clock_type::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(ended()) << comm_of(worker) << " outlived its coordinator, state " << state_of(worker);
    }
    EXPECT_TRUE(run->nothing_left());
}

// A frame that is late (its worker stopped from outside in the middle of a
// sample) is waited for without using the CPU, and the run goes on once the
// worker does.
TEST_F(EndToEnd, LateFrameIsWaitedForWithoutCpu) {
    auto run = start_on_a_changing_machine({"--memory", "--cpu", "40", "60000"});
    const pid_t cpu = wait_for_child_named(run->pid(), "zentrak-cpu");
    ASSERT_GT(cpu, 0);
    ASSERT_TRUE(run->wait_for("- 40 samples", 10s, 3));
    // In the middle of its sample: asleep in its window, not stopped after a frame.
    for (const auto deadline = clock_type::now() + 5s; state_of(cpu) != 'S' && clock_type::now() < deadline;) {
    }
    ASSERT_EQ(state_of(cpu), 'S');
    kill(cpu, SIGSTOP);
    run->settle();
    const int screens = run->count("- 40 samples");
    std::this_thread::sleep_for(300ms); // past the interval: the coordinator waits for the CPU frame
    const std::chrono::milliseconds used = cpu_time_of(run->pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpu_time_of(run->pid()) - used, 100ms) << "the coordinator spins while the frame is late";
    EXPECT_FALSE(run->wait_for("- 40 samples", 1ms, screens + 1)) << "the frame was not late";
    kill(cpu, SIGCONT);
    ASSERT_EQ(ending_of(*run, 15s), "exit 0");
    EXPECT_EQ(run->count("- 40 samples"), 40);
    EXPECT_TRUE(run->nothing_left());
}

} // namespace
