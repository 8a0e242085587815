/*
 * Tests the logging module. init installs the format, the filter string and an output string that
 * later lines are written to. enabled checks a level against the filter's per-target directives.
 * The KLOG_* macros write one line per event, in JSON or pretty form. enter_span returns a guard
 * whose fields are attached to lines while it lives. with_new_context wraps an Asio executor so
 * that a span follows its coroutine from thread to thread.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using kestrune::log::Level;

// An empty string gives no lines, and a final newline adds no empty line, because pos then equals
// size and the loop ends.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  // Output goes into this fixture's captured string, so each test reads exactly what it logged.
  void init(std::string filter, kestrune::log::Format format = kestrune::log::Format::Json) {
    kestrune::log::Settings s;
    s.format = format;
    s.filter = std::move(filter);
    s.out = &captured;
    kestrune::log::init(s);
  }
  // Restores default settings after each test, so the next one does not start with this test's
  // filter or output string.
  void TearDown() override {
    init("info");
    kestrune::log::init(kestrune::log::Settings{});
  }
  std::string captured;
};

TEST_F(LogTest, FilterDirectives) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  // Rules shown: empty means the default, unparsable text means info, and a target directive
  // overrides the bare level. The most specific directive wins (kestrune::auth=error beats
  // kestrune=debug). Without a bare level, unmatched targets are off. A prefix matches only at a
  // :: boundary, level names ignore case, and "off" disables everything.
  const Case cases[] = {
      {"info", Level::Info, "kestrune", true},
      {"info", Level::Debug, "kestrune", false},
      {"", Level::Info, "kestrune", true},             // empty: the default
      {"nonsense!", Level::Debug, "kestrune", false},  // unparsable: info
      {"nonsense!", Level::Info, "kestrune", true},
      {"debug", Level::Debug, "kestrune::auth", true},
      {"warn,kestrune::auth=debug", Level::Debug, "kestrune::auth", true},
      {"warn,kestrune::auth=debug", Level::Info, "kestrune", false},
      {"warn,kestrune=debug", Level::Debug, "kestrune::storage::dispatcher", true},
      {"kestrune=debug,kestrune::auth=error", Level::Warn, "kestrune::auth", false},
      {"kestrune::auth=debug", Level::Error, "kestrune", false},  // no default directive: off
      {"kestrune=debug", Level::Debug, "kestrune_other", false},  // prefix only at module boundary
      {"INFO", Level::Info, "x", true},
      {"off", Level::Error, "kestrune", false},
  };
  for (const auto& c : cases) {
    init(c.filter);
    EXPECT_EQ(kestrune::log::enabled(c.level, c.target), c.enabled)
        << "filter '" << c.filter << "' target " << c.target;
  }
}

TEST_F(LogTest, JsonLineShape) {
  init("debug");
  // Fields keep their call order inside "fields", after "message"; unsigned, negative and bool
  // values are written unquoted.
  KLOG_INFO("kestrune", "kestrune starting", {"version", "1.2.0"}, {"count", 25u}, {"neg", -3},
            {"flag", true});
  auto lines = lines_of(captured);
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  // The line must begin with the timestamp, which ends in Z, and must end with the target.
  EXPECT_EQ(l.rfind("{\"timestamp\":\"", 0), 0u);
  EXPECT_NE(l.find("Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"kestrune starting\","
                   "\"version\":\"1.2.0\",\"count\":25,\"neg\":-3,\"flag\":true},"
                   "\"target\":\"kestrune\"}"),
            std::string::npos)
      << l;
}

TEST_F(LogTest, JsonLineStaysUtf8WhateverTheFieldBytes) {
  // A request path with a stray byte (found by fuzzing) made the line invalid JSON.
  init("debug");
  // Span fields pass through the same byte check as event fields.
  auto span = kestrune::log::enter_span(Level::Debug, "kestrune", "request", {{"uri", "/a\xaf"}});
  KLOG_DEBUG("kestrune", "Request started", {"path", "/api\xafv1\xe2\x82"}, {"ok", "\xc3\xa9"});
  auto lines = lines_of(captured);
  ASSERT_EQ(lines.size(), 1u);
  // Each run of invalid bytes becomes the same three-byte sequence, while the valid two-byte value
  // of ok is kept as it is.
  EXPECT_NE(lines[0].find("\"path\":\"/api\xEF\xBF\xBDv1\xEF\xBF\xBD\",\"ok\":\"\xc3\xa9\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"uri\":\"/a\xEF\xBF\xBD\""), std::string::npos) << lines[0];
}

TEST_F(LogTest, FilteredLineEvaluatesNoField) {
  init("info");
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return 1;
  };
  // Fields are evaluated only after the level passes the filter, so costly() never runs and
  // nothing is written.
  KLOG_DEBUG("kestrune", "hidden", {"x", costly()});
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(captured.empty());
}

TEST_F(LogTest, PrettyLineWithoutColour) {
  init("debug", kestrune::log::Format::Pretty);
  {
    auto span =
        kestrune::log::enter_span(Level::Debug, "kestrune", "request", {{"req", "00000000ab"}});
    KLOG_WARN("kestrune::auth", "Auth failed", {"role", "caudrel"}, {"path", "/a b"});
  }
  auto lines = lines_of(captured);
  ASSERT_EQ(lines.size(), 1u);
  // Pretty form: level, span name with its fields in braces, target, message, then key=value
  // pairs, with a value containing a space quoted.
  EXPECT_NE(lines[0].find(" WARN request{req=00000000ab}: kestrune::auth: Auth failed role=caudrel "
                          "path=\"/a b\""),
            std::string::npos)
      << lines[0];
  // No ANSI escape sequence may appear in the line.
  EXPECT_EQ(lines[0].find("\x1b["), std::string::npos);
}

// A span opened in a task encloses every line of that task, whichever thread
// resumes it, and no other task's lines.
TEST_F(LogTest, SpansFollowTheirTaskAcrossThreads) {
  init("debug");
  asio::io_context ioc;
  constexpr int tasks = 8;
  auto task = [&](int id) -> asio::awaitable<void> {
    auto span = kestrune::log::enter_span(Level::Debug, "kestrune", "request", {{"req", id}});
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 5; ++i) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      KLOG_DEBUG("kestrune", "tick", {"id", id});
    }
  };
  for (int i = 0; i < tasks; ++i) {
    // Each task gets its own strand wrapped in a fresh log context; the timer waits let three
    // threads take turns resuming the tasks.
    asio::co_spawn(kestrune::log::with_new_context(asio::make_strand(ioc)), task(i),
                   asio::detached);
  }
  // Logged before run() starts any task, so it is the first line and carries no span.
  KLOG_DEBUG("kestrune", "outside");
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();

  auto lines = lines_of(captured);
  // One outside line plus 8 tasks × 5 ticks = 41 lines.
  ASSERT_EQ(lines.size(), 1u + tasks * 5);
  EXPECT_EQ(lines[0].find("\"span\""), std::string::npos);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto id_pos = lines[i].find("\"id\":");
    ASSERT_NE(id_pos, std::string::npos);
    // Skips the 5 characters of "id": and reads up to the closing brace of fields, giving the id
    // that this line's span req must match.
    std::string id = lines[i].substr(id_pos + 5, lines[i].find('}', id_pos) - id_pos - 5);
    EXPECT_NE(lines[i].find("\"span\":{\"req\":" + id + ",\"name\":\"request\"}"),
              std::string::npos)
        << lines[i];
  }
}

// Asked for never-blocking execution (as every completion posted through a
// type-erased executor is), the wrapper runs nothing inside execute(), even on
// its own context's thread, and still installs its context.
TEST(ContextExecutorTest, NeverBlockingRunsLaterWithTheContext) {
  asio::io_context ioc;
  const auto ex = kestrune::log::with_new_context(ioc.get_executor());
  // Requiring never-blocking yields a distinct executor that compares unequal to ex; requiring
  // possibly on it gives back ex's blocking property.
  const auto never = asio::require(ex, asio::execution::blocking.never);
  EXPECT_EQ(asio::query(never, asio::execution::blocking), asio::execution::blocking.never);
  EXPECT_EQ(asio::query(asio::require(never, asio::execution::blocking.possibly),
                        asio::execution::blocking),
            asio::query(ex, asio::execution::blocking));
  EXPECT_FALSE(never == ex);
  const asio::any_io_executor erased = ex;
  std::vector<std::string> order;
  asio::post(ioc, [&] {
    // On the context's own thread a possibly-blocking execute runs inline.
    ex.execute([&] { order.push_back("inline"); });
    // Going through the type-erased executor with blocking.never defers the call until after the
    // posted handler returns, and when it runs, current_context() must be ex's context.
    asio::require(erased, asio::execution::blocking.never).execute([&] {
      order.push_back(&kestrune::log::current_context() == ex.context().get() ? "later, in context"
                                                                              : "later, elsewhere");
    });
    order.push_back("after execute");
  });
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "after execute", "later, in context"}));
}

}  // namespace
