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

// The busy tick total of the aggregate line at the start of /proc/stat: one
// word, then up to ten counters (user nice system idle iowait irq softirq
// steal guest guest_nice); busy is user + nice + system + iowait + irq +
// softirq. Counters that are missing count as 0.
int64_t sum_busy_ticks(std::string_view stat_start);

// True when the line is one CPU's line of /proc/stat: "cpu" and a digit.
bool is_cpu_line(std::string_view line);

// A graph level from a share in tenths: rounded up, capped at 10, no lower
// cap. A share that is not a number gives 10.
int level_from_tenths(double tenths);

struct cpu_figure {
    int level;
    float percent;
};

// The CPU figure of a window: busy ticks (1/100 s each) over core count times
// sample time in microseconds. A divisor of 0 reads as fully busy.
cpu_figure compute_cpu_figure(int64_t busy_before, int64_t busy_after, int32_t core_count, int32_t sample_us);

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

// The busy tick total of /proc/stat now; ends the process when it cannot be opened.
int64_t read_cpu_util();

// MemTotal of a meminfo file; nothing when it cannot be opened. 0 without the line.
std::optional<int64_t> read_mem_total_kb(const char* path);

// The available memory of a meminfo file (see available_from); nothing when it
// cannot be opened. Reads no further than the lines it needs.
std::optional<int64_t> read_mem_available_kb(const char* path);

// The total and the available memory now; each ends the process when
// /proc/meminfo cannot be opened.
int64_t get_mem_total_kb();
int64_t get_mem_available_kb();

// The highest cpuinfo_max_freq of the CPUs under the sysfs CPU folder: those
// of the cpufreq/policyN folders, or on kernels without them those of the
// cpuN/cpufreq folders. A file that cannot be opened or holds no digit is
// skipped; nothing when no CPU has one.
std::optional<int64_t> read_max_freq_khz(const char* cpu_folder);

// Counts the CPU lines of a /proc/stat-like file; nothing when it cannot be opened.
std::optional<int32_t> count_cpu_lines(const char* path);

// The number of logical CPUs online; ends the process when /proc/stat cannot be opened.
int32_t read_core_count();

// --- samples ---------------------------------------------------------------

// One CPU sample over sample_us microseconds (a negative time sleeps 0): stores
// the level for pass `index`, then writes the CPU panel into the buffer.
void get_cpu_usage(int32_t core_count, panel_buffer& buffer, level_history& levels, int32_t index, int32_t sample_us);

// One memory sample: stores the level for pass `index`, then writes the memory
// panel into the buffer.
void get_mem_usage(int64_t total_kb, panel_buffer& buffer, level_history& levels, int32_t index);
