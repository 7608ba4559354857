// The workers: the CPU and memory workers, which send their panel as one
// frame per pass and then stop themselves until the coordinator continues
// them, and the one-shot cores worker. Each ends with its coordinator, and
// the sampling workers wait in process groups of their own.
#pragma once

#include "command_line.hpp"

#include <cstdint>
#include <sys/types.h>

// Makes a pipe with pipe2's flags; a failure ends the process ("pipe: ...").
void make_pipe(int (&ends)[2], int flags);

// Forks a worker of the coordinator; a failure ends the process ("fork: ...").
// The child dies with the coordinator, even a stopped one, and ends at once
// when the coordinator died before it could ask for that.
pid_t fork_worker(pid_t coordinator);

// The memory worker's and the CPU worker's loops: `samples` passes, each a
// sample, a frame on `frames_fd` and a stop. A worker whose panel is not
// wanted ends at once. Returns the exit status, 0.
int run_memory_worker(const settings& config, pid_t cpu_proc, pid_t mem_proc, int frames_fd);
int run_cpu_worker(const settings& config, pid_t cpu_proc, pid_t mem_proc, int frames_fd);

// The cores worker: sends the cores panel as one frame and ends.
[[noreturn]] void run_cores_worker(int32_t core_count, int frames_fd);
