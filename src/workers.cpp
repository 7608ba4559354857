#include "workers.hpp"

#include "interrupt.hpp"
#include "kernel_stats.hpp"
#include "panels.hpp"

#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

void make_pipe(int (&ends)[2], int flags) {
    if (pipe2(ends, flags) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
}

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

namespace {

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

// A worker stops itself after its frame. kill with its own id, known once, is
// one system call; raise costs three (it blocks and unblocks signals around it).
void stop_until_continued(pid_t self) { kill(self, SIGSTOP); }

// ps, top and htop tell the processes apart by these names.
void name_process(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

} // namespace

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
    forget_wake_up(); // its inherited handler must not wake the coordinator
    name_process("zentrak-cores");
    draw_cores(core_count, read_max_freq_khz(CPU_SYSFS_PATH), frames_fd);
    std::exit(0);
}
