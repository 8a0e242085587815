// The installed tree as an operator gets it from `cmake --install`: the
// layout under each prefix, the configuration's mode, the unit's paths, and
// the installed binary serving /health on the shipped configuration.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_test_support.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::testing::ChildProcess;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A scratch DESTDIR, removed afterwards.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrune-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    destdir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(destdir_, ec);
  }

  // `cmake --install` of this build tree into the scratch DESTDIR.
  void install(const std::string& prefix) {
    ChildProcess cmake(
        {KESTRUNE_CMAKE_COMMAND, "--install", KESTRUNE_BUILD_DIR, "--prefix", prefix},
        {"DESTDIR=" + destdir_.string()});
    ASSERT_EQ(cmake.wait(std::chrono::seconds(60)), 0) << cmake.out() << cmake.err();
  }

  fs::path destdir_;
};

TEST_F(InstallTest, LayoutFollowsThePrefix) {
  struct Case {
    std::string prefix;
    std::string config_dir;
  };
  // The distribution prefix keeps its configuration in /etc, any other
  // prefix under itself.
  const Case cases[] = {{"/usr", "/etc/kestrune"}, {"/usr/local", "/usr/local/etc/kestrune"}};
  const auto template_text = kestrune::testing::run_binary({"--config"}).out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    install(c.prefix);
    const fs::path root = destdir_.string() + c.prefix;
    const fs::path config = destdir_.string() + c.config_dir + "/kestrune.json";

    EXPECT_EQ(mode_of(root / "bin/kestrune"), 0755u);
    EXPECT_EQ(mode_of(root / "lib/systemd/system/kestrune.service"), 0644u);
    EXPECT_TRUE(fs::is_regular_file(root / "share/doc/kestrune/OPERATIONS.md"));
    // The template, placeholders and all: the service warns about them.
    EXPECT_EQ(mode_of(config), 0640u);
    EXPECT_EQ(read_file(config), template_text);

    const auto unit = read_file(root / "lib/systemd/system/kestrune.service");
    EXPECT_NE(unit.find("\nExecStart=" + c.prefix + "/bin/kestrune --config " + c.config_dir +
                        "/kestrune.json --log-format json\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  }
}

TEST_F(InstallTest, ReinstallingKeepsTheOperatorsConfiguration) {
  install("/usr");
  const fs::path config = destdir_ / "etc/kestrune/kestrune.json";
  std::ofstream(config, std::ios::trunc) << "{\"auth\":{\"caudrel_secret\":\"s3cret\"}}\n";
  install("/usr");
  EXPECT_EQ(read_file(config), "{\"auth\":{\"caudrel_secret\":\"s3cret\"}}\n");
}

TEST_F(InstallTest, InstalledBinaryServesHealthOnTheShippedConfiguration) {
  install("/usr");
  // The shipped file on a free port instead of 3000; everything else as shipped.
  auto config = read_file(destdir_ / "etc/kestrune/kestrune.json");
  const std::string shipped_port = "\"port\": 3000,";
  const auto at = config.find(shipped_port);
  ASSERT_NE(at, std::string::npos) << config;
  const auto port = kestrune::testing::free_port();
  config.replace(at, shipped_port.size(), "\"port\": " + std::to_string(port) + ",");

  ChildProcess child({(destdir_ / "usr/bin/kestrune").string(), "--log-format", "json", "--config",
                      kestrune::testing::write_temp_file(config)});
  ASSERT_TRUE(child.wait_for_stdout("Starting server on")) << child.out() << child.err();
  ASSERT_TRUE(kestrune::testing::wait_for_port(port));
  kestrune::platform::http::testing::RawClient client(port);
  client.send("GET /health HTTP/1.1\r\nHost: k\r\n\r\n");
  auto health = client.read_response();
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body.rfind("{\"status\":\"ok\",\"version\":\"1.2.0-", 0), 0u) << health.body;

  child.signal(SIGTERM);
  ASSERT_EQ(child.wait(), 0) << child.out() << child.err();
  // Starting on the template tells the operator about every placeholder.
  for (const char* name : {"pingrove_secret", "caudrel_secret", "mcp_secret"}) {
    EXPECT_NE(child.out().find(std::string("Auth secret '") + name +
                               "' is set to the config template default"),
              std::string::npos)
        << name;
  }
}

}  // namespace
