#pragma once

// Structured logging: levelled events with a target, a fixed message and named
// fields, nested spans with fields, a filter from KESTRUNE_LOG, and two output
// formats (human-readable or one JSON object per line) on standard output.
//
// Spans belong to a task, not to a thread. A task that opens spans runs on a
// ContextExecutor, which installs the task's span Context around every
// resumption, so a span opened in a coroutine encloses every line that
// coroutine (and whatever it awaits) writes, whichever worker thread resumes it.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace kestrune::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4 };
enum class Format { Pretty, Json };

// One named field. Values are borrowed for the duration of the call that logs
// them; nothing is formatted unless the line passes the filter.
struct Field {
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  template <class V>
  Field(std::string_view field_name, const V& v) : name(field_name), value(convert(v)) {}

  std::string_view name;
  Value value;

 private:
  template <class V>
  static Value convert(const V& v) {
    if constexpr (std::is_same_v<V, bool>) {
      return Value(std::in_place_type<bool>, v);
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
      return Value(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<V>) {
      return Value(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<V>) {
      return Value(std::in_place_type<double>, static_cast<double>(v));
    } else {
      static_assert(std::is_convertible_v<const V&, std::string_view>,
                    "log field values are strings, integers, floating point or bool");
      return Value(std::in_place_type<std::string_view>, std::string_view(v));
    }
  }
};

using Fields = std::initializer_list<Field>;

// Installs the process-wide subscriber: filter from KESTRUNE_LOG (comma-separated
// `level` or `target=level` directives; unset or unparsable means "info"),
// colours unless NO_COLOR is non-empty. Call once, before the first line.
void init(Format format);

// Same, with everything explicit (tests). `out` receives every written line;
// nullptr means standard output.
struct Settings {
  Format format = Format::Pretty;
  std::string filter = "info";
  bool color = false;
  std::string* out = nullptr;  // capture buffer for tests
};
void init(const Settings& settings);

// True when a line of this level and target passes the filter. Cheap: the
// caller tests it before building any field.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event (already known to be enabled). Prefer the KLOG macro.
void write_event(Level level, std::string_view target, std::string_view message, Fields fields);

// Logs `message` with fields; the fields are not even evaluated when the line
// is filtered out.
#define KLOG(level, target, message, ...)                                        \
  do {                                                                           \
    if (::kestrune::log::enabled((level), (target)))                             \
      ::kestrune::log::write_event((level), (target), (message), {__VA_ARGS__}); \
  } while (0)

#define KLOG_ERROR(target, message, ...) \
  KLOG(::kestrune::log::Level::Error, target, message, __VA_ARGS__)
#define KLOG_WARN(target, message, ...) \
  KLOG(::kestrune::log::Level::Warn, target, message, __VA_ARGS__)
#define KLOG_INFO(target, message, ...) \
  KLOG(::kestrune::log::Level::Info, target, message, __VA_ARGS__)
#define KLOG_DEBUG(target, message, ...) \
  KLOG(::kestrune::log::Level::Debug, target, message, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Spans

// A span whose fields were rendered when it was entered.
struct SpanRecord {
  std::string name;
  std::string target;
  Level level;
  struct RenderedField {
    std::string name;
    std::string text;  // the value as text (strings unquoted)
    bool is_string;    // quoted in JSON output
  };
  std::vector<RenderedField> fields;
};

// The stack of open spans of one task.
class Context {
 public:
  std::vector<SpanRecord>& spans() noexcept { return spans_; }

 private:
  std::vector<SpanRecord> spans_;
};

// The context of the task running on this thread right now; a per-thread
// fallback context when the running code is not on a ContextExecutor.
Context& current_context() noexcept;

// Makes `ctx` the current context on this thread for the scope's lifetime.
class ContextScope {
 public:
  explicit ContextScope(Context* ctx) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Context* previous_;
};

// An entered span; leaves it on destruction. A span whose level and target the
// filter rejects is not recorded at all (and costs no formatting).
class SpanGuard {
 public:
  SpanGuard() = default;
  SpanGuard(SpanGuard&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
  SpanGuard& operator=(SpanGuard&& other) noexcept;
  ~SpanGuard();

 private:
  friend SpanGuard enter_span(Level, std::string_view, std::string_view, Fields);
  explicit SpanGuard(Context* ctx) noexcept : ctx_(ctx) {}
  Context* ctx_ = nullptr;  // context the span was pushed onto, or null
};

// Enters a span on the current task's context.
SpanGuard enter_span(Level level, std::string_view target, std::string_view name,
                     Fields fields = {});

// ---------------------------------------------------------------------------
// ContextExecutor: an executor adapter that runs every function submitted to it
// with its task's Context installed. Spawn a task on
// `ContextExecutor(strand, std::make_shared<Context>())` to give it its own spans.

template <class Inner>
class ContextExecutor {
  // Declared first: the requires-clauses below name it.
  static constexpr bool can_never =
      boost::asio::can_require<const Inner&,
                               const boost::asio::execution::blocking_t::never_t&>::value;

 public:
  ContextExecutor(Inner inner, std::shared_ptr<Context> ctx)
      : shared_(new Shared(std::move(inner), std::move(ctx))) {}
  ContextExecutor(const ContextExecutor& other) noexcept
      : shared_(other.shared_), never_(other.never_) {
    acquire();
  }
  // A move copies: a moved-from executor stays usable, as Asio may expect.
  ContextExecutor(ContextExecutor&& other) noexcept : ContextExecutor(std::as_const(other)) {}
  ContextExecutor& operator=(const ContextExecutor& other) noexcept {
    ContextExecutor copy(other);
    std::swap(shared_, copy.shared_);
    never_ = other.never_;
    return *this;
  }
  ~ContextExecutor() { release(); }

  const Inner& inner() const noexcept { return shared_->inner; }
  const std::shared_ptr<Context>& context() const noexcept { return shared_->ctx; }

  template <class F>
  void execute(F&& f) const {
    auto run = [self = *this, f = std::forward<F>(f)]() mutable {
      ContextScope scope(self.shared_->ctx.get());
      std::move(f)();
    };
    if constexpr (can_never) {
      if (never_) {
        boost::asio::require(shared_->inner, boost::asio::execution::blocking.never)
            .execute(std::move(run));
        return;
      }
    }
    shared_->inner.execute(std::move(run));
  }

  // Never blocking is kept here rather than asked of the inner executor: for
  // an io_context's executor it is another type, which would need another
  // shared block (an allocation) each time an operation asks for it, as every
  // completion posted through a type-erased executor does.
  ContextExecutor require(
      const boost::asio::execution::blocking_t::never_t&) const noexcept requires can_never {
    return ContextExecutor(*this, true);
  }
  ContextExecutor require(
      const boost::asio::execution::blocking_t::possibly_t&) const noexcept requires can_never {
    return ContextExecutor(*this, false);
  }
  boost::asio::execution::blocking_t query(
      const boost::asio::execution::blocking_t&) const noexcept requires can_never {
    if (never_) return boost::asio::execution::blocking.never;
    return boost::asio::query(shared_->inner, boost::asio::execution::blocking);
  }

  template <class Property>
  requires boost::asio::can_query<const Inner&, const Property&>::value decltype(auto) query(
      const Property& p) const {
    return boost::asio::query(shared_->inner, p);
  }

  template <class Property>
  requires boost::asio::can_require<const Inner&, const Property&>::value auto require(
      const Property& p) const {
    return rewrap(boost::asio::require(shared_->inner, p));
  }

  template <class Property>
  requires boost::asio::can_prefer<const Inner&, const Property&>::value auto prefer(
      const Property& p) const {
    return rewrap(boost::asio::prefer(shared_->inner, p));
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.never_ == b.never_ &&
           (a.shared_ == b.shared_ || (a.inner() == b.inner() && a.context() == b.context()));
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class ContextExecutor;

  ContextExecutor(const ContextExecutor& other, bool never) noexcept
      : shared_(other.shared_), never_(never) {
    acquire();
  }

  // The inner executor and the context in one reference-counted block, so
  // that the adapter is one pointer wide: a type-erased executor holds it in
  // place, where a wider one would be copied to the heap each time an
  // operation asks it to track work.
  struct Shared {
    Shared(Inner i, std::shared_ptr<Context> c) : inner(std::move(i)), ctx(std::move(c)) {}
    std::atomic<std::size_t> refs{1};
    Inner inner;
    std::shared_ptr<Context> ctx;
  };

  void acquire() const noexcept { shared_->refs.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (shared_ != nullptr && shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete shared_;
    }
  }

  // The same adapter when the property changes nothing (work tracking asked
  // of an executor that already tracks work, the common case); else a new one.
  template <class R>
  ContextExecutor<std::decay_t<R>> rewrap(R&& changed) const {
    if constexpr (std::is_same_v<std::decay_t<R>, Inner>) {
      if (changed == shared_->inner) return *this;
    }
    ContextExecutor<std::decay_t<R>> wrapped(std::forward<R>(changed), shared_->ctx);
    if constexpr (ContextExecutor<std::decay_t<R>>::can_never) wrapped.never_ = never_;
    return wrapped;
  }

  Shared* shared_;
  bool never_ = false;  // every function is run later, never inside execute()
};

// A fresh context around `inner`.
template <class Inner>
ContextExecutor<Inner> with_new_context(Inner inner) {
  return ContextExecutor<Inner>(std::move(inner), std::make_shared<Context>());
}

}  // namespace kestrune::log
