// The coordinator's side of a worker's pipe: whole frames only, however the
// pipe hands them over.
#include "zentrak.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
    panel_buffer panel = frame_of("shown before\n");
    for (const frame_result expected : c.results) {
        EXPECT_EQ(receive_frame(frames[0], panel, wake[0]), expected);
    }
    worker.join();
    EXPECT_EQ(bytes_of(panel), c.panel);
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

} // namespace
