#pragma once

// Captures the log lines of a test, as JSON lines.

#include <string>
#include <utility>

#include "platform/log.hpp"

namespace kestrune::testing {

// While it lives, every line that passes `filter` goes to text() instead of
// standard output; the default settings come back with its end. Read text()
// once the threads that log have stopped.
class LogCapture {
 public:
  explicit LogCapture(std::string filter) {
    log::Settings settings;
    settings.format = log::Format::Json;
    settings.filter = std::move(filter);
    settings.out = &text_;
    log::init(settings);
  }
  ~LogCapture() { log::init(log::Settings{}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kestrune::testing
