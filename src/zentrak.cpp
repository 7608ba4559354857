#include "zentrak.hpp"

#include "kernel_stats.hpp"
#include "panels.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::string_view TDELAY_PREFIX = "--tdelay=";
constexpr std::string_view SAMPLES_PREFIX = "--samples=";
// Only this much of the text after a prefix is converted.
constexpr std::size_t VALUE_CHARS = 20;

std::string_view value_after(std::string_view argument, std::string_view prefix) {
    return argument.substr(prefix.size(), VALUE_CHARS);
}

} // namespace

bool isint(const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

int32_t convert_leading_int(std::string_view text) {
    std::size_t at = 0;
    const int64_t value = scan_integer(text, at).value_or(0);
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

parsed_command_line parse_settings(std::span<char* const> arguments) {
    settings config;
    int positional = 0;
    for (const char* argument : arguments) {
        const std::string_view text(argument);
        if (text == "--memory") {
            config.memory = true;
        } else if (text == "--cpu") {
            config.cpu = true;
        } else if (text == "--cores") {
            config.cores = true;
        } else if (isint(argument)) {
            if (positional == 2) {
                return {config, argument};
            }
            (positional == 0 ? config.samples : config.tdelay) = convert_leading_int(text);
            ++positional;
        } else if (text.starts_with(TDELAY_PREFIX)) {
            config.tdelay = convert_leading_int(value_after(text, TDELAY_PREFIX));
        } else if (text.starts_with(SAMPLES_PREFIX)) {
            config.samples = convert_leading_int(value_after(text, SAMPLES_PREFIX));
        } else {
            return {config, argument};
        }
    }
    config.show_all = !config.memory && !config.cpu && !config.cores;
    if (config.cores && !config.memory && !config.cpu) {
        config.samples = 1;
    }
    return {config, nullptr};
}

void print_usage(const char* unknown_argument) {
    std::printf("Unknown flag %s\nUsage: zentrak  [samples [tdelay]] [--memory] [--cpu] [--cores] [--samples=N] "
                "[--tdelay=T]\n",
                unknown_argument);
}

// The write end of the coordinator's wake-up pipe, or -1 in any other process.
// The interrupt handler may only record the interrupt: it writes one byte here
// and the coordinator's own flow prompts.
static volatile sig_atomic_t wake_fd = -1;
// Set with the byte, so that a pass with no interval to wait out can look for
// an interrupt without a system call.
static volatile sig_atomic_t interrupt_recorded = 0;

// What ends the run as a signal would. The first process of a PID namespace
// (a container's, or under unshare -p) gets no signal whose action is the
// default: the kernel drops them, so there the signal's own status is given.
void end_by_signal_handler(int signal) { _exit(128 + signal); }

namespace {

// True when the user could answer the prompt now: zentrak's process group is
// the foreground of the terminal on standard input and output. A job in the
// background (under timeout, after bg, started with &) would be stopped by
// SIGTTIN when it reads its answer, and nobody would continue it. In a PID
// namespace whose groups were made outside it (unshare -p, a container), both
// ids read 0 whatever the foreground: there a read of no bytes tells, since
// the kernel's job-control check fails it with EIO in the background while
// the coordinator ignores SIGTTIN. Every call here is async-signal-safe.
bool is_terminal_foreground() {
    const pid_t group = getpgrp();
    if (tcgetpgrp(STDIN_FILENO) != group || tcgetpgrp(STDOUT_FILENO) != group) {
        return false;
    }
    char none = 0;
    return read(STDIN_FILENO, &none, 0) == 0 || errno != EIO;
}

} // namespace

void sigint_handler(int signal) {
    const int saved_errno = errno;
    if (wake_fd >= 0) {
        if (!is_terminal_foreground()) {
            // Reset on delivery: the signal's default action ends the run.
            if (getpid() != 1) {
                raise(signal);
            }
            end_by_signal_handler(signal);
        }
        const char byte = 1;
        interrupt_recorded = 1;
        [[maybe_unused]] const ssize_t ignored = write(wake_fd, &byte, 1);
    }
    errno = saved_errno;
}

namespace {

// Every install has System V semantics: reset on delivery, not blocked while
// the handler runs, interrupted calls not restarted.
void install_disposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    if (sigaction(signal, &action, nullptr) != 0) {
        std::perror("signal");
        std::exit(1);
    }
}

// Gives the signal the action that ends the run, in the first process of a
// PID namespace as anywhere else.
void let_signal_end_run(int signal) { install_disposition(signal, getpid() == 1 ? end_by_signal_handler : SIG_DFL); }

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN) {
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            // The reader has gone (or the terminal): nobody sees the screens.
            std::perror("write");
            std::exit(1);
        }
    }
}

