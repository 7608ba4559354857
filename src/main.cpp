// zentrak's entry point: the command line, the start-up values read once
// before the forks, the pipes, the forks and each process's role.
#include "command_line.hpp"
#include "coordinator.hpp"
#include "frames.hpp"
#include "interrupt.hpp"
#include "kernel_stats.hpp"
#include "workers.hpp"

#include <cassert>
#include <csignal>
#include <span>
#include <unistd.h>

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
