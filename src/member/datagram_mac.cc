/*
 * Makes and checks HMAC-SHA256 tags over a label, a zero byte and the data, and builds sealed
 * datagrams as the tag followed by the body. SealDatagram and OpenDatagram both put the context
 * before the body in the tagged bytes but transmit only the body, so both sides must supply the
 * same context.
 */
#include "member/datagram_mac.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

namespace velmor::member {

std::string DatagramMac(std::string_view key, std::string_view label, std::string_view data) {
  // The label and a zero byte come first, so that no label is a prefix of
  // another label's input.
  std::string input;
  input.reserve(label.size() + 1 + data.size());
  input.append(label);
  input.push_back('\0');
  input.append(data);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  // For SHA-256 the length HMAC reports is 32, equal to kMacBytes.
  return std::string(reinterpret_cast<char*>(out), len);
}

bool DatagramMacValid(std::string_view key, std::string_view label, std::string_view data,
                      std::string_view tag) {
  // A tag of the wrong length fails here, before the comparison that reads exactly kMacBytes of
  // it.
  if (tag.size() != kMacBytes) return false;
  std::string want = DatagramMac(key, label, data);
  return CRYPTO_memcmp(want.data(), tag.data(), kMacBytes) == 0;
}

std::string SealDatagram(std::string_view key, std::string_view label, std::string_view body,
                         std::string_view context) {
  std::string tagged(context);
  tagged.append(body);
  return DatagramMac(key, label, tagged) + std::string(body);
}

std::optional<std::string_view> OpenDatagram(std::string_view key, std::string_view label,
                                             std::string_view sealed, std::string_view context) {
  // Anything shorter than a tag is refused; a sealed text of exactly kMacBytes opens to an empty
  // body.
  if (sealed.size() < kMacBytes) return std::nullopt;
  std::string_view body = sealed.substr(kMacBytes);
  std::string tagged(context);
  tagged.append(body);
  if (!DatagramMacValid(key, label, tagged, sealed.substr(0, kMacBytes))) return std::nullopt;
  return body;
}

}  // namespace velmor::member
