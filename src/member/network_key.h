// The network key: a 32-byte secret shared by the nodes of one private
// network. Settings and files hold it as 64 hexadecimal digits; the text
// "open" chooses the open network, whose peers use no transport security.
//
// Thread-safety: pure functions, apart from the file they are given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmor::member {

inline constexpr std::size_t kNetworkKeyBytes = 32;
// The setting's value that chooses the open network.
inline constexpr std::string_view kOpenNetwork = "open";

// The raw key of `text` (64 hex digits, either case, surrounding blanks
// ignored). Error: "NetworkKey must be 64 hexadecimal digits or \"open\"".
std::pair<std::string, base::Error> ParseNetworkKey(std::string_view text);
// The 64 lower-case hex digits of a raw key.
std::string FormatNetworkKey(std::string_view raw);
// A new random raw key.
std::pair<std::string, base::Error> NewNetworkKey();

// The raw key kept in `path`; made and written there (mode 0600, created
// exclusively) when the file does not exist. A file that does not hold a
// key is an error, never replaced.
std::pair<std::string, base::Error> LoadOrCreateNetworkKey(const std::string& path);

// The file under a node's var folder that keeps its own network key.
std::string NetworkKeyPath(const std::string& var_dir);

// The raw key a NetworkKey setting chooses: "" for the open network, the
// key kept in `key_file` (made there first) when the setting is empty,
// else the setting's own key.
std::pair<std::string, base::Error> NetworkKeyOf(std::string_view setting,
                                                 const std::string& key_file);

}  // namespace velmor::member
