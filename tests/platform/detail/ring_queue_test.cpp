#include "platform/detail/ring_queue.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kestrune::platform::detail {
namespace {

// Items come out in the order they went in while the buffer wraps around and
// grows under them; a move-only item shows that nothing is copied.
TEST(RingQueueTest, KeepsOrderThroughWrapAroundAndGrowth) {
  RingQueue<std::unique_ptr<int>> queue;
  int next_in = 0;
  int next_out = 0;
  for (int round = 0; round < 200; ++round) {
    // Push a few more than are popped, so the queue keeps growing while
    // its head goes round.
    for (int i = 0; i < 3; ++i) queue.push_back(std::make_unique<int>(next_in++));
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(*queue.front(), next_out++);
      queue.pop_front();
    }
  }
  EXPECT_EQ(queue.size(), static_cast<std::size_t>(next_in - next_out));
  while (!queue.empty()) {
    ASSERT_EQ(*queue.front(), next_out++);
    queue.pop_front();
  }
  EXPECT_EQ(next_out, next_in);
  // Emptied after being large, it starts over and still works.
  queue.push_back(std::make_unique<int>(7));
  EXPECT_EQ(*queue.front(), 7);

  RingQueue<std::unique_ptr<int>> other;
  other.swap(queue);
  EXPECT_TRUE(queue.empty());
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(*other.front(), 7);
}

}  // namespace
}  // namespace kestrune::platform::detail
