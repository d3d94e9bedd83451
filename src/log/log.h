// velmor::log: the process-wide logger and its context layer.
//
// Every operation logs through one process logger (level debug from
// process start, plain lines to standard output until SetOutput). The
// context layer attaches log ids: NewContext stores an id under "vlog_id",
// and C builds an entry carrying that id, so that all lines of one request,
// flow or background run can be picked out of the file:
//
//   auto ctx = log::NewContext(parent);
//   log::C(ctx, {{"error", err}, {"userKey", key}}).Errorf("save user failed");
//   log::C(ctx).WithField("dstFile", dst).Debugf("synced {} chunks", n);
//
// writes lines such as
//
//   [E][2024-05-01 10:11:12.0345][1234567890] src/biz/user.cc:88 save user failed {error:disk full,
//   userKey:k1} \n
//
// The level test comes before any formatting: a debug call that the level
// drops formats nothing. This header brings in the whole public API:
// entries and the logger (logger.h), values and fields (value.h), the line
// layout (text_formatter.h), the console and rotating file outputs
// (console.h, rotate.h) and the trace points (trace_point.h, trace_watch.h).
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "log/console.h"
#include "log/logger.h"
#include "log/rotate.h"
#include "log/text_formatter.h"
#include "log/trace_point.h"
#include "log/trace_watch.h"
#include "log/value.h"

namespace velmor::log {

// The context key of the log id.
inline constexpr std::string_view kLogIdKey = "vlog_id";

// A new log id: MurmurHash3 (x86, 32 bits, seed 0) of a fresh version-1
// UUID text, as an unsigned decimal right-aligned in 10 characters (so it
// may begin with blanks). Always 10 characters long.
std::string NewLogId();

// The log id made from `uuid_text` (the hashing step of NewLogId).
std::string LogIdOf(std::string_view uuid_text);

// `ctx` extended with "vlog_id" = `id` when `id` is not empty, else a new
// log id.
base::Context NewContext(const base::Context& ctx, std::string_view id = {});

// The log id of `ctx` as text, or "<nil>" when it has none.
std::string LogId(const base::Context& ctx);

// An entry of the process logger with the field "vlog_id" = LogId(ctx),
// plus the given field maps merged in order (later keys replace earlier).
Entry C(const base::Context& ctx, Fields fields = {});
Entry C(const base::Context& ctx, const Fields& first, const Fields& second);
Entry C(const base::Context& ctx, const Fields& first, const Fields& second, const Fields& third);

// An entry of the process logger with `fields` and no log id.
Entry With(Fields fields);

// Lines of the process logger without fields and without a log id.
template <typename... Args>
void Debugf(FormatAt<Args...> format, Args&&... args) {
  StandardLogger().NewEntry().Logf(Level::kDebug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(FormatAt<Args...> format, Args&&... args) {
  StandardLogger().NewEntry().Logf(Level::kInfo, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(FormatAt<Args...> format, Args&&... args) {
  StandardLogger().NewEntry().Logf(Level::kWarning, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(FormatAt<Args...> format, Args&&... args) {
  StandardLogger().NewEntry().Logf(Level::kError, format, std::forward<Args>(args)...);
}
// Writes a fatal line (values joined as Entry::Fatal does) and exits with 1.
template <typename... Rest>
[[noreturn]] void Fatal(const ArgAt& first, const Rest&... rest) {
  StandardLogger().NewEntry().Fatal(first, rest...);
}

// Replaces the process logger's outputs, e.g. SetOutput({Console, FileBackend(rotate)}).
void SetOutput(std::vector<Backend> outputs);

// Loads the trace-point file at `path` into the process logger's filter
// (writing the template when it is missing) and watches it for changes,
// replacing any earlier watcher.
void SetTracePointFile(const std::string& path);

// Stops the watcher started by SetTracePointFile (for shutdown and tests);
// the loaded settings stay in force.
void StopTracePointFile();

}  // namespace velmor::log
