#include "kernel_stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

// user, nice, system, iowait, irq and softirq are busy; idle and steal count
// in the total as well. Guest and guest_nice are inside user and nice already.
constexpr std::array<std::size_t, 6> BUSY_COUNTERS{0, 1, 2, 4, 5, 6};
constexpr std::array<std::size_t, 8> TOTAL_COUNTERS{0, 1, 2, 3, 4, 5, 6, 7};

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

[[noreturn]] void report_unusable(file_status status, const char* path) {
    std::printf(status == file_status::unopenable ? "could not open %s" : "could not read %s", path);
    std::exit(1);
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

namespace {

// Eight bytes of text as one word, the first in its lowest byte whatever the
// machine's byte order, so that the kernel's numbers are taken eight
// characters at a time.
uint64_t load_eight(const char* p) {
    uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

// How many of the word's bytes, from the first, are digits. A digit's high
// nibble is 3 and stays 3 when 6 is added; the carry of that adding starts
// only at a byte that is no digit, so it can misread only the bytes after the
// first one that is not.
int leading_digits(uint64_t word) {
    constexpr uint64_t HIGH = 0xF0F0F0F0F0F0F0F0;
    const uint64_t nibbles = (word & HIGH) | (((word + 0x0606060606060606) & HIGH) >> 4);
    const uint64_t other = nibbles ^ 0x3333333333333333;
    return other == 0 ? 8 : __builtin_ctzll(other) / 8;
}

// The value of the word's first `count` bytes, digits all (1 to 8): moved to
// the top of the word, below them zeros that read as leading zeros, then
// joined pairwise, in three multiplications.
uint64_t value_of_digits(uint64_t word, int count) {
    word -= 0x3030303030303030; // a borrow runs upward, past the digits only
    word <<= 8 * (8 - count);
    word = word * 10 + (word >> 8);
    return (((word & 0x000000FF000000FF) * 0x000F424000000064) +
            (((word >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >>
           32;
}

constexpr std::array<int64_t, 9> POWERS_OF_TEN{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Takes the digits at `p` up to `limit` into `value`, eight at a time where
// eight bytes can be read, then one by one; the caller bounds the count so
// that nothing overflows.
const char* take_digits(const char* p, const char* limit, int64_t& value) {
    while (limit - p >= 8) {
        const uint64_t word = load_eight(p);
        const int count = leading_digits(word);
        if (count == 0) {
            return p;
        }
        value =
            value * POWERS_OF_TEN[static_cast<std::size_t>(count)] + static_cast<int64_t>(value_of_digits(word, count));
        p += count;
        if (count < 8) {
            return p;
        }
    }
    for (; p < limit && is_digit(*p); ++p) {
        value = value * 10 + (*p - '0');
    }
    return p;
}

// Past the blanks at `p`, eight at a time where eight bytes can be read.
const char* skip_blanks(const char* p, const char* end) {
    while (end - p >= 8) {
        const uint64_t other = load_eight(p) ^ 0x2020202020202020;
        if (other != 0) {
            return p + __builtin_ctzll(other) / 8;
        }
        p += 8;
    }
    while (p < end && *p == ' ') {
        ++p;
    }
    return p;
}

// The integer at `p` as scanf's %ld takes it (see scan_integer): false, and
// `p` unmoved, when no digit follows. Up to 18 digits cannot overflow, so the
// kernel's counters are taken without a check per digit; only a longer
// number saturates.
bool scan_integer_at(const char*& p, const char* end, int64_t& value) {
    const char* q = skip_blanks(p, end);
    while (q < end && is_space(*q)) {
        ++q;
    }
    const bool negative = q < end && *q == '-';
    if (q < end && (*q == '-' || *q == '+')) {
        ++q;
    }
    if (q >= end || !is_digit(*q)) {
        return false;
    }
    int64_t magnitude = 0;
    q = take_digits(q, end - q > 18 ? q + 18 : end, magnitude);
    for (; q < end && is_digit(*q); ++q) {
        magnitude = append_digit(magnitude, *q);
    }
    value = negative ? -magnitude : magnitude;
    p = q;
    return true;
}

// The aggregate line in the kernel's own form, at the speed of its bytes:
// blanks and digits up to the 8 counters that count (guest and guest_nice
// count in neither sum). False, leaving the scan to scan_integer_at, at
// anything else first: a newline before 8 counters, a sign, another
// character, a number of more than 18 digits.
bool scan_kernel_counters(std::string_view stat_start, std::array<int64_t, 10>& counters) {
    const char* p = stat_start.data() + 3;
    const char* end = stat_start.data() + stat_start.size();
    // The line's newline stops every loop below: it is neither a blank nor a digit.
    if (std::memchr(p, '\n', static_cast<std::size_t>(end - p)) == nullptr) {
        return false;
    }
    // Byte by byte: the counters are short, mostly, and one blank apart.
    for (int64_t& counter : std::span(counters).first(8)) {
        while (*p == ' ') {
            ++p;
        }
        const char* first = p;
        uint64_t value = 0; // unsigned: a number too long wraps, and is refused below
        for (; static_cast<unsigned char>(*p - '0') < 10; ++p) {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
        }
        // Each counter ends in a blank: the line goes on to guest and guest_nice.
        // Longer than 18 digits, it is left to the saturating scan.
        if (p == first || p - first > 18 || *p != ' ') {
            return false;
        }
        counter = static_cast<int64_t>(value);
    }
    return true;
}

} // namespace

std::optional<int64_t> scan_integer(std::string_view text, std::size_t& at) {
    const char* p = text.data() + at;
    int64_t value = 0;
    if (!scan_integer_at(p, text.data() + text.size(), value)) {
        return std::nullopt;
    }
    at = static_cast<std::size_t>(p - text.data());
    return value;
}

bool is_aggregate_cpu_line(std::string_view line) {
    return line.size() > 3 && line.substr(0, 3) == "cpu" && is_space(line[3]);
}

std::optional<cpu_ticks> sum_cpu_ticks(std::string_view stat_start) {
    if (!is_aggregate_cpu_line(stat_start)) {
        return std::nullopt;
    }
    std::array<int64_t, 10> counters{};
    // Eight counters below 10^18 each cannot overflow their sums; any others
    // are summed saturating.
    const bool kernel_form = scan_kernel_counters(stat_start, counters);
    if (!kernel_form) {
        counters.fill(0);
        const char* at = stat_start.data() + 3;
        const char* end = stat_start.data() + stat_start.size();
        for (int64_t& counter : counters) {
            if (!scan_integer_at(at, end, counter)) {
                break;
            }
        }
    }
    const auto add = [kernel_form](int64_t a, int64_t b) { return kernel_form ? a + b : add_saturating(a, b); };
    cpu_ticks ticks{0, 0};
    for (std::size_t counter : BUSY_COUNTERS) {
        ticks.busy = add(ticks.busy, counters[counter]);
    }
    for (std::size_t counter : TOTAL_COUNTERS) {
        ticks.total = add(ticks.total, counters[counter]);
    }
    return ticks;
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

cpu_figure compute_cpu_figure(cpu_ticks before, cpu_ticks after) {
    // The counters are subtracted as integers and only the growths divided, so
    // that every FPU gives the same figure however large the counters are.
    int64_t busy = 0;
    int64_t total = 0;
    if (__builtin_sub_overflow(after.busy, before.busy, &busy) ||
        __builtin_sub_overflow(after.total, before.total, &total) || total <= 0) {
        return {0, 0.0F};
    }
    // A counter that steps back (iowait may) is no negative load, and busy
    // ticks never outgrow the total.
    // Multiplied before the division, so that a share of whole tenths is exact.
    const auto counted = static_cast<double>(std::clamp<int64_t>(busy, 0, total));
    const auto window = static_cast<double>(total);
    return {level_from_tenths(counted * 10.0 / window), static_cast<float>(min(counted * 100.0 / window, 100.0))};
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

int64_t value_or_report(file_reading reading, const char* path) {
    if (reading.status != file_status::read) {
        report_unusable(reading.status, path);
    }
    return reading.value;
}

int64_t get_file_line_value(const char* path, int index) {
    const std::optional<int64_t> value = try_file_line_value(path, index);
    return value_or_report({value ? file_status::read : file_status::unopenable, value.value_or(0)}, path);
}

cpu_ticks read_cpu_ticks() {
    // Read twice in every pass: a plain read of the file's start, without the
    // buffer and the stat call that stdio adds.
    const int fd = open(STAT_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_unusable(file_status::unopenable, STAT_PATH);
    }
    // The aggregate line is about a hundred bytes; one buffer holds it whole.
    // Only the bytes read are looked at, so it is not cleared first.
    std::array<char, 1024> start;
    const ssize_t got = read(fd, start.data(), start.size());
    close(fd);
    const std::optional<cpu_ticks> ticks =
        sum_cpu_ticks(std::string_view(start.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
    if (!ticks) {
        report_unusable(file_status::unreadable, STAT_PATH);
    }
    return *ticks;
}

namespace {

// A reading of a file that opened and was read: `value` when it held what the
// reader needs, otherwise unreadable.
file_reading read_if(file_status status, bool holds, int64_t value) {
    if (status != file_status::read) {
        return {status, 0};
    }
    return holds ? file_reading{status, value} : file_reading{file_status::unreadable, 0};
}

// Hands `take` the start of each line of the file (at most LINE_SIZE - 1
// characters of it: lines such as /proc/stat's "intr" run to many kilobytes)
// until it returns false, the file ends or KERNEL_FILE_BOUND bytes have been
// read (then unreadable).
template <typename line_taker>
file_status read_line_starts(const char* path, line_taker take) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return file_status::unopenable;
    }
    std::array<char, LINE_SIZE> piece{};
    bool at_line_start = true;
    bool wanted = true;
    // Each piece is at most LINE_SIZE - 1 bytes, NUL bytes included, so this
    // bounds the bytes read (and the lines: some 132000).
    int64_t pieces_left = KERNEL_FILE_BOUND / (LINE_SIZE - 1);
    while (wanted && pieces_left > 0 && std::fgets(piece.data(), LINE_SIZE, file) != nullptr) {
        --pieces_left;
        const std::string_view text(piece.data());
        if (at_line_start) {
            wanted = take(text);
        }
        at_line_start = !text.empty() && text.back() == '\n';
    }
    std::fclose(file);
    return wanted && pieces_left == 0 ? file_status::unreadable : file_status::read;
}

bool has_total_and_available_figure(const meminfo_fields& fields) {
    return fields.total.has_value() && has_available_figure(fields);
}

// The kernel's own MemAvailable wins wherever it stands; the estimate from
// MemFree, Buffers and Cached serves only a file that has none.
bool has_total_and_kernel_available(const meminfo_fields& fields) {
    return fields.total.has_value() && fields.available.has_value();
}

// Reads meminfo until MemTotal and MemAvailable are found, so that no more of
// the file is taken than the lines needed, or to its end; unreadable when it
// then lacks the total or any available figure.
file_status read_meminfo(const char* path, meminfo_fields& fields) {
    const file_status status = read_line_starts(path, [&fields](std::string_view line) {
        take_meminfo_line(line, fields);
        return !has_total_and_kernel_available(fields);
    });
    return status == file_status::read && !has_total_and_available_figure(fields) ? file_status::unreadable : status;
}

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

namespace {

// Takes the figures from the whole lines at the start of a meminfo file, as
// the line reader would take them; false where the start is not plain lines
// (a NUL byte) or ends before MemTotal and MemAvailable are both found,
// unless it is the whole file (`whole`) and holds the estimate's lines.
bool take_meminfo_start(std::string_view start, bool whole, meminfo_fields& fields) {
    // Only the lines taken are looked at: a real meminfo is longer than the
    // start read, and its figures stand in its first lines.
    for (std::size_t at = 0; at < start.size() && !has_total_and_kernel_available(fields);) {
        const std::size_t newline = start.find('\n', at);
        if (newline == std::string_view::npos) {
            return false;
        }
        const std::string_view line = start.substr(at, newline + 1 - at);
        if (line.find('\0') != std::string_view::npos) {
            return false;
        }
        take_meminfo_line(line.substr(0, LINE_SIZE - 1), fields);
        at = newline + 1;
    }
    return has_total_and_kernel_available(fields) || (whole && has_total_and_available_figure(fields));
}

} // namespace

namespace {

// The kernel's own first lines of meminfo, "MemTotal:", "MemFree:" and
// "MemAvailable:", each with its blanks, at most 18 digits and " kB", taken at
// the speed of their bytes; false for any other start, which the line reader
// takes as before.
bool take_kernel_meminfo(std::string_view start, meminfo_fields& fields) {
    const char* p = start.data();
    const char* end = p + start.size();
    std::array<int64_t, 3> values{};
    constexpr std::array<std::string_view, 3> NAMES{"MemTotal:", "MemFree:", "MemAvailable:"};
    constexpr std::string_view UNIT = " kB\n";
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
        const char* line = p;
        if (static_cast<std::size_t>(end - p) < NAMES[i].size() ||
            std::memcmp(p, NAMES[i].data(), NAMES[i].size()) != 0) {
            return false;
        }
        p = skip_blanks(p + NAMES[i].size(), end);
        const char* first = p;
        p = take_digits(p, end - p > 18 ? p + 18 : end, values[i]);
        // A line longer than the line reader takes whole is left to it.
        if (p == first || static_cast<std::size_t>(end - p) < UNIT.size() ||
            std::memcmp(p, UNIT.data(), UNIT.size()) != 0 || p + UNIT.size() - line > LINE_SIZE - 1) {
            return false;
        }
        p += UNIT.size();
    }
    fields.total = values[0];
    fields.free = values[1];
    fields.available = values[2];
    return true;
}

} // namespace

mem_reading read_mem_now(const char* path) {
    // Read once per sample: a plain read of the file's start, as of /proc/stat,
    // without stdio's buffer and stat call. The kernel's figures stand in its
    // first lines; any other file is read line by line, within the bound.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {file_status::unopenable, 0, 0};
    }
    std::array<char, 1024> start; // only the bytes read are looked at
    const ssize_t got = read(fd, start.data(), start.size());
    close(fd);
    meminfo_fields fields;
    file_status status = file_status::read;
    const std::string_view read_start(start.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    // A read that came back short took the whole file.
    const bool whole = got >= 0 && static_cast<std::size_t>(got) < start.size();
    if (!take_kernel_meminfo(read_start, fields) && !take_meminfo_start(read_start, whole, fields)) {
        fields = {};
        status = read_meminfo(path, fields);
    }
    const file_reading total = read_if(status, fields.total.value_or(0) > 0, fields.total.value_or(0));
    if (total.status != file_status::read) {
        return {total.status, 0, 0};
    }
    return {total.status, total.value, available_from(fields)};
}

file_reading read_mem_total_kb(const char* path) {
    const mem_reading now = read_mem_now(path);
    return {now.status, now.total_kb};
}

void check_meminfo() { value_or_report(read_mem_total_kb(MEMINFO_PATH), MEMINFO_PATH); }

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

file_reading count_cpu_lines(const char* path) {
    bool aggregate = false;
    int32_t count = 0;
    const file_status status = read_line_starts(path, [&aggregate, &count](std::string_view line) {
        if (!aggregate) {
            aggregate = is_aggregate_cpu_line(line);
            return aggregate;
        }
        if (!is_cpu_line(line)) {
            return false;
        }
        ++count;
        return true;
    });
    return read_if(status, count > 0, count);
}

int32_t read_core_count() {
    // The count is bounded by the lines that fit in KERNEL_FILE_BOUND.
    return static_cast<int32_t>(value_or_report(count_cpu_lines(STAT_PATH), STAT_PATH));
}

void get_cpu_usage(panel_buffer& buffer, level_history& levels, int32_t index, int32_t sample_us) {
    const cpu_ticks before = read_cpu_ticks();
    sleep_microseconds(sample_us);
    const cpu_ticks after = read_cpu_ticks();
    const cpu_figure figure = compute_cpu_figure(before, after);
    store_level(levels, index, figure.level);
    draw_cpu_title(buffer, figure.percent);
    draw_graph(buffer, levels, index);
}

void get_mem_usage(panel_buffer& buffer, level_history& levels, int32_t index) {
    const mem_reading now = read_mem_now(MEMINFO_PATH);
    value_or_report({now.status, now.total_kb}, MEMINFO_PATH);
    const mem_figure figure = compute_mem_figure(now.total_kb, now.available_kb);
    store_level(levels, index, figure.level);
    draw_mem_title(buffer, figure.used_gb, figure.total_gb);
    draw_graph(buffer, levels, index);
}
