/*
 * Works out how many CPUs the process may use. It starts from the hardware thread count, replaces
 * that with the affinity mask's count, then lowers it to the smallest cgroup v2 cpu.max quota
 * found on the process's cgroup or any ancestor. current_cpu_budget reads /proc/self/cgroup and
 * /proc/self/mountinfo to find the cgroup path and the cgroup2 mount point. cpu_budget_in then
 * reads cpu.max along that path up to the root. The parsers take text rather than reading files
 * themselves, and without a cgroup path or mount only affinity and hardware count.
 */
#include "platform/cpu_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/text_file.hpp"

namespace kestrune::platform {

namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The lines of `text`, one at a time.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  // A trailing newline ends the loop with no empty last line; for example, "a\n" visits only "a".
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The visitor returns false to stop the scan early.
    if (!visit(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::size_t> affinity_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // When the call fails, the result is nullopt, so the budget falls back to the hardware count.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

}  // namespace

std::string_view to_string(CpuSource source) noexcept {
  switch (source) {
    case CpuSource::Affinity:
      return "affinity mask";
    case CpuSource::CgroupQuota:
      return "cgroup cpu.max quota";
    case CpuSource::Hardware:
      break;
  }
  return "hardware threads";
}

std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  const auto period = parse_decimal(trim(cpu_max.substr(space + 1)));
  // "max" means no quota; a zero or unparsable period also yields no limit.
  if (quota_text == "max" || !period || *period == 0) return std::nullopt;
  const auto quota = parse_decimal(quota_text);
  if (!quota) return std::nullopt;
  // Rounds up, so a partial CPU counts as a whole one: quota 150000 with period 100000 gives 1 + 1
  // = 2.
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  // A quota smaller than one period, including 0, still gives at least 1.
  return static_cast<std::size_t>(std::max<std::uint64_t>(cpus, 1));
}

CpuBudget cpu_budget(std::optional<std::size_t> affinity_cpus,
                     std::span<const std::optional<std::string>> cpu_max_texts,
                     std::size_t hardware_threads) {
  // hardware_concurrency can report 0, hence the floor of 1.
  CpuBudget budget{std::max<std::size_t>(hardware_threads, 1), CpuSource::Hardware};
  // The affinity count replaces the hardware count even when it is larger.
  if (affinity_cpus && *affinity_cpus > 0) budget = {*affinity_cpus, CpuSource::Affinity};
  for (const auto& text : cpu_max_texts) {
    if (!text) continue;
    const auto limit = cpu_max_limit(*text);
    // A quota only ever lowers the budget; an equal quota keeps the earlier source.
    if (limit && *limit < budget.cpus) budget = {*limit, CpuSource::CgroupQuota};
  }
  return budget;
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
  std::optional<std::string> path;
  for_each_line(proc_self_cgroup, [&](std::string_view line) {
    // Only the cgroup v2 line, with hierarchy 0 and no controllers, matters; v1 lines are skipped.
    if (!line.starts_with("0::")) return true;
    const std::string_view rest = trim(line.substr(3));
    if (rest.starts_with('/')) path = std::string(rest);
    // The first "0::" line ends the search, even when its path is not absolute.
    return false;
  });
  return path;
}

std::optional<std::string> cgroup_v2_mount(std::string_view mountinfo) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::optional<std::string> mount;
  for_each_line(mountinfo, [&](std::string_view line) {
    const auto separator = line.find(" - ");
    if (separator == std::string_view::npos) return true;
    // The filesystem type follows the " - " separator.
    if (!line.substr(separator + 3).starts_with("cgroup2 ")) return true;
    std::istringstream fields{std::string(line.substr(0, separator))};
    std::string id, parent, device, root, point;
    // The mount point is the fifth field; a line with fewer fields is skipped.
    if (fields >> id >> parent >> device >> root >> point) {
      mount = std::move(point);
      return false;
    }
    return true;
  });
  return mount;
}

CpuBudget cpu_budget_in(const std::string& cgroup_mount, const std::string& cgroup_path,
                        std::optional<std::size_t> affinity_cpus, std::size_t hardware_threads) {
  // The process's own cgroup and every ancestor up to the root: a quota on a
  // parent (a slice, a container) limits the process as much as its own.
  std::vector<std::optional<std::string>> texts;
  std::string path = cgroup_path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (;;) {
    // For the path "/a/b", this reads mount/a/b/cpu.max, then mount/a/cpu.max, then mount/cpu.max.
    // cpu_budget skips any entry that holds no text.
    texts.push_back(read_small_file(cgroup_mount + path + "/cpu.max"));
    if (path.empty()) break;
    // On "/a", rfind returns 0, so erase leaves the empty root path for the last round.
    path.erase(path.rfind('/'));
  }
  return cpu_budget(affinity_cpus, texts, hardware_threads);
}

CpuBudget current_cpu_budget() {
  const std::size_t hardware = std::thread::hardware_concurrency();
  const auto affinity = affinity_cpu_count();
  const auto cgroups = read_small_file("/proc/self/cgroup");
  const auto mountinfo = read_small_file("/proc/self/mountinfo");
  const auto path = cgroups ? cgroup_v2_path(*cgroups) : std::nullopt;
  const auto mount = mountinfo ? cgroup_v2_mount(*mountinfo) : std::nullopt;
  if (!path || !mount) return cpu_budget(affinity, {}, hardware);
  return cpu_budget_in(*mount, *path, affinity, hardware);
}

}  // namespace kestrune::platform
