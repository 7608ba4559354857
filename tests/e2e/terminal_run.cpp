// One run of a program on a pseudo-terminal of its own, and the fixture's
// ways of starting one.
#include "harness.hpp"

namespace e2e {

terminal_run::terminal_run(const std::vector<std::string>& argv, const std::string& folder, const kernel_files& files,
                           const run_options& options) {
    termios modes{};
    cfmakeraw(&modes);
    // Keys as a terminal gives them: ^C, ^Z and ^D, and whole lines; no
    // echo and no output processing, so the screens arrive byte for byte.
    modes.c_lflag = ISIG | ICANON | (options.tostop ? TOSTOP : 0);
    modes.c_iflag = ICRNL | (options.flow_control ? IXON : 0);
    modes.c_cc[VSTOP] = 0x13;  // ^S
    modes.c_cc[VSTART] = 0x11; // ^Q
    modes.c_cc[VINTR] = 3;
    modes.c_cc[VSUSP] = 26;
    modes.c_cc[VEOF] = 4;
    modes.c_cc[VMIN] = 1;
    winsize size{200, 200, 0, 0};
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = forkpty(&master_, nullptr, &modes, &size);
    if (pid_ == 0) {
        close(error_pipe[0]);
        const char* failed = folder.empty() ? nullptr : lay_fixtures(folder, files);
        if (failed == nullptr) {
            // zentrak starts with 0, 1 and 2 alone, as from a login
            // terminal, whatever the test runner left open.
            mark_inherited_descriptors_close_on_exec();
            // And with the dispositions of a login terminal, whatever
            // the test runner ignored (a background job ignores SIGINT).
            for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) {
                std::signal(signal, SIG_DFL);
            }
            if (!options.cgroup_procs.empty() && !write_file(options.cgroup_procs, std::to_string(getpid()))) {
                failed = "join the cgroup";
            }
            if (options.child_signal_ignored) {
                std::signal(SIGCHLD, SIG_IGN);
            }
            if (options.nonblocking) {
                fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
            }
            // For another user the binary is opened first: that user may not
            // reach its folder (a build in a private one). Only an ELF
            // binary runs from a descriptor closed on exec, not a script.
            const int binary = options.small_pipes ? open(argv[0].c_str(), O_PATH | O_CLOEXEC) : -1;
            if (failed == nullptr && options.small_pipes) {
                failed = become_a_user_with_small_pipes();
            }
            std::vector<char*> args;
            for (const std::string& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            if (failed == nullptr) {
                if (binary >= 0) {
                    execveat(binary, "", args.data(), environ, AT_EMPTY_PATH);
                } else {
                    execv(args[0], args.data());
                }
                failed = "exec";
            }
        }
        [[maybe_unused]] ssize_t n = write(error_pipe[1], failed, std::strlen(failed));
        _exit(127);
    }
    close(error_pipe[1]);
    char failed[64] = {};
    if (read(error_pipe[0], failed, sizeof failed - 1) > 0) {
        setup_error_ = failed;
    }
    close(error_pipe[0]);
    fcntl(master_, F_SETFL, O_NONBLOCK);
}

terminal_run::~terminal_run() {
    if (pid_ > 0) {
        // The group may be signalled only while its leader is unreaped: after
        // that its id is free and may lead someone else's processes.
        if (!exited_) {
            kill_session(pid_);
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        end_leftovers();
    }
    if (master_ >= 0) {
        close(master_);
    }
}

void terminal_run::hang_up() {
    close(master_);
    master_ = -1;
}

bool terminal_run::wait_for(const std::string& text, std::chrono::milliseconds limit, int times) {
    const auto deadline = clock_type::now() + limit;
    while (count(text) < times) {
        if (clock_type::now() >= deadline || !read_some(deadline)) {
            return count(text) >= times;
        }
    }
    return true;
}

std::optional<int> terminal_run::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (!exited_ && clock_type::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
            break;
        }
        read_some(std::min(deadline, clock_type::now() + 20ms));
    }
    if (!exited_) {
        return std::nullopt;
    }
    // What is still in the terminal: read until it is closed or quiet.
    const auto drain_deadline = std::min(deadline + 2s, clock_type::now() + 2s);
    while (read_some(std::min(drain_deadline, clock_type::now() + 200ms))) {
    }
    return status_;
}

bool terminal_run::nothing_left(std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    while (live_processes_in_session(pid_, exited_ ? -1 : pid_) != 0) {
        if (clock_type::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void terminal_run::end_leftovers() {
    std::vector<pid_t> ended;
    for (const process_entry& p : list_processes()) {
        if (p.ppid == getpid() && p.session == pid_ && p.pid != pid_) {
            kill(p.pid, SIGKILL);
            ended.push_back(p.pid);
        }
    }
    for (pid_t pid : ended) {
        waitpid(pid, nullptr, 0);
    }
}

bool terminal_run::read_some(clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    pollfd readable{master_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) {
        return false;
    }
    output_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void EndToEnd::SetUp() {
    // Workers orphaned by the coordinator come to this process, which
    // collects them, so none is missed when counting what is left.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (const std::string cause = why_no_private_mounts(); !cause.empty()) {
        GTEST_SKIP() << cause;
    }
}

std::unique_ptr<terminal_run> EndToEnd::start(std::vector<std::string> args, const kernel_files& files,
                                              const run_options& options) {
    folder_ = std::make_unique<fixture_folder>(files);
    args.insert(args.begin(), zentrak_binary());
    auto run = std::make_unique<terminal_run>(args, folder_->path(), files, options);
    EXPECT_EQ(run->setup_error(), "");
    return run;
}

std::unique_ptr<terminal_run> EndToEnd::start_in_shell(const std::string& script, const run_options& options) {
    folder_ = std::make_unique<fixture_folder>(kernel_files{});
    auto run = std::make_unique<terminal_run>(std::vector<std::string>{"/bin/sh", "-c", script, zentrak_binary()},
                                              folder_->path(), kernel_files{}, options);
    EXPECT_EQ(run->setup_error(), "");
    return run;
}

std::unique_ptr<terminal_run> EndToEnd::start_on_a_changing_machine(std::vector<std::string> args,
                                                                    bool hold_first_sample) {
    args.insert(args.begin(), zentrak_binary());
    return start_command_on_a_changing_machine(args, hold_first_sample);
}

std::unique_ptr<terminal_run> EndToEnd::start_command_on_a_changing_machine(const std::vector<std::string>& argv,
                                                                            bool hold_first_sample) {
    kernel_files files;
    files.stat_is_served = hold_first_sample;
    folder_ = std::make_unique<fixture_folder>(files);
    if (hold_first_sample) {
        stat_ =
            std::make_unique<open_server>(folder_->path() + "/stat", [](int) { return stat_with_ticks(1000, 1000); });
        stat_->hold_from(1);
    } else {
        stat_changer_ = std::make_unique<file_rewriter>(folder_->path() + "/stat", stat_at_step);
    }
    memory_ = std::make_unique<file_rewriter>(folder_->path() + "/meminfo", meminfo_at_step);
    auto run = std::make_unique<terminal_run>(argv, folder_->path(), files);
    EXPECT_EQ(run->setup_error(), "");
    return run;
}

} // namespace e2e
