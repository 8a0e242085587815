#pragma once

// The process's own figures, read from /proc: CPU time, memory, descriptors
// and start time. A figure that cannot be read is absent.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::ops {

struct ProcessStats {
  std::optional<double> cpu_seconds;
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> virtual_bytes;
  std::optional<std::uint64_t> open_fds;
  std::optional<std::uint64_t> max_fds;
  std::optional<double> start_time_seconds;  // Unix time
};

// From the text of /proc/self/stat and the boot time (Unix seconds) from
// /proc/stat's "btime" line; `ticks_per_second` and `page_size` as the
// system gives them.
ProcessStats parse_proc_stat(std::string_view proc_self_stat,
                             std::optional<std::uint64_t> boot_time, long ticks_per_second,
                             long page_size);

ProcessStats read_process_stats();

}  // namespace kestrune::ops
