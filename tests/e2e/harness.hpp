// The harness of the end-to-end tests: the real binary on a pseudo-terminal,
// reading fixture kernel files that a private mount namespace lays over the
// real paths. Every wait has a deadline, and the whole process group is
// killed when a test ends, so a regression fails instead of hanging.
#pragma once

#include "../sysfs_fixture.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <linux/close_range.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e {

// The binary under test: the one built with this suite, or another build of
// the same source that ZENTRAK_BINARY names (the static one, say).
inline const std::string& zentrak_binary() {
    static const std::string path = [] {
        const char* named = std::getenv("ZENTRAK_BINARY");
        return std::string(named != nullptr && *named != '\0' ? named : ZENTRAK_BUILT_BINARY);
    }();
    return path;
}

using namespace std::chrono_literals;

using clock_type = std::chrono::steady_clock;

inline const std::string STAT_4_CORES = "cpu  100 0 100 1000 0 0 0 0 0 0\n"
                                        "cpu0 25 0 25 250 0 0 0 0 0 0\n"
                                        "cpu1 25 0 25 250 0 0 0 0 0 0\n"
                                        "cpu2 25 0 25 250 0 0 0 0 0 0\n"
                                        "cpu3 25 0 25 250 0 0 0 0 0 0\n"
                                        "intr 12 3 4\nctxt 99\nbtime 1\nprocesses 7\n";

inline const std::string MEMINFO = "MemTotal:       16303672 kB\n"
                                   "MemFree:         1000000 kB\n"
                                   "MemAvailable:    9876543 kB\n"
                                   "Buffers:           12345 kB\n";

// What the kernel files hold for one run.
struct kernel_files {
    std::optional<std::string> stat = STAT_4_CORES;
    bool stat_is_served = false; // by an open_server
    std::optional<std::string> meminfo = MEMINFO;
    bool meminfo_is_served = false;
    // A file laid over the kernel's instead of the text above (/dev/zero, say).
    std::string stat_from;
    std::string meminfo_from;
    sysfs_tree cpus = with_policies({{0, "4700000\n"}}, 4);
};

using text_for_open = std::function<std::string(int)>;

// What the kernel counted in one CPU sample's window: `busy` of `ticks`. A
// steady window of 4 CPUs over 100 ms holds 40 ticks.
struct cpu_window {
    int64_t busy;
    int64_t ticks;
};

struct process_entry {
    pid_t pid;
    char state;
    pid_t ppid;
    pid_t session;
};

class terminal_run;

// How a run starts, beyond its kernel files.
struct run_options {
    bool nonblocking = false;          // the terminal left O_NONBLOCK, as a crashed program may leave it
    std::string cgroup_procs;          // a cgroup.procs file that the run joins before it starts
    bool flow_control = false;         // ^S and ^Q stop and start the output
    bool small_pipes = false;          // run as a fresh user whose pipe allowance is spent
    bool child_signal_ignored = false; // started with SIGCHLD ignored, as by a daemon or a launcher
    bool tostop = false;               // background output stops its writer (stty tostop)
};

inline run_options nonblocking_terminal() {
    run_options options;
    options.nonblocking = true;
    return options;
}

inline run_options joining(const std::string& cgroup_procs) {
    run_options options;
    options.cgroup_procs = cgroup_procs;
    return options;
}

// In a run's child: becomes a user of its own that holds pipes beyond
// /proc/sys/fs/pipe-user-pages-soft, so that the kernel gives its new pipes
// a page or two instead of 64 KiB. The pipes stay open into the exec.
// Returns an error text, or nullptr.
const char* become_a_user_with_small_pipes();

// MEMINFO with MemAvailable's first digit n % 10: the memory figure of step n.
std::string meminfo_at_step(int n);

// A /proc/stat of 4 CPUs whose counters grow at every step, by 12 ticks (a
// 30 ms window holds 12), of them a varying share busy. The counters have a
// fixed width, so the file keeps its length.
std::string stat_at_step(int n);

