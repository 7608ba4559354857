// The mount namespaces of the runs: a private one per run, in which the
// fixture kernel files are laid over the real paths, and the files laid over
// them again in a running run.
#include "harness.hpp"

namespace e2e {

const char* enter_private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        return "unshare";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        return nullptr;
    }
    // A chroot's root (a package build's) is no mount point, and the mount it
    // lies in cannot be reached from inside. What the tests mount over lies in
    // /proc and /sys: their mounts are made private instead.
    for (const char* top : {"/proc", "/sys"}) {
        if (mount(nullptr, top, nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "make /proc and /sys private";
        }
    }
    return nullptr;
}

const char* lay_fixtures(const std::string& folder, const kernel_files& files) {
    if (const char* failed = enter_private_mounts()) {
        return failed;
    }
    // The whole CPU folder, so that none of the host's frequency files shows through.
    const std::string cpus = folder + "/cpu";
    if (mount(cpus.c_str(), "/sys/devices/system/cpu", nullptr, MS_BIND, nullptr) != 0) {
        return "bind the CPU folder";
    }
    // A file left out is a socket laid over it: opening a socket fails, as for
    // a missing file, while the rest of /proc (which the sanitizers read) stays.
    const std::string stat =
        !files.stat_from.empty() ? files.stat_from : folder + (files.stat ? "/stat" : "/unopenable.sock");
    const std::string meminfo =
        !files.meminfo_from.empty() ? files.meminfo_from : folder + (files.meminfo ? "/meminfo" : "/unopenable.sock");
    if (mount(stat.c_str(), "/proc/stat", nullptr, MS_BIND, nullptr) != 0 ||
        mount(meminfo.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) {
        return "bind /proc files";
    }
    return nullptr;
}

bool lay_over_in_run(pid_t pid, const std::string& source, const char* target) {
    const std::string mount_namespace = "--mount=/proc/" + std::to_string(pid) + "/ns/mnt";
    // With the run's root as well: entering a mount namespace alone leaves a chroot.
    const std::string root = "--root=/proc/" + std::to_string(pid) + "/root";
    const pid_t child = fork();
    if (child == 0) {
        execlp("nsenter", "nsenter", mount_namespace.c_str(), root.c_str(), "mount", "--bind", source.c_str(), target,
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string EndToEnd::why_no_private_mounts() {
    static const std::string cause = []() -> std::string {
        const pid_t child = fork();
        if (child == 0) {
            const char* failed = enter_private_mounts();
            _exit(failed == nullptr ? 0 : std::string_view(failed) == "unshare" ? 1 : 2);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            return "";
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
            return "/ is no mount point here (a chroot?) and /proc or /sys is not mounted in it";
        }
        return "a private mount namespace cannot be made here (needs root: CAP_SYS_ADMIN)";
    }();
    return cause;
}

} // namespace e2e
