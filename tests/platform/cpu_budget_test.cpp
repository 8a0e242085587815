#include "platform/cpu_budget.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {
namespace {

TEST(CpuBudget, TheAffinityMaskCappedByTheQuota) {
  struct Case {
    std::optional<std::size_t> affinity;
    std::vector<std::optional<std::string>> cpu_max;  // own cgroup first, then its ancestors
    std::size_t hardware;
    std::size_t cpus;
    CpuSource source;
  };
  const Case cases[] = {
      // No limits read: the machine.
      {std::nullopt, {}, 8, 8, CpuSource::Hardware},
      {std::nullopt, {}, 0, 1, CpuSource::Hardware},
      // The affinity mask, whatever the machine has.
      {2, {}, 8, 2, CpuSource::Affinity},
      {1, {std::nullopt}, 8, 1, CpuSource::Affinity},  // no cpu.max file
      // Quotas: over the period, rounded up, at least one.
      {4, {"50000 100000\n"}, 8, 1, CpuSource::CgroupQuota},
      {4, {"150000 100000\n"}, 8, 2, CpuSource::CgroupQuota},
      {4, {"200000 100000"}, 8, 2, CpuSource::CgroupQuota},
      {8, {"250000 100000"}, 8, 3, CpuSource::CgroupQuota},
      {4, {"0 100000"}, 8, 1, CpuSource::CgroupQuota},
      {std::nullopt, {"100000 100000"}, 4, 1, CpuSource::CgroupQuota},
      // A quota above the mask does not raise it; "max" is no quota.
      {1, {"150000 100000"}, 8, 1, CpuSource::Affinity},
      {4, {"max 100000\n"}, 8, 4, CpuSource::Affinity},
      // Unreadable text is no quota.
      {4,
       {"", "max", "50000", "50000 0", "-5 100000", "abc 100000", "50000 100000 7"},
       8,
       4,
       CpuSource::Affinity},
      // The smallest cap on the way to the root wins.
      {8,
       {"max 100000", "300000 100000", std::nullopt, "500000 100000"},
       8,
       3,
       CpuSource::CgroupQuota},
  };
  for (const auto& c : cases) {
    const auto budget = cpu_budget(c.affinity, c.cpu_max, c.hardware);
    EXPECT_EQ(budget.cpus, c.cpus) << ::testing::PrintToString(c.cpu_max);
    EXPECT_EQ(budget.source, c.source) << ::testing::PrintToString(c.cpu_max);
  }
}

TEST(CpuBudget, FindsTheCgroupV2PathAndMount) {
  EXPECT_EQ(cgroup_v2_path("0::/system.slice/kestrune.service\n"),
            "/system.slice/kestrune.service");
  EXPECT_EQ(cgroup_v2_path("12:cpu,cpuacct:/x\n1:name=systemd:/y\n0::/\n"), "/");
  EXPECT_EQ(cgroup_v2_path("4:memory:/x\n1:cpu:/\n"), std::nullopt);  // v1 only
  EXPECT_EQ(cgroup_v2_path(""), std::nullopt);

  const std::string hybrid =
      "25 30 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
      "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid shared:5 - cgroup2 cgroup2 rw\n"
      "27 25 0:24 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
  EXPECT_EQ(cgroup_v2_mount(hybrid), "/sys/fs/cgroup/unified");
  EXPECT_EQ(cgroup_v2_mount("27 25 0:24 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"),
            std::nullopt);
}

TEST(CpuBudget, ReadsTheQuotasOfTheCgroupAndItsAncestors) {
  const auto root =
      std::filesystem::temp_directory_path() / ("kestrune-cgroup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "slice" / "service");
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
  };
  // Only the own cgroup has a file: its quota applies.
  write(root / "slice" / "service" / "cpu.max", "150000 100000\n");
  auto budget = cpu_budget_in(root.string(), "/slice/service", 8, 8);
  EXPECT_EQ(budget.cpus, 2u);
  EXPECT_EQ(budget.source, CpuSource::CgroupQuota);
  // A tighter one on the parent slice wins.
  write(root / "slice" / "cpu.max", "50000 100000\n");
  EXPECT_EQ(cpu_budget_in(root.string(), "/slice/service", 8, 8).cpus, 1u);
  // No file anywhere (or a path that does not exist): no cap.
  budget = cpu_budget_in(root.string(), "/elsewhere", 4, 8);
  EXPECT_EQ(budget.cpus, 4u);
  EXPECT_EQ(budget.source, CpuSource::Affinity);
  std::filesystem::remove_all(root);

  // The running process gets some budget, never none.
  EXPECT_GE(current_cpu_budget().cpus, 1u);
}

}  // namespace
}  // namespace kestrune::platform
