// The logger proper: levels, entries, outputs and the write path.
//
// An Entry is a line being built: a copy of some named fields, then one
// writing call (`Infof("...", ...)`, `Info(a, b)`, `Infoln(a, b)`) that
// captures the calling statement's source location, tests the level before
// doing any formatting work, builds the message and hands the line to its
// Logger. The Logger serialises every write under one lock: the trace-point
// filter decides, the formatter builds the line in a pooled buffer, and
// every output receives the same bytes in order. Output and formatting
// failures are reported on standard error and never reach the caller.
//
// A fatal-level call writes its line and ends the process with exit code 1;
// a panic-level call writes its line and throws PanicError carrying the
// entry. Both happen even when the trace points hide the line.
//
// Thread-safety: a Logger may be used from any number of threads. An Entry
// is a value: each With* call answers a new entry with a copy of the
// fields; share an entry between threads only for reading.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "log/trace_point.h"
#include "log/value.h"

namespace velmor::log {

// Severity, most severe first. A line is written only when its number is at
// most the logger's level. Numbers outside 0..5 are written as "U".
enum class Level : std::uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
};

// "panic", "fatal", "error", "warning", "info", "debug"; "unknown" otherwise.
std::string_view LevelName(Level level);
// "P", "F", "E", "W", "I", "D"; "U" otherwise.
std::string_view LevelLetter(Level level);

using Clock = std::chrono::system_clock;

// A format string checked at compile time (fmt "{}" syntax) together with
// the source location of the statement that passed it. Use fmt::runtime(s)
// for a format only known at run time.
template <typename... Args>
class BasicFormatAt {
 public:
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormatAt(  // NOLINT(google-explicit-constructor)
      const S& format, std::source_location location = std::source_location::current())
      : format_(format), location_(location) {}
  BasicFormatAt(  // NOLINT(google-explicit-constructor)
      fmt::basic_runtime<char> format,
      std::source_location location = std::source_location::current())
      : format_(format), location_(location) {}

  fmt::basic_format_string<char, Args...> format() const { return format_; }
  const std::source_location& location() const { return location_; }

 private:
  fmt::basic_format_string<char, Args...> format_;
  std::source_location location_;
};
template <typename... Args>
using FormatAt = BasicFormatAt<std::type_identity_t<Args>...>;

// The first value of a plain or line-form call, with the source location of
// the calling statement. It refers to the caller's value, which lives until
// the end of the call, and formats it only when asked.
class ArgAt {
 public:
  template <typename T>
  ArgAt(const T& value,  // NOLINT(google-explicit-constructor)
        std::source_location location = std::source_location::current())
      : value_(&value),
        append_(&AppendOne<T>),
        is_string_(base::StringLike<T>),
        location_(location) {}

  void Append(std::string& out) const { append_(out, value_); }
  bool is_string() const { return is_string_; }
  const std::source_location& location() const { return location_; }

 private:
  template <typename T>
  static void AppendOne(std::string& out, const void* value) {
    base::AppendValue(out, *static_cast<const T*>(value), false);
  }

  const void* value_;
  void (*append_)(std::string&, const void*);
  bool is_string_;
  std::source_location location_;
};

// Message texts of the plain and line forms.
// Plain: values joined, with a blank between two neighbours unless both are
// texts. Line: values joined with blanks.
template <typename... Rest>
std::string JoinPlain(const ArgAt& first, const Rest&... rest);
template <typename... Rest>
std::string JoinLine(const ArgAt& first, const Rest&... rest);

class Logger;

// One log line being built. The With* operations answer a new entry with a
// copy of the fields plus the new ones; the writing forms never change the
// entry they are called on.
class Entry {
 public:
  explicit Entry(log::Logger* logger) : Logger(logger) {}

  // A copy with `key` = `value` added (replacing an earlier value).
  Entry WithField(std::string key, Value value) const;
  // A copy with every field of `fields` added (later keys replace earlier ones).
  Entry WithFields(Fields fields) const;
  // A copy with the field "error" = the error's text ("<nil>" for no error).
  Entry WithError(const base::Error& err) const;
  // A copy whose line is stamped with `time` instead of the moment of writing.
  Entry WithTime(Clock::time_point time) const;

