// The keys and the prompt: Ctrl+C, Ctrl+D, Ctrl+Z, where nobody can answer,
// an inherited ignore, a non-blocking terminal, and PID 1 of a namespace.
#include "harness.hpp"

namespace {

using namespace e2e;

TEST_F(EndToEnd, InterruptThenEnterGoesOnAtOnce) {
    auto run = start({"2", "3000000"});
    ASSERT_TRUE(run->wait_for("- 2 samples", 10s));
    ASSERT_TRUE(run->wait_for(CORES_PANEL, 5s));
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    EXPECT_TRUE(run->output().ends_with(CORES_PANEL + PROMPT)) << "the prompt stands below the whole screen";
    const auto answered = clock_type::now();
    run->type("\n");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_LT(clock_type::now() - answered, 2s) << "the interrupted sleep is over";
    EXPECT_EQ(run->count("- 2 samples"), 2);
    EXPECT_TRUE(run->nothing_left());
}

TEST_F(EndToEnd, InterruptEndsALongIntervalAtOnce) {
    // The prompt comes at once, not when the 30-second interval is over, and
    // the answer ends the wait.
    auto run = start({"--memory", "1", "30000000"});
    ASSERT_TRUE(wait_until_catching_interrupts(run->pid()));
    std::this_thread::sleep_for(100ms); // an emulator's status says nothing of the guest's handlers
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    EXPECT_EQ(run->count("samples |"), 0);
    run->type("\n");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 1 samples"), 1);
    EXPECT_TRUE(run->nothing_left());
}

TEST_F(EndToEnd, InterruptLeavesBothSamplingWorkersRunning) {
    // ^C reaches the coordinator alone, the workers waiting in groups of their
    // own; a SIGINT sent to the workers themselves (a kill of the wrong group,
    // a supervisor's) must not end them either.
    auto run = start_on_a_changing_machine({"--memory", "--cpu", "20", "60000"});
    const pid_t mem = wait_for_child_named(run->pid(), "zentrak-mem");
    const pid_t cpu = wait_for_child_named(run->pid(), "zentrak-cpu");
    ASSERT_GT(mem, 0);
    ASSERT_GT(cpu, 0);
    ASSERT_TRUE(run->wait_for("- 20 samples", 10s, 3));
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    for (const pid_t worker : {mem, cpu}) {
        ASSERT_EQ(kill(worker, SIGINT), 0);
    }
    const std::size_t after_prompt = run->output().size();
    run->type("\n");
    ASSERT_EQ(ending_of(*run, 15s), "exit 0");
    for (const char* title : {"\n- Memory Used: ", "\n- CPU Used: "}) {
        EXPECT_GE(count_distinct_panels(run->output(), title, after_prompt), 3U) << title << "stood still";
    }
    EXPECT_EQ(run->count("stopped early"), 0);
    EXPECT_TRUE(run->nothing_left());
}

// Started with & under job control, then brought back with fg: the
// foreground is judged when the key comes, not at the start.
TEST_F(EndToEnd, InterruptAfterFgOfABackgroundJobBringsThePrompt) {
    auto run = start_in_shell("exec /bin/bash -c 'set -m; \"$0\" 1000 100000 & sleep 0.3; fg %1' \"$0\"");
    const pid_t coordinator = wait_for_only_child(run->pid());
    ASSERT_GT(coordinator, 0);
    ASSERT_TRUE(wait_until_catching_interrupts(coordinator));
    // fg has given the job the terminal once its screens go on after the shell's sleep.
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s, 5));
    for (const auto deadline = clock_type::now() + 5s;
         run->foreground_group() != getpgid(coordinator) && clock_type::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(run->foreground_group(), getpgid(coordinator)) << "fg gave the job the terminal";
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    run->type("\x03");
    // bash ends as its foreground job did, by the interrupt.
    ASSERT_EQ(ending_of(*run, 5s), "exit 130");
    EXPECT_TRUE(run->nothing_left());
}

