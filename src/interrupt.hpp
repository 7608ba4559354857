// The interrupt key, its prompt and the signal dispositions. The handler only
// records an interrupt, with a byte in the coordinator's wake-up pipe; the
// coordinator's own flow then asks "Press Ctrl+C again to quit" and waits
// for a line, while a second interrupt ends the run. Where nobody can answer
// (no terminal, not its foreground) an interrupt ends the run at once. As the
// first process of a PID namespace, where the kernel drops signals left at
// their default action, every ending signal gives its status itself.
#pragma once

#include <csignal>

// Installs with System V semantics: reset on delivery, not blocked while the
// handler runs, interrupted calls not restarted. A failure ends the process
// ("signal: ...", status 1).
void install_disposition(int signal, void (*handler)(int));

// True when the signal is ignored now (inherited from the parent, say).
bool is_ignored(int signal);

// The coordinator's interrupt handler: prompts through the wake-up pipe, or
// ends the run where nobody could answer.
void sigint_handler(int signal);

// The coordinator's dispositions for SIGINT, SIGTERM, SIGHUP, SIGQUIT and
// SIGTTIN; `wake_write_fd` is the write end of its wake-up pipe, in which the
// handler records an interrupt. A signal ignored from the start stays so.
void set_ending_dispositions(int wake_write_fd, bool interrupt_ignored);

// In a process forked by the coordinator: its inherited handler must not wake
// the coordinator.
void forget_wake_up();

// True when an interrupt may have been recorded since the last look, without
// a system call.
bool may_have_interrupt();

// True when an interrupt has been recorded since the last look; takes it.
bool take_interrupt(int wake_read_fd);

// Asks "Press Ctrl+C again to quit" and waits for the answer; a second
// interrupt meanwhile ends the run.
void prompt_to_quit();

// Takes a recorded interrupt, and prompts for it.
void prompt_if_interrupted(int wake_read_fd);
