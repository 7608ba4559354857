/*
 * Makes the inputs of the end-to-end tests and watches the processes they start. The kernel-file
 * texts are computed from a step number alone, so the same step gives the same text again. The
 * process helpers read /proc afresh at each call and take a process that has gone as a normal
 * result: an empty list, an empty name or a '?'. The waits poll such reads until a deadline and
 * report a timeout by their return value (-1, false or an empty string), so a caller has to check
 * it. The counting helpers work on captured screen output and compare its panels as text.
 */
#include "harness.hpp"

#include <cmath>

namespace e2e {

// An earlier file at the path is replaced. A failed open makes the write fail too, so the one
// stream check at the end covers both.
bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

// It is bind that creates the file; the file stays after the descriptor is closed, with nobody
// listening behind it. The copy leaves the last byte of the zeroed sun_path alone, so the path
// keeps its terminator.
void make_socket_file(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
}

// All busy ticks go into the first figure (user) and all idle ticks into the fourth, the rest
// being 0, so the total is busy + idle. The lines from cpu0 on are those of STAT_4_CORES and do
// not follow the totals.
std::string stat_with_ticks(int64_t busy, int64_t idle) {
    return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n" +
           STAT_4_CORES.substr(STAT_4_CORES.find("cpu0"));
}

// Text 0 is the base of 1000 busy and 1000 idle ticks. From then on an odd n opens a sample's
// window and the even n after it closes it; `gap` idle ticks pass between samples. With one window
// of 3 busy in 10 ticks and a gap of 5, n = 1 gives 1000/1000, n = 2 gives 1003/1007, n = 3 gives
// 1003/1012 and n = 4 gives 1006/1019.
text_for_open stat_with_windows(std::vector<cpu_window> windows, int64_t gap) {
    return [windows = std::move(windows), gap](int n) {
        int64_t busy = 1000;
        int64_t idle = 1000;
        if (n > 0) {
            const int sample = (n - 1) / 2;
            for (int i = 0; i <= sample; ++i) {
                // The windows repeat in turn once the samples outnumber them, so the list must not
                // be empty when n is above 0.
                const cpu_window& window = windows[static_cast<std::size_t>(i) % windows.size()];
                // Earlier samples count in full; the current one counts once its closing read, the
                // even n, has come.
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
        // A process may end between the listing and this open: the line is then empty and the
        // entry is skipped below.
        std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat_file, line);
        // The name stands in parentheses and may itself hold spaces or a ')', so the fields are
        // counted from the last one.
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

// WNOHANG and the check for 'Z' keep this from waiting on a running child. `keep` is left
// uncollected, so that its exit status is still there for whoever waits for it.
void collect_ended_children(pid_t keep) {
    for (const process_entry& p : list_processes()) {
        if (p.ppid == getpid() && p.state == 'Z' && p.pid != keep) {
            waitpid(p.pid, nullptr, WNOHANG);
        }
    }
}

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

// The descriptors stay usable here and close in a program started by exec. Where close_range
// fails, the loop covers numbers 3 to 1023; fcntl on a number that is not open merely fails.
void mark_inherited_descriptors_close_on_exec() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    for (int fd = 3; fd < 1024; ++fd) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

// Matches do not overlap: "aa" is found twice in "aaaa". `part` must not be empty, or the search
// would stay at the same place for good.
int count_in(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

std::string ending_of(terminal_run& run, std::chrono::milliseconds limit) { return ending_named(run.wait_exit(limit)); }

// Takes a wait status, not an exit code; no status means the wait ran out. sigabbrev_np gives the
// name without its prefix, so SIGKILL reads "killed by SIGKILL".
std::string ending_named(std::optional<int> status) {
    if (!status) {
        return "still running";
    }
    if (WIFSIGNALED(*status)) {
        return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(*status));
    }
    return "exit " + std::to_string(WEXITSTATUS(*status));
}

testing::AssertionResult interrupt_and_see_prompt(terminal_run& run) {
    // Counted before the key is typed, so that a prompt from an earlier interrupt does not pass
    // for the new one.
    const int prompts = run.count(PROMPT);
    run.type("\x03");
    if (run.wait_for(PROMPT, 5s, prompts + 1)) {
        return testing::AssertionSuccess();
    }
    // The last 200 characters at most; the min keeps the start from wrapping below zero when the
    // output is shorter.
    return testing::AssertionFailure() << "no prompt after ^C; the output ends: "
                                       << run.output().substr(run.output().size() -
                                                              std::min<std::size_t>(run.output().size(), 200));
}

std::string comm_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A forked worker carries its parent's name until it names itself, so a child that is already
// there may not match for a while. The kernel keeps 15 characters of a name, and a longer `name`
// would never match.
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

// Waits while there are no children and also while there are several, until exactly one is left.
pid_t wait_for_only_child(pid_t parent) {
    for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
        if (const std::vector<pid_t> children = children_of(parent); children.size() == 1) {
            return children[0];
        }
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

namespace {

// The different texts from `title` to the next `end`, from `from` on.
std::size_t count_distinct_texts(const std::string& output, const std::string& title, std::size_t from,
                                 const std::string& end) {
    std::set<std::string> texts;
    // A text whose `end` has not arrived yet runs to the end of the output and counts as a text of
    // its own.
    for (std::size_t at = output.find(title, from); at != std::string::npos; at = output.find(title, at + 1)) {
        texts.insert(output.substr(at, output.find(end, at + 1) - at));
    }
    return texts.size();
}

} // namespace

std::size_t count_distinct_lines(const std::string& output, const std::string& title, std::size_t from) {
    return count_distinct_texts(output, title, from, "\n");
}

std::size_t count_distinct_panels(const std::string& output, const std::string& title, std::size_t from) {
    // A blank line parts the panels: each starts with a newline and ends with one.
    return count_distinct_texts(output, title, from, "\n\n");
}

// wchan names the kernel function the process sleeps in. That name depends on the kernel, hence a
// list of places of which one is enough.
bool wait_until_sleeping_in(pid_t pid, const std::vector<std::string>& places, std::chrono::milliseconds limit) {
    for (const auto deadline = clock_type::now() + limit; clock_type::now() < deadline;) {
        std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
        std::string where;
        if (std::getline(wchan, where) && std::ranges::find(places, where) != places.end()) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// SigCgt is a hexadecimal mask with signal s at bit s - 1: SIGINT, number 2, is 0x2. Waiting for
// the bit keeps a test from sending the signal before its handler is installed.
bool wait_until_catching(pid_t pid, int signal) {
    for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigCgt:") &&
                (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (signal - 1))) != 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

std::string wait_for_line_in(const std::string& path, std::chrono::milliseconds limit) {
    for (const auto deadline = clock_type::now() + limit; clock_type::now() < deadline;) {
        std::ifstream in(path);
        // The shell writes the line and its newline at once.
        if (std::string line; std::getline(in, line) && !in.eof()) {
            return line;
        }
        std::this_thread::sleep_for(10ms);
    }
    return "";
}

// Lists the frequency file as a FIFO instead of a plain file; a blocking open of a FIFO for
// reading waits for a writer. The default files must contain MAX_FREQ_FILE, since the erase needs
// an entry to remove.
kernel_files with_frequency_fifo() {
    kernel_files files;
    files.cpus.files.erase(
        std::ranges::find(files.cpus.files, MAX_FREQ_FILE, &std::pair<std::string, std::string>::first));
    files.cpus.fifos.push_back(MAX_FREQ_FILE);
    return files;
}

// Must match the monitor's own message word for word: `panel` is "memory" or "CPU", and `how` is
// for example "was killed by signal 9" or "exited with status 1".
std::string stopped_early(const std::string& panel, const std::string& how) {
    return "zentrak: the " + panel + " panel stopped early: its worker " + how + "\n";
}

namespace {

// The fields of /proc/PID/stat after the process's name, the state first;
// none when the process is gone.
std::vector<std::string> stat_fields_of(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::vector<std::string> fields;
    // The state is field 3 of the whole line and lands at index 0, so an index here is the field's
    // number less 3.
    if (std::getline(stat_file, line) && line.rfind(')') != std::string::npos) {
        std::istringstream after_name(line.substr(line.rfind(')') + 1));
        for (std::string field; after_name >> field;) {
            fields.push_back(field);
        }
    }
    return fields;
}

} // namespace

std::chrono::milliseconds cpu_time_of(pid_t pid) {
    const std::vector<std::string> fields = stat_fields_of(pid);
    // utime and stime, fields 14 and 15 of the whole line
    const long long ticks = fields.size() > 12 ? std::stoll(fields[11]) + std::stoll(fields[12]) : 0;
    // Ticks become milliseconds: at 100 ticks a second, 7 ticks are 70 ms. A process that has gone
    // gives 0.
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

char state_of(pid_t pid) {
    const std::vector<std::string> fields = stat_fields_of(pid);
    return fields.empty() ? '?' : fields[0][0];
}

// Changes the first digit of one figure and so keeps the text's length; the texts repeat after ten
// steps. MEMINFO must contain that figure.
std::string meminfo_at_step(int n) {
    std::string text = MEMINFO;
    text[text.find("9876543")] = static_cast<char>('0' + n % 10);
    return text;
}

// A step adds 12 ticks in total, split differently between busy and idle: the first three add 0,
// 10 and 9 busy ticks, so n = 3 gives 1019 busy and 1017 idle. The zero padding keeps the line's
// length the same as the figures grow.
std::string stat_at_step(int n) {
    int64_t busy = 1000;
    int64_t idle = 1000;
    for (int i = 0; i < n; ++i) {
        const int64_t grown = (i * 7919) % 11; // 0 to 10 busy ticks, in no short cycle
        busy += grown;
        idle += 12 - grown;
    }
    char line[96];
    std::snprintf(line, sizeof line, "cpu  %012lld 0 0 %012lld 0 0 0 0 0 0\n", static_cast<long long>(busy),
                  static_cast<long long>(idle));
    return line + STAT_4_CORES.substr(STAT_4_CORES.find("cpu0"));
}

// Changes the calling process for good: it gives up its user and keeps the pipes open, so it
// belongs in a process made for this. Returns nullptr once new pipes come out small, otherwise the
// step that failed.
const char* become_a_user_with_small_pipes() {
    // Each pipe of the allowance holds 16 pages and two descriptors.
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;
    const auto user = static_cast<uid_t>(60000 + getpid() % 5000);
    // The group is changed before the user, because after setuid the process no longer has the
    // right to change it.
    if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0 || setgid(user) != 0 || setuid(user) != 0) {
        return "become a user of its own";
    }
    // The full-size pipes are left open on purpose, since closing them would give the allowance
    // back. The first pipe below 16 pages shows that it is spent, and that one alone is closed.
    for (int n = 0; n < 30000; ++n) {
        int ends[2];
        if (pipe(ends) != 0) {
            return "spend the pipe allowance: too few descriptors";
        }
        if (fcntl(ends[0], F_GETPIPE_SZ) < 16 * sysconf(_SC_PAGESIZE)) {
            close(ends[0]);
            close(ends[1]);
            return nullptr;
        }
    }
    return "spend the pipe allowance: pipe-user-pages-soft is 0";
}

// The memory in use grows by 10000 kB with n: at n = 100, 15000000 kB are available and 1000000 kB
// used. Above n = 1600 the available figure would turn negative.
std::string meminfo_used_at_open(int n) {
    return "MemTotal:       16000000 kB\nMemFree:               1 kB\nMemAvailable:   " +
           std::to_string(16000000 - n * 10000) + " kB\n";
}

// The last figure in the output in hundredths, so that tests compare whole numbers: "3.14" gives
// 314, and -1 means no panel yet. It is rounded because 0.29 * 100 comes out just below 29 and a
// plain cast would give 28.
int newest_memory_figure(const std::string& output) {
    const std::string title = "\n- Memory Used: ";
    const std::size_t at = output.rfind(title);
    return at == std::string::npos ? -1
                                   : static_cast<int>(std::lround(std::stod(output.substr(at + title.size())) * 100));
}

void kill_session(pid_t session) {
    for (const process_entry& p : list_processes()) {
        if (p.session != session) {
            continue;
        }
        // A pidfd holds the process it was opened for: once its session is
        // checked again through it, the signal cannot reach a process that
        // took a freed id.
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
        // The process has already ended and been collected, or no pidfd could be had; the others
        // still get their signal.
        if (fd < 0) {
            continue;
        }
        const std::vector<std::string> fields = stat_fields_of(p.pid);
        // Index 3 is the session, field 6 of the whole line. SIGKILL also ends a worker that is
        // stopped, without a continue.
        if (fields.size() > 3 && std::stoll(fields[3]) == session) {
            syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        }
        close(fd);
    }
}

} // namespace e2e
