#include "coordinator.hpp"

#include "frames.hpp"
#include "interrupt.hpp"
#include "panels.hpp"
#include "screen.hpp"
#include "workers.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

int64_t to_nanoseconds(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

namespace {

// A panel that a sampling worker sends in every pass.
struct sampling_panel {
    const char* name;
    bool wanted;
    worker source;
    panel_frames frames; // the last whole frame, shown
    bool sent;           // a frame came in this pass
    bool missed;         // a pass came without a frame
};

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
        if (may_have_interrupt() && take_interrupt(wake_read_fd)) {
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

} // namespace

int run_coordinator(const settings& config, int32_t core_count, bool interrupt_ignored, worker mem, worker cpu) {
    int wake[2];
    make_pipe(wake, O_NONBLOCK | O_CLOEXEC);
    set_ending_dispositions(wake[1], interrupt_ignored);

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
    // The cores panel when its worker sent none (a machine without the file it read).
    panel_buffer cores_unknown{};
    std::string_view cores_shown;
    const bool sleeps = config.memory || config.cpu || config.show_all;
    const bool waits_out_interval = sleeps && config.tdelay > 0;
    for (int32_t pass = 0; pass < config.samples; ++pass) {
        if (sleeps) {
            sleep_interval(config.tdelay, wake[0]);
        }
        out.count = 0;
        add_to_screen(out, header);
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
                add_to_screen(out, panel.frames.text());
            }
        }
        if (cores_wanted(config)) {
            if (pass == 0) {
                if (receive_frame(cores.frames_fd, cores_text, wake[0]) == frame_result::ended) {
                    compose_cores_panel(cores_unknown, core_count, std::nullopt);
                    cores_shown = panel_text(cores_unknown);
                } else {
                    cores_shown = cores_text.text();
                }
                collect_worker(cores, wake[0]); // it ends right after its frame
            }
            add_to_screen(out, cores_shown);
        }
        write_screen(STDOUT_FILENO, out);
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