// A parent that dies of the same ^C (xargs -o, find -exec) gives the terminal
// back to its interactive shell while the prompt waits: the run then ends as
// the interrupt would have ended it, takes no line meant for the shell and
// draws nothing after the shell's own prompt, as vmstat under xargs -o ends.
TEST_F(EndToEnd, PromptEndsWhenTheTerminalIsTakenBack) {
    auto run = start_in_shell("exec /bin/bash --norc --noprofile --noediting -i");
    run->type("PS1=shell-prompt:; xargs -o '" + zentrak_binary() + "' 1000 100000 </dev/null\n");
    const pid_t xargs = wait_for_only_child(run->pid());
    ASSERT_GT(xargs, 0);
    const pid_t coordinator = wait_for_only_child(xargs);
    ASSERT_GT(coordinator, 0);
    ASSERT_TRUE(wait_until_catching_interrupts(coordinator));
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s, 2));
    run->type("\x03");
    ASSERT_TRUE(run->wait_for("shell-prompt:", 5s)) << "xargs died of the interrupt, the shell has the terminal";
    // Natively zentrak asks before the shell has taken the terminal back, and
    // the question's wait then sees it go. Under an emulator the handler may
    // come late enough to find the terminal gone already: then no question.
    const bool asked = run->output().find(PROMPT) < run->output().find("shell-prompt:");
#ifndef ZENTRAK_EMULATED
    EXPECT_TRUE(asked) << "the question's wait was not reached";
#endif
    static_cast<void>(asked);
    const auto ended = [coordinator] { return state_of(coordinator) == '?' || state_of(coordinator) == 'Z'; };
    for (const auto deadline = clock_type::now() + 3s; !ended() && clock_type::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended()) << "zentrak waits on a terminal that is no longer its own";
    run->type("echo shell-got-$((6 * 7))\n");
    EXPECT_TRUE(run->wait_for("shell-got-42", 5s)) << "the line went to zentrak's prompt";
    run->type("exit\n");
    ASSERT_EQ(ending_of(*run, 5s), "exit 0");
    const std::size_t shell_back = run->output().find("shell-prompt:");
    EXPECT_EQ(run->output().find("samples |", shell_back), std::string::npos) << "a screen over the shell's";
    // Orphaned, zentrak came to this process, a subreaper: its ending is seen here.
    int status = 0;
    if (waitpid(coordinator, &status, WNOHANG) == coordinator) {
        EXPECT_EQ(ending_named(status), "killed by SIGINT");
    }
    EXPECT_TRUE(run->nothing_left());
}

TEST_F(EndToEnd, InterruptWithoutAnIntervalBringsThePrompt) {
    // No interval to wait out: the interrupt is looked for between the frames.
    auto run = start({"--memory", "--cpu", "1000000", "0"});
    ASSERT_TRUE(run->wait_for("- 1000000 samples", 10s, 50));
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    run->type("\x03");
    ASSERT_EQ(ending_of(*run, 5s), "killed by SIGINT");
    EXPECT_TRUE(run->nothing_left());
}

TEST_F(EndToEnd, SecondInterruptEndsTheRun) {
    auto run = start({"1000", "100000"});
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s));
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    run->type("\x03");
    ASSERT_EQ(ending_of(*run, 5s), "killed by SIGINT");
    EXPECT_TRUE(run->nothing_left());
}

struct unanswerable_case {
    const char* name;
    std::string redirection; // of the zentrak command; OUT stands for a file of the test's
};

void PrintTo(const unanswerable_case& c, std::ostream* out) { *out << c.name; }

class InterruptWhereNobodyCanAnswer : public EndToEnd, public testing::WithParamInterface<unanswerable_case> {};

