// The fixture kernel files: the folder they are made in, the server of a file
// whose every open gets a text of its own, the rewriter of a file that keeps
// changing, and the scratch files of the tests.
#include "harness.hpp"

namespace e2e {

fixture_folder::fixture_folder(const kernel_files& files) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zentrak-e2e-XXXXXX").string();
    // mkdtemp puts the real name into pattern itself, so path_ is taken from it only afterwards.
    // On failure path_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    path_ = pattern;
    build_sysfs_tree(path_ + "/cpu", files.cpus);
    // A served file is filled by its open_server.
    write_file(path_ + "/stat", files.stat_is_served ? "" : files.stat.value_or(""));
    write_file(path_ + "/meminfo", files.meminfo_is_served ? "" : files.meminfo.value_or(""));
    make_socket_file(path_ + "/unopenable.sock");
}

fixture_folder::~fixture_folder() {
    if (!path_.empty()) {
        std::filesystem::remove_all(path_);
    }
}

open_server::open_server(std::string path, text_for_open text) : path_(std::move(path)), text_(std::move(text)) {
    unlink(path_.c_str());
    mkfifo(path_.c_str(), 0600);
    // Opened for reading and writing, the FIFO always has a writer: a reader's open does not wait
    // for one, and an emptied FIFO does not read as end of file. The watch is added after this
    // open, so the server's own open is not counted.
    fifo_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    inotify_ = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(inotify_, path_.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
    thread_ = std::thread([this] { serve(); });
}

open_server::~open_server() {
    stopping_ = true;
    // The thread uses both descriptors until it ends, so they are closed only after the join.
    thread_.join();
    close(inotify_);
    close(fifo_);
}

std::vector<clock_type::time_point> open_server::opens() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

bool open_server::wait_for_opens(std::size_t n, std::chrono::milliseconds limit) const {
    const auto deadline = clock_type::now() + limit;
    while (opens().size() < n) {
        if (clock_type::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Each text is put into the FIFO before the open it is meant for: text 0 waits there for the first
// reader, and text 1 is written once that reader has closed and the rest is drained.
void open_server::serve() {
    for (int n = 0; !stopping_; ++n) {
        while (n >= hold_from_ && !stopping_) {
            wait_for_events(std::chrono::milliseconds(1)); // opens are still counted
        }
        if (stopping_) {
            return;
        }
        const std::string text = text_(n);
        // The FIFO does not block, so a text larger than its free space comes back short or fails
        // here instead of hanging the thread.
        if (write(fifo_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ADD_FAILURE() << "could not write the text of open " << n;
        }
        // Until the reader of this text has closed the FIFO.
        const std::size_t closes = closes_;
        while (closes_ == closes && !stopping_) {
            wait_for_events(std::chrono::milliseconds(20));
        }
        std::array<char, 4096> left{};
        // What the reader left unread would otherwise stand before the next text. The read fails
        // once the FIFO is empty, which ends the loop.
        while (read(fifo_, left.data(), left.size()) > 0) {
        }
    }
}

void open_server::wait_for_events(std::chrono::milliseconds limit) {
    pollfd events{inotify_, POLLIN, 0};
    if (poll(&events, 1, static_cast<int>(limit.count())) <= 0) {
        return;
    }
    alignas(inotify_event) std::array<char, 4096> buffer{};
    const ssize_t got = read(inotify_, buffer.data(), buffer.size());
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if ((event->mask & IN_OPEN) != 0) {
            const std::lock_guard<std::mutex> lock(mutex_);
            opens_.push_back(clock_type::now());
        }
        if ((event->mask & IN_CLOSE_NOWRITE) != 0) {
            ++closes_;
        }
        // Events vary in length: a header, then len bytes of name. A failed read gives -1, and the
        // loop is not entered.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
}

file_rewriter::file_rewriter(std::string path, text_for_open text_at)
    : path_(std::move(path)), text_at_(std::move(text_at)) {
    thread_ = std::thread([this] {
        for (int n = 0; !stopping_; ++n) {
            // Opening for both in and out neither truncates nor creates the file: it is
            // overwritten in place, and a shorter text leaves the old one's tail.
            std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
            file << text_at_(n);
            file.close();
            std::this_thread::sleep_for(2ms);
        }
    });
}

file_rewriter::~file_rewriter() {
    stopping_ = true;
    thread_.join();
}

scratch_file::scratch_file() : path_((std::filesystem::temp_directory_path() / "zentrak-e2e-out-XXXXXX").string()) {
    const int fd = mkstemp(path_.data());
    if (fd >= 0) {
        close(fd);
    }
}

std::string scratch_file::text() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool scratch_file::wait_for(const std::string& part, std::chrono::milliseconds limit, int times) const {
    // The count is taken before the clock is checked, so a part already there succeeds even with a
    // limit of zero.
    for (const auto deadline = clock_type::now() + limit; count(part) < times;) {
        if (clock_type::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace e2e