// True when an interrupt has been recorded since the last look; takes it.
bool take_interrupt(int wake_read_fd) {
    interrupt_recorded = 0; // an interrupt from now on leaves its byte for the read below, or the next look
    char bytes[16];
    bool interrupted = false;
    while (read(wake_read_fd, bytes, sizeof bytes) > 0) {
        interrupted = true;
    }
    return interrupted;
}

// How often the prompt looks whether its terminal is still zentrak's: a
// parent that died of the same interrupt (xargs -o, find -exec) gives the
// terminal back to its shell, and the kernel checks the foreground only when
// a read starts.
constexpr int FOREGROUND_LOOK_MS = 200;

// Ends the run as the interrupt would have, had nobody been asked.
[[noreturn]] void end_as_interrupted() {
    install_disposition(SIGINT, SIG_DFL);
    if (getpid() != 1) {
        raise(SIGINT);
    }
    _exit(128 + SIGINT); // the kernel drops it for a PID namespace's first process
}

// True when stdio holds input that a read took earlier: the rest of a line of
// over 127 characters, which answers the next prompt at once. The terminal's
// own copy of it is gone by then: the interrupt key flushes its input.
bool has_buffered_input(std::FILE* stream) {
#ifdef __GLIBC__
    return stream->_IO_read_ptr < stream->_IO_read_end;
#else
    static_cast<void>(stream);
    return false;
#endif
}

// Waits for the answer: one line as a 128-byte fgets takes it (its first 127
// characters; the rest stays buffered and answers the next prompt), or the
// end of input. fgets is called only once there is something to read, so a
// terminal left non-blocking is waited for, and no line is taken from a
// terminal that is no longer zentrak's: then the run ends as the interrupt
// would have.
void read_answer() {
    std::array<char, 128> answer{};
    for (;;) {
        if (!is_terminal_foreground()) {
            end_as_interrupted();
        }
        pollfd readable{STDIN_FILENO, POLLIN, 0};
        if (!has_buffered_input(stdin) && poll(&readable, 1, FOREGROUND_LOOK_MS) <= 0) {
            continue;
        }
        errno = 0;
        const bool answered = std::fgets(answer.data(), static_cast<int>(answer.size()), stdin) != nullptr;
        const bool failed = !answered && std::ferror(stdin) != 0;
        std::clearerr(stdin); // a ^D here must not end the next prompt's wait
        if (failed && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (failed && !is_terminal_foreground()) {
            end_as_interrupted();
        }
        return; // a line, the end of input, or a terminal that failed
    }
}

// The coordinator's answer to an interrupt. While it waits, SIGINT ends the
// run again, so a second interrupt ends the coordinator.
void prompt_to_quit() {
    let_signal_end_run(SIGINT);
    write_all(STDOUT_FILENO, "\nPress Ctrl+C again to quit");
    read_answer();
    install_disposition(SIGINT, sigint_handler);
}

void prompt_if_interrupted(int wake_read_fd) {
    if (take_interrupt(wake_read_fd)) {
        prompt_to_quit();
    }
}

} // namespace