// Without a terminal to read the answer from, or to show the question on,
// the interrupt ends zentrak as it ends any program: no prompt anywhere.
TEST_P(InterruptWhereNobodyCanAnswer, EndsTheRunAtOnce) {
    scratch_file out;
    std::string redirection = GetParam().redirection;
    if (const std::size_t at = redirection.find("OUT"); at != std::string::npos) {
        redirection.replace(at, 3, out.path());
    }
    auto run = start_in_shell("exec \"$0\" 1000 100000 " + redirection);
    ASSERT_GT(wait_for_child_named(run->pid(), "zentrak-cpu"), 0);
    for (const auto deadline = clock_type::now() + 10s;
         run->count("- 1000 samples") + static_cast<int>(out.text().find("- 1000 samples") != std::string::npos) == 0 &&
         clock_type::now() < deadline;) {
        run->wait_for("- 1000 samples", 20ms);
    }
    run->type("\x03");
    ASSERT_EQ(ending_of(*run, 5s), "killed by SIGINT");
    EXPECT_EQ(run->count(PROMPT), 0);
    EXPECT_EQ(out.text().find(PROMPT), std::string::npos);
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Streams, InterruptWhereNobodyCanAnswer,
                         testing::Values(unanswerable_case{"StandardInputNotATerminal", "</dev/null"},
                                         unanswerable_case{"StandardOutputAFile", ">OUT"}),
                         [](const testing::TestParamInfo<unanswerable_case>& info) { return info.param.name; });

TEST_F(EndToEnd, InterruptIgnoredAtTheStartStaysIgnored) {
    // A shell without job control starts a background job with SIGINT
    // ignored: the ^C meant for the foreground (here the shell's own wait)
    // must not end zentrak, nor bring a prompt.
    auto run = start_in_shell("\"$0\" 12 100000 & job=$!; trap 'echo interrupted' INT; wait $job; wait $job; "
                              "echo \"status $?\"");
    ASSERT_TRUE(run->wait_for("- 12 samples", 10s, 3));
    run->type("\x03");
    ASSERT_TRUE(run->wait_for("interrupted", 5s));
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 12 samples"), 12);
    EXPECT_EQ(run->count("status 0\n"), 1) << run->output().substr(run->output().rfind("\x1b[2J"));
    EXPECT_EQ(run->count(PROMPT), 0);
    EXPECT_TRUE(run->nothing_left());
}

class NonBlockingTerminal : public EndToEnd, public testing::WithParamInterface<const char*> {};

// A terminal that a crashed program left O_NONBLOCK: the prompt still waits,
// without spinning, and a line or ^D still ends it; later a second ^C ends
// the run.
TEST_P(NonBlockingTerminal, PromptWaitsForTheAnswer) {
    auto run = start({"1000", "100000"}, {}, nonblocking_terminal());
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s));
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    const int before = run->count("- 1000 samples");
    const std::chrono::milliseconds used = cpu_time_of(run->pid());
    EXPECT_FALSE(run->wait_for("- 1000 samples", 700ms, before + 1)) << "the prompt flashed by";
    // It waits for the key, not in a loop of failing reads.
    EXPECT_LT(cpu_time_of(run->pid()) - used, 300ms);
    run->type(GetParam());
    ASSERT_TRUE(run->wait_for("- 1000 samples", 5s, before + 2)) << "the display goes on after the answer";
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    run->type("\x03");
    ASSERT_EQ(ending_of(*run, 5s), "killed by SIGINT");
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Keys, NonBlockingTerminal, testing::Values("\n", "\x04"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Enter" : "EndOfInput");
                         });

struct first_process_case {
    const char* name;
    int signal;              // sent to zentrak from outside, or with at_the_prompt typed twice
    bool at_the_prompt;      // the second ^C at the prompt
    const char* redirection; // of zentrak's standard input
    int exit_code;           // 128 + the signal's number, as a shell tells a run that the signal ended
};

void PrintTo(const first_process_case& c, std::ostream* out) { *out << c.name; }

class FirstProcessOfAPidNamespace : public EndToEnd, public testing::WithParamInterface<first_process_case> {};

