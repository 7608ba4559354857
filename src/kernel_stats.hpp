// Kernel file readers and the CPU and memory samples built on them.
//
// The readers take a line of a kernel text file by position; the arithmetic
// that turns counters into a figure and a graph level is kept apart, as pure
// functions, so that tables of cases can test it without the real /proc.
#pragma once

#include "panels.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// One line read takes at most this many bytes, terminator included (as fgets).
inline constexpr int LINE_SIZE = 128;

// No reader takes more of a kernel file than this: /proc/stat of 8192 CPUs is
// about 1 MB, and /dev/zero laid over a kernel file must not hold a reader.
inline constexpr int64_t KERNEL_FILE_BOUND = int64_t{16} * 1024 * 1024;

inline constexpr const char* STAT_PATH = "/proc/stat";
inline constexpr const char* MEMINFO_PATH = "/proc/meminfo";
// The sysfs folder of the CPUs: cpufreq/policyN/ and cpuN/cpufreq/ hold cpuinfo_max_freq.
inline constexpr const char* CPU_SYSFS_PATH = "/sys/devices/system/cpu";

// --- pure arithmetic -------------------------------------------------------

// Every decimal digit of the text, joined in order, as one number; no digits
// give 0. Too many digits saturate at the largest 64-bit value.
int64_t extract_int(std::string_view text);

// One decimal integer at `at` as scanf's %ld takes it: white space, an
// optional sign, digits (saturating at the 64-bit bounds). Moves `at` past it;
// nothing when no digit follows.
std::optional<int64_t> scan_integer(std::string_view text, std::size_t& at);

// The smaller of two doubles: a when a < b, otherwise b (so b when either is
// not a number).
double min(double a, double b);

// The ticks of the aggregate line of /proc/stat: busy is user + nice + system
// + iowait + irq + softirq; total adds idle and steal. Guest and guest_nice
// are already inside user and nice, so they count in neither.
struct cpu_ticks {
    int64_t busy;
    int64_t total;
};

// The ticks of the aggregate line at the start of /proc/stat: "cpu", then up
// to ten counters (user nice system idle iowait irq softirq steal guest
// guest_nice); counters that are missing count as 0. Nothing when the text
// does not start with that line.
std::optional<cpu_ticks> sum_cpu_ticks(std::string_view stat_start);

// True when the line is the aggregate line of /proc/stat: "cpu" and a blank.
bool is_aggregate_cpu_line(std::string_view line);

// True when the line is one CPU's line of /proc/stat: "cpu" and a digit.
bool is_cpu_line(std::string_view line);

// A graph level from a share in tenths: rounded up, capped at 10, no lower
// cap. A share that is not a number gives 10.
int level_from_tenths(double tenths);

struct cpu_figure {
    int level;
    float percent;
};

// The CPU figure of a window: the busy share of the ticks that the kernel
// counted in it, from 0 to 100 %. Whatever stretched the window (a stop, a
// late wake-up) and however many CPUs were online, the share stays right. A
// window in which no tick was counted measured nothing: 0 % and level 0.
cpu_figure compute_cpu_figure(cpu_ticks before, cpu_ticks after);

// The /proc/meminfo lines a memory figure needs, in kB, each once found.
struct meminfo_fields {
    std::optional<int64_t> total;     // MemTotal:
    std::optional<int64_t> available; // MemAvailable: (Linux 3.14 and later)
    std::optional<int64_t> free;      // MemFree:
    std::optional<int64_t> buffers;   // Buffers:
    std::optional<int64_t> cached;    // Cached:
};

// Takes one line of /proc/meminfo into the field that it names, if any; the
// name must start the line and end in a colon ("MemTotal:"), so the old
// "total: used: free:" table and "SwapCached:" name nothing.
void take_meminfo_line(std::string_view line, meminfo_fields& fields);

// True once the fields hold the available figure: MemAvailable, or MemFree,
// Buffers and Cached together.
bool has_available_figure(const meminfo_fields& fields);

// Available memory: MemAvailable, or where the kernel has none, MemFree +
// Buffers + Cached, as free(1) counted before it had one. Missing lines count 0.
int64_t available_from(const meminfo_fields& fields);

