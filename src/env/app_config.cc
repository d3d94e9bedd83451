/*
 * Loads INI-style configuration text into sections of lower-cased keys and answers lookups that
 * try the run-mode section first and then "default". Parse cleans the text with Normalise, feeds
 * it to the ini parser, whose OnValue callback fills the sections map, and then reads runmode.
 * LoadFile reads a file and passes it to Parse. A process-wide current config is swapped under a
 * mutex; readers keep whichever shared pointer they were given, so a later swap never changes a
 * config already in use.
 */
#include "env/app_config.h"

#include <fcntl.h>
#include <ini.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/text.h"
#include "env/paths.h"
#include "env/version/parse_int.h"

namespace velmor::env {
namespace {

// Pairs that appear before any section header are stored under this name.
constexpr std::string_view kDefaultSection = "default";
// The parser reads a line into a buffer of INI_MAX_LINE bytes with the
// terminator; a longer line would be split into two lines silently.
constexpr std::size_t kMaxLineLength = INI_MAX_LINE - 1;

using base::TrimSpace;

std::string Lower(std::string_view s) { return base::AsciiLower(s); }

// Removes leading blanks from every line (so indented keys are not taken as
// continuations of the previous value) and refuses lines the parser cannot
// hold whole. Answers the 1-based number of the first over-long line, or 0.
std::size_t Normalise(std::string_view text, std::string& out) {
  std::size_t line_no = 0;
  while (!text.empty()) {
    line_no++;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t begin = line.find_first_not_of(" \t");
    line = begin == std::string_view::npos ? std::string_view() : line.substr(begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineLength) return line_no;
    out.append(line);
    out.push_back('\n');
  }
  return 0;
}

struct ParseState {
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>* sections;
};

// Section and key are lower-cased, which makes every lookup case-insensitive. One pair of
// enclosing double quotes is stripped, so "\"a b\"" is stored as a b, while a lone '"' is kept. A
// later duplicate overwrites an earlier one. Returning 1 lets the parser go on.
int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<ParseState*>(user);
  std::string sec = Lower(section);
  if (sec.empty()) sec = kDefaultSection;
  std::string_view v = value ? std::string_view(value) : std::string_view();
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  (*state->sections)[sec][Lower(name)] = std::string(v);
  return 1;
}

// Matching ignores case; any other text gives nullopt, so callers move on to the next section.
std::optional<bool> ParseBool(std::string_view text) {
  std::string v = Lower(text);
  if (v == "1" || v == "t" || v == "true" || v == "y" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "f" || v == "false" || v == "n" || v == "no" || v == "off") return false;
  return std::nullopt;
}

// Guards only the pointer swap and the lazy creation; the configs themselves are never changed
// after they are published.
std::mutex current_mu;
std::shared_ptr<const AppConfig> current;  // guarded by current_mu

}  // namespace

std::pair<std::shared_ptr<AppConfig>, base::Error> AppConfig::Parse(std::string_view text) {
  std::string normal;
  if (std::size_t bad = Normalise(text, normal)) {
    return {nullptr, base::Errorf("line {} is longer than {} characters", bad, kMaxLineLength)};
  }
  auto conf = std::make_shared<AppConfig>();
  ParseState state{&conf->sections_};
  int rc = ini_parse_string(normal.c_str(), &OnValue, &state);
  // A positive code is the number of the first malformed line, which matches the input line thanks
  // to Normalise.
  if (rc > 0) return {nullptr, base::Errorf("malformed line {}", rc)};
  if (rc < 0) return {nullptr, base::Error("out of memory")};
  // runmode is read from the default section only, and an empty value leaves run_mode_ as it was.
  if (const std::string* mode = conf->Find(kDefaultSection, "runmode"); mode && !mode->empty()) {
    conf->run_mode_ = *mode;
  }
  return {conf, {}};
}