namespace {

// Waits until the pipe holds something to read or has ended; an interrupt
// meanwhile brings its prompt.
void wait_until_readable(int fd, int wake_read_fd) {
    for (;;) {
        std::array<pollfd, 2> waits{{{fd, POLLIN, 0}, {wake_read_fd, POLLIN, 0}}};
        if (poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        if (waits[1].revents != 0) {
            prompt_if_interrupted(wake_read_fd);
        }
        if (waits[0].revents != 0) {
            return;
        }
    }
}

} // namespace

frame_result receive_frame(int fd, panel_frames& panel, int wake_read_fd) {
    panel_buffer& arriving = panel.buffers[1 - panel.shown];
    std::size_t got = 0;
    // Read first: in a steady run the frame is waiting whole, and one call takes it.
    while (got < arriving.size()) {
        const ssize_t n = read(fd, arriving.data() + got, arriving.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            wait_until_readable(fd, wake_read_fd);
        } else if (n < 0 && errno == EINTR) {
            prompt_if_interrupted(wake_read_fd);
        } else {
            return frame_result::ended; // end of file, or the pipe failed
        }
    }
    if (const void* end = std::memchr(arriving.data(), '\0', arriving.size())) {
        panel.shown = 1 - panel.shown;
        panel.length = static_cast<std::size_t>(static_cast<const char*>(end) - arriving.data());
    }
    return frame_result::whole;
}

int64_t to_nanoseconds(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

frame_result receive_newest_frame(int fd, panel_frames& panel, int wake_read_fd) {
    const frame_result first = receive_frame(fd, panel, wake_read_fd);
    // Only frames already whole in the pipe are taken: a frame still being
    // written is the next pass's.
    int waiting = 0;
    while (first == frame_result::whole && ioctl(fd, FIONREAD, &waiting) == 0 &&
           waiting >= static_cast<int>(FRAME_SIZE)) {
        receive_frame(fd, panel, wake_read_fd);
    }
    return first;
}

// The monitor itself is tested end to end; the tests and the fuzzers take the
// command line and the frames alone.
#ifndef ZENTRAK_WITHOUT_MONITOR

namespace {

// The screen of one pass: the header and the panels, written at once.
struct screen {
    std::array<char, 3 * FRAME_SIZE + 256> bytes;
    std::size_t length;
};

void append_to_screen(screen& out, std::string_view text) {
    const std::size_t taken = std::min(text.size(), out.bytes.size() - out.length);
    std::memcpy(out.bytes.data() + out.length, text.data(), taken);
    out.length += taken;
}

// A worker as the coordinator sees it.
struct worker {
    pid_t pid;
    int frames_fd;
    bool ended;
    int end_status; // its wait status, once it has ended and been collected
};

// A panel that a sampling worker sends in every pass.
struct sampling_panel {
    const char* name;
    bool wanted;
    worker source;
    panel_frames frames; // the last whole frame, shown
    bool sent;           // a frame came in this pass
    bool missed;         // a pass came without a frame
};

void make_pipe(int (&ends)[2], int flags) {
    if (pipe2(ends, flags) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
}

// The coordinator reads its frames without blocking: a read takes a waiting
// frame at once, and only an empty pipe costs a poll, with the wake-up pipe.
void read_without_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

pid_t fork_worker(pid_t coordinator) {
    const pid_t pid = fork();
    if (pid == -1) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        // No worker outlives the coordinator, even a stopped one.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != coordinator) {
            _exit(1);
        }
    }
    return pid;
}

// A sampling worker stops itself between frames. In the job's own process
// group that would make the job a stopped job, which the kernel hangs up
// (SIGHUP) once the group is orphaned: a background job whose shell has gone.
// In a group of its own, whose parent (the coordinator) is in another group
// of the same session, the worker's group is never orphaned while the
// coordinator lives. The job's signals (the terminal's keys and hangup, kill
// to the job) then reach the coordinator alone, which answers for the run.
void leave_the_job() {
    setpgid(0, 0);
    // A background group may not write to a terminal set to tostop: a
    // message ("could not open /proc/stat") would stop the worker for good.
    install_disposition(SIGTTOU, SIG_IGN);
}

// The wait of poll, in milliseconds rounded up, so that no interval is cut
// short. Not ppoll: with _FORTIFY_SOURCE, glibc 2.36 hands a 32-bit machine's
// 64-bit timespec to the 32-bit ppoll, which then does not wait at all.
int to_poll_timeout(int64_t ns) {
    return static_cast<int>(std::min<int64_t>((ns + 999999) / 1000000, std::numeric_limits<int>::max()));
}

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return to_nanoseconds(now);
}

// Sleeps the interval; an interrupt ends the sleep at once (after its prompt).
// The byte in the wake-up pipe stays until taken, so an interrupt just before
// the wait is not missed.
void sleep_interval(int32_t tdelay, int wake_read_fd) {
    if (tdelay <= 0) {
        // No wait: a recorded interrupt is taken without a poll; the wait for
        // the frames looks at the wake-up pipe as well.
        if (interrupt_recorded != 0 && take_interrupt(wake_read_fd)) {
            prompt_to_quit();
        }
        return;
    }
    const int64_t deadline = now_ns() + static_cast<int64_t>(tdelay) * 1000;
    for (;;) {
        const int64_t left = deadline - now_ns();
        pollfd wake{wake_read_fd, POLLIN, 0};
        const int ready = poll(&wake, 1, to_poll_timeout(left > 0 ? left : 0));
        if (ready != 0 && take_interrupt(wake_read_fd)) {
            prompt_to_quit();
            return;
        }
        if (ready == 0 || left <= 0) {
            return;
        }
    }
}

// Waits until the worker is stopped (true) or has ended and is collected
// (false, with its wait status kept). An interrupt meanwhile brings its prompt.
bool wait_until_stopped(worker& w, int wake_read_fd) {
    for (;;) {
        int status = 0;
        const pid_t changed = waitpid(w.pid, &status, WUNTRACED);
        if (changed == -1 && errno == EINTR) {
            prompt_if_interrupted(wake_read_fd);
            continue;
        }
        if (changed == w.pid && WIFSTOPPED(status)) {
            return true;
        }
        w.ended = true;
        w.end_status = changed == w.pid ? status : 0;
        return false;
    }
}

// Continues the worker only once it has really stopped after its frame, so
// that no continue is lost however short the interval. A worker that has
// ended is collected instead.
void continue_worker(worker& w, int wake_read_fd) {
    if (!wait_until_stopped(w, wake_read_fd)) {
        return;
    }
    if (kill(w.pid, SIGCONT) != 0) {
        std::perror("kill");
        std::exit(1);
    }
}

// Collects a worker that has ended or is about to, continuing it should it
// still be stopped.
void collect_worker(worker& w, int wake_read_fd) {
    while (wait_until_stopped(w, wake_read_fd)) {
        kill(w.pid, SIGCONT);
    }
}

// A worker that ended before its panel's last pass, other than by running
// out of samples (continues from outside make it run ahead), is a fault that
// the screens cannot show: its panel stood still. True when one is reported.
bool report_stopped_panel(const sampling_panel& panel) {
    const int status = panel.source.end_status;
    if (!panel.missed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        return false;
    }
    std::array<char, 128> line{};
    if (WIFSIGNALED(status)) {
        std::snprintf(line.data(), line.size(),
                      "zentrak: the %s panel stopped early: its worker was killed by signal %d\n", panel.name,
                      WTERMSIG(status));
    } else {
        std::snprintf(line.data(), line.size(),
                      "zentrak: the %s panel stopped early: its worker exited with status %d\n", panel.name,
                      WEXITSTATUS(status));
    }
    write_all(STDERR_FILENO, line.data());
    return true;
}

// The header clears the screen and starts every pass; the same text all run
// long, so it is formatted once.
std::string_view draw_reset(std::array<char, 128>& header, int32_t samples, int32_t tdelay) {
    const int n =
        std::snprintf(header.data(), header.size(), "\x1b[2J\x1b[H- %d samples | %d\u03bcs (%.2fs) intervals\n",
                      samples, tdelay, tdelay / 1000000.0);
    return {header.data(), std::min(static_cast<std::size_t>(std::max(n, 0)), header.size() - 1)};
}

bool is_ignored(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A worker stops itself after its frame. kill with its own id, known once, is
// one system call; raise costs three (it blocks and unblocks signals around it).
void stop_until_continued(pid_t self) { kill(self, SIGSTOP); }

// ps, top and htop tell the processes apart by these names.
void name_process(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

int run_memory_worker(const settings& config, pid_t cpu_proc, pid_t mem_proc, int frames_fd) {
    leave_the_job();
    install_disposition(SIGINT, SIG_IGN);
    name_process("zentrak-mem");
    panel_buffer buffer{};
    level_history mem_levels{};
    if (!memory_wanted(config)) {
        return 0; // its passes are empty: none of them waits for anything
    }
    const pid_t self = getpid();
    for (int32_t pass = 0; pass < config.samples; ++pass) {
        assert(mem_proc == 0 && cpu_proc != 0);
        get_mem_usage(buffer, mem_levels, pass);
        write_frame(frames_fd, buffer);
        stop_until_continued(self);
    }
    return 0;
}

int run_cpu_worker(const settings& config, pid_t cpu_proc, pid_t mem_proc, int frames_fd) {
    leave_the_job();
    install_disposition(SIGINT, SIG_IGN);
    name_process("zentrak-cpu");
    panel_buffer buffer{};
    level_history cpu_levels{};
    if (!cpu_wanted(config)) {
        return 0; // its passes are empty: none of them waits for anything
    }
    const pid_t self = getpid();
    for (int32_t pass = 0; pass < config.samples; ++pass) {
        assert(mem_proc != 0 && cpu_proc == 0);
        get_cpu_usage(buffer, cpu_levels, pass, config.tdelay / 2);
        write_frame(frames_fd, buffer);
        stop_until_continued(self);
    }
    return 0;
}

// The cores worker sends its panel once and ends. A machine without frequency
// files (most virtual machines and containers) is no fault: the panel says
// "unknown".
[[noreturn]] void run_cores_worker(int32_t core_count, int frames_fd) {
    wake_fd = -1; // its inherited handler must not wake the coordinator
    name_process("zentrak-cores");
    draw_cores(core_count, read_max_freq_khz(CPU_SYSFS_PATH), frames_fd);
    std::exit(0);
}

// How the coordinator takes an interrupt, a termination and a hangup. A signal
// ignored from the start (SIGINT in a job that a shell without job control put
// in the background, SIGHUP under nohup) stays ignored. Without a terminal on
// both standard input and output nobody sees the prompt or can answer it, so
// an interrupt ends the run as it ends any program.
void set_ending_dispositions(bool interrupt_ignored) {
    // The coordinator reads the terminal at the prompt alone: there a read in
    // the background fails (EIO) instead of stopping it, and tells that the
    // terminal is no longer zentrak's.
    install_disposition(SIGTTIN, SIG_IGN);
    if (!interrupt_ignored) {
        if (isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0) {
            install_disposition(SIGINT, sigint_handler);
        } else {
            let_signal_end_run(SIGINT);
        }
    }
    // SIGQUIT (^\) keeps its own action; set here for the first process of a
    // PID namespace, which would otherwise not end on it.
    for (const int ending : {SIGTERM, SIGHUP, SIGQUIT}) {
        if (!is_ignored(ending)) {
            let_signal_end_run(ending);
        }
    }
}

int run_coordinator(const settings& config, int32_t core_count, bool interrupt_ignored, worker mem, worker cpu) {
    int wake[2];
    make_pipe(wake, O_NONBLOCK | O_CLOEXEC);
    wake_fd = wake[1];
    set_ending_dispositions(interrupt_ignored);

    worker cores{-1, -1, true, 0};
    if (cores_wanted(config)) {
        int cores_pipe[2];
        make_pipe(cores_pipe, 0);
        cores.pid = fork_worker(getpid());
        if (cores.pid == 0) {
            close(cores_pipe[0]);
            close(wake[0]);
            close(wake[1]);
            run_cores_worker(core_count, cores_pipe[1]);
        }
        close(cores_pipe[1]);
        read_without_blocking(cores_pipe[0]);
        cores.frames_fd = cores_pipe[0];
        cores.ended = false;
    }

    // In the order of the screen: memory, then CPU.
    std::array<sampling_panel, 2> sampled{
        {{"memory", memory_wanted(config), mem, {}, false, false}, {"CPU", cpu_wanted(config), cpu, {}, false, false}}};
    panel_frames cores_text;
    std::array<char, 128> header_text{};
    const std::string_view header = draw_reset(header_text, config.samples, config.tdelay);
    screen out{};
    const bool sleeps = config.memory || config.cpu || config.show_all;
    const bool waits_out_interval = sleeps && config.tdelay > 0;
    for (int32_t pass = 0; pass < config.samples; ++pass) {
        if (sleeps) {
            sleep_interval(config.tdelay, wake[0]);
        }
        out.length = 0;
        append_to_screen(out, header);
        for (sampling_panel& panel : sampled) {
            if (panel.wanted) {
                // Where no interval was waited out the frame is seldom there
                // yet: a poll first spares a read that finds the pipe empty.
                if (!waits_out_interval && !panel.source.ended) {
                    wait_until_readable(panel.source.frames_fd, wake[0]);
                }
                // The newest frame: a continue from outside (kill -CONT of a
                // worker) may have let the worker send one ahead.
                panel.sent = !panel.source.ended &&
                             receive_newest_frame(panel.source.frames_fd, panel.frames, wake[0]) == frame_result::whole;
                panel.missed = panel.missed || !panel.sent;
                append_to_screen(out, panel.frames.text());
            }
        }
        if (cores_wanted(config)) {
            if (pass == 0) {
                if (receive_frame(cores.frames_fd, cores_text, wake[0]) == frame_result::ended) {
                    compose_cores_panel(cores_text.buffers[cores_text.shown], core_count, std::nullopt);
                    cores_text.length = panel_text(cores_text.buffers[cores_text.shown]).size();
                }
                collect_worker(cores, wake[0]); // it ends right after its frame
            }
            append_to_screen(out, cores_text.text());
        }
        write_all(STDOUT_FILENO, std::string_view(out.bytes.data(), out.length));
        // Continued only now, so a worker composes its next frame once its
        // last one is on the screen. One that sent nothing has ended.
        for (sampling_panel& panel : sampled) {
            if (panel.sent) {
                continue_worker(panel.source, wake[0]);
            } else if (panel.wanted && !panel.source.ended) {
                collect_worker(panel.source, wake[0]);
            }
        }
    }
    // Closing the read ends first frees a worker still blocked on its pipe.
    for (const worker& w : {sampled[0].source, sampled[1].source, cores}) {
        if (w.frames_fd >= 0) {
            close(w.frames_fd);
        }
    }
    for (worker* w : {&sampled[0].source, &sampled[1].source, &cores}) {
        if (w->pid > 0 && !w->ended) {
            collect_worker(*w, wake[0]);
        }
    }
    bool reported = false;
    for (const sampling_panel& panel : sampled) {
        reported = report_stopped_panel(panel) || reported;
    }
    return reported ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    install_disposition(SIGTSTP, SIG_IGN);
    // zentrak waits for its own workers: a parent that ignored SIGCHLD (a
    // daemon, a script's launcher) would have the kernel collect them unseen.
    install_disposition(SIGCHLD, SIG_DFL);
    const parsed_command_line command_line = parse_settings(std::span<char* const>(argv + 1, argv + argc));
    if (command_line.unknown_argument != nullptr) {
        print_usage(command_line.unknown_argument);
        return 1;
    }
    const settings& config = command_line.config;
    // Read once, before the forks, so that a file that cannot be used is
    // reported once and no screen is drawn.
    const int32_t core_count = read_core_count();
    check_meminfo();
    const bool interrupt_ignored = is_ignored(SIGINT);

    int mem_pipe[2];
    int cpu_pipe[2];
    make_pipe(mem_pipe, 0);
    make_pipe(cpu_pipe, 0);
    const pid_t coordinator = getpid();
    const pid_t cpu_proc = fork_worker(coordinator);
    pid_t mem_proc = -2;
    if (cpu_proc > 0) {
        mem_proc = fork_worker(coordinator);
    }

    if (cpu_proc != 0 && mem_proc > 0) {
        close(mem_pipe[1]);
        close(cpu_pipe[1]);
        read_without_blocking(mem_pipe[0]);
        read_without_blocking(cpu_pipe[0]);
        return run_coordinator(config, core_count, interrupt_ignored, {mem_proc, mem_pipe[0], false, 0},
                               {cpu_proc, cpu_pipe[0], false, 0});
    }
    if (cpu_proc == 0 && mem_proc <= 0) {
        close(mem_pipe[0]);
        close(mem_pipe[1]);
        close(cpu_pipe[0]);
        return run_cpu_worker(config, cpu_proc, mem_proc, cpu_pipe[1]);
    }
    assert(cpu_proc != 0 && mem_proc == 0);
    close(mem_pipe[0]);
    close(cpu_pipe[0]);
    close(cpu_pipe[1]);
    return run_memory_worker(config, cpu_proc, mem_proc, mem_pipe[1]);
}
#endif
