#include "interrupt.hpp"

#include "screen.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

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
namespace {

[[noreturn]] void end_by_signal_handler(int signal) { _exit(128 + signal); }

// Ends the run by the signal, whose action is its default now: raised, or as
// the first process of a PID namespace, which the kernel would not end so,
// with the signal's status.
[[noreturn]] void end_by(int signal) {
    if (getpid() != 1) {
        raise(signal);
    }
    end_by_signal_handler(signal);
}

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
            end_by(signal); // reset on delivery: at its default already
        }
        const char byte = 1;
        interrupt_recorded = 1;
        [[maybe_unused]] const ssize_t ignored = write(wake_fd, &byte, 1);
    }
    errno = saved_errno;
}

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

bool is_ignored(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void forget_wake_up() { wake_fd = -1; }

bool may_have_interrupt() { return interrupt_recorded != 0; }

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

namespace {

// Gives the signal the action that ends the run, in the first process of a
// PID namespace as anywhere else.
void let_signal_end_run(int signal) { install_disposition(signal, getpid() == 1 ? end_by_signal_handler : SIG_DFL); }

// How often the prompt looks whether its terminal is still zentrak's: a
// parent that died of the same interrupt (xargs -o, find -exec) gives the
// terminal back to its shell, and the kernel checks the foreground only when
// a read starts.
constexpr int FOREGROUND_LOOK_MS = 200;

// Ends the run as the interrupt would have, had nobody been asked.
[[noreturn]] void end_as_interrupted() {
    install_disposition(SIGINT, SIG_DFL);
    end_by(SIGINT);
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

} // namespace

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

// How the coordinator takes an interrupt, a termination and a hangup. A signal
// ignored from the start (SIGINT in a job that a shell without job control put
// in the background, SIGHUP under nohup) stays ignored. Without a terminal on
// both standard input and output nobody sees the prompt or can answer it, so
// an interrupt ends the run as it ends any program.
void set_ending_dispositions(int wake_write_fd, bool interrupt_ignored) {
    wake_fd = wake_write_fd;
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
