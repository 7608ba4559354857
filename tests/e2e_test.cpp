// The real binary on a pseudo-terminal, reading fixture kernel files that a
// private mount namespace lays over the real paths. Every wait has a deadline,
// and the whole process group is killed when a test ends, so a regression
// fails instead of hanging.
#include "sysfs_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string STAT_4_CORES = "cpu  100 0 100 1000 0 0 0 0 0 0\n"
                                 "cpu0 25 0 25 250 0 0 0 0 0 0\n"
                                 "cpu1 25 0 25 250 0 0 0 0 0 0\n"
                                 "cpu2 25 0 25 250 0 0 0 0 0 0\n"
                                 "cpu3 25 0 25 250 0 0 0 0 0 0\n"
                                 "intr 12 3 4\nctxt 99\nbtime 1\nprocesses 7\n";
const std::string MEMINFO = "MemTotal:       16303672 kB\n"
                            "MemFree:         1000000 kB\n"
                            "MemAvailable:    9876543 kB\n"
                            "Buffers:           12345 kB\n";

// What the kernel files hold for one run.
struct kernel_files {
    std::optional<std::string> stat = STAT_4_CORES;
    bool stat_is_fifo = false; // served by a stat_server
    std::optional<std::string> meminfo = MEMINFO;
    bool meminfo_is_fifo = false;
    // A file laid over the kernel's instead of the text above (/dev/zero, say).
    std::string stat_from;
    std::string meminfo_from;
    sysfs_tree cpus = with_policies({{0, "4700000\n"}}, 4);
};

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

