/*
 * Checks that the full version string is the fixed release prefix followed by exactly seven more
 * characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "build_info.hpp"

TEST(BuildInfo, VersionCarriesShortCommitId) {
  std::string v = kestrune::build_info::full_version;
  ASSERT_EQ(v.size(), std::string("1.2.0-").size() + 7);
  EXPECT_EQ(v.rfind("1.2.0-", 0), 0u);
}
