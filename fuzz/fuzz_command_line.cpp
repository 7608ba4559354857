// Arbitrary argument vectors through the command-line parser.
#include "command_line.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The arguments are the input split at its NUL bytes.
    std::vector<std::string> words(1);
    // Empty input still gives one empty word, which the parser counts as a positional number.
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(static_cast<char>(data[i]));
        }
    }
    // Pointers are taken only once the words are complete: a growing vector may move its strings,
    // and short texts with them.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    const parsed_command_line result = parse_settings(std::span<char* const>(argv.data(), argv.size()));
    if (result.unknown_argument != nullptr) {
        bool is_an_argument = false;
        for (const char* argument : argv) {
            // Compares addresses, not text: the parser must hand back one of the very pointers it
            // was given.
            is_an_argument = is_an_argument || argument == result.unknown_argument;
        }
        if (!is_an_argument) {
            std::abort();
        }
        // The parser returned early, before deriving show_all and the single sample, so the checks
        // below would not hold.
        return 0;
    }
    const settings& config = result.config;
    if (config.show_all != (!config.memory && !config.cpu && !config.cores)) {
        std::abort();
    }
    if (config.cores && !config.memory && !config.cpu && config.samples != 1) {
        std::abort();
    }
    return 0;
}