  // Writing forms. `Xf` formats with fmt syntax; `X` joins its values as
  // JoinPlain does; `Xln` joins them with blanks. `Print*` write at info.
  // Each form exists for lvalue entries (the fields are copied into the
  // line) and for temporaries such as C(ctx, fields).Infof(...) (moved).
#define VELMOR_LOG_FORMS_QUALIFIED(Name, LevelValue, Qualifier, Self)    \
  template <typename... Args>                                            \
  void Name##f(FormatAt<Args...> format, Args&&... args) Qualifier {     \
    Self.Logf(LevelValue, format, std::forward<Args>(args)...);          \
  }                                                                      \
  template <typename... Rest>                                            \
  void Name(const ArgAt& first, const Rest&... rest) Qualifier {         \
    if (Skip(LevelValue)) return;                                        \
    Self.Write(LevelValue, JoinPlain(first, rest...), first.location()); \
  }                                                                      \
  template <typename... Rest>                                            \
  void Name##ln(const ArgAt& first, const Rest&... rest) Qualifier {     \
    if (Skip(LevelValue)) return;                                        \
    Self.Write(LevelValue, JoinLine(first, rest...), first.location());  \
  }
#define VELMOR_LOG_FORMS(Name, LevelValue)                      \
  VELMOR_LOG_FORMS_QUALIFIED(Name, LevelValue, const&, (*this)) \
  VELMOR_LOG_FORMS_QUALIFIED(Name, LevelValue, &&, std::move(*this))
  VELMOR_LOG_FORMS(Debug, log::Level::kDebug)
  VELMOR_LOG_FORMS(Info, log::Level::kInfo)
  VELMOR_LOG_FORMS(Print, log::Level::kInfo)
  VELMOR_LOG_FORMS(Warning, log::Level::kWarning)
  VELMOR_LOG_FORMS(Warn, log::Level::kWarning)
  VELMOR_LOG_FORMS(Error, log::Level::kError)
  VELMOR_LOG_FORMS(Panic, log::Level::kPanic)
#undef VELMOR_LOG_FORMS
#undef VELMOR_LOG_FORMS_QUALIFIED

  // Fatal forms: write the line (when the level allows), then exit(1).
  template <typename... Args>
  [[noreturn]] void Fatalf(FormatAt<Args...> format, Args&&... args) const {
    Logf(log::Level::kFatal, format, std::forward<Args>(args)...);
    Exit();
  }
  template <typename... Rest>
  [[noreturn]] void Fatal(const ArgAt& first, const Rest&... rest) const {
    Write(log::Level::kFatal, JoinPlain(first, rest...), first.location());
    Exit();
  }
  template <typename... Rest>
  [[noreturn]] void Fatalln(const ArgAt& first, const Rest&... rest) const {
    Write(log::Level::kFatal, JoinLine(first, rest...), first.location());
    Exit();
  }

  // Any level, formatted. Panic and fatal lines behave as their named forms.
  template <typename... Args>
  void Logf(log::Level level, FormatAt<Args...> format, Args&&... args) const& {
    if (Skip(level)) return;
    Write(level, fmt::format(format.format(), std::forward<Args>(args)...), format.location());
  }
  template <typename... Args>
  void Logf(log::Level level, FormatAt<Args...> format, Args&&... args) && {
    if (Skip(level)) return;
    std::move(*this).Write(level, fmt::format(format.format(), std::forward<Args>(args)...),
                           format.location());
  }

  log::Logger* Logger;                    // the owning logger; never null for a usable entry
  Fields Data;                            // named values of the line
  Clock::time_point Time{};               // zero until written (or set by WithTime)
  log::Level Level = log::Level::kPanic;  // set when written
  std::string Message;                    // set when written
  std::source_location Caller{};          // the logging statement, set when written

  // Sets the log id that becomes the field "vlog_id" when the line is
  // written or another field is added; keeps C(ctx) free of allocations
  // for lines the level drops.
  void SetPendingLogId(std::string id) { pending_id_ = std::move(id); }
  // Moves a pending log id into Data (a field "vlog_id" already there wins).
  void MaterializeLogId();

 private:
  std::optional<std::string> pending_id_;

  // True when the level test drops the line (checked before any formatting).
  bool Skip(log::Level level) const;
  // Builds the line's entry (copying or moving this one) and writes it; a
  // fatal line then ends the process, a panic line raises PanicError.
  void Write(log::Level level, std::string message, const std::source_location& caller) const&;
  void Write(log::Level level, std::string message, const std::source_location& caller) &&;
  static void WriteLine(Entry line, log::Level level, std::string message,
                        const std::source_location& caller);
  [[noreturn]] static void Exit();
};

