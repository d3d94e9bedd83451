// Trace points: the run-time filter that decides which info, debug, fatal
// and panic lines are written (error and warning lines always are).
//
// The filter has a mode and five sets, driven by a small TOML file
// ("log_trace.toml") that is written from a commented template when missing
// and reloaded when it changes (see trace_watch.h):
//
//   mode "All"   (0) every line is written; the starting mode;
//   mode "None"  (1) only error and warning lines;
//   mode "Match" (2) error and warning lines, and lines whose call site or
//                    text matches one of the sets, tested in this order:
//     Packages   the module of the call site:        "flow", "conduct/repair"
//     Files      the source path, or its base name:  "src/flow/flow.cc", "flow.cc"
//     Methods    the qualified or the short name:    "flow.Flow::Run", "Flow::Run"
//     FileLines  path or base name, ":" and line:    "src/flow/flow.cc:42", "flow.cc:42"
//     Messages   a fragment of the message, or of the JSON of the line's
//                fields (log id included):           "disk full", "1234567890"
//
// Call-site forms. The source path is the statement's file relative to the
// source root ("src/flow/flow.cc"). The module is the folder of that path
// below "src/" ("flow" for "src/flow/flow.cc", "conduct/repair" for
// "src/conduct/repair/unit.cc"; files outside "src/" use their whole folder,
// e.g. "tests"). The short name is the enclosing function's C++ name without
// return type, parameters and the leading namespaces "velmor::" and the
// module's own namespace ("Flow::Run", "NewContext", "{anonymous}::helper");
// statements inside a lambda report the function that contains the lambda.
// The qualified name is the module, ".", and the short name ("flow.Flow::Run").
//
// Thread-safety: Match may run concurrently with itself and with reloads;
// the mode is atomic and every set has its own reader/writer lock. A line
// decided while a reload replaces the sets may see old and new sets mixed
// (each set is replaced atomically).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace velmor::log {

class Entry;

// Trace modes.
inline constexpr std::uint8_t kTraceAll = 0;
inline constexpr std::uint8_t kTraceNone = 1;
inline constexpr std::uint8_t kTraceMatch = 2;

// A set of texts guarded by its own reader/writer lock.
class ConcurrentSet {
 public:
  bool Contains(std::string_view item) const;
  // True when some element satisfies `pred` (called under the read lock).
  bool AnyOf(const std::function<bool(std::string_view)>& pred) const;
  bool Empty() const;
  void Add(std::string item);
  void Clear();
  // Replaces every element by `items` in one step.
  void Replace(const std::vector<std::string>& items);
  // The elements in ascending order.
  std::vector<std::string> Items() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string, Hash, std::equal_to<>> items_;  // guarded by mu_
};

// The call site of a log statement in the forms the filter matches.
struct CallSite {
  std::string path;       // "src/flow/flow.cc"
  std::string base_name;  // "flow.cc"
  std::uint32_t line = 0;
  std::string module;      // "flow"
  std::string short_name;  // "Flow::Run"
  std::string qualified;   // "flow.Flow::Run"
};

// Describes `location` in the forms above.
CallSite DescribeCallSite(const std::source_location& location);

// The short name of a function from its compiler-given signature
// (std::source_location::function_name()) in the module `module`:
// ShortFunctionName("void velmor::flow::Flow::Run(int)", "flow") == "Flow::Run".
std::string ShortFunctionName(std::string_view signature, std::string_view module);

// The filter owned by a logger.
class TracePoint {
 public:
  // Whether the line `entry` (level, message, fields, caller set) is written.
  bool Match(const Entry& entry) const;

  std::atomic<std::uint8_t> TraceMode{kTraceAll};
  ConcurrentSet Packages;
  ConcurrentSet Files;
  ConcurrentSet Methods;
  ConcurrentSet FileLines;
  ConcurrentSet Messages;
};

// The decoded trace-point file. Keys are matched without regard to case.
struct tracePointConfig {
  std::string TraceMode;  // "All", "None" or "Match"; anything else keeps the mode
  std::vector<std::string> Packages;
  std::vector<std::string> Files;
  std::vector<std::string> Methods;
  std::vector<std::string> FileLines;
  std::vector<std::string> Messages;

  auto Fields() const {
    return std::make_tuple(base::Field("TraceMode", TraceMode), base::Field("Packages", Packages),
                           base::Field("Files", Files), base::Field("Methods", Methods),
                           base::Field("FileLines", FileLines), base::Field("Messages", Messages));
  }
};

// Decodes the trace-point file at `path`; answers the settings, or an error
// when the file cannot be read, is not TOML, or holds a value of a wrong type.
std::pair<tracePointConfig, base::Error> decodeTracePointConfig(const std::string& path);

// Applies `config` to `tp`: the mode (when it names one exactly), then each
// set replaced by its list.
void applyTracePointConfig(TracePoint& tp, const tracePointConfig& config);

// Decodes `path` and applies it, printing "trace points:{...}" to standard
// output. On failure prints "decode trace point config file failed:..." and
// answers the error; `tp` is left unchanged.
base::Error reloadTracePoint(TracePoint& tp, const std::string& path);

// Writes the commented template to `path` when no file exists there
// (creating its folder). Failures are printed to standard output.
void createDefaultConfigFile(const std::string& path);

// The template's text.
extern const std::string_view kTracePointTemplate;

}  // namespace velmor::log
