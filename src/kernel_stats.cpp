#include "kernel_stats.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace {

constexpr int64_t INT64_LARGEST = std::numeric_limits<int64_t>::max();
constexpr int64_t INT64_SMALLEST = std::numeric_limits<int64_t>::min();

// user, nice, system, iowait, irq and softirq; idle, steal, guest and
// guest_nice time is not busy.
constexpr std::array<std::size_t, 6> BUSY_COUNTERS{0, 1, 2, 4, 5, 6};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The white space that scanf skips between items.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int64_t append_digit(int64_t value, char digit) {
    int64_t shifted = 0;
    if (__builtin_mul_overflow(value, 10, &shifted) || __builtin_add_overflow(shifted, digit - '0', &shifted)) {
        return INT64_LARGEST;
    }
    return shifted;
}

int64_t add_saturating(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? INT64_LARGEST : INT64_SMALLEST;
    }
    return sum;
}

void skip_spaces(std::string_view text, std::size_t& at) {
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
}

[[noreturn]] void report_unopenable(const char* path) {
    std::printf("could not open %s", path);
    std::exit(1);
}

// What a reader found in the file at `path`; when the file could not be
// opened, the reading process ends with its message.
template <typename T>
T value_or_report(std::optional<T> value, const char* path) {
    if (!value) {
        report_unopenable(path);
    }
    return *value;
}

