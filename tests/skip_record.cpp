// Records why each skipped test skipped, one line a test appended to the file
// that ZENTRAK_SKIP_RECORD names, so that tests/report-skips can tell the
// causes after a ctest run, whose summary names the skipped tests alone.
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class skip_recorder : public testing::EmptyTestEventListener {
    // gtest holds its lock while it reports a part's result: the test is
    // named once it has ended.
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (result.skipped() && cause_.empty()) {
            const std::string message = result.message();
            cause_ = message.substr(0, message.find('\n'));
            if (cause_.empty()) {
                cause_ = "(no cause given)";
            }
        }
    }

    void OnTestEnd(const testing::TestInfo& test) override {
        const char* path = std::getenv("ZENTRAK_SKIP_RECORD");
        if (!cause_.empty() && path != nullptr && *path != '\0') {
            const std::string line = cause_ + "\t" + test.test_suite_name() + "." + test.name() + "\n";
            // One write of a short line with O_APPEND: tests running side by
            // side do not mix their lines.
            const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
                close(fd);
            }
        }
        cause_.clear();
    }

    std::string cause_;
};

const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new skip_recorder);
    return true;
}();

} // namespace
