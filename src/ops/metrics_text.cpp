/*
 * Writes the Prometheus text format into a caller's string. family() writes the HELP and TYPE
 * lines and remembers the name, then each sample() writes that name, any labels and a value.
 * Escaping and number spelling live in free helpers that the writer shares.
 */
#include "ops/metrics_text.hpp"

#include <charconv>
#include <cmath>

namespace kestrune::ops {

namespace {

std::string_view type_name(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      break;
  }
  // Summary, and any value outside the enum, ends up here.
  return "summary";
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // 24 chars hold any 64-bit integer: 20 digits unsigned, or 19 digits and a sign when signed.
  char text[24];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

// Backslash and newline, and the double quote where it would end the text.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void append_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char text[32];
    // to_chars with no precision gives the shortest text that reads back as the same double, so
    // 0.1 prints as 0.1.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    out.append(text, end);
  }
}

void append_label_value(std::string& out, std::string_view text) {
  append_escaped(out, text, true);
}

void append_help_text(std::string& out, std::string_view text) {
  append_escaped(out, text, false);
}

void MetricWriter::family(std::string_view name, MetricType type, std::string_view help) {
  name_.assign(name);
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  append_help_text(out_, help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type_name(type);
  out_ += '\n';
}

void MetricWriter::begin_sample(std::initializer_list<Label> labels) {
  out_ += name_;
  // Without labels the line is just the name and the value; with them it reads, for example,
  // rtt{tag="a",quantile="0.5"} 0.002.
  if (labels.size() != 0) {
    char separator = '{';
    for (const Label& label : labels) {
      out_ += separator;
      out_ += label.name;
      out_ += "=\"";
      append_label_value(out_, label.value);
      out_ += '"';
      separator = ',';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void MetricWriter::sample(std::initializer_list<Label> labels, double value) {
  begin_sample(labels);
  append_value(out_, value);
  out_ += '\n';
}

void MetricWriter::sample(std::initializer_list<Label> labels, std::uint64_t value) {
  begin_sample(labels);
  append_integer(out_, value);
  out_ += '\n';
}

void MetricWriter::sample(std::initializer_list<Label> labels, std::int64_t value) {
  begin_sample(labels);
  append_integer(out_, value);
  out_ += '\n';
}

}  // namespace kestrune::ops
