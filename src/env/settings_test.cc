// Tests that the settings table, the README's settings table and the
// comments of the bundled configuration file say the same.
#include "env/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/text.h"

namespace velmor::env {
namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A setting's name, type and default as one comparable line.
std::string Row(std::string_view name, std::string_view type, std::string_view def) {
  return base::AsciiLower(name) + " | " + std::string(type) + " | " + std::string(def);
}

// The cells of a Markdown table row "| a | b | ... |", trimmed.
std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> cells;
  line.remove_prefix(1);
  for (std::size_t bar; (bar = line.find('|')) != std::string_view::npos;) {
    cells.emplace_back(base::TrimSpace(line.substr(0, bar)));
    line.remove_prefix(bar + 1);
  }
  return cells;
}

std::string Unquote(std::string_view cell) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') {
    cell = cell.substr(1, cell.size() - 2);
  }
  return std::string(cell);
}

// The README writes an empty default as "empty", maybe followed by what
// that means, and any other default as code.
TEST(SettingsTest, ReadmeTableHasTheSameNamesTypesAndDefaults) {
  std::vector<std::string> want;
  for (const Setting& s : Settings()) {
    want.push_back(Row(s.name, s.type, s.default_text.empty() ? "empty" : s.default_text));
  }
  std::vector<std::string> readme;
  bool in_table = false;
  for (const std::string& line : Lines(VELMOR_README_FILE)) {
    if (line.starts_with("| Setting | Type | Default | Meaning |")) {
      in_table = true;
    } else if (in_table && !line.starts_with("|")) {
      break;
    } else if (in_table && !line.starts_with("|---")) {
      std::vector<std::string> cells = Cells(line);
      ASSERT_EQ(cells.size(), 4u) << line;
      std::string def = cells[2].starts_with("empty") ? "empty" : Unquote(cells[2]);
      readme.push_back(Row(Unquote(cells[0]), cells[1], def));
    }
  }
  EXPECT_EQ(readme, want);
}

// Every setting appears once in conf/app.conf, with its meaning as the
// comment line above it, and the file names no other key.
TEST(SettingsTest, BundledConfigurationListsEverySettingWithItsMeaning) {
  std::map<std::string, std::string_view> meaning;  // lower-case name -> meaning
  for (const Setting& s : Settings()) meaning[base::AsciiLower(s.name)] = s.meaning;
  std::map<std::string, int> seen;
  std::vector<std::string> lines = Lines(std::string(VELMOR_CONF_DIR) + "/app.conf");
  for (std::size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    if (line.empty() || line.starts_with(";") || line.starts_with("[")) continue;
    std::string key = base::AsciiLower(base::TrimSpace(line.substr(0, line.find('='))));
    SCOPED_TRACE(line);
    auto it = meaning.find(key);
    ASSERT_NE(it, meaning.end()) << "not a setting";
    seen[key]++;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(lines[i - 1], "; " + std::string(it->second));
  }
  for (const auto& [key, text] : meaning) EXPECT_EQ(seen[key], 1) << key;
}

}  // namespace
}  // namespace velmor::env
