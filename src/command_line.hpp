// The command line and the settings it gives the monitor: the panels asked
// for, the number of samples and the interval; the usage text of an argument
// that fits no rule.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

struct settings {
    bool memory = false;
    bool cpu = false;
    bool cores = false;
    bool show_all = false; // none of the three asked for: every panel
    int32_t samples = 20;
    int32_t tdelay = 500000; // microseconds
};

inline bool memory_wanted(const settings& config) { return config.memory || config.show_all; }
inline bool cpu_wanted(const settings& config) { return config.cpu || config.show_all; }
inline bool cores_wanted(const settings& config) { return config.cores || config.show_all; }

struct parsed_command_line {
    settings config;
    const char* unknown_argument; // the argument that fits no rule, or nullptr
};

// True when every character is a digit 0 to 9; the empty text too.
bool isint(const char* text);

// The number at the start of the text as atoi reads it (blanks, a sign, then
// digits), saturated to the 32-bit range instead of undefined.
int32_t convert_leading_int(std::string_view text);

// Reads the arguments after the program's own name.
parsed_command_line parse_settings(std::span<char* const> arguments);

// Prints "Unknown flag ARG" and the usage line on standard output.
void print_usage(const char* unknown_argument);
