/*
 * Parses, formats, makes and keeps the network key, and picks the key a setting chooses. Raw keys
 * are bytes, while settings and the kept file hold hex text. Loading the file therefore always
 * passes through ParseNetworkKey, and a file that does not parse is an error.
 */
#include "member/network_key.h"

#include <openssl/rand.h>

#include "base/hex.h"
#include "base/text.h"
#include "env/secret_file.h"

namespace velmor::member {


// Blanks are trimmed before decoding. Any text that does not decode to exactly kNetworkKeyBytes,
// including "open" and the empty text, gets the same error.
std::pair<std::string, base::Error> ParseNetworkKey(std::string_view text) {
  auto raw = base::HexDecode(base::TrimSpace(text));
  if (!raw || raw->size() != kNetworkKeyBytes) {
    return {"", base::Error("NetworkKey must be 64 hexadecimal digits or \"open\"")};
  }
  return {*raw, {}};
}

std::string FormatNetworkKey(std::string_view raw) { return base::HexLower(raw); }

std::pair<std::string, base::Error> NewNetworkKey() {
  std::string raw(kNetworkKeyBytes, '\0');
  // A failed RAND_bytes is reported as an error instead of returning the buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    return {"", base::Error("make network key failed: no random bytes")};
  }
  return {raw, {}};
}

std::pair<std::string, base::Error> LoadOrCreateNetworkKey(const std::string& path) {
  auto [text, err] = env::LoadOrCreateSecretFile(path, []() -> std::pair<std::string, base::Error> {
    auto [raw, err] = NewNetworkKey();
    if (err) return {"", err};
    return {FormatNetworkKey(raw), {}};
  });
  if (err) return {"", err};
  auto [raw, parse_err] = ParseNetworkKey(text);
  if (parse_err) return {"", base::Errorf("network key file {} does not hold a key: {}", path, parse_err)};
  return {raw, {}};
}

std::string NetworkKeyPath(const std::string& var_dir) { return var_dir + "/network_key"; }

std::pair<std::string, base::Error> NetworkKeyOf(std::string_view setting,
                                                 const std::string& key_file) {
  // Checked before the empty case and before parsing, because ParseNetworkKey would reject "open".
  if (setting == kOpenNetwork) return {"", {}};
  if (setting.empty()) return LoadOrCreateNetworkKey(key_file);
  return ParseNetworkKey(setting);
}

}  // namespace velmor::member
