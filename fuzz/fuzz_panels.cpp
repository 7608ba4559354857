// Arbitrary levels, pass indexes, figures, core counts and frequencies through
// the panel composers: each text must fit its frame and end with a newline.
#include "kernel_stats.hpp"
#include "panels.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

namespace {

void check_panel(const panel_buffer& buffer) {
    const std::string_view text = panel_text(buffer);
    if (text.empty() || text.size() >= FRAME_SIZE || text.front() != '\n' || text.back() != '\n') {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    level_history levels{};
    for (int32_t& level : levels) {
        level = input.ConsumeIntegral<int32_t>();
    }
    const int32_t end = input.ConsumeIntegralInRange<int32_t>(0, INT32_MAX);
    panel_buffer buffer;

    // The sampling arithmetic feeds the titles and the newest level.
    const cpu_ticks before{input.ConsumeIntegral<int64_t>(), input.ConsumeIntegral<int64_t>()};
    const cpu_ticks after{input.ConsumeIntegral<int64_t>(), input.ConsumeIntegral<int64_t>()};
    const cpu_figure cpu = compute_cpu_figure(before, after);
    if (cpu.level < 0 || cpu.level > 10 || !(cpu.percent >= 0.0F && cpu.percent <= 100.0F)) {
        std::abort(); // a share of the counted ticks
    }
    store_level(levels, end, cpu.level);
    draw_cpu_title(buffer, cpu.percent);
    draw_graph(buffer, levels, end);
    check_panel(buffer);

    const mem_figure mem = compute_mem_figure(input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX),
                                              input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX));
    store_level(levels, end, mem.level);
    draw_mem_title(buffer, input.ConsumeBool() ? mem.used_gb : input.ConsumeFloatingPoint<float>(), mem.total_gb);
    draw_graph(buffer, levels, end);
    check_panel(buffer);

    const int32_t cores = input.ConsumeIntegral<int32_t>();
    const std::optional<int64_t> khz =
        input.ConsumeBool() ? std::optional<int64_t>(input.ConsumeIntegral<int64_t>()) : std::nullopt;
    compose_cores_panel(buffer, cores, khz);
    check_panel(buffer);
    return 0;
}