// As a container's first process the kernel drops every signal whose action
// is the default; zentrak must still end on the second ^C, SIGTERM (docker
// stop), SIGHUP, SIGQUIT (Ctrl+Backslash), and without a terminal (docker run
// without -it) on SIGINT.
TEST_P(FirstProcessOfAPidNamespace, EndsOnTheSignalsThatEndItElsewhere) {
    const first_process_case& c = GetParam();
    auto run = start_in_shell(std::string("exec unshare --fork --pid \"$0\" 1000 100000 ") + c.redirection);
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s, 2));
    const std::vector<pid_t> first = children_of(run->pid()); // unshare's one child
    ASSERT_EQ(first.size(), 1U);
    if (c.at_the_prompt) {
        ASSERT_TRUE(interrupt_and_see_prompt(*run));
        run->type("\x03");
    } else {
        kill(first[0], c.signal);
    }
    ASSERT_EQ(ending_of(*run, 5s), "exit " + std::to_string(c.exit_code));
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstProcessOfAPidNamespace,
                         testing::Values(first_process_case{"SecondInterrupt", SIGINT, true, "", 130},
                                         first_process_case{"Terminate", SIGTERM, false, "", 143},
                                         first_process_case{"HangUp", SIGHUP, false, "", 129},
                                         first_process_case{"Quit", SIGQUIT, false, "", 131},
                                         first_process_case{"InterruptWithoutATerminal", SIGINT, false, "</dev/null",
                                                            130}),
                         [](const testing::TestParamInfo<first_process_case>& info) { return info.param.name; });

TEST_F(EndToEnd, StopKeyDoesNothingUnderJobControl) {
    // A shell with job control makes zentrak its foreground job, so ^Z reaches
    // its process group (a session leader's orphaned group would never get it).
    auto run = start_in_shell("set -m; \"$0\" 8 150000; echo \"status $?\"");
    ASSERT_TRUE(run->wait_for("- 8 samples", 10s));
    run->type("\x1a");
    ASSERT_TRUE(run->wait_for("- 8 samples", 10s, 4));
    run->type("\x1a");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 8 samples"), 8);
    EXPECT_EQ(run->count("status 0"), 1) << run->output().substr(run->output().rfind("\x1b[2J"));
    EXPECT_TRUE(run->nothing_left());
}

class EndOfInput : public EndToEnd, public testing::WithParamInterface<const char*> {};

// ^D ends the prompt it answers, alone or after some text (the first ^D then
// sends the text, the second the end), and never the next prompt.
TEST_P(EndOfInput, EndsOnlyThatPrompt) {
    auto run = start({"1000", "100000"});
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s));
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    run->type(GetParam());
    const int screens = run->count("- 1000 samples");
    ASSERT_TRUE(run->wait_for("- 1000 samples", 5s, screens + 2)) << "the display goes on after ^D";
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    // The next prompt waits again: no screen comes while it stands.
    const int before = run->count("- 1000 samples");
    EXPECT_FALSE(run->wait_for("- 1000 samples", 700ms, before + 1));
    run->type("\x03");
    ASSERT_EQ(ending_of(*run, 5s), "killed by SIGINT");
}

INSTANTIATE_TEST_SUITE_P(Keys, EndOfInput, testing::Values("\x04", "abc\x04\x04"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "Alone" : "AfterText");
                         });

TEST_F(EndToEnd, AnswerLongerThanALineBufferEndsTwoPrompts) {
    auto run = start({"30", "100000"});
    ASSERT_TRUE(run->wait_for("- 30 samples", 10s));
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    run->type(std::string(200, 'a') + "\n");
    const int screens = run->count("- 30 samples");
    ASSERT_TRUE(run->wait_for("- 30 samples", 5s, screens + 1));
    // The rest of the line is still there: the next prompt ends at once.
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 30 samples"), 30);
}

// ^S holds the terminal's output, so the screen's write waits; a ^C then cuts
// it short (EINTR), and the screen must still come whole once ^Q lets it go
// on, with the prompt after it.
TEST_F(EndToEnd, InterruptWhileTheOutputIsHeldBringsThePromptOnceItGoesOn) {
    run_options options;
    options.flow_control = true;
    auto run = start({"20", "100000"}, {}, options);
    ASSERT_TRUE(run->wait_for("- 20 samples", 10s, 2));
    ASSERT_TRUE(wait_until_catching_interrupts(run->pid()));
    run->type("\x13");
    wait_until_sleeping_in(run->pid(), {"n_tty_write", "wait_woken"});
    run->type("\x03");
    std::this_thread::sleep_for(200ms);
    run->type("\x11");
    ASSERT_TRUE(run->wait_for(PROMPT, 5s)) << run->output().substr(run->output().rfind("\x1b[2J"));
    EXPECT_TRUE(run->output().ends_with(CORES_PANEL + PROMPT)) << "the prompt stands below a whole screen";
    run->type("\n");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 20 samples"), 20);
    EXPECT_TRUE(run->nothing_left());
}

