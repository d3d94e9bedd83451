// Authentication of datagrams between members of a network: an
// HMAC-SHA256 under the network's datagram key, bound to a label so that a
// tag made for one kind of datagram never passes for another.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::member {

inline constexpr std::size_t kMacBytes = 32;

// The 32-byte tag of `data` under `key` for datagrams of kind `label`.
std::string DatagramMac(std::string_view key, std::string_view label, std::string_view data);
// Whether `tag` is that tag (compared in constant time).
bool DatagramMacValid(std::string_view key, std::string_view label, std::string_view data,
                      std::string_view tag);

// `body` preceded by its tag under `label`. `context` (a nonce the
// receiver already holds) is bound into the tag without being sent.
std::string SealDatagram(std::string_view key, std::string_view label, std::string_view body,
                         std::string_view context = {});
// The body of a sealed datagram, or nullopt when its tag is not valid.
std::optional<std::string_view> OpenDatagram(std::string_view key, std::string_view label,
                                             std::string_view sealed,
                                             std::string_view context = {});

}  // namespace velmor::member
