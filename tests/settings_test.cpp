#include "command_line.hpp"
#include "coordinator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct outcome {
    settings config;
    std::optional<std::string> unknown_argument;
};

outcome parse(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    const parsed_command_line result = parse_settings(std::span<char* const>(argv.data(), argv.size()));
    if (result.unknown_argument == nullptr) {
        return {result.config, std::nullopt};
    }
    return {result.config, std::string(result.unknown_argument)};
}

struct accepted_case {
    std::vector<std::string> arguments;
    int32_t samples;
    int32_t tdelay;
    bool show_all;
};

void PrintTo(const accepted_case& c, std::ostream* out) {
    for (const std::string& a : c.arguments) {
        *out << '[' << a << ']';
    }
}

class AcceptedCommandLine : public testing::TestWithParam<accepted_case> {};

TEST_P(AcceptedCommandLine, FillsSettings) {
    const accepted_case& c = GetParam();
    const outcome result = parse(c.arguments);
    ASSERT_EQ(result.unknown_argument, std::nullopt);
    EXPECT_EQ(result.config.samples, c.samples);
    EXPECT_EQ(result.config.tdelay, c.tdelay);
    EXPECT_EQ(result.config.show_all, c.show_all);
}

const std::string ZEROS_19(19, '0');

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedCommandLine,
    testing::Values(
        accepted_case{{}, 20, 500000, true}, accepted_case{{"30"}, 30, 500000, true},
        accepted_case{{"30", "100000"}, 30, 100000, true}, accepted_case{{"--samples=5", "30"}, 30, 500000, true},
        accepted_case{{"30", "--samples=5"}, 5, 500000, true}, accepted_case{{"--tdelay=9", "7"}, 7, 9, true},
        // The last value counts, in either form.
        accepted_case{{"5", "100000", "--tdelay=250"}, 5, 250, true},
        accepted_case{{"--tdelay=250", "5", "100000"}, 5, 100000, true},
        accepted_case{{"--samples=5", "7", "9"}, 7, 9, true}, accepted_case{{"--cores"}, 1, 500000, false},
        accepted_case{{"--cores", "--samples=50"}, 1, 500000, false},
        accepted_case{{"--cores", "50"}, 1, 500000, false},
        accepted_case{{"--cores", "--cpu", "50"}, 50, 500000, false},
        accepted_case{{"--cores", "--cpu"}, 20, 500000, false},
        accepted_case{{"--cores", "--memory", "9"}, 9, 500000, false},
        accepted_case{{"--memory", "--cores"}, 20, 500000, false}, accepted_case{{"--tdelay=\t250"}, 20, 250, true},
        accepted_case{{"--samples=\n\v 3"}, 3, 500000, true},
        accepted_case{{"--memory", "--memory"}, 20, 500000, false}, accepted_case{{"007"}, 7, 500000, true},
        accepted_case{{""}, 0, 500000, true}, accepted_case{{"--samples=-5"}, -5, 500000, true},
        accepted_case{{"--tdelay="}, 20, 0, true}, accepted_case{{"--tdelay=abc"}, 20, 0, true},
        accepted_case{{"--samples=12abc"}, 12, 500000, true}, accepted_case{{"--tdelay= 250"}, 20, 250, true},
        accepted_case{{"--samples=" + ZEROS_19 + "75"}, 7, 500000, true},
        // Beyond 32 bits the value saturates instead of being undefined.
        accepted_case{{"99999999999999999999999"}, 2147483647, 500000, true},
        accepted_case{{"--tdelay=-99999999999"}, 20, -2147483647 - 1, true},
        accepted_case{{"--samples=+2147483647"}, 2147483647, 500000, true}));

TEST(CommandLine, FlagsSelectOnlyTheirPanels) {
    const settings memory_only = parse({"--memory", "--memory"}).config;
    EXPECT_TRUE(memory_only.memory);
    EXPECT_FALSE(memory_only.cpu || memory_only.cores || memory_only.show_all);
    EXPECT_TRUE(memory_wanted(memory_only));
    EXPECT_FALSE(cpu_wanted(memory_only) || cores_wanted(memory_only));

    const settings memory_and_cores = parse({"--cores", "--memory"}).config;
    EXPECT_TRUE(memory_wanted(memory_and_cores) && cores_wanted(memory_and_cores));
    EXPECT_FALSE(cpu_wanted(memory_and_cores) || memory_and_cores.show_all);

    const settings all = parse({}).config;
    EXPECT_TRUE(memory_wanted(all) && cpu_wanted(all) && cores_wanted(all));
}

struct rejected_case {
    std::vector<std::string> arguments;
    std::string named;
};

void PrintTo(const rejected_case& c, std::ostream* out) { *out << c.named; }

class RejectedCommandLine : public testing::TestWithParam<rejected_case> {};

TEST_P(RejectedCommandLine, NamesTheArgument) {
    EXPECT_EQ(parse(GetParam().arguments).unknown_argument, GetParam().named);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectedCommandLine,
    testing::Values(rejected_case{{"30", "100000", "5"}, "5"}, rejected_case{{"1", "2", "3"}, "3"},
                    rejected_case{{"-5"}, "-5"}, rejected_case{{"+5"}, "+5"}, rejected_case{{"--tdelay"}, "--tdelay"},
                    rejected_case{{"--Memory"}, "--Memory"}, rejected_case{{"--memory=1"}, "--memory=1"},
                    rejected_case{{"--help"}, "--help"}, rejected_case{{"-h"}, "-h"}, rejected_case{{"--"}, "--"},
                    // the first bad one is named; what follows is not looked at
                    rejected_case{{"--cpu", "--bogus", "x"}, "--bogus"}));

TEST(CommandLine, IsintTakesDigitsAlone) {
    EXPECT_TRUE(isint(""));
    EXPECT_TRUE(isint("0123456789"));
    EXPECT_FALSE(isint("12a"));
    EXPECT_FALSE(isint(" 1"));
    EXPECT_FALSE(isint("\xd9\xa3")); // a digit of another script is no digit here
}

TEST(IntervalClock, CountsNanoseconds) {
    EXPECT_EQ(to_nanoseconds({0, 0}), 0);
    EXPECT_EQ(to_nanoseconds({1, 5}), 1000000005);
    EXPECT_EQ(to_nanoseconds({2, 999999999}), 2999999999);
    // A machine up for 200 years: still no overflow.
    EXPECT_EQ(to_nanoseconds({6311520000, 1}), 6311520000000000001);
}

} // namespace
