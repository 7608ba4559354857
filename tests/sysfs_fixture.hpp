// Fixture trees shaped like /sys/devices/system/cpu on real machines: the
// cpufreq/policyN folders with their cpuinfo_max_freq, and the cpuN/cpufreq
// links into them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// Files with their contents, links with their targets, and FIFOs, by path
// below the CPU folder.
struct sysfs_tree {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> fifos;
};

// `cpus` CPUs, each covered by the policy of the highest first CPU at or below
// it: {{0, "1700000\n"}, {4, "2420000\n"}} is CPUs 0-3 at 1.7 GHz, the rest at 2.42.
inline sysfs_tree with_policies(const std::vector<std::pair<int, std::string>>& first_cpu_and_khz, int cpus) {
    // glibc (and qemu) count the CPUs from these files, and read /proc/stat without them.
    sysfs_tree tree{
        {{"online", "0-" + std::to_string(cpus - 1) + "\n"}, {"possible", "0-" + std::to_string(cpus - 1) + "\n"}},
        {},
        {}};
    for (int cpu = 0; cpu < cpus; ++cpu) {
        int policy = 0;
        for (const auto& [first, khz] : first_cpu_and_khz) {
            if (first <= cpu) {
                policy = first;
            }
        }
        tree.files.emplace_back("cpu" + std::to_string(cpu) + "/online", "1\n");
        tree.links.emplace_back("cpu" + std::to_string(cpu) + "/cpufreq", "../cpufreq/policy" + std::to_string(policy));
    }
    for (const auto& [first, khz] : first_cpu_and_khz) {
        tree.files.emplace_back("cpufreq/policy" + std::to_string(first) + "/cpuinfo_max_freq", khz);
    }
    return tree;
}

// A board whose cpu0 is offline: it has no cpufreq folder; cpu1-3 run at 2 GHz.
inline sysfs_tree with_offline_cpu0() {
    sysfs_tree tree = with_policies({{1, "2000000\n"}}, 4);
    tree.links.erase(tree.links.begin());
    return tree;
}

// Most virtual machines and containers: CPU folders and no frequency file.
inline sysfs_tree without_frequency_files() {
    return {{{"online", "0-1\n"}, {"possible", "0-1\n"}, {"cpu0/online", "1\n"}, {"cpu1/online", "1\n"}}, {}, {}};
}

// Builds the tree under root; false when any part of it cannot be made.
inline bool build_sysfs_tree(const std::filesystem::path& root, const sysfs_tree& tree) {
    // Each call clears the code on success, so every one is checked.
    std::error_code error;
    bool made = std::filesystem::create_directories(root, error) || !error;
    const auto make_parent_of = [&](const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path(), error);
        made = made && !error;
    };
    for (const auto& [file, content] : tree.files) {
        make_parent_of(root / file);
        std::ofstream out(root / file, std::ios::binary);
        made = static_cast<bool>(out << content) && made;
    }
    for (const auto& [link, target] : tree.links) {
        make_parent_of(root / link);
        std::filesystem::create_directory_symlink(target, root / link, error);
        made = made && !error;
    }
    for (const std::string& fifo : tree.fifos) {
        make_parent_of(root / fifo);
        made = mkfifo((root / fifo).c_str(), 0600) == 0 && made;
    }
    return made;
}
