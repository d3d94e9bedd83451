/*
 * Makes log ids by hashing a time-based UUID's text, stores them in contexts, and builds entries
 * of the process logger that carry a context's id as a field. C defers the id when no fields are
 * given and otherwise seeds the field map with it; the overloads with more maps chain WithFields,
 * so later maps replace earlier keys. One trace-point watcher is kept under its own mutex and
 * replaced or stopped on request.
 */
#include "log/log.h"

#include <murmurhash.h>
#include <uuid/uuid.h>

#include <mutex>

namespace velmor::log {

std::string LogIdOf(std::string_view uuid_text) {
  std::uint32_t hash[1];
  lmmh_x86_32(uuid_text.data(), static_cast<unsigned>(uuid_text.size()), 0, hash);
  // Width 10 is the digit count of the largest 32-bit unsigned value, 4294967295, so every id has
  // the same length.
  return fmt::format("{:>10}", hash[0]);
}

std::string NewLogId() {
  uuid_t uuid;
  uuid_generate_time(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  // uuid_unparse_lower writes 36 characters and a terminating null; only the 36 are hashed.
  return LogIdOf(std::string_view(text, 36));
}

base::Context NewContext(const base::Context& ctx, std::string_view id) {
  return ctx.WithValue(std::string(kLogIdKey), id.empty() ? NewLogId() : std::string(id));
}

std::string LogId(const base::Context& ctx) {
  const std::string* id = ctx.Value<std::string>(kLogIdKey);
  return id ? *id : std::string("<nil>");
}

Entry C(const base::Context& ctx, Fields fields) {
  Entry entry = StandardLogger().NewEntry();
  if (fields.empty()) {
    // No map node until the line is really written.
    entry.SetPendingLogId(LogId(ctx));
    return entry;
  }
  entry.Data = std::move(fields);
  // The log id is the first field; the given maps may replace it.
  entry.Data.try_emplace(std::string(kLogIdKey), LogId(ctx));
  return entry;
}

Entry C(const base::Context& ctx, const Fields& first, const Fields& second) {
  return C(ctx, first).WithFields(second);
}

Entry C(const base::Context& ctx, const Fields& first, const Fields& second, const Fields& third) {
  return C(ctx, first).WithFields(second).WithFields(third);
}

Entry With(Fields fields) {
  Entry entry = StandardLogger().NewEntry();
  entry.Data = std::move(fields);
  return entry;
}

void SetOutput(std::vector<Backend> outputs) {
  StandardLogger().SetOutput(std::move(outputs));
}

namespace {
std::mutex watcher_mu;
std::unique_ptr<TracePointWatcher> watcher;  // guarded by watcher_mu
}  // namespace

void SetTracePointFile(const std::string& path) {
  std::lock_guard lock(watcher_mu);
  // The old watcher is stopped before a new one is made on the same logger's filter.
  if (watcher) watcher->Stop();
  watcher = WatchTracePointFile(StandardLogger().trace_point(), path);
}

void StopTracePointFile() {
  std::lock_guard lock(watcher_mu);
  if (watcher) watcher->Stop();
  watcher.reset();
}

}  // namespace velmor::log
