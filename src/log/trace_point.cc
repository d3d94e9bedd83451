/*
 * Holds the trace-point filter: text sets under reader/writer locks, the reduction of a
 * std::source_location to the path, base name, module and function names the sets hold, the Match
 * test over those forms, and loading the TOML file into the sets. A reload decodes the whole file
 * first and only then sets the mode and replaces each set, so a file that fails to decode leaves
 * the filter unchanged.
 */
#include "log/trace_point.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/text.h"
#include "log/console.h"
#include "log/logger.h"

namespace velmor::log {

// ---- ConcurrentSet ----

bool ConcurrentSet::Contains(std::string_view item) const {
  std::shared_lock lock(mu_);
  // The transparent Hash and std::equal_to<> let a string_view be looked up without building a
  // std::string.
  return items_.find(item) != items_.end();
}

bool ConcurrentSet::AnyOf(const std::function<bool(std::string_view)>& pred) const {
  std::shared_lock lock(mu_);
  return std::any_of(items_.begin(), items_.end(), [&](const std::string& s) { return pred(s); });
}

bool ConcurrentSet::Empty() const {
  std::shared_lock lock(mu_);
  return items_.empty();
}

void ConcurrentSet::Add(std::string item) {
  std::unique_lock lock(mu_);
  items_.insert(std::move(item));
}

void ConcurrentSet::Clear() {
  std::unique_lock lock(mu_);
  items_.clear();
}

void ConcurrentSet::Replace(const std::vector<std::string>& items) {
  // The new set is built before the lock is taken and swapped in under it; `fresh` is destroyed
  // after the lock is released, so the old elements are freed outside it. Duplicate items collapse
  // to one.
  std::unordered_set<std::string, Hash, std::equal_to<>> fresh(items.begin(), items.end());
  std::unique_lock lock(mu_);
  items_.swap(fresh);
}

std::vector<std::string> ConcurrentSet::Items() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out(items_.begin(), items_.end());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- call sites ----

namespace {

// The function's name without return type, parameters and the template
// arguments note "[with ...]", e.g. "velmor::flow::Flow::Run".
std::string_view FunctionPart(std::string_view pretty) {
  // The " [with ...]" note is cut first so the spaces inside it cannot move the name's start.
  if (auto with = pretty.find(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  int angle = 0;
  std::size_t start = 0;
  std::size_t end = pretty.size();
  // Trace of "void velmor::flow::Flow::Run(int)": the space at depth 0 puts start after "void ",
  // the first '(' at depth 0 sets end, giving "velmor::flow::Flow::Run". Spaces and parentheses
  // inside template brackets are ignored.
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      // Clamping at zero keeps a stray '>', as in "operator>" or "->", from driving the depth
      // negative.
      angle = std::max(0, angle - 1);
    } else if (c == ' ' && angle == 0) {
      start = i + 1;
    } else if (c == '(' && angle == 0) {
      // For "operator()" the first '(' and, through ++i, its ')' are stepped over, so the
      // parameter list's '(' ends the name: "auto X::operator()(int)" gives "X::operator()".
      if (pretty.substr(0, i).ends_with("operator") && pretty.substr(i).starts_with("()")) {
        ++i;  // the name "operator()" itself
        continue;
      }
      end = i;
      break;
    }
  }
  if (start > end) start = 0;
  return pretty.substr(start, end - start);
}

}  // namespace

std::string ShortFunctionName(std::string_view signature, std::string_view module) {
  std::string_view name = FunctionPart(signature);
  if (name.starts_with("velmor::")) name.remove_prefix(8);
  // The module's own namespace is the last folder of its path.
  std::string_view ns = module;
  if (auto last = ns.rfind('/'); last != std::string_view::npos) ns.remove_prefix(last + 1);
  // For module "conduct/repair" the namespace tested is "repair"; the "::" check keeps namespace
  // "flow" from cutting "flowx::Run".
  if (!ns.empty() && name.starts_with(ns) && name.substr(ns.size()).starts_with("::")) {
    name.remove_prefix(ns.size() + 2);
  }
  return std::string(name);
}

CallSite DescribeCallSite(const std::source_location& location) {
  CallSite site;
  site.path = location.file_name();
  site.line = location.line();
  std::size_t slash = site.path.rfind('/');
  site.base_name = slash == std::string::npos ? site.path : site.path.substr(slash + 1);
  // For "src/conduct/repair/unit.cc" the module is "conduct/repair"; a path without a slash gets
  // an empty module and a qualified name starting with ".".
  std::string folder = slash == std::string::npos ? "" : site.path.substr(0, slash);
  if (folder.starts_with("src/")) folder.erase(0, 4);
  site.module = folder;

  site.short_name = ShortFunctionName(location.function_name(), site.module);
  site.qualified = site.module + "." + site.short_name;
  return site;
}

// ---- Match ----

bool TracePoint::Match(const Entry& entry) const {
  std::uint8_t mode = TraceMode.load();
  // All mode returns before the level test; in the other modes error and warning lines pass. The
  // mode is loaded once, so a reload during the call affects only later lines.
  if (mode == kTraceAll) return true;
  if (entry.Level == Level::kError || entry.Level == Level::kWarning) return true;
  if (mode == kTraceNone) return false;

  CallSite site = DescribeCallSite(entry.Caller);
  if (Packages.Contains(site.module)) return true;
  if (Files.Contains(site.path) || Files.Contains(site.base_name)) return true;
  if (Methods.Contains(site.qualified) || Methods.Contains(site.short_name)) return true;
  // The "path:line" texts are formatted only when FileLines has elements.
  if (!FileLines.Empty() && (FileLines.Contains(fmt::format("{}:{}", site.path, site.line)) ||
                             FileLines.Contains(fmt::format("{}:{}", site.base_name, site.line)))) {
    return true;
  }
  // An empty Messages set ends the test before any JSON is built; the JSON is built only when the
  // message matched no fragment and the entry has fields.
  if (Messages.Empty()) return false;
  if (Messages.AnyOf(
          [&](std::string_view m) { return entry.Message.find(m) != std::string::npos; })) {
    return true;
  }
  if (entry.Data.empty()) return false;
  std::string json = FieldsJson(entry.Data);
  return Messages.AnyOf([&](std::string_view m) { return json.find(m) != std::string::npos; });
}

// ---- the trace-point file ----

namespace {

base::Error DecodeList(const toml::node& node, std::string_view key,
                       std::vector<std::string>& out) {
  const toml::array* array = node.as_array();
  // A non-array value, or any item that is not a string, rejects the list; items are appended to
  // `out`, so two keys differing only in case add to one list.
  if (!array) return base::Errorf("toml: {}: expected an array of strings", key);
  for (const toml::node& item : *array) {
    const auto* text = item.as_string();
    if (!text) return base::Errorf("toml: {}: expected an array of strings", key);
    out.push_back(text->get());
  }
  return {};
}

}  // namespace

std::pair<tracePointConfig, base::Error> decodeTracePointConfig(const std::string& path) {
  tracePointConfig config;
  toml::table table;
  try {
    table = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return {config,
            base::Errorf("toml: line {} column {}: {}", where.line, where.column, e.description())};
  }
  for (const auto& [raw_key, node] : table) {
    // Keys are lowered for comparison, so "TraceMode", "tracemode" and "TRACEMODE" all match;
    // unknown keys are ignored.
    std::string key = base::AsciiLower(raw_key.str());
    base::Error err;
    if (key == "tracemode") {
      const auto* text = node.as_string();
      if (!text)
        return {tracePointConfig{}, base::Errorf("toml: {}: expected a string", raw_key.str())};
      config.TraceMode = text->get();
    } else if (key == "packages") {
      err = DecodeList(node, raw_key.str(), config.Packages);
    } else if (key == "files") {
      err = DecodeList(node, raw_key.str(), config.Files);
    } else if (key == "methods") {
      err = DecodeList(node, raw_key.str(), config.Methods);
    } else if (key == "filelines") {
      err = DecodeList(node, raw_key.str(), config.FileLines);
    } else if (key == "messages") {
      err = DecodeList(node, raw_key.str(), config.Messages);
    }
    // On any error an empty config is answered, not the partly filled one.
    if (err) return {tracePointConfig{}, err};
  }
  return {config, {}};
}

void applyTracePointConfig(TracePoint& tp, const tracePointConfig& config) {
  // Mode names are compared exactly, case included; an absent or other TraceMode leaves the mode
  // unchanged. A list absent from the file is empty, so its set is cleared.
  if (config.TraceMode == "All") {
    tp.TraceMode = kTraceAll;
  } else if (config.TraceMode == "None") {
    tp.TraceMode = kTraceNone;
  } else if (config.TraceMode == "Match") {
    tp.TraceMode = kTraceMatch;
  }
  tp.Packages.Replace(config.Packages);
  tp.Files.Replace(config.Files);
  tp.Methods.Replace(config.Methods);
  tp.FileLines.Replace(config.FileLines);
  tp.Messages.Replace(config.Messages);
}

base::Error reloadTracePoint(TracePoint& tp, const std::string& path) {
  auto [config, err] = decodeTracePointConfig(path);
  if (err) {
    fmt::print("decode trace point config file failed:{}, file:{}\n", err, path);
    std::fflush(stdout);
    return err;
  }
  fmt::print("trace points:{}\n", base::PlusV(config));
  std::fflush(stdout);
  applyTracePointConfig(tp, config);
  return {};
}

const std::string_view kTracePointTemplate =
    R"(# Trace points decide which info and debug lines reach the log.
#
# TraceMode is one of:
#   "All"    every line is written.
#   "None"   no line is written, except error and warning lines.
#   "Match"  only lines that match an entry of one of the lists below are
#            written (error and warning lines are always written).
# Without settings, or with an empty file, the mode is "All".
#
# This file is watched: renaming, replacing or editing it takes effect from
# the next log line on.

TraceMode = "All"

# Modules, by their folder below src/.
Packages = [
  # "flow",
]

# Source files, by path or by base name.
Files = [
  # "src/flow/flow.cc",
  # "flow.cc",
]

# Functions, by qualified name (module "." name) or by short name.
Methods = [
  # "flow.Flow::Run",
  # "Flow::Run",
]

# Source lines, by path or base name, ":" and the line number.
FileLines = [
  # "src/flow/flow.cc:42",
  # "flow.cc:42",
]

# Message fragments; a line matches when its message (or its fields, the log
# id included) contains one of them.
Messages = [
  # "upload finished",
]
)";

void createDefaultConfigFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return;
  auto folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);

  // O_EXCL makes open fail rather than overwrite if a file appears after the exists check; a
  // failed exists check also counts as no file, and a folder that could not be created shows up
  // here as the open failure.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    fmt::print("create trace point file failed:open {}: {}, file:{}", path, std::strerror(errno),
               path);
    std::fflush(stdout);
    return;
  }
  auto [n, err] = WriteAll(fd, kTracePointTemplate);
  ::close(fd);
  if (err) {
    fmt::print("write template data to trace point config file failed:{}, file:{}", err, path);
    std::fflush(stdout);
  }
}

}  // namespace velmor::log