// In the child, before exec: lays the fixtures over the kernel's paths.
// Returns an error text, or nullptr.
const char* lay_fixtures(const std::string& folder, const kernel_files& files) {
    if (unshare(CLONE_NEWNS) != 0) {
        return "unshare";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "make-rprivate";
    }
    // The whole CPU folder, so that none of the host's frequency files shows through.
    const std::string cpus = folder + "/cpu";
    if (mount(cpus.c_str(), "/sys/devices/system/cpu", nullptr, MS_BIND, nullptr) != 0) {
        return "bind the CPU folder";
    }
    // A file left out is a socket laid over it: opening a socket fails, as for
    // a missing file, while the rest of /proc (which the sanitizers read) stays.
    const std::string stat =
        !files.stat_from.empty() ? files.stat_from : folder + (files.stat ? "/stat" : "/unopenable.sock");
    const std::string meminfo =
        !files.meminfo_from.empty() ? files.meminfo_from : folder + (files.meminfo ? "/meminfo" : "/unopenable.sock");
    if (mount(stat.c_str(), "/proc/stat", nullptr, MS_BIND, nullptr) != 0 ||
        mount(meminfo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) {
        return "bind /proc files";
    }
    return nullptr;
}

void make_socket_file(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
}

class fixture_folder {
public:
    explicit fixture_folder(const kernel_files& files) {
        std::string pattern = (std::filesystem::temp_directory_path() / "zentrak-e2e-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        path_ = pattern;
        build_sysfs_tree(path_ + "/cpu", files.cpus);
        if (files.stat_is_fifo) {
            mkfifo((path_ + "/stat").c_str(), 0600);
        } else {
            write_file(path_ + "/stat", files.stat.value_or(""));
        }
        if (files.meminfo_is_fifo) {
            mkfifo((path_ + "/meminfo").c_str(), 0600);
        } else {
            write_file(path_ + "/meminfo", files.meminfo.value_or(""));
        }
        make_socket_file(path_ + "/unopenable.sock");
    }
    ~fixture_folder() {
        if (!path_.empty()) {
            std::filesystem::remove_all(path_);
        }
    }
    fixture_folder(const fixture_folder&) = delete;
    fixture_folder& operator=(const fixture_folder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

using text_for_open = std::function<std::string(int)>;

// Serves a FIFO laid over a kernel file: the n-th open by a reader gets the
// text for n, and the time of every open is kept. A FIFO has one pipe for all
// its openers, so the next text waits until the reader of the last one has
// closed it (inotify tells).
class fifo_server {
public:
    fifo_server(std::string path, text_for_open text) : path_(std::move(path)), text_(std::move(text)) {
        inotify_ = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(inotify_, path_.c_str(), IN_CLOSE_NOWRITE);
        thread_ = std::thread([this] { serve(); });
    }
    ~fifo_server() {
        stopping_ = true;
        // An open for reading ends a writer's wait for a reader.
        const int unblock = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (unblock >= 0) {
            close(unblock);
        }
        close(inotify_);
    }
    fifo_server(const fifo_server&) = delete;
    fifo_server& operator=(const fifo_server&) = delete;

    std::vector<clock_type::time_point> opens() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return opens_;
    }
    // True once `n` opens have come, false when the time runs out first.
    bool wait_for_opens(std::size_t n, std::chrono::milliseconds limit) const {
        const auto deadline = clock_type::now() + limit;
        while (opens().size() < n) {
            if (clock_type::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Opens from the n-th on wait until released.
    void hold_from(int n) { hold_from_ = n; }
    void release() { hold_from_ = std::numeric_limits<int>::max(); }

private:
    void serve() {
        // A reader killed before the text is written (a worker-fault test)
        // makes the write fail with EPIPE: that must not end the test by SIGPIPE.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (int n = 0; !stopping_; ++n) {
            while (n >= hold_from_ && !stopping_) {
                std::this_thread::sleep_for(1ms);
            }
            const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC); // waits for a reader
            if (fd < 0 || stopping_) {
                if (fd >= 0) {
                    close(fd);
                }
                return;
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                opens_.push_back(clock_type::now());
            }
            const std::string text = text_(n);
            if (write(fd, text.data(), text.size()) < 0 && errno == EPIPE) {
                const timespec now{0, 0};
                sigtimedwait(&pipe_signal, nullptr, &now); // take back the pending SIGPIPE
            }
            close(fd);
            wait_for_reader_to_close();
        }
    }

    void wait_for_reader_to_close() {
        const auto deadline = clock_type::now() + 5s;
        while (!stopping_ && clock_type::now() < deadline) {
            pollfd events{inotify_, POLLIN, 0};
            if (poll(&events, 1, 20) > 0) {
                char buffer[4096];
                [[maybe_unused]] const ssize_t n = read(inotify_, buffer, sizeof buffer);
                return;
            }
        }
    }

    std::string path_;
    text_for_open text_;
    int inotify_ = -1;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> hold_from_ = std::numeric_limits<int>::max();
    mutable std::mutex mutex_;
    std::vector<clock_type::time_point> opens_;
    std::thread thread_;
};

// A /proc/stat of 4 CPUs whose aggregate line has `busy` user and `idle` idle ticks.
std::string stat_with_ticks(int64_t busy, int64_t idle) {
    return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n" +
           STAT_4_CORES.substr(STAT_4_CORES.find("cpu0"));
}

// A /proc/stat whose counters grow by `ticks` from open n to the next, of them
// growth[n % size] busy and the rest idle, as a kernel counts: any two opens in
// a row give a changing figure. A sample may then pair its reads either way:
// under load a second reader can join the server's writer before it closes,
// read nothing, and shift the pairs by one.
text_for_open stat_growing_at_every_open(std::vector<int64_t> growth, int64_t ticks) {
    return [growth = std::move(growth), ticks](int n) {
        int64_t busy = 1000;
        int64_t idle = 1000;
        for (int i = 0; i < n; ++i) {
            const int64_t grown = growth[static_cast<std::size_t>(i) % growth.size()];
            busy += grown;
            idle += ticks - grown;
        }
        return stat_with_ticks(busy, idle);
    };
}

// What the kernel counted in one CPU sample's window: `busy` of `ticks`. A
// steady window of 4 CPUs over 100 ms holds 40 ticks.
struct cpu_window {
    int64_t busy;
    int64_t ticks;
};

// A /proc/stat whose counters grow by windows[j] between the two reads of CPU
// sample j, and by `gap` idle ticks between samples: open 0 counts the CPUs at
// the start, sample j reads 2j+1 and 2j+2.
text_for_open stat_with_windows(std::vector<cpu_window> windows, int64_t gap) {
    return [windows = std::move(windows), gap](int n) {
        int64_t busy = 1000;
        int64_t idle = 1000;
        if (n > 0) {
            const int sample = (n - 1) / 2;
            for (int i = 0; i <= sample; ++i) {
                const cpu_window& window = windows[static_cast<std::size_t>(i) % windows.size()];
                if (i < sample || n % 2 == 0) {
                    busy += window.busy;
                    idle += window.ticks - window.busy;
                }
                idle += i < sample ? gap : 0;
            }
        }
        return stat_with_ticks(busy, idle);
    };
}

// Rewrites MemAvailable in place, a digit at a time, until it is destroyed, so
// that the memory figure keeps changing (the same length: a reader never
// meets a short file).
class memory_changer {
public:
    explicit memory_changer(std::string path) : path_(std::move(path)) {
        thread_ = std::thread([this] {
            for (int n = 0; !stopping_; n = (n + 1) % 10) {
                std::string text = MEMINFO;
                text[text.find("9876543")] = static_cast<char>('0' + n);
                std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
                file << text;
                file.close();
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~memory_changer() {
        stopping_ = true;
        thread_.join();
    }
    memory_changer(const memory_changer&) = delete;
    memory_changer& operator=(const memory_changer&) = delete;

private:
    std::string path_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

struct process_entry {
    pid_t pid;
    char state;
    pid_t ppid;
    pid_t session;
};

std::vector<process_entry> list_processes() {
    std::vector<process_entry> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return processes;
    }
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat_file, line);
        const std::size_t after_name = line.rfind(')');
        if (after_name == std::string::npos) {
            continue;
        }
        process_entry p{std::atoi(entry->d_name), 0, 0, 0};
        int pgrp = 0;
        if (std::sscanf(line.c_str() + after_name + 1, " %c %d %d %d", &p.state, &p.ppid, &pgrp, &p.session) == 4) {
            processes.push_back(p);
        }
    }
    closedir(proc);
    return processes;
}

// This process's children that have ended, collected by id (never `keep`).
void collect_ended_children(pid_t keep) {
    for (const process_entry& p : list_processes()) {
        if (p.ppid == getpid() && p.state == 'Z' && p.pid != keep) {
            waitpid(p.pid, nullptr, WNOHANG);
        }
    }
}

// The session's processes that still live (zombies are collected, not counted).
int live_processes_in_session(pid_t session, pid_t keep) {
    collect_ended_children(keep);
    return static_cast<int>(std::ranges::count_if(
        list_processes(), [session](const process_entry& p) { return p.session == session && p.state != 'Z'; }));
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    for (pid_t child; list >> child;) {
        children.push_back(child);
    }
    return children;
}

void mark_inherited_descriptors_close_on_exec() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    for (int fd = 3; fd < 1024; ++fd) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

// One run of a program on a pseudo-terminal of its own.
class terminal_run {
public:
    // `nonblocking`: the terminal is left O_NONBLOCK, as a crashed program may leave it.
    terminal_run(const std::vector<std::string>& argv, const std::string& folder, const kernel_files& files,
                 bool nonblocking = false) {
        termios modes{};
        cfmakeraw(&modes);
        // Keys as a terminal gives them: ^C, ^Z and ^D, and whole lines; no
        // echo and no output processing, so the screens arrive byte for byte.
        modes.c_lflag = ISIG | ICANON;
        modes.c_iflag = ICRNL;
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
                if (nonblocking) {
                    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
                }
                std::vector<char*> args;
                for (const std::string& a : argv) {
                    args.push_back(const_cast<char*>(a.c_str()));
                }
                args.push_back(nullptr);
                execv(args[0], args.data());
                failed = "exec";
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

    ~terminal_run() {
        if (pid_ > 0) {
            // The group may be signalled only while its leader is unreaped: after
            // that its id is free and may lead someone else's processes.
            if (!exited_) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            end_leftovers();
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    terminal_run(const terminal_run&) = delete;
    terminal_run& operator=(const terminal_run&) = delete;

    const std::string& setup_error() const { return setup_error_; }
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

    void type(const std::string& keys) { [[maybe_unused]] ssize_t n = write(master_, keys.data(), keys.size()); }

    // Reads until the output holds the text (counted `times`) or time runs out.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit, int times = 1) {
        const auto deadline = clock_type::now() + limit;
        while (count(text) < times) {
            if (clock_type::now() >= deadline || !read_some(deadline)) {
                return count(text) >= times;
            }
        }
        return true;
    }

    // The coordinator's wait status, once it has ended and its output is read.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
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

    // True when nothing of the run is alive a moment after its end.
    bool nothing_left(std::chrono::milliseconds limit = 3000ms) {
        const auto deadline = clock_type::now() + limit;
        while (live_processes_in_session(pid_, exited_ ? -1 : pid_) != 0) {
            if (clock_type::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    int count(const std::string& text) const {
        int n = 0;
        for (std::size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size())) {
            ++n;
        }
        return n;
    }

private:
    // What is left of the run once its leader is reaped: orphans of the run come
    // to this process, a child subreaper, so each is ended by its own id, which
    // cannot be reused before this process collects it.
    void end_leftovers() {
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

    // False when the terminal is closed or nothing came before the deadline.
    bool read_some(clock_type::time_point deadline) {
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

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string output_;
    std::string setup_error_;
};

// How a run ended, as a shell would tell it: "exit 0", "killed by SIGINT",
// or "still running" when it did not end in time.
std::string ending_of(terminal_run& run, std::chrono::milliseconds limit) {
    const std::optional<int> status = run.wait_exit(limit);
    if (!status) {
        return "still running";
    }
    if (WIFSIGNALED(*status)) {
        return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(*status));
    }
    return "exit " + std::to_string(WEXITSTATUS(*status));
}

// The panels of the first pass with the fixtures above, written out by hand:
// used memory 6.43 of 16.30 GB is level 4; a still /proc/stat is 0.00 %.
const std::string MEM_PANEL = "\n- Memory Used: 6.43/16.30 GB"
                              "\n100%| \n    | \n    | \n    | \n    | \n    | \n    |#\n    | \n    | "
                              "\n  0%|________________________________________\n";
const std::string CPU_PANEL = "\n- CPU Used: 0.00%"
                              "\n100%| \n    | \n    | \n    | \n    | \n    | \n    | \n    | \n    | "
                              "\n  0%|#_______________________________________\n";
const std::string BOXES_4 = "  +——+ +——+ +——+ +——+\n  |  | |  | |  | |  |\n  +——+ +——+ +——+ +——+\n";
const std::string CORES_PANEL = "\n- Number of Cores: 4\n  Max frequency: 4.70 GHz\n" + BOXES_4;
const std::string PROMPT = "\nPress Ctrl+C again to quit";

// Types ^C and waits for the prompt it brings.
testing::AssertionResult interrupt_and_see_prompt(terminal_run& run) {
    const int prompts = run.count(PROMPT);
    run.type("\x03");
    if (run.wait_for(PROMPT, 5s, prompts + 1)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no prompt after ^C; the output ends: "
                                       << run.output().substr(run.output().size() -
                                                              std::min<std::size_t>(run.output().size(), 200));
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        // Workers orphaned by the coordinator come to this process, which
        // collects them, so none is missed when counting what is left.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (!namespaces_work()) {
            GTEST_SKIP() << "a private mount namespace cannot be made here (needs root or user namespaces)";
        }
    }

    static bool namespaces_work() {
        static const bool works = [] {
            const pid_t child = fork();
            if (child == 0) {
                _exit(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0
                                                                                                                   : 1);
            }
            int status = 0;
            waitpid(child, &status, 0);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }();
        return works;
    }

    std::unique_ptr<terminal_run> start(std::vector<std::string> args, const kernel_files& files = {},
                                        bool nonblocking = false) {
        folder_ = std::make_unique<fixture_folder>(files);
        args.insert(args.begin(), ZENTRAK_BINARY);
        auto run = std::make_unique<terminal_run>(args, folder_->path(), files, nonblocking);
        EXPECT_EQ(run->setup_error(), "");
        return run;
    }

    // A shell script run on the terminal, zentrak's path its $0: for what
    // only a shell arranges (limits, redirections, job control, pipelines).
    std::unique_ptr<terminal_run> start_in_shell(const std::string& script) {
        folder_ = std::make_unique<fixture_folder>(kernel_files{});
        auto run = std::make_unique<terminal_run>(std::vector<std::string>{"/bin/sh", "-c", script, ZENTRAK_BINARY},
                                                  folder_->path(), kernel_files{});
        EXPECT_EQ(run->setup_error(), "");
        return run;
    }

    // A machine whose /proc/stat is served, its busy ticks growing at every
    // open, and whose MemAvailable is rewritten all the time: both sampling
    // panels keep changing. Opens of /proc/stat from `hold_stat_from` on wait
    // until stat_ releases them.
    std::unique_ptr<terminal_run> start_on_a_changing_machine(std::vector<std::string> args,
                                                              int hold_stat_from = std::numeric_limits<int>::max()) {
        kernel_files files;
        files.stat_is_fifo = true;
        folder_ = std::make_unique<fixture_folder>(files);
        // A 30 ms window on 4 CPUs holds 12 ticks; a saturated figure would
        // stand still.
        stat_ = std::make_unique<fifo_server>(folder_->path() + "/stat",
                                              stat_growing_at_every_open({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 12));
        stat_->hold_from(hold_stat_from);
        memory_ = std::make_unique<memory_changer>(folder_->path() + "/meminfo");
        args.insert(args.begin(), ZENTRAK_BINARY);
        auto run = std::make_unique<terminal_run>(args, folder_->path(), files);
        EXPECT_EQ(run->setup_error(), "");
        return run;
    }

    std::unique_ptr<fixture_folder> folder_;
    std::unique_ptr<fifo_server> stat_;
    std::unique_ptr<memory_changer> memory_;
};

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

std::string comm_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The child of that name, once it is there; -1 when it does not come in time.
pid_t wait_for_child_named(pid_t parent, const std::string& name) {
    for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
        for (pid_t child : children_of(parent)) {
            if (comm_of(child) == name) {
                return child;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

// The different lines that start with `title` from `from` on: how many
// figures a panel showed.
std::size_t count_distinct_lines(const std::string& output, const std::string& title, std::size_t from) {
    std::set<std::string> lines;
    for (std::size_t at = output.find(title, from); at != std::string::npos; at = output.find(title, at + 1)) {
        lines.insert(output.substr(at, output.find('\n', at + 1) - at));
    }
    return lines.size();
}

// Waits until the kernel says the process sleeps in one of `places` (its
// wchan); a kernel that does not say gets two seconds.
void wait_until_sleeping_in(pid_t pid, const std::vector<std::string>& places) {
    for (const auto deadline = clock_type::now() + 2s; clock_type::now() < deadline;) {
        std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
        std::string where;
        if (std::getline(wchan, where) && std::ranges::find(places, where) != places.end()) {
            return;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Lays `source` over `target` in the mount namespace of a run's process, so
// that the run opens the new file from now on. nsenter does it: a process
// with threads (and so any process under an emulator) cannot change its own.
bool lay_over_in_run(pid_t pid, const std::string& source, const char* target) {
    const std::string mount_namespace = "--mount=/proc/" + std::to_string(pid) + "/ns/mnt";
    const pid_t child = fork();
    if (child == 0) {
        execlp("nsenter", "nsenter", mount_namespace.c_str(), "mount", "--bind", source.c_str(), target,
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True once the process has a handler for SIGINT (SigCgt in its status).
bool wait_until_catching_interrupts(pid_t pid) {
    for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigCgt:") &&
                (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGINT - 1))) != 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

const std::string MAX_FREQ_FILE = "cpufreq/policy0/cpuinfo_max_freq";

// The default files with the frequency file a FIFO: the cores worker waits in
// its open until the test writes to it.
kernel_files with_frequency_fifo() {
    kernel_files files;
    files.cpus.files.erase(
        std::ranges::find(files.cpus.files, MAX_FREQ_FILE, &std::pair<std::string, std::string>::first));
    files.cpus.fifos.push_back(MAX_FREQ_FILE);
    return files;
}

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
        meminfo_case{"AvailableAboveTotal",
                     "MemTotal:       16303672 kB\nMemFree:         1000000 kB\nMemAvailable:   20000000 kB\n",
                     "0.00/16.30 GB"}),
    [](const testing::TestParamInfo<meminfo_case>& info) { return info.param.name; });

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

struct missing_case {
    const char* name;
    kernel_files files;
    const char* path;
    std::string message;
    const char* panel;       // the panel whose worker reads the file in every pass
    std::string replacement; // laid over the file mid-run, in the fixture folder or absolute
};

// The line on standard error after the last screen when a worker ended early.
std::string stopped_early(const std::string& panel, const std::string& how) {
    return "zentrak: the " + panel + " panel stopped early: its worker " + how + "\n";
}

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
    // ^C goes to the whole process group: the workers must ignore it.
    auto run = start_on_a_changing_machine({"--memory", "--cpu", "20", "60000"});
    ASSERT_TRUE(run->wait_for("- 20 samples", 10s, 3));
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    const std::size_t after_prompt = run->output().size();
    run->type("\n");
    ASSERT_EQ(ending_of(*run, 15s), "exit 0");
    for (const char* title : {"\n- Memory Used: ", "\n- CPU Used: "}) {
        EXPECT_GE(count_distinct_lines(run->output(), title, after_prompt), 3U) << title << "stood still";
    }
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

// A file of this test's own, removed afterwards.
class scratch_file {
public:
    scratch_file() : path_((std::filesystem::temp_directory_path() / "zentrak-e2e-out-XXXXXX").string()) {
        const int fd = mkstemp(path_.data());
        if (fd >= 0) {
            close(fd);
        }
    }
    ~scratch_file() { std::filesystem::remove(path_); }
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    const std::string& path() const { return path_; }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string path_;
};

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

// The CPU time that the process has used, user and system.
std::chrono::milliseconds cpu_time_of(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat_file, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14) {
            ticks += std::stoll(field); // utime, then stime
        }
    }
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

TEST_F(EndToEnd, PromptWaitsOnANonBlockingTerminal) {
    auto run = start({"1000", "100000"}, {}, true);
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s));
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    const int before = run->count("- 1000 samples");
    const std::chrono::milliseconds used = cpu_time_of(run->pid());
    EXPECT_FALSE(run->wait_for("- 1000 samples", 700ms, before + 1)) << "the prompt flashed by";
    // It waits for the key, not in a loop of failing reads.
    EXPECT_LT(cpu_time_of(run->pid()) - used, 300ms);
    run->type("\n");
    ASSERT_TRUE(run->wait_for("- 1000 samples", 5s, before + 2)) << "the display goes on after the answer";
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    run->type("\x03");
    ASSERT_EQ(ending_of(*run, 5s), "killed by SIGINT");
    EXPECT_TRUE(run->nothing_left());
}

struct first_process_case {
    const char* name;
    int signal;    // sent to zentrak from outside; SIGINT: typed twice, at the prompt
    int exit_code; // 128 + the signal's number, as a shell tells a run that the signal ended
};

void PrintTo(const first_process_case& c, std::ostream* out) { *out << c.name; }

class FirstProcessOfAPidNamespace : public EndToEnd, public testing::WithParamInterface<first_process_case> {};

// As a container's first process the kernel drops every signal whose action
// is the default; zentrak must still end on the second ^C, SIGTERM (docker
// stop) and SIGHUP.
TEST_P(FirstProcessOfAPidNamespace, EndsOnTheSignalsThatEndItElsewhere) {
    auto run = start_in_shell("exec unshare --fork --pid \"$0\" 1000 100000");
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s, 2));
    const std::vector<pid_t> first = children_of(run->pid()); // unshare's one child
    ASSERT_EQ(first.size(), 1U);
    if (GetParam().signal == SIGINT) {
        ASSERT_TRUE(interrupt_and_see_prompt(*run));
        run->type("\x03");
    } else {
        kill(first[0], GetParam().signal);
    }
    ASSERT_EQ(ending_of(*run, 5s), "exit " + std::to_string(GetParam().exit_code));
    EXPECT_TRUE(run->nothing_left());
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstProcessOfAPidNamespace,
                         testing::Values(first_process_case{"SecondInterrupt", SIGINT, 130},
                                         first_process_case{"Terminate", SIGTERM, 143},
                                         first_process_case{"HangUp", SIGHUP, 129}),
                         [](const testing::TestParamInfo<first_process_case>& info) { return info.param.name; });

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

TEST_F(EndToEnd, EndOfInputEndsOnlyThatPrompt) {
    auto run = start({"1000", "100000"});
    ASSERT_TRUE(run->wait_for("- 1000 samples", 10s));
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    run->type("\x04");
    const int screens = run->count("- 1000 samples");
    ASSERT_TRUE(run->wait_for("- 1000 samples", 5s, screens + 2)) << "the display goes on after ^D";
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    // The next prompt waits again: no screen comes while it stands.
    const int before = run->count("- 1000 samples");
    EXPECT_FALSE(run->wait_for("- 1000 samples", 700ms, before + 1));
    run->type("\x03");
    ASSERT_EQ(ending_of(*run, 5s), "killed by SIGINT");
}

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

TEST_F(EndToEnd, KilledWorkersLeaveTheirLastPanels) {
    auto run = start({"20", "50000"});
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

// The screens of a run whose busy ticks climb through the level boundaries to
// full load and back, each figure known: 4 CPUs and 100000 us windows count 40
// ticks, so one busy tick is 2.5 %. Then the windows a kernel gives when a
// stop stretches one, when half the CPUs go offline, and when no tick passes.
TEST_F(EndToEnd, CpuPanelFollowsTheBusyTicks) {
    kernel_files files;
    files.stat_is_fifo = true;
    folder_ = std::make_unique<fixture_folder>(files);
    fifo_server stat(folder_->path() + "/stat", stat_with_windows({{0, 40},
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
    auto run = std::make_unique<terminal_run>(std::vector<std::string>{ZENTRAK_BINARY, "--cpu", "13", "200000"},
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

// The n-th open of /proc/meminfo shows n x 0.01 GB used of 16.00 GB.
std::string meminfo_used_at_open(int n) {
    return "MemTotal:       16000000 kB\nMemFree:               1 kB\nMemAvailable:   " +
           std::to_string(16000000 - n * 10000) + " kB\n";
}

// The used memory in the newest memory title, in hundredths of a GB.
int newest_memory_figure(const std::string& output) {
    const std::string title = "\n- Memory Used: ";
    const std::size_t at = output.rfind(title);
    return at == std::string::npos ? -1
                                   : static_cast<int>(std::lround(std::stod(output.substr(at + title.size())) * 100));
}

char state_of(pid_t pid) {
    for (const process_entry& p : list_processes()) {
        if (p.pid == pid) {
            return p.state;
        }
    }
    return '?';
}

// Job control's bg and fg, or kill -CONT to the group, wake the stopped
// worker early: it sends a frame ahead, and the screen must still show the
// newest sample, not one a pass old.
TEST_F(EndToEnd, ContinuesFromOutsideNeverMakeThePanelLag) {
    kernel_files files;
    files.meminfo_is_fifo = true;
    folder_ = std::make_unique<fixture_folder>(files);
    fifo_server meminfo(folder_->path() + "/meminfo", meminfo_used_at_open);
    auto run = std::make_unique<terminal_run>(std::vector<std::string>{ZENTRAK_BINARY, "--memory", "12", "250000"},
                                              folder_->path(), files);
    const pid_t worker = wait_for_child_named(run->pid(), "zentrak-mem");
    ASSERT_GT(worker, 0);
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(run->wait_for("- 12 samples", 10s, 2 * round));
        const std::size_t opens = meminfo.opens().size();
        for (const auto deadline = clock_type::now() + 5s; state_of(worker) != 'T' && clock_type::now() < deadline;) {
            std::this_thread::sleep_for(2ms);
        }
        // The group's leader, the coordinator, is running: its group is this run's.
        kill(-run->pid(), SIGSTOP);
        kill(-run->pid(), SIGCONT);
        ASSERT_TRUE(meminfo.wait_for_opens(opens + 1, 5s)) << "the continue woke the worker";
    }
    ASSERT_TRUE(run->wait_for("- 12 samples", 10s, 8));
    // Right after a screen the worker has taken at most the sample after it.
    const int shown = newest_memory_figure(run->output());
    const int newest = static_cast<int>(meminfo.opens().size()) - 1;
    EXPECT_GE(shown, newest - 1) << "the panel lags " << newest - shown << " samples";
    ASSERT_EQ(ending_of(*run, 20s), "exit 0") << "a worker that ran out of samples early is no fault";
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

INSTANTIATE_TEST_SUITE_P(Panels, Interval,
                         testing::Values(interval_case{"All", {}}, interval_case{"Memory", {"--memory"}},
                                         interval_case{"Cpu", {"--cpu"}}),
                         [](const testing::TestParamInfo<interval_case>& info) { return info.param.name; });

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
    auto run =
        start_on_a_changing_machine({"--memory", "--cpu", "30", "60000"}, held ? 1 : std::numeric_limits<int>::max());
    if (held) {
        ASSERT_TRUE(stat_->wait_for_opens(1, 10s));
    }
    const pid_t victim = wait_for_child_named(run->pid(), c.victim);
    ASSERT_GT(victim, 0);
    if (c.when == fault_moment::mid_run) {
        ASSERT_TRUE(run->wait_for("- 30 samples", 10s, 3));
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
        wait_until_sleeping_in(victim, {"wait_for_partner", "fifo_open"});
    }
    const std::size_t after_fault = run->output().size();
    kill(victim, SIGKILL);
    stat_->release();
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

TEST_F(EndToEnd, LongRunUnderALowDescriptorLimitKeepsUpdating) {
    // A descriptor lost per sample would freeze a panel after some 25 samples
    // here ("could not open"), while the run still ended with status 0.
    auto run = start_in_shell("ulimit -n 32 && exec \"$0\" --memory --cpu 400 200");
    memory_changer memory(folder_->path() + "/meminfo");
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

TEST_F(EndToEnd, InterruptWhileAFrameIsLateBringsThePrompt) {
    // The CPU worker waits for /proc/stat, so the coordinator waits for its frame.
    kernel_files files;
    files.stat_is_fifo = true;
    folder_ = std::make_unique<fixture_folder>(files);
    fifo_server stat(folder_->path() + "/stat", stat_with_windows({{4, 40}}, 40));
    stat.hold_from(1);
    auto run =
        std::make_unique<terminal_run>(std::vector<std::string>{ZENTRAK_BINARY, "3", "10000"}, folder_->path(), files);
    ASSERT_EQ(run->setup_error(), "");
    ASSERT_TRUE(stat.wait_for_opens(1, 10s));
    std::this_thread::sleep_for(200ms); // well past the first interval: the coordinator waits for the frame
    ASSERT_TRUE(interrupt_and_see_prompt(*run));
    EXPECT_EQ(run->count("samples |"), 0) << "the prompt came before the first screen";
    run->type("\n");
    stat.release();
    ASSERT_EQ(ending_of(*run, 10s), "exit 0");
    EXPECT_EQ(run->count("- 3 samples"), 3);
    EXPECT_TRUE(run->nothing_left());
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

TEST_F(EndToEnd, ReaderGoingAwayEndsEverything) {
    auto run = start_in_shell("\"$0\" 100000 1000 | head -c 100 >/dev/null");
    ASSERT_EQ(ending_of(*run, 10s), "exit 0") << "the pipeline hung";
    EXPECT_TRUE(run->nothing_left());
}

} // namespace
