#include "member/network_key.h"

#include <openssl/rand.h>

#include "base/text.h"
#include "env/secret_file.h"

namespace velmor::member {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<std::string, base::Error> ParseNetworkKey(std::string_view text) {
  text = TrimBlanks(text);
  if (text.size() != 2 * kNetworkKeyBytes) {
    return {"", base::Error("NetworkKey must be 64 hexadecimal digits or \"open\"")};
  }
  std::string raw(kNetworkKeyBytes, '\0');
  for (std::size_t i = 0; i < kNetworkKeyBytes; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return {"", base::Error("NetworkKey must be 64 hexadecimal digits or \"open\"")};
    }
    raw[i] = static_cast<char>(hi * 16 + lo);
  }
  return {raw, {}};
}

std::string FormatNetworkKey(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::pair<std::string, base::Error> NewNetworkKey() {
  std::string raw(kNetworkKeyBytes, '\0');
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

}  // namespace velmor::member
