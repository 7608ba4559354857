// Arbitrary kernel file contents and line indexes through the line reader,
// the digit joiner and the /proc/stat parsers.
#include "kernel_stats.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte is the line index, from -8 to 247.
    const int index = static_cast<int>(data[0]) - 8;
    const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);

    static const int fd = memfd_create("kernel-file", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        std::abort();
    }

    const std::optional<int64_t> value = try_file_line_value(path.c_str(), index);
    if (!value || *value < 0) {
        std::abort(); // a sign is no digit: a file value is never negative
    }
    if (extract_int(content) < 0) {
        std::abort();
    }
    const file_reading cpus = count_cpu_lines(path.c_str());
    if (cpus.status == file_status::unopenable || cpus.value < 0 ||
        (cpus.status == file_status::read) != (cpus.value > 0)) {
        std::abort(); // a readable /proc/stat has at least one CPU
    }
    const std::optional<cpu_ticks> ticks = sum_cpu_ticks(content);
    if (ticks && ticks->busy > ticks->total && content.find('-') == std::string::npos) {
        std::abort(); // without a negative counter, busy ticks are part of the total
    }
    const mem_reading now = read_mem_now(path.c_str());
    if (now.status == file_status::unopenable || now.total_kb < 0 || now.available_kb < 0 ||
        (now.status == file_status::read) != (now.total_kb > 0)) {
        std::abort();
    }
    const mem_figure figure = compute_mem_figure(now.total_kb, now.available_kb);
    if (figure.used_gb < 0.0F || figure.used_gb > figure.total_gb || figure.level < 0 || figure.level > 10) {
        std::abort(); // used memory lies between 0 and the total
    }
    const std::optional<int64_t> khz = parse_frequency_khz(content);
    if (khz && *khz < 0) {
        std::abort();
    }
    return 0;
}
