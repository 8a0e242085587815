#pragma once

// How many CPUs this process may use: the CPUs of its affinity mask (taskset,
// systemd's CPUAffinity=, a container's cpuset), further capped by a CPU
// quota of its cgroup v2 (cpu.max, as systemd's CPUQuota= or a container's
// --cpus set it). The machine's CPU count ignores both, and a runtime sized
// by it runs more busy threads than it has CPUs to run them.
//
// The arithmetic is kept apart from reading the system, so that it can be
// checked on any machine.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::platform {

// What decided the CPU count.
enum class CpuSource { Hardware, Affinity, CgroupQuota };

std::string_view to_string(CpuSource source) noexcept;

struct CpuBudget {
  std::size_t cpus = 1;  // at least 1
  CpuSource source = CpuSource::Hardware;
};

// The cap that the text of a cgroup v2 cpu.max file sets ("$QUOTA $PERIOD"):
// the quota over the period, rounded up, at least 1. Nothing for "max" (no
// quota) and for text that is not in that form.
std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max);

// The budget from what was read: the CPUs in the affinity mask (nothing when
// it could not be read), the cpu.max texts of the process's cgroup and its
// ancestors (any that could be read; the smallest cap wins) and the machine's
// hardware thread count (its fallback; 0 counts as 1).
CpuBudget cpu_budget(std::optional<std::size_t> affinity_cpus,
                     std::span<const std::optional<std::string>> cpu_max_texts,
                     std::size_t hardware_threads);

// The cgroup v2 path of the process from the text of /proc/self/cgroup (the
// "0::" line), such as "/system.slice/kestrune.service"; nothing when the
// process is in no cgroup v2 hierarchy.
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

// The mount point of the cgroup v2 hierarchy from the text of
// /proc/self/mountinfo; nothing when none is mounted.
std::optional<std::string> cgroup_v2_mount(std::string_view mountinfo);

// The budget of the running process, read from the system. Files that are
// missing or unreadable count as no limit.
CpuBudget current_cpu_budget();

// The same, with the cgroup hierarchy and its path given (tests).
CpuBudget cpu_budget_in(const std::string& cgroup_mount, const std::string& cgroup_path,
                        std::optional<std::size_t> affinity_cpus, std::size_t hardware_threads);

}  // namespace kestrune::platform
