#include "log/logger.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "log/console.h"
#include "log/text_formatter.h"

namespace velmor::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "unknown";
}

std::string_view LevelLetter(Level level) {
  switch (level) {
    case Level::kPanic:
      return "P";
    case Level::kFatal:
      return "F";
    case Level::kError:
      return "E";
    case Level::kWarning:
      return "W";
    case Level::kInfo:
      return "I";
    case Level::kDebug:
      return "D";
  }
  return "U";
}

// ---- Entry ----

void Entry::MaterializeLogId() {
  if (!pending_id_) return;
  Data.try_emplace("vlog_id", std::move(*pending_id_));
  pending_id_.reset();
}

Entry Entry::WithField(std::string key, Value value) const {
  Entry copy(*this);
  copy.MaterializeLogId();
  copy.Data.insert_or_assign(std::move(key), std::move(value));
  return copy;
}

Entry Entry::WithFields(Fields fields) const {
  // Start from the new fields (usually a temporary map, moved in) and add
  // the entry's own where the new ones do not replace them.
  Entry copy(Logger);
  copy.Time = Time;
  copy.Data = std::move(fields);
  if (pending_id_) copy.Data.try_emplace("vlog_id", *pending_id_);
  for (const auto& [key, value] : Data) copy.Data.try_emplace(key, value);
  return copy;
}

Entry Entry::WithError(const base::Error& err) const {
  return WithField("error", err);
}

Entry Entry::WithTime(Clock::time_point time) const {
  Entry copy(*this);
  copy.Time = time;
  return copy;
}

void Entry::Write(log::Level level, std::string message,
                  const std::source_location& caller) const& {
  WriteLine(*this, level, std::move(message), caller);
}

void Entry::Write(log::Level level, std::string message, const std::source_location& caller) && {
  WriteLine(std::move(*this), level, std::move(message), caller);
}

void Entry::WriteLine(Entry line, log::Level level, std::string message,
                      const std::source_location& caller) {
  line.MaterializeLogId();
  line.Level = level;
  line.Message = std::move(message);
  line.Caller = caller;
  if (line.Time == Clock::time_point{}) line.Time = Clock::now();
  if (line.Logger->Enabled(level)) line.Logger->Write(line);
  if (level == log::Level::kFatal) Exit();
  if (level == log::Level::kPanic) throw PanicError(std::move(line));
}

void Entry::Exit() {
  // Ends at once, like a crash would: other tasks may still be running, so
  // static destructors must not run under them. Flush what stdio buffered.
  std::fflush(nullptr);
  std::_Exit(1);
}

// ---- Logger ----

// Formatting buffers, reused from line to line. Used under the logger's
// lock, so it needs no lock of its own.
class Logger::BufferPool {
 public:
  std::unique_ptr<std::string> Get() {
    if (free_.empty()) return std::make_unique<std::string>();
    auto buffer = std::move(free_.back());
    free_.pop_back();
    buffer->clear();
    return buffer;
  }
  void Put(std::unique_ptr<std::string> buffer) {
    // Do not keep the memory of an occasional huge line.
    if (buffer->capacity() > kMaxKeptCapacity || free_.size() >= kMaxKept) return;
    free_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kMaxKeptCapacity = 64 * 1024;
  static constexpr std::size_t kMaxKept = 4;
  std::vector<std::unique_ptr<std::string>> free_;
};

Logger::Logger()
    : level_(static_cast<std::uint32_t>(Level::kDebug)),
      out_{Backend(&Stdout)},
      formatter_(std::make_unique<TextFormatter>()),
      pool_(std::make_unique<BufferPool>()) {}

Logger::~Logger() = default;

void Logger::SetOutput(std::vector<Backend> outputs) {
  std::lock_guard lock(mu_);
  out_ = std::move(outputs);
}

void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

bool Logger::Write(const Entry& line) {
  std::lock_guard lock(mu_);
  if (!trace_point_.Match(line)) return false;

  auto buffer = pool_->Get();
  base::Error err;
  try {
    err = formatter_->Format(line, *buffer);
  } catch (const std::exception& e) {
    err = base::Error(e.what());
  }
  if (err) {
    fmt::print(stderr, "Failed to obtain reader, {}\n", err);
    pool_->Put(std::move(buffer));
    return true;
  }
  for (std::size_t i = 0; i < out_.size(); ++i) {
    base::Error write_err;
    try {
      write_err = out_[i](line, *buffer).second;
    } catch (const std::exception& e) {
      write_err = base::Error(e.what());
    }
    if (write_err) fmt::print(stderr, "Failed to write to backend[{}], {}\n", i, write_err);
  }
  pool_->Put(std::move(buffer));
  return true;
}

Logger& StandardLogger() {
  // Never destroyed: tasks may still log while the process exits.
  static Logger* const logger = new Logger();
  return *logger;
}

}  // namespace velmor::log
