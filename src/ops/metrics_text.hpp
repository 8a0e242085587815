#pragma once

// The Prometheus text exposition format, version 0.0.4: families of samples,
// each family's HELP and TYPE once and before its samples, label values and
// help texts escaped, base-unit values with NaN and infinities spelt the way
// the format wants, and every line ending in a newline, the last one too.
// It knows the format only, nothing of what the numbers mean.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrune::ops {

// The content type of the exposition, exactly as scrapers expect it.
inline constexpr std::string_view exposition_content_type =
    "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge, Summary };

struct Label {
  std::string_view name;
  std::string_view value;
};

class MetricWriter {
 public:
  // Appends to `out`.
  explicit MetricWriter(std::string& out) : out_(out) {}

  // Starts a family. Its samples follow before the next family starts, so
  // families never interleave. A counter's name ends in "_total"; a summary
  // here carries quantiles only (label "quantile"), no sum and no count.
  void family(std::string_view name, MetricType type, std::string_view help);

  // One sample of the current family.
  void sample(std::initializer_list<Label> labels, double value);
  void sample(std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::initializer_list<Label> labels, std::int64_t value);
  void sample(double value) { sample({}, value); }
  void sample(std::uint64_t value) { sample({}, value); }
  void sample(std::int64_t value) { sample({}, value); }

 private:
  void begin_sample(std::initializer_list<Label> labels);

  std::string& out_;
  std::string name_;
};

// Appends `value` as the format spells it: the shortest text that reads back
// as the same double, "NaN", "+Inf" or "-Inf".
void append_value(std::string& out, double value);

// Appends `text` escaped for a label value (backslash, double quote, newline).
void append_label_value(std::string& out, std::string_view text);

// Appends `text` escaped for a HELP line (backslash, newline).
void append_help_text(std::string& out, std::string_view text);

}  // namespace kestrune::ops