// True when the name is one CPU's sysfs folder: "cpu" and digits only.
bool is_cpu_folder_name(std::string_view name);

// True when the name is a cpufreq policy folder: "policy" and digits only.
bool is_policy_folder_name(std::string_view name);

// The frequency in a cpuinfo_max_freq line: its digits joined; nothing when it
// holds no digit.
std::optional<int64_t> parse_frequency_khz(std::string_view line);

struct mem_figure {
    int level;
    float used_gb;
    float total_gb;
};

// Used memory is total minus available, never below 0 nor above the total.
mem_figure compute_mem_figure(int64_t total_kb, int64_t available_kb);

// --- readers ---------------------------------------------------------------

// Reads line `index` (from 0) of the file as fgets with LINE_SIZE would, n + 1
// reads in a row; a file with fewer lines leaves its last line. Returns false
// when the file cannot be opened.
bool read_file_line(const char* path, int index, std::span<char, LINE_SIZE> line);

// The digits of line `index` of the file as one number. A file that cannot be
// opened ends the process: "could not open PATH" on standard output, status 1.
int64_t get_file_line_value(const char* path, int index);

// Like get_file_line_value, but an unopenable file gives nothing instead of
// ending the process.
std::optional<int64_t> try_file_line_value(const char* path, int index);

// How a reader fared with a kernel file: the file opened and held what the
// reader needs (`value` is then the figure), could not be opened, or did not
// hold it within KERNEL_FILE_BOUND.
enum class file_status { read, unopenable, unreadable };

struct file_reading {
    file_status status;
    int64_t value;
    bool operator==(const file_reading&) const = default;
};

// The figure of a reading; any other outcome ends the process with "could not
// open PATH" or "could not read PATH" on standard output, status 1.
int64_t value_or_report(file_reading reading, const char* path);

// The ticks of /proc/stat now; ends the process when the file cannot be opened
// or does not start with the aggregate line.
cpu_ticks read_cpu_ticks();

// The total and the available memory (see available_from) of one read of a
// meminfo file, so that both are of the same moment: a balloon driver or a
// hot-plug changes MemTotal while zentrak runs. Unreadable (both 0) without a
// positive MemTotal or without the available figure (see
// has_available_figure). The kernel's MemAvailable wherever it stands; the
// estimate only for a file that has none. Reads no further than the lines it
// needs.
struct mem_reading {
    file_status status;
    int64_t total_kb;
    int64_t available_kb;
    bool operator==(const mem_reading&) const = default;
};
mem_reading read_mem_now(const char* path);

// MemTotal of a meminfo file as read_mem_now finds it.
file_reading read_mem_total_kb(const char* path);

// Ends the process when /proc/meminfo cannot be opened or lacks what the
// memory panel needs. Called once at the start, so that such a file is
// reported once and no screen is drawn.
void check_meminfo();

// The highest cpuinfo_max_freq of the CPUs under the sysfs CPU folder: those
// of the cpufreq/policyN folders, or on kernels without them those of the
// cpuN/cpufreq folders. A file that cannot be opened or holds no digit is
// skipped; nothing when no CPU has one.
std::optional<int64_t> read_max_freq_khz(const char* cpu_folder);

// Counts the CPU lines of a /proc/stat-like file: the cpuN lines that follow
// its aggregate first line, up to the first line that is neither. Unreadable
// without the aggregate line or without any CPU line.
file_reading count_cpu_lines(const char* path);

// The number of logical CPUs online; ends the process when /proc/stat cannot
// be opened or read.
int32_t read_core_count();

// --- samples ---------------------------------------------------------------

// One CPU sample over sample_us microseconds (a negative time sleeps 0): stores
// the level for pass `index`, then writes the CPU panel into the buffer.
void get_cpu_usage(panel_buffer& buffer, level_history& levels, int32_t index, int32_t sample_us);

// One memory sample, of the total and the available memory of that moment:
// stores the level for pass `index`, then writes the memory panel into the
// buffer. Ends the process when /proc/meminfo cannot be used.
void get_mem_usage(panel_buffer& buffer, level_history& levels, int32_t index);