bool write_file(const std::string& path, const std::string& content);

// Enters a mount namespace of its own whose new mounts reach no other: the
// name of the step that failed, or nullptr.
const char* enter_private_mounts();

// In the child, before exec: lays the fixtures over the kernel's paths.
// Returns an error text, or nullptr.
const char* lay_fixtures(const std::string& folder, const kernel_files& files);

void make_socket_file(const std::string& path);

// A /proc/stat of 4 CPUs whose aggregate line has `busy` user and `idle` idle ticks.
std::string stat_with_ticks(int64_t busy, int64_t idle);

// A /proc/stat whose counters grow by windows[j] between the two reads of CPU
// sample j, and by `gap` idle ticks between samples: open 0 counts the CPUs at
// the start, sample j reads 2j+1 and 2j+2.
text_for_open stat_with_windows(std::vector<cpu_window> windows, int64_t gap);

std::vector<process_entry> list_processes();

// This process's children that have ended, collected by id (never `keep`).
void collect_ended_children(pid_t keep);

// The session's processes that still live (zombies are collected, not counted).
int live_processes_in_session(pid_t session, pid_t keep);

std::vector<pid_t> children_of(pid_t parent);

void mark_inherited_descriptors_close_on_exec();

// How many times `part` stands in `text`, none overlapping.
int count_in(const std::string& text, const std::string& part);

// How a run ended, as a shell would tell it: "exit 0", "killed by SIGINT",
// or "still running" when it did not end in time.
std::string ending_of(terminal_run& run, std::chrono::milliseconds limit);
std::string ending_named(std::optional<int> wait_status);

// Types ^C and waits for the prompt it brings.
testing::AssertionResult interrupt_and_see_prompt(terminal_run& run);

std::string comm_of(pid_t pid);

// The child of that name, once it is there; -1 when it does not come in time.
pid_t wait_for_child_named(pid_t parent, const std::string& name);

// The one child of the process (by id, not by name: under an emulator every
// program is named after it), once it is there; -1 when it does not come in time.
pid_t wait_for_only_child(pid_t parent);

// The different lines that start with `title` from `from` on: how many
// figures a panel showed.
std::size_t count_distinct_lines(const std::string& output, const std::string& title, std::size_t from);

// The different panels, title and graph, that start with `title` from `from`
// on: a live panel differs from screen to screen while its graph grows (fewer
// than 41 samples), whatever its figures; one that stood still does not.
std::size_t count_distinct_panels(const std::string& output, const std::string& title, std::size_t from);

// Waits until the kernel says the process sleeps in one of `places` (its
// wchan): false when it does not within the limit.
bool wait_until_sleeping_in(pid_t pid, const std::vector<std::string>& places,
                            std::chrono::milliseconds limit = 2000ms);

// SIGKILL to every process of the session, the sampling workers in their own
// groups among them; each by a pidfd, so never to a process that took a
// freed id. Call it while the session's leader is unreaped.
void kill_session(pid_t session);

// Lays `source` over `target` in the mount namespace of a run's process, so
// that the run opens the new file from now on. nsenter does it: a process
// with threads (and so any process under an emulator) cannot change its own.
bool lay_over_in_run(pid_t pid, const std::string& source, const char* target);

// True once the process has a handler for the signal (SigCgt in its status).
bool wait_until_catching(pid_t pid, int signal);
inline bool wait_until_catching_interrupts(pid_t pid) { return wait_until_catching(pid, SIGINT); }

// The first line that a run's shell wrote to the file (a process id, a
// status), once it is there whole; empty when it does not come in time. A
// shell that has gone tells nobody how its job ended, and under an emulator
// the job's orphans do not come to this process: the job's own subshell says.
std::string wait_for_line_in(const std::string& path, std::chrono::milliseconds limit);

// The default files with the frequency file a FIFO: the cores worker waits in
// its open until the test writes to it.
kernel_files with_frequency_fifo();

