/*
 * Turns the argument vector into settings in one pass, later arguments overwriting earlier ones.
 * The first argument that fits no rule ends the pass and is handed back by pointer. The rules that
 * depend on the whole line, show_all and the single sample of a lone cores panel, are applied only
 * after the last argument.
 */
#include "command_line.hpp"

#include "kernel_stats.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

constexpr std::string_view TDELAY_PREFIX = "--tdelay=";
constexpr std::string_view SAMPLES_PREFIX = "--samples=";
// Only this much of the text after a prefix is converted.
constexpr std::size_t VALUE_CHARS = 20;

std::string_view value_after(std::string_view argument, std::string_view prefix) {
    // The caller must have matched the prefix first, since substr throws when the start lies past
    // the end.
    return argument.substr(prefix.size(), VALUE_CHARS);
}

} // namespace

bool isint(const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

int32_t convert_leading_int(std::string_view text) {
    std::size_t at = 0;
    // Text without a number gives 0; 3000000000 is clamped to 2147483647.
    const int64_t value = scan_integer(text, at).value_or(0);
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

parsed_command_line parse_settings(std::span<char* const> arguments) {
    settings config;
    int positional = 0;
    for (const char* argument : arguments) {
        const std::string_view text(argument);
        if (text == "--memory") {
            config.memory = true;
        } else if (text == "--cpu") {
            config.cpu = true;
        } else if (text == "--cores") {
            config.cores = true;
        } else if (isint(argument)) {
            // A third bare number is refused as unknown.
            if (positional == 2) {
                return {config, argument};
            }
            (positional == 0 ? config.samples : config.tdelay) = convert_leading_int(text);
            // Only bare numbers advance this, so "--samples=5 7" ends with 7 samples.
            ++positional;
        } else if (text.starts_with(TDELAY_PREFIX)) {
            config.tdelay = convert_leading_int(value_after(text, TDELAY_PREFIX));
        } else if (text.starts_with(SAMPLES_PREFIX)) {
            config.samples = convert_leading_int(value_after(text, SAMPLES_PREFIX));
        } else {
            return {config, argument};
        }
    }
    config.show_all = !config.memory && !config.cpu && !config.cores;
    if (config.cores && !config.memory && !config.cpu) {
        // Overrides any count given: "50 --cores" takes one sample.
        config.samples = 1;
    }
    return {config, nullptr};
}

void print_usage(const char* unknown_argument) {
    std::printf("Unknown flag %s\nUsage: zentrak  [samples [tdelay]] [--memory] [--cpu] [--cores] [--samples=N] "
                "[--tdelay=T]\n",
                unknown_argument);
}