// A terminal left non-blocking whose output ^S holds: each screen's write
// fails with EAGAIN, and zentrak must wait for room, not try again at once.
TEST_F(EndToEnd, HeldNonBlockingOutputIsWaitedFor) {
    run_options options = nonblocking_terminal();
    options.flow_control = true;
    auto run = start({"20", "100000"}, {}, options);
    ASSERT_TRUE(run->wait_for("- 20 samples", 10s, 2));
    run->type("\x13");
    std::this_thread::sleep_for(300ms); // the next screen meets the held output
    const std::chrono::milliseconds used = cpu_time_of(run->pid());
    std::this_thread::sleep_for(700ms);
    EXPECT_LT(cpu_time_of(run->pid()) - used, 300ms) << "zentrak spins on the held output";
    run->type("\x11");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 20 samples"), 20);
    EXPECT_TRUE(run->nothing_left());
}

// An interrupt while the coordinator waits for a worker to stop after its
// frame (strace holds the memory worker's second stop, its kill of itself, 2
// s): the prompt comes at once, and the worker, once it has stopped, is
// continued as before. strace counts per process, so the coordinator's second
// continue is held 2 s as well, after the prompt.
TEST_F(EndToEnd, InterruptWhileAWorkerIsStoppingBringsThePromptAtOnce) {
#ifdef ZENTRAK_EMULATED
    GTEST_SKIP() << "strace would hold the emulator's calls, not zentrak's";
#endif
    kernel_files files;
    files.meminfo_is_served = true;
    folder_ = std::make_unique<fixture_folder>(files);
    open_server meminfo(folder_->path() + "/meminfo", meminfo_used_at_open);
    scratch_file trace;
    // LeakSanitizer cannot work under ptrace: a sanitizer build checks leaks elsewhere.
    const std::vector<std::string> args{"/usr/bin/env",
                                        "ASAN_OPTIONS=detect_leaks=0",
                                        "strace",
                                        "-f",
                                        "-qq",
                                        "-o",
                                        trace.path(),
                                        "-e",
                                        "trace=kill",
                                        "-e",
                                        "inject=kill:delay_enter=2000000:when=2",
                                        zentrak_binary(),
                                        "--memory",
                                        "6",
                                        "100000"};
    auto run = std::make_unique<terminal_run>(args, folder_->path(), files);
    ASSERT_EQ(run->setup_error(), "");
    const pid_t coordinator = wait_for_child_named(run->pid(), "zentrak");
    ASSERT_GT(coordinator, 0);
    const pid_t worker = wait_for_child_named(coordinator, "zentrak-mem");
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(run->wait_for("- 6 samples", 10s, 2)); // the second frame is on the screen, its stop held
    ASSERT_TRUE(wait_until_sleeping_in(coordinator, {"do_wait"}, 1500ms)) << "the coordinator waits for the stop";
    run->type("\x03");
    EXPECT_TRUE(run->wait_for(PROMPT, 1000ms)) << "the prompt waited for the worker's stop";
    ASSERT_TRUE(run->wait_for(PROMPT, 5s));
    run->type("\n");
    ASSERT_EQ(ending_of(*run, 15s), "exit 0");
    EXPECT_EQ(run->count("- 6 samples"), 6);
    // The last screen shows the worker's last sample: it went on after the prompt.
    EXPECT_EQ(newest_memory_figure(run->output()), 6);
    // The held call was the worker's stop: strace marks it (DELAYED).
    std::istringstream lines(trace.text());
    int held_stops = 0;
    for (std::string line; std::getline(lines, line);) {
        held_stops += static_cast<int>(line.starts_with(std::to_string(worker) + " ") &&
                                       line.find("(DELAYED)") != std::string::npos);
    }
    EXPECT_EQ(held_stops, 1) << "the worker's stop was not held:\n" << trace.text();
    EXPECT_TRUE(run->nothing_left());
}

} // namespace