void sleep_microseconds(int32_t us) {
    if (us <= 0) {
        return;
    }
    timespec left{us / 1000000, static_cast<long>(us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

int64_t extract_int(std::string_view text) {
    int64_t value = 0;
    for (char c : text) {
        if (c == '\0') {
            break;
        }
        if (is_digit(c)) {
            value = append_digit(value, c);
        }
    }
    return value;
}

double min(double a, double b) { return a < b ? a : b; }

std::optional<int64_t> scan_integer(std::string_view text, std::size_t& at) {
    std::size_t pos = at;
    skip_spaces(text, pos);
    const bool negative = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        ++pos;
    }
    if (pos >= text.size() || !is_digit(text[pos])) {
        return std::nullopt;
    }
    int64_t magnitude = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        magnitude = append_digit(magnitude, text[pos]);
        ++pos;
    }
    at = pos;
    return negative ? -magnitude : magnitude;
}

int64_t sum_busy_ticks(std::string_view stat_start) {
    std::size_t at = 0;
    skip_spaces(stat_start, at);
    if (at >= stat_start.size()) {
        return 0;
    }
    while (at < stat_start.size() && !is_space(stat_start[at])) {
        ++at; // the line's name, "cpu"
    }
    std::array<int64_t, 10> counters{};
    for (int64_t& counter : counters) {
        const std::optional<int64_t> value = scan_integer(stat_start, at);
        if (!value) {
            break;
        }
        counter = *value;
    }
    int64_t busy = 0;
    for (std::size_t counter : BUSY_COUNTERS) {
        busy = add_saturating(busy, counters[counter]);
    }
    return busy;
}

bool is_cpu_line(std::string_view line) { return line.size() > 3 && line.substr(0, 3) == "cpu" && is_digit(line[3]); }

int level_from_tenths(double tenths) {
    const double rounded = std::ceil(tenths);
    if (!(rounded < 10.0)) {
        return 10;
    }
    if (rounded < static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(rounded);
}

cpu_figure compute_cpu_figure(int64_t busy_before, int64_t busy_after, int32_t core_count, int32_t sample_us) {
    const int64_t divisor = static_cast<int64_t>(core_count) * sample_us;
    if (divisor == 0) {
        return {10, 100.0F};
    }
    const double ratio =
        (static_cast<double>(busy_after) - static_cast<double>(busy_before)) / static_cast<double>(divisor);
    return {level_from_tenths(ratio * 100000.0), static_cast<float>(min(ratio * 1000000.0, 100.0))};
}

namespace {

// The value after a meminfo name: the number that follows, never below 0.
int64_t meminfo_value(std::string_view line, std::size_t after_name) {
    return std::max<int64_t>(scan_integer(line, after_name).value_or(0), 0);
}

bool is_named(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) {
        return false;
    }
    for (char c : name.substr(prefix.size())) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

void take_meminfo_line(std::string_view line, meminfo_fields& fields) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    const std::string_view name = line.substr(0, colon);
    std::optional<int64_t>* field = nullptr;
    if (name == "MemTotal") {
        field = &fields.total;
    } else if (name == "MemAvailable") {
        field = &fields.available;
    } else if (name == "MemFree") {
        field = &fields.free;
    } else if (name == "Buffers") {
        field = &fields.buffers;
    } else if (name == "Cached") {
        field = &fields.cached;
    }
    if (field != nullptr && !field->has_value()) {
        *field = meminfo_value(line, colon + 1);
    }
}

bool has_available_figure(const meminfo_fields& fields) {
    return fields.available || (fields.free && fields.buffers && fields.cached);
}

int64_t available_from(const meminfo_fields& fields) {
    if (fields.available) {
        return *fields.available;
    }
    return add_saturating(add_saturating(fields.free.value_or(0), fields.buffers.value_or(0)),
                          fields.cached.value_or(0));
}

bool is_cpu_folder_name(std::string_view name) { return is_named(name, "cpu"); }

bool is_policy_folder_name(std::string_view name) { return is_named(name, "policy"); }

std::optional<int64_t> parse_frequency_khz(std::string_view line) {
    if (std::none_of(line.begin(), line.end(), is_digit)) {
        return std::nullopt;
    }
    return extract_int(line);
}

mem_figure compute_mem_figure(int64_t total_kb, int64_t available_kb) {
    total_kb = std::max<int64_t>(total_kb, 0);
    available_kb = std::max<int64_t>(available_kb, 0);
    // Both are at least 0, so the difference cannot overflow.
    const int64_t used_kb = std::clamp<int64_t>(total_kb - available_kb, 0, total_kb);
    const int level =
        total_kb == 0 ? 0 : level_from_tenths(10.0 * static_cast<double>(used_kb) / static_cast<double>(total_kb));
    return {level, static_cast<float>(used_kb) / 1000000.0F, static_cast<float>(total_kb) / 1000000.0F};
}

bool read_file_line(const char* path, int index, std::span<char, LINE_SIZE> line) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    // A read at the end of the file keeps the line before it; a failed read
    // leaves its buffer undefined, so read into a scratch line first.
    std::array<char, LINE_SIZE> next{};
    line[0] = '\0';
    for (int i = 0; i <= index; ++i) {
        if (std::fgets(next.data(), LINE_SIZE, file) == nullptr) {
            break;
        }
        std::memcpy(line.data(), next.data(), LINE_SIZE);
    }
    std::fclose(file);
    return true;
}

std::optional<int64_t> try_file_line_value(const char* path, int index) {
    std::array<char, LINE_SIZE> line{};
    if (!read_file_line(path, index, line)) {
        return std::nullopt;
    }
    return extract_int(std::string_view(line.data()));
}

int64_t get_file_line_value(const char* path, int index) {
    return value_or_report(try_file_line_value(path, index), path);
}

int64_t read_cpu_util() {
    // Read twice in every pass: a plain read of the file's start, without the
    // buffer and the stat call that stdio adds.
    const int fd = open(STAT_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_unopenable(STAT_PATH);
    }
    // The aggregate line is about a hundred bytes; one buffer holds it whole.
    std::array<char, 1024> start{};
    const ssize_t got = read(fd, start.data(), start.size());
    close(fd);
    return sum_busy_ticks(std::string_view(start.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
}

namespace {

// Hands `take` the start of each line of the file (at most LINE_SIZE - 1
// characters of it: lines such as /proc/stat's "intr" run to many kilobytes)
// until it returns false. False when the file cannot be opened.
template <typename line_taker>
bool read_line_starts(const char* path, line_taker take) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    std::array<char, LINE_SIZE> piece{};
    bool at_line_start = true;
    bool wanted = true;
    while (wanted && std::fgets(piece.data(), LINE_SIZE, file) != nullptr) {
        const std::string_view text(piece.data());
        if (at_line_start) {
            wanted = take(text);
        }
        at_line_start = !text.empty() && text.back() == '\n';
    }
    std::fclose(file);
    return true;
}

// Reads meminfo until `done` holds for what has been found, so that no more
// of the file is taken than the lines needed.
std::optional<meminfo_fields> read_meminfo(const char* path, bool (*done)(const meminfo_fields&)) {
    meminfo_fields fields;
    if (!read_line_starts(path, [&fields, done](std::string_view line) {
            take_meminfo_line(line, fields);
            return !done(fields);
        })) {
        return std::nullopt;
    }
    return fields;
}

bool has_total(const meminfo_fields& fields) { return fields.total.has_value(); }

// The highest frequency of the folders under `folder` whose names pass `is_entry`,
// each read from `folder`/NAME/`file`.
std::optional<int64_t> scan_max_freq(const char* folder, bool (*is_entry)(std::string_view), const char* file) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<int64_t> highest;
    // One thread only, and glibc deprecates readdir_r.
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = readdir(dir)) {
        if (!is_entry(entry->d_name)) {
            continue;
        }
        std::array<char, 512> path{};
        const int n = std::snprintf(path.data(), path.size(), "%s/%s/%s", folder, entry->d_name, file);
        std::array<char, LINE_SIZE> line{};
        if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || !read_file_line(path.data(), 0, line)) {
            continue;
        }
        const std::optional<int64_t> khz = parse_frequency_khz(line.data());
        if (khz && (!highest || *khz > *highest)) {
            highest = khz;
        }
    }
    closedir(dir);
    return highest;
}

} // namespace

