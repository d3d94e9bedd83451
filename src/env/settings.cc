/*
 * Builds the settings rows once, from a default-constructed config, by expanding the settings
 * X-macro into one push_back per row. FileText renders each default as the configuration file
 * would write it.
 */
#include "env/settings.h"

#include <type_traits>

#include "env/config.h"

namespace velmor::env {
namespace {

// A default as it would be written in the configuration file.
template <class T>
std::string FileText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else {
    std::string joined;
    // Lists are joined with ";" and no trailing separator, e.g. {"a:1", "b:2"} gives "a:1;b:2",
    // and an empty list gives "".
    for (const std::string& item : value) joined += (joined.empty() ? "" : ";") + item;
    return joined;
  }
}

}  // namespace

const std::vector<Setting>& Settings() {
  // A function-local static, built once even when first called from several threads at once.
  static const std::vector<Setting> table = [] {
    const config defaults;
    std::vector<Setting> rows;
#define VELMOR_SETTING_ROW(member, type, def, doc_type, bounds, meaning) \
  rows.push_back({#member, doc_type, FileText(defaults.member), Bounds::bounds, meaning});
    VELMOR_SETTINGS(VELMOR_SETTING_ROW)
#undef VELMOR_SETTING_ROW
    return rows;
  }();
  return table;
}

}  // namespace velmor::env