// The failure a panic-level line raises after it was written.
class PanicError : public std::exception {
 public:
  explicit PanicError(Entry entry) : entry_(std::move(entry)) {}
  // The line's message.
  const char* what() const noexcept override { return entry_.Message.c_str(); }
  const Entry& entry() const { return entry_; }

 private:
  Entry entry_;
};

// An output: receives each written line's entry and its formatted bytes and
// answers the number of bytes written and an error.
using Backend =
    std::function<std::pair<std::size_t, base::Error>(const Entry& entry, std::string_view line)>;

// Turns an entry into the bytes of one line.
class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the line for `entry` to `out`; answers an error when it cannot
  // (the line is then dropped). Called under the logger's lock.
  virtual base::Error Format(const Entry& entry, std::string& out) = 0;
};

// The logger: level, formatter, outputs and trace points.
class Logger {
 public:
  // Level debug, the text formatter, plain lines to standard output.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Whether a line of `level` passes the level test. Lock-free.
  bool Enabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) {
    level_.store(static_cast<std::uint32_t>(level), std::memory_order_relaxed);
  }

  // Replaces the outputs (under the lock; lines in flight finish first).
  void SetOutput(std::vector<Backend> outputs);
  // Replaces the formatter (under the lock).
  void SetFormatter(std::unique_ptr<Formatter> formatter);

  // The filter consulted for every line; reloads may change it at any time.
  log::TracePoint& trace_point() { return trace_point_; }

  // An empty entry of this logger.
  Entry NewEntry() { return Entry(this); }

  // Writes a finished line entry: under the lock, asks the trace points,
  // formats, and hands the bytes to every output in order. Answers whether
  // the trace points let the line through.
  bool Write(const Entry& line);

 private:
  class BufferPool;

  std::atomic<std::uint32_t> level_;
  std::mutex mu_;
  std::vector<Backend> out_;              // guarded by mu_
  std::unique_ptr<Formatter> formatter_;  // guarded by mu_
  log::TracePoint trace_point_;           // its own synchronisation
  std::unique_ptr<BufferPool> pool_;      // guarded by mu_
};

// The process-wide logger (level debug from the start).
Logger& StandardLogger();

// ---- templates ----

inline bool Entry::Skip(log::Level level) const {
  // Fatal and panic lines always reach Write: they end the process or
  // throw even when their line is not written.
  return !Logger->Enabled(level) && level > log::Level::kFatal;
}

template <typename... Rest>
std::string JoinPlain(const ArgAt& first, const Rest&... rest) {
  std::string out;
  first.Append(out);
  bool previous_is_string = first.is_string();
  [[maybe_unused]] auto one = [&](const auto& value) {
    constexpr bool is_string = base::StringLike<std::remove_cvref_t<decltype(value)>>;
    if (!(previous_is_string && is_string)) out.push_back(' ');
    base::AppendValue(out, value, false);
    previous_is_string = is_string;
  };
  (one(rest), ...);
  return out;
}

template <typename... Rest>
std::string JoinLine(const ArgAt& first, const Rest&... rest) {
  std::string out;
  first.Append(out);
  [[maybe_unused]] auto one = [&](const auto& value) {
    out.push_back(' ');
    base::AppendValue(out, value, false);
  };
  (one(rest), ...);
  return out;
}

}  // namespace velmor::log
