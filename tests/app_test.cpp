// How the service lays its API connections over the workers.

#include "app.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace kestrune::app {
namespace {

using Contexts = std::vector<boost::asio::io_context*>;

TEST(ConnectionContextsTest, TheStorageWorkerTakesOneTurnInEveryOtherTwo) {
  std::array<boost::asio::io_context, 3> io;
  auto* a = &io[0];  // runs the storage tasks
  auto* b = &io[1];
  auto* c = &io[2];
  EXPECT_EQ(connection_contexts({a}), (Contexts{a}));
  EXPECT_EQ(connection_contexts({a, b}), (Contexts{a, b, b}));
  EXPECT_EQ(connection_contexts({a, b, c}), (Contexts{a, b, c, b, c}));
}

}  // namespace
}  // namespace kestrune::app
