// The coordinator: the process the user started. It forks the cores worker,
// and in every pass waits out the interval, takes one whole frame from each
// sampling worker whose panel is wanted, writes the screen at once and only
// then continues the workers, each once it has really stopped, so that no
// continue is lost. It collects its workers and names a panel whose worker
// ended early.
#pragma once

#include "command_line.hpp"

#include <cstdint>
#include <ctime>
#include <sys/types.h>

// A worker as the coordinator sees it.
struct worker {
    pid_t pid;
    int frames_fd;
    bool ended;
    int end_status; // its wait status, once it has ended and been collected
};

// Runs the display loop; returns the exit status: 0, or 1 when a panel
// stopped early.
int run_coordinator(const settings& config, int32_t core_count, bool interrupt_ignored, worker mem, worker cpu);

// A time of the monotonic clock in nanoseconds, for the interval's deadline.
int64_t to_nanoseconds(const timespec& time);
