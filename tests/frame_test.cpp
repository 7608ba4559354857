// Both ends of a worker's pipe: whole frames only, however the pipe hands
// them over.
#include "frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

panel_buffer frame_of(const std::string& text) {
    panel_buffer frame{};
    std::copy(text.begin(), text.end(), frame.begin());
    return frame;
}

std::string bytes_of(const panel_buffer& frame) { return {frame.begin(), frame.end()}; }

// What the coordinator showed before: the frame it shows is all of its
// buffer, and its text ends at the terminator.
panel_frames shown_before() {
    panel_frames panel;
    const panel_buffer frame = frame_of("shown before\n");
    std::copy(frame.begin(), frame.end(), panel.buffers[panel.shown].begin());
    panel.length = panel_text(frame).size();
    return panel;
}

// The shown frame: the first FRAME_SIZE bytes of its buffer.
std::string shown_bytes(const panel_frames& panel) {
    const std::string bytes(panel.buffers[panel.shown].data(), FRAME_SIZE);
    EXPECT_EQ(panel.text(), bytes.substr(0, bytes.find('\0')));
    return bytes;
}

// Writes each piece only once the reader has taken everything before it, so
// that every piece arrives in a read of its own.
void write_in_pieces(int fd, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
        int waiting = 1;
        while (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
}

struct frame_case {
    const char* name;
    std::vector<std::string> pieces; // what the worker writes before it closes its end
    std::vector<frame_result> results;
    std::string panel; // the panel after the last frame_result
};

void PrintTo(const frame_case& c, std::ostream* out) { *out << c.name; }

class ReceiveFrame : public testing::TestWithParam<frame_case> {};

const std::string FIRST = bytes_of(frame_of("- Memory Used: 1.00 GB of 2.00 GB\n"));
const std::string SECOND = bytes_of(frame_of("- Memory Used: 1.50 GB of 2.00 GB\n"));
const std::string SHOWN_BEFORE = bytes_of(frame_of("shown before\n"));
const std::string THIRD = bytes_of(frame_of("- Memory Used: 1.75 GB of 2.00 GB\n"));
const std::string FOURTH = bytes_of(frame_of("- Memory Used: 1.90 GB of 2.00 GB\n"));

TEST_P(ReceiveFrame, TakesWholeFramesOnly) {
    const frame_case& c = GetParam();
    int frames[2];
    int wake[2];
    ASSERT_EQ(pipe(frames), 0);
    ASSERT_EQ(pipe(wake), 0);
    std::thread worker([&] {
        write_in_pieces(frames[1], c.pieces);
        close(frames[1]);
    });
    panel_frames panel = shown_before();
    for (const frame_result expected : c.results) {
        errno = EAGAIN; // as the coordinator's last look into its empty wake-up pipe leaves it
        EXPECT_EQ(receive_frame(frames[0], panel, wake[0]), expected);
    }
    worker.join();
    EXPECT_EQ(shown_bytes(panel), c.panel);
    for (const int fd : {frames[0], wake[0], wake[1]}) {
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, ReceiveFrame,
    testing::Values(
        frame_case{"WholeAtOnce", {FIRST}, {frame_result::whole, frame_result::ended}, FIRST},
        // A pipe of one page (a user over the pipe-pages limit) moves 4096 bytes at a time.
        frame_case{"InPieces",
                   {FIRST.substr(0, 1), FIRST.substr(1, 4095), FIRST.substr(4096, 3000), FIRST.substr(7096)},
                   {frame_result::whole},
                   FIRST},
        frame_case{"TwoAtOnceAreTwoFrames", {FIRST + SECOND}, {frame_result::whole, frame_result::whole}, SECOND},
        // The rest of a frame comes with the whole next one: a read takes only what the first lacks.
        frame_case{"RestOfAFrameWithTheNext",
                   {FIRST.substr(0, 1), FIRST.substr(1) + SECOND},
                   {frame_result::whole, frame_result::whole, frame_result::ended},
                   SECOND},
        frame_case{"CutShortByTheEnd", {FIRST.substr(0, 5000)}, {frame_result::ended}, SHOWN_BEFORE},
        frame_case{"NoTerminatorIsNotKept",
                   {std::string(FRAME_SIZE, 'x')},
                   {frame_result::whole, frame_result::ended},
                   SHOWN_BEFORE},
        frame_case{"AfterAnUnterminatedOneTheNextIsKept",
                   {std::string(FRAME_SIZE, 'x') + SECOND},
                   {frame_result::whole, frame_result::whole, frame_result::ended},
                   SECOND}),
    [](const testing::TestParamInfo<frame_case>& info) { return info.param.name; });

struct newest_case {
    const char* name;
    std::string waiting; // in the pipe before the coordinator looks
    std::string panel;
    std::size_t pending; // bytes of the next frame taken along, for the next pass
};

void PrintTo(const newest_case& c, std::ostream* out) { *out << c.name; }

class ReceiveNewestFrame : public testing::TestWithParam<newest_case> {};

// Continues from outside let a worker send frames ahead: the coordinator
// shows the newest whole one, and keeps the start of a frame still being
// written for the next pass, which shows that frame once it is whole.
TEST_P(ReceiveNewestFrame, TakesEveryWholeFrameWaiting) {
    const newest_case& c = GetParam();
    int frames[2];
    int wake[2];
    ASSERT_EQ(pipe2(frames, O_NONBLOCK), 0);
    ASSERT_EQ(pipe(wake), 0);
    ASSERT_EQ(write(frames[1], c.waiting.data(), c.waiting.size()), static_cast<ssize_t>(c.waiting.size()));
    panel_frames panel = shown_before();
    EXPECT_EQ(receive_newest_frame(frames[0], panel, wake[0]), frame_result::whole);
    EXPECT_EQ(shown_bytes(panel), c.panel);
    int left = -1;
    ASSERT_EQ(ioctl(frames[0], FIONREAD, &left), 0);
    EXPECT_EQ(left, 0) << "a read came back short: the pipe was empty";
    EXPECT_EQ(panel.pending, c.pending);
    // The next pass: the frame being written, or one more, whole.
    const std::string next = FOURTH.substr(c.pending);
    ASSERT_EQ(write(frames[1], next.data(), next.size()), static_cast<ssize_t>(next.size()));
    EXPECT_EQ(receive_newest_frame(frames[0], panel, wake[0]), frame_result::whole);
    EXPECT_EQ(shown_bytes(panel), FOURTH);
    EXPECT_EQ(panel.pending, 0U);
    for (const int fd : {frames[0], frames[1], wake[0], wake[1]}) {
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, ReceiveNewestFrame,
    testing::Values(newest_case{"One", FIRST, FIRST, 0}, newest_case{"TwoWaiting", FIRST + SECOND, SECOND, 0},
                    newest_case{"ThreeWaiting", FIRST + SECOND + THIRD, THIRD, 0},
                    newest_case{"NextStillBeingWritten", FIRST + FOURTH.substr(0, 5000), FIRST, 5000},
                    newest_case{"TwoAndTheNextStillBeingWritten", FIRST + SECOND + FOURTH.substr(0, 100), SECOND, 100},
                    newest_case{"NextCutInItsFirstByte", FIRST + FOURTH.substr(0, 1), FIRST, 1}),
    [](const testing::TestParamInfo<newest_case>& info) { return info.param.name; });

std::atomic<bool> handled = false; // lock-free, so a handler may set it

void note_signal(int /*signal*/) { handled = true; }

// The kernel names where a thread sleeps (pipe_write, or anon_pipe_write on
// newer kernels); a kernel that does not say gets two seconds.
void wait_until_blocked_in_pipe_write(const std::atomic<pid_t>& thread) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream wchan("/proc/self/task/" + std::to_string(thread.load()) + "/wchan");
        std::string where;
        if (thread != 0 && std::getline(wchan, where) && where.ends_with("pipe_write")) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct write_case {
    const char* name;
    bool pipe_full_first; // the signal comes before the first byte, not after a page
};

void PrintTo(const write_case& c, std::ostream* out) { *out << c.name; }

class WriteFrame : public testing::TestWithParam<write_case> {};

// A pipe of one page (a user over the pipe-pages limit) holds half a frame; a
// signal while the writer waits for room cuts its write short.
TEST_P(WriteFrame, SendsTheWholeFrameThroughAOnePagePipe) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int capacity = fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    // A signal after a page needs a pipe that holds less than a frame; one
    // before the first byte needs only a pipe filled first.
    if (!GetParam().pipe_full_first && static_cast<std::size_t>(capacity) >= FRAME_SIZE) {
        close(ends[0]);
        close(ends[1]);
        GTEST_SKIP() << "a page here is " << capacity << " bytes (ppc64el and some arm64 kernels): "
                     << "a pipe of one page holds a whole frame";
    }
    struct sigaction interrupting {};
    interrupting.sa_handler = note_signal; // no SA_RESTART: the write returns early
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &before), 0);
    const std::string filler(GetParam().pipe_full_first ? static_cast<std::size_t>(capacity) : 0, 'f');
    ASSERT_EQ(write(ends[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

    std::string text(3000, 'a');
    text += std::string(3000, 'b') + "\n";
    const panel_buffer frame = frame_of(text);
    std::atomic<bool> sent = false;
    std::atomic<pid_t> writer = 0;
    std::thread worker([&] {
        writer = gettid();
        sent = write_frame(ends[1], frame);
        close(ends[1]); // a writer that gives up ends the reading below
    });
    for (int waiting = 0; ioctl(ends[0], FIONREAD, &waiting) == 0 && waiting < capacity;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wait_until_blocked_in_pipe_write(writer);
    handled = false;
    pthread_kill(worker.native_handle(), SIGUSR1);
    // Only now make room: a writer woken with room to write would not see the signal.
    while (!handled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string received;
    std::array<char, 4096> chunk{};
    for (ssize_t n; (n = read(ends[0], chunk.data(), chunk.size())) > 0;) {
        received.append(chunk.data(), static_cast<std::size_t>(n));
    }
    worker.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received, filler + bytes_of(frame));
    sigaction(SIGUSR1, &before, nullptr);
    close(ends[0]);
}

INSTANTIATE_TEST_SUITE_P(Pipes, WriteFrame,
                         testing::Values(write_case{"SignalAfterAPage", false},
                                         write_case{"SignalBeforeTheFirstByte", true}),
                         [](const testing::TestParamInfo<write_case>& info) { return info.param.name; });

} // namespace
