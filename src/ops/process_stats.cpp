/*
 * Reads the process's own figures from Linux /proc and getrlimit into ProcessStats, leaving each
 * one empty when its source cannot be read. parse_proc_stat parses the text of /proc/self/stat and
 * stands apart from read_process_stats, which supplies that text, the boot time, the clock tick
 * and the page size.
 */
#include "ops/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/text_file.hpp"

namespace kestrune::ops {

namespace {

std::optional<std::uint64_t> boot_time() {
  const auto stat = platform::read_small_file("/proc/stat");
  if (!stat) return std::nullopt;
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  // Skips past the matched "\nbtime " text to the number; with no newline after it, end is npos
  // and substr takes the rest.
  const auto start = at + 7;
  const auto end = stat->find('\n', start);
  return platform::parse_decimal(std::string_view(*stat).substr(start, end - start));
}

std::optional<std::uint64_t> open_fd_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the count still includes the descriptor opendir holds, so descriptors 0,
    // 1 and 2 plus that one give 4, reported as 3.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // Less the descriptor that reads the directory.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

ProcessStats parse_proc_stat(std::string_view text, std::optional<std::uint64_t> boot,
                             long ticks_per_second, long page_size) {
  ProcessStats stats;
  // The command name is in parentheses and may hold spaces: fields are
  // counted from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return stats;
  std::vector<std::string_view> fields;  // fields[0] is field 3, the state
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  const auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
    // Field numbers count from 1 at the pid, so field n is fields[n - 3]; a field past the end
    // yields no value.
    if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
    return platform::parse_decimal(fields[number - 3]);
  };
  const double ticks = static_cast<double>(ticks_per_second);
  if (const auto utime = field(14), stime = field(15); utime && stime) {
    // CPU time is user plus system ticks over the tick rate: 150 + 50 ticks at 100 ticks/s gives
    // 2.0 s.
    stats.cpu_seconds = static_cast<double>(*utime + *stime) / ticks;
  }
  if (const auto starttime = field(22); starttime && boot) {
    // The start is given in ticks since boot, so the boot time is needed; without it the figure
    // stays empty.
    stats.start_time_seconds = static_cast<double>(*boot) + static_cast<double>(*starttime) / ticks;
  }
  stats.virtual_bytes = field(23);
  if (const auto rss = field(24); rss && page_size > 0) {
    // RSS is counted in pages: 1000 pages of 4096 bytes give 4,096,000 bytes.
    stats.resident_bytes = *rss * static_cast<std::uint64_t>(page_size);
  }
  return stats;
}

ProcessStats read_process_stats() {
  ProcessStats stats;
  if (const auto text = platform::read_small_file("/proc/self/stat")) {
    stats = parse_proc_stat(*text, boot_time(), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  }
  stats.open_fds = open_fd_count();
  rlimit limit{};
  // An unlimited descriptor limit leaves max_fds empty instead of reporting the sentinel value.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.max_fds = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return stats;
}

}  // namespace kestrune::ops
