// The design's floor: the processes, pipes, frames and stops of zentrak's
// design, and nothing else. A coordinator forks two sampling workers; in each
// pass each worker writes one frame of 8194 bytes to its pipe and stops
// itself, and the coordinator waits the interval, reads both frames, writes a
// screen of them and continues each worker once it has stopped. No kernel
// file is read and no text composed: zentrak's counted figures (instructions
// and system calls per pass) are set against these.
//   design_floor PASSES INTERVAL_US
#include <array>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t FRAME_SIZE = 8194;

void read_frame(int fd, std::array<char, FRAME_SIZE>& frame) {
    for (std::size_t got = 0; got < frame.size();) {
        const ssize_t n = read(fd, frame.data() + got, frame.size() - got);
        if (n <= 0) {
            std::exit(1);
        }
        got += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void run_worker(int passes, int fd) {
    std::array<char, FRAME_SIZE> frame{'\n', 'x', '\n'};
    const pid_t self = getpid();
    for (int pass = 0; pass < passes; ++pass) {
        if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            std::_Exit(1);
        }
        kill(self, SIGSTOP);
    }
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 20;
    const long interval_us = argc > 2 ? std::atol(argv[2]) : 500000;
    std::array<std::array<int, 2>, 2> pipes{};
    std::array<pid_t, 2> workers{};
    const pid_t coordinator = getpid();
    for (std::size_t w = 0; w < workers.size(); ++w) {
        if (pipe(pipes[w].data()) != 0 || (workers[w] = fork()) < 0) {
            return 1;
        }
        if (workers[w] == 0) {
            // A stopped worker ends with its coordinator, so that bench/run
            // never waits on an orphan.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != coordinator) {
                std::_Exit(1);
            }
            run_worker(passes, pipes[w][1]);
        }
        close(pipes[w][1]);
    }
    std::array<char, FRAME_SIZE> frame{};
    for (int pass = 0; pass < passes; ++pass) {
        if (interval_us > 0) {
            const timespec sleep_for{interval_us / 1000000, (interval_us % 1000000) * 1000};
            nanosleep(&sleep_for, nullptr);
        }
        for (const std::array<int, 2>& ends : pipes) {
            read_frame(ends[0], frame);
        }
        if (write(1, frame.data(), 1024) != 1024) {
            return 1;
        }
        for (const pid_t worker : workers) {
            int status = 0;
            if (waitpid(worker, &status, WUNTRACED) == worker && WIFSTOPPED(status)) {
                kill(worker, SIGCONT);
            }
        }
    }
    for (const pid_t worker : workers) {
        waitpid(worker, nullptr, 0);
    }
    return 0;
}