std::pair<std::shared_ptr<AppConfig>, base::Error> AppConfig::LoadFile(const std::string& path) {
  // Reads in 8 KiB chunks, retries reads interrupted by EINTR and closes the descriptor on every
  // path. Each error text begins with the path.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, base::Errorf("open {}: {}", path, std::strerror(errno))};
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return {nullptr, base::Errorf("read {}: {}", path, std::strerror(err))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto [conf, err] = Parse(text);
  if (err) return {nullptr, base::Errorf("{}: {}", path, err)};
  return {conf, {}};
}

// The returned pointer points into this config's map and stays valid as long as the config lives.
const std::string* AppConfig::Find(std::string_view section, std::string_view key) const {
  auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return nullptr;
  auto k = s->second.find(Lower(key));
  return k == s->second.end() ? nullptr : &k->second;
}

std::optional<std::string> AppConfig::Raw(std::string_view section, std::string_view key) const {
  if (const std::string* v = Find(section, key)) return *v;
  return std::nullopt;
}

// An empty value counts as unset. With run_mode_ "dev", an empty port= under [dev] and port=80
// under [default] give "80".
std::string AppConfig::String(std::string_view key) const {
  for (std::string_view section : {std::string_view(run_mode_), kDefaultSection}) {
    if (const std::string* v = Find(section, key); v && !v->empty()) return *v;
  }
  return {};
}

// Unlike String, a value that does not parse also falls through to the default section, and
// nullopt comes back only when neither section gives a number.
std::optional<std::int64_t> AppConfig::Int(std::string_view key) const {
  for (std::string_view section : {std::string_view(run_mode_), kDefaultSection}) {
    const std::string* v = Find(section, key);
    if (!v) continue;
    auto [n, err] = version::ParseInt64(TrimSpace(*v));
    if (!err) return n;
  }
  return std::nullopt;
}

std::optional<bool> AppConfig::Bool(std::string_view key) const {
  for (std::string_view section : {std::string_view(run_mode_), kDefaultSection}) {
    const std::string* v = Find(section, key);
    if (!v) continue;
    if (auto b = ParseBool(TrimSpace(*v))) return b;
  }
  return std::nullopt;
}

// Items are split on ';' and trimmed, and empty ones are dropped: " a; ;b;" gives {"a", "b"}.
std::vector<std::string> AppConfig::Strings(std::string_view key) const {
  std::vector<std::string> out;
  std::string value = String(key);
  std::string_view rest = value;
  while (!value.empty()) {
    std::size_t pos = rest.find(';');
    std::string_view item = TrimSpace(rest.substr(0, pos));
    if (!item.empty()) out.emplace_back(item);
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  return out;
}

std::string AppConfig::DefaultString(std::string_view key, std::string_view def) const {
  std::string v = String(key);
  return v.empty() ? std::string(def) : v;
}

std::int64_t AppConfig::DefaultInt(std::string_view key, std::int64_t def) const {
  return Int(key).value_or(def);
}

bool AppConfig::DefaultBool(std::string_view key, bool def) const {
  return Bool(key).value_or(def);
}

// def is returned whenever no non-empty item is found, including for a value made only of
// separators.
std::vector<std::string> AppConfig::DefaultStrings(std::string_view key,
                                                   std::vector<std::string> def) const {
  std::vector<std::string> v = Strings(key);
  return v.empty() ? def : v;
}

// Creates an empty config on first use, so the answer is never null.
std::shared_ptr<const AppConfig> AppConf() {
  std::lock_guard lock(current_mu);
  if (!current) current = std::make_shared<AppConfig>();
  return current;
}

// A null config is replaced with an empty one before the lock is taken.
void SetAppConf(std::shared_ptr<const AppConfig> conf) {
  if (!conf) conf = std::make_shared<AppConfig>();
  std::lock_guard lock(current_mu);
  current = std::move(conf);
}

base::Error LoadAppConfig(const std::string& path) {
  auto [conf, err] = AppConfig::LoadFile(path);
  if (err) return err;
  SetAppConf(std::move(conf));
  return {};
}

// Tries the working directory's conf/app.conf and then the one under AppDirPath(). The first
// regular file that loads wins, and its path is returned; a file that fails to load is skipped.
// When none loads, an empty config is installed and an empty path is returned.
std::string LoadStartupAppConfig() {
  namespace fs = std::filesystem;
  for (const std::string& path :
       {std::string("conf/app.conf"), (fs::path(AppDirPath()) / "conf/app.conf").string()}) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    if (!LoadAppConfig(path)) return path;
  }
  SetAppConf(nullptr);
  return {};
}

}  // namespace velmor::env