// The line on standard error after the last screen when a worker ended early.
std::string stopped_early(const std::string& panel, const std::string& how);

// The CPU time that the process has used, user and system.
std::chrono::milliseconds cpu_time_of(pid_t pid);

char state_of(pid_t pid);

// The n-th open of /proc/meminfo shows n x 0.01 GB used of 16.00 GB.
std::string meminfo_used_at_open(int n);

// The used memory in the newest memory title, in hundredths of a GB.
int newest_memory_figure(const std::string& output);

class fixture_folder {
public:
    explicit fixture_folder(const kernel_files& files);
    ~fixture_folder();
    fixture_folder(const fixture_folder&) = delete;
    fixture_folder& operator=(const fixture_folder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Serves a kernel file laid over the real one: the n-th open by a reader gets
// the text for n, and the time of every open is kept. The file becomes a FIFO
// that the server holds open for reading and writing all along (no fanotify
// permission events, which taint some kernels, Debian's among them), so a
// reader's open never waits and no reader meets a FIFO without its writer.
// The server puts one text in it at a time: the next once the reader of the
// last has closed it (inotify tells), after taking out what that reader left.
// Each reader must read its text in one read, as zentrak's readers do; opens
// from the held one on find the FIFO empty and wait in their read.
class open_server {
public:
    open_server(std::string path, text_for_open text);
    ~open_server();
    open_server(const open_server&) = delete;
    open_server& operator=(const open_server&) = delete;

    std::vector<clock_type::time_point> opens() const;
    // True once `n` opens have come, false when the time runs out first.
    bool wait_for_opens(std::size_t n, std::chrono::milliseconds limit) const;
    // Opens from the n-th on wait until released.
    void hold_from(int n) { hold_from_ = n; }
    void release() { hold_from_ = std::numeric_limits<int>::max(); }

private:
    void serve();

    // Counts the opens and closes that inotify tells of, waiting up to `limit` for one.
    void wait_for_events(std::chrono::milliseconds limit);

    std::string path_;
    text_for_open text_;
    int fifo_ = -1;
    int inotify_ = -1;
    std::size_t closes_ = 0; // the serving thread's alone
    std::atomic<bool> stopping_ = false;
    std::atomic<int> hold_from_ = std::numeric_limits<int>::max();
    mutable std::mutex mutex_;
    std::vector<clock_type::time_point> opens_;
    std::thread thread_;
};

// Rewrites a file in place every 2 ms, with text_at(n) at step n, until it is
// destroyed. Every text has the same length, so a reader never meets a short
// file, and no open is paired with a writer, as a FIFO's are.
class file_rewriter {
public:
    file_rewriter(std::string path, text_for_open text_at);
    ~file_rewriter();
    file_rewriter(const file_rewriter&) = delete;
    file_rewriter& operator=(const file_rewriter&) = delete;

private:
    std::string path_;
    text_for_open text_at_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// One run of a program on a pseudo-terminal of its own.
class terminal_run {
public:
    terminal_run(const std::vector<std::string>& argv, const std::string& folder, const kernel_files& files,
                 const run_options& options = {});

    ~terminal_run();
    terminal_run(const terminal_run&) = delete;
    terminal_run& operator=(const terminal_run&) = delete;

    const std::string& setup_error() const { return setup_error_; }
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

    void type(const std::string& keys) { [[maybe_unused]] ssize_t n = write(master_, keys.data(), keys.size()); }

    // Closes the terminal, as a closed window or a dropped connection does:
    // its session's leader and foreground group are hung up.
    void hang_up();

    // Reads until the output holds the text (counted `times`) or time runs out.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit, int times = 1);

    // Reads what the terminal holds until nothing has come for `quiet`, so
    // that count() tells what the program has written so far.
    void settle(std::chrono::milliseconds quiet = 50ms) {
        while (read_some(clock_type::now() + quiet)) {
        }
    }

    // The coordinator's wait status, once it has ended and its output is read.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

    // True when nothing of the run is alive a moment after its end.
    bool nothing_left(std::chrono::milliseconds limit = 3000ms);

    int count(const std::string& text) const { return count_in(output_, text); }

    // The terminal's foreground process group, as the master side reads it.
    pid_t foreground_group() const { return tcgetpgrp(master_); }

private:
    // What is left of the run once its leader is reaped: orphans of the run come
    // to this process, a child subreaper, so each is ended by its own id, which
    // cannot be reused before this process collects it.
    void end_leftovers();

    // False when the terminal is closed or nothing came before the deadline.
    bool read_some(clock_type::time_point deadline);

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string output_;
    std::string setup_error_;
};

// The panels of the first pass with the fixtures above, written out by hand:
// used memory 6.43 of 16.30 GB is level 4; a still /proc/stat is 0.00 %.
inline const std::string MEM_PANEL = "\n- Memory Used: 6.43/16.30 GB"
                                     "\n100%| \n    | \n    | \n    | \n    | \n    | \n    |#\n    | \n    | "
                                     "\n  0%|________________________________________\n";

inline const std::string CPU_PANEL = "\n- CPU Used: 0.00%"
                                     "\n100%| \n    | \n    | \n    | \n    | \n    | \n    | \n    | \n    | "
                                     "\n  0%|#_______________________________________\n";

inline const std::string BOXES_4 = "  +——+ +——+ +——+ +——+\n  |  | |  | |  | |  |\n  +——+ +——+ +——+ +——+\n";

inline const std::string CORES_PANEL = "\n- Number of Cores: 4\n  Max frequency: 4.70 GHz\n" + BOXES_4;

inline const std::string PROMPT = "\nPress Ctrl+C again to quit";

class EndToEnd : public testing::Test {
protected:
    void SetUp() override;

    // Empty where the fixtures can be laid over the kernel files, the cause otherwise.
    static std::string why_no_private_mounts();

    std::unique_ptr<terminal_run> start(std::vector<std::string> args, const kernel_files& files = {},
                                        const run_options& options = {});

    // A shell script run on the terminal, zentrak's path its $0: for what
    // only a shell arranges (limits, redirections, job control, pipelines).
    std::unique_ptr<terminal_run> start_in_shell(const std::string& script, const run_options& options = {});

    // A machine whose CPU counters and MemAvailable are rewritten all the
    // time: both sampling panels keep changing. With `hold_first_sample`,
    // /proc/stat is served instead, and the CPU worker's first read waits
    // until stat_ releases it (then nothing else may read /proc/stat: a
    // FIFO's reader that comes while its last writer is still open reads
    // nothing).
    std::unique_ptr<terminal_run> start_on_a_changing_machine(std::vector<std::string> args,
                                                              bool hold_first_sample = false);

    // The same machine for any command (a shell that starts zentrak).
    std::unique_ptr<terminal_run> start_command_on_a_changing_machine(const std::vector<std::string>& argv,
                                                                      bool hold_first_sample = false);

    std::unique_ptr<fixture_folder> folder_;
    std::unique_ptr<open_server> stat_;
    std::unique_ptr<file_rewriter> stat_changer_;
    std::unique_ptr<file_rewriter> memory_;
};

inline const std::string MAX_FREQ_FILE = "cpufreq/policy0/cpuinfo_max_freq";

// A file of this test's own, removed afterwards.
class scratch_file {
public:
    scratch_file();
    ~scratch_file() { std::filesystem::remove(path_); }
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    const std::string& path() const { return path_; }
    std::string text() const;
    int count(const std::string& part) const { return count_in(text(), part); }
    // Waits until the file holds the text `times` times, or time runs out.
    bool wait_for(const std::string& part, std::chrono::milliseconds limit, int times = 1) const;

private:
    std::string path_;
};

} // namespace e2e
