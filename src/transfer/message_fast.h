// The two ways UnmarshalMessage reads a message: a fast path for the exact
// form senders write, and the general JSON parse behind it.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "transfer/message.h"

namespace velmor::transfer {

// Decodes padded standard Base64 into `out`: length a multiple of four,
// only alphabet characters, one or two '=' only at the very end (the bits
// they leave over are not checked); false for anything else.
bool DecodeBase64(std::string_view text, std::string& out);

// Reads `json` into `out` when it is written exactly as MarshalMessage
// writes: no white space, the known keys in their order each at most once,
// texts of printable ASCII without escapes, integers of at most 18 digits,
// Kind within 0..255, ChunkData valid padded Base64. Answers false for
// anything else, valid or not (leaving `out` partly written); the general
// parse then decides. Whatever it accepts, the general parse accepts with
// the same result.
bool UnmarshalCanonicalMessage(std::string_view json, message& out);

// UnmarshalMessage without the fast path: a full JSON parse.
std::pair<message, base::Error> UnmarshalMessageGeneral(std::string_view json);

}  // namespace velmor::transfer
