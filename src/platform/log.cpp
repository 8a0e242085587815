/*
 * Keeps one process-wide subscriber (format, colour, capture buffer and filter directives) and
 * writes each event as one complete line to standard output or a capture string. init() parses the
 * filter into a default level plus target directives sorted longest first, and publishes the most
 * verbose enabled level in an atomic. enabled() tests that atomic and only then matches
 * directives; write_event() builds the whole line, including the spans of the current Context,
 * before emit_line() writes it under the mutex. Spans are rendered once when entered, pushed onto
 * the thread's current Context, and popped by their SpanGuard.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace kestrune::log {
namespace {

// Level 0 means "off".
using LevelValue = std::uint8_t;

struct Directive {
  std::string target;  // empty: applies to every target
  LevelValue level;
};

// write_mutex serializes output lines and init()'s updates; enabled() reads the directives without
// it, so init() must finish before other threads log.
struct Subscriber {
  Format format = Format::Pretty;
  bool color = false;
  // When non-null, lines are appended here instead of being written to standard output.
  std::string* capture = nullptr;
  LevelValue default_level = static_cast<LevelValue>(Level::Info);
  std::vector<Directive> targets;  // longest target first
  std::mutex write_mutex;
};

// A function-local static, so the subscriber exists on first use from any caller.
Subscriber& subscriber() {
  static Subscriber s;
  return s;
}

// The most verbose level any directive enables: the one-branch fast path.
std::atomic<LevelValue> g_max_level{static_cast<LevelValue>(Level::Info)};

// Case-insensitive, so "WARN" gives 2; 0 is "off", which every level value exceeds.
std::optional<LevelValue> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<LevelValue>(Level::Error);
  if (lower == "warn") return static_cast<LevelValue>(Level::Warn);
  if (lower == "info") return static_cast<LevelValue>(Level::Info);
  // There is no finer level than DEBUG here; "trace" asks for everything.
  if (lower == "debug" || lower == "trace") return static_cast<LevelValue>(Level::Debug);
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Letters, digits, '_', ':' and '-' only, so "http::server" passes and "a.b" makes the whole
// filter invalid.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// Parses a comma-separated directive list; nullopt when any directive is bad.
std::optional<std::pair<LevelValue, std::vector<Directive>>> parse_filter(std::string_view text) {
  std::optional<LevelValue> default_level;
  std::vector<Directive> targets;
  bool any = false;
  // Example: "warn, http=debug, db" gives default 2, "http" at 4 and the bare target "db" at 4
  // (Debug). Without a bare level the default is 0, so "http=debug" alone silences every other
  // target.
  while (true) {
    // With no comma, npos makes substr take the rest and ends the loop after this item.
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (!item.empty()) {
      any = true;
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(item)) {
          default_level = *lvl;
        } else if (valid_target(item)) {
          targets.push_back({std::string(item), static_cast<LevelValue>(Level::Debug)});
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(item.substr(0, eq));
        auto lvl = parse_level(trim(item.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        targets.push_back({std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // An empty or all-comma list ("", " , ") is invalid, not a silent "off".
  if (!any) return std::nullopt;
  // The most specific target wins; later duplicates override earlier ones.
  std::stable_sort(targets.begin(), targets.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return std::make_pair(default_level.value_or(0), std::move(targets));
}

// A prefix matches whole path segments only: "http" matches "http" and "http::conn" but not
// "https".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

LevelValue level_for(const Subscriber& s, std::string_view target) {
  // Directives are sorted longest first; among equal lengths the last given wins.
  const Directive* best = nullptr;
  for (const auto& d : s.targets) {
    // Sorted longest first, so once a match exists any shorter directive is less specific. Two
    // different targets of equal length cannot both match, so equal lengths only arise as
    // duplicates, which stable_sort kept in given order: "http=warn,http=debug" yields debug.
    if (best && d.target.size() < best->target.size()) break;
    if (target_matches(target, d.target)) best = &d;
  }
  return best ? best->level : s.default_level;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
  }
  return "?";
}

// ANSI foreground colours: red, yellow, green, blue.
const char* level_color(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
  }
  return "";
}

// UTC with microseconds; gmtime_r avoids the shared buffer of gmtime. Example: 1.5 s past the
// epoch splits into secs 1 and fraction 500000, printed ".500000".
void append_timestamp(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(micros % 1000000));
  out += buf;
}

// Fields carry request bytes (paths, methods), which need not be UTF-8; a JSON
// line must be, or log collectors reject it.
void append_json_string(std::string& out, std::string_view s) {
  if (platform::utf8::is_valid(s)) {
    platform::json::append_string(out, s);
  } else {
    platform::json::append_string(out, platform::utf8::to_lossy(s));
  }
}

// Renders a value as text; true when the value is a string.
bool render_value(const Field::Value& v, std::string& out) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out.append(x);
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
          return false;
        } else {
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
          return false;
        }
      },
      v);
}

// Pretty output quotes a string that is empty or holds a space, '"' or '=', so each name=value
// pair stays readable as one token.
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '"' || c == '='; });
}

void append_pretty_field(std::string& out, bool color, std::string_view name, std::string_view text,
                         bool is_string) {
  if (color) out += "\x1b[3m";
  out.append(name);
  if (color) out += "\x1b[0m";
  out += '=';
  if (is_string && needs_quotes(text)) {
    append_json_string(out, text);
  } else {
    out.append(text);
  }
}

void append_json_field(std::string& out, std::string_view name, std::string_view text,
                       bool is_string) {
  append_json_string(out, name);
  out += ':';
  if (is_string) {
    append_json_string(out, text);
  } else {
    out.append(text);
  }
}

// Every field is followed by a comma, so "name" goes last and closes the object without separator
// bookkeeping.
void append_json_span(std::string& out, const SpanRecord& span) {
  out += '{';
  for (const auto& f : span.fields) {
    append_json_field(out, f.name, f.text, f.is_string);
    out += ',';
  }
  out += "\"name\":";
  append_json_string(out, span.name);
  out += '}';
}

void emit_line(Subscriber& s, std::string& line) {
  // The newline is added before locking so the whole line goes out in one locked section and lines
  // from different threads never interleave.
  line += '\n';
  std::lock_guard lock(s.write_mutex);
  if (s.capture) {
    s.capture->append(line);
    return;
  }
  const char* p = line.data();
  std::size_t left = line.size();
  // write() may write less than asked; the loop resumes after partial writes and retries on EINTR.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log sink
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Used when no ContextScope has installed a task context on this thread.
thread_local Context t_fallback_context;
thread_local Context* t_current_context = nullptr;

}  // namespace

void init(Format format) {
  Settings settings;
  settings.format = format;
  const char* filter = std::getenv("KESTRUNE_LOG");
  settings.filter = filter ? filter : "info";
  const char* no_color = std::getenv("NO_COLOR");
  // Colour needs NO_COLOR unset or empty and standard output to be a terminal.
  settings.color = !(no_color && *no_color) && ::isatty(STDOUT_FILENO);
  init(settings);
}

void init(const Settings& settings) {
  auto& s = subscriber();
  std::lock_guard lock(s.write_mutex);
  s.format = settings.format;
  s.color = settings.color;
  s.capture = settings.out;
  auto parsed = parse_filter(settings.filter);
  // "info" always parses, so parsed holds a value below.
  if (!parsed) parsed = parse_filter("info");
  s.default_level = parsed->first;
  s.targets = std::move(parsed->second);
  LevelValue max = s.default_level;
  // Example: "warn,http=debug" gives max 4, so debug calls pass the fast check and level_for()
  // decides per target.
  for (const auto& d : s.targets) max = std::max(max, d.level);
  g_max_level.store(max, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) noexcept {
  auto lvl = static_cast<LevelValue>(level);
  // Relaxed suffices: only the level value is read, nothing it publishes.
  if (lvl > g_max_level.load(std::memory_order_relaxed)) return false;
  return lvl <= level_for(subscriber(), target);
}

void write_event(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& s = subscriber();
  // Spans run outermost first; the innermost is back().
  const auto& spans = current_context().spans();
  std::string line;
  line.reserve(256);
  if (s.format == Format::Json) {
    line += "{\"timestamp\":\"";
    append_timestamp(line);
    line += "\",\"level\":\"";
    line += level_name(level);
    // The message is the first member of "fields", so every other field follows a comma.
    line += "\",\"fields\":{\"message\":";
    append_json_string(line, message);
    std::string text;
    for (const auto& f : fields) {
      text.clear();
      bool is_string = render_value(f.value, text);
      line += ',';
      append_json_field(line, f.name, text, is_string);
    }
    line += "},\"target\":";
    append_json_string(line, target);
    if (!spans.empty()) {
      line += ",\"span\":";
      // "span" is the innermost span alone; "spans" lists all, outermost first.
      append_json_span(line, spans.back());
      line += ",\"spans\":[";
      for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i) line += ',';
        append_json_span(line, spans[i]);
      }
      line += ']';
    }
    line += '}';
  } else {
    const bool color = s.color;
    if (color) line += "\x1b[2m";
    append_timestamp(line);
    if (color) line += "\x1b[0m";
    line += ' ';
    const char* name = level_name(level);
    // Pads INFO and WARN by one space so messages line up after ERROR and DEBUG.
    if (std::string_view(name).size() == 4) line += ' ';
    if (color) line += level_color(level);
    line += name;
    if (color) line += "\x1b[0m";
    line += ' ';
    // Each span prints as name{fields}: , outermost first, before the target.
    for (const auto& span : spans) {
      if (color) line += "\x1b[1m";
      line += span.name;
      if (color) line += "\x1b[0m";
      line += '{';
      for (std::size_t i = 0; i < span.fields.size(); ++i) {
        if (i) line += ' ';
        const auto& f = span.fields[i];
        append_pretty_field(line, color, f.name, f.text, f.is_string);
      }
      line += "}: ";
    }
    if (color) line += "\x1b[2m";
    line.append(target);
    line += ':';
    if (color) line += "\x1b[0m";
    line += ' ';
    line.append(message);
    std::string text;
    for (const auto& f : fields) {
      text.clear();
      bool is_string = render_value(f.value, text);
      line += ' ';
      append_pretty_field(line, color, f.name, text, is_string);
    }
  }
  emit_line(s, line);
}

Context& current_context() noexcept {
  return t_current_context ? *t_current_context : t_fallback_context;
}

// Saves the previous pointer so nested scopes restore in reverse order.
ContextScope::ContextScope(Context* ctx) noexcept : previous_(t_current_context) {
  t_current_context = ctx;
}

ContextScope::~ContextScope() {
  t_current_context = previous_;
}

// Leaves the span this guard held before taking the other's. Popping the top assumes guards end in
// reverse order of entry.
SpanGuard& SpanGuard::operator=(SpanGuard&& other) noexcept {
  if (this != &other) {
    if (ctx_ && !ctx_->spans().empty()) ctx_->spans().pop_back();
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// A default or moved-from guard has no context and pops nothing.
SpanGuard::~SpanGuard() {
  if (ctx_ && !ctx_->spans().empty()) ctx_->spans().pop_back();
}

SpanGuard enter_span(Level level, std::string_view target, std::string_view name, Fields fields) {
  // A filtered span gets an empty guard: no record, no field rendering.
  if (!enabled(level, target)) return SpanGuard();
  SpanRecord record;
  record.name = std::string(name);
  record.target = std::string(target);
  record.level = level;
  record.fields.reserve(fields.size());
  for (const auto& f : fields) {
    SpanRecord::RenderedField rendered;
    rendered.name = std::string(f.name);
    rendered.is_string = render_value(f.value, rendered.text);
    record.fields.push_back(std::move(rendered));
  }
  // The guard keeps this context pointer, so it pops from the same context even if another is
  // current when it is destroyed.
  auto& ctx = current_context();
  ctx.spans().push_back(std::move(record));
  return SpanGuard(&ctx);
}

}  // namespace kestrune::log