std::optional<int64_t> read_mem_total_kb(const char* path) {
    const std::optional<meminfo_fields> fields = read_meminfo(path, has_total);
    if (!fields) {
        return std::nullopt;
    }
    return fields->total.value_or(0);
}

std::optional<int64_t> read_mem_available_kb(const char* path) {
    const std::optional<meminfo_fields> fields = read_meminfo(path, has_available_figure);
    if (!fields) {
        return std::nullopt;
    }
    return available_from(*fields);
}

int64_t get_mem_total_kb() { return value_or_report(read_mem_total_kb(MEMINFO_PATH), MEMINFO_PATH); }

int64_t get_mem_available_kb() { return value_or_report(read_mem_available_kb(MEMINFO_PATH), MEMINFO_PATH); }

std::optional<int64_t> read_max_freq_khz(const char* cpu_folder) {
    // One policy folder covers all the CPUs of a cluster, so few files are read;
    // kernels before 4.3 have none, only cpuN/cpufreq.
    std::array<char, 512> policies{};
    const int n = std::snprintf(policies.data(), policies.size(), "%s/cpufreq", cpu_folder);
    if (n > 0 && static_cast<std::size_t>(n) < policies.size()) {
        const std::optional<int64_t> highest =
            scan_max_freq(policies.data(), is_policy_folder_name, "cpuinfo_max_freq");
        if (highest) {
            return highest;
        }
    }
    return scan_max_freq(cpu_folder, is_cpu_folder_name, "cpufreq/cpuinfo_max_freq");
}

std::optional<int32_t> count_cpu_lines(const char* path) {
    int32_t count = 0;
    if (!read_line_starts(path, [&count](std::string_view line) {
            count += is_cpu_line(line) ? 1 : 0;
            return true;
        })) {
        return std::nullopt;
    }
    return count;
}

int32_t read_core_count() { return value_or_report(count_cpu_lines(STAT_PATH), STAT_PATH); }

void get_cpu_usage(int32_t core_count, panel_buffer& buffer, level_history& levels, int32_t index, int32_t sample_us) {
    const int64_t before = read_cpu_util();
    sleep_microseconds(sample_us);
    const int64_t after = read_cpu_util();
    const cpu_figure figure = compute_cpu_figure(before, after, core_count, sample_us);
    store_level(levels, index, figure.level);
    draw_cpu_title(buffer, figure.percent);
    draw_graph(buffer, levels, index);
}

void get_mem_usage(int64_t total_kb, panel_buffer& buffer, level_history& levels, int32_t index) {
    const int64_t available_kb = get_mem_available_kb();
    const mem_figure figure = compute_mem_figure(total_kb, available_kb);
    store_level(levels, index, figure.level);
    draw_mem_title(buffer, figure.used_gb, figure.total_gb);
    draw_graph(buffer, levels, index);
}
