#include "transfer/message.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "transfer/message_fast.h"

namespace velmor::transfer {

const base::Error ErrClosedConn("io: read/write on closed connection");
const base::Error AlreadySyncing("the file is already syncing");
const base::Error AlreadyExisted("the file is already existed");

std::string_view MessageKindName(uint8_t kind) {
  switch (kind) {
    case heartbeat:
      return "heartbeat";
    case slice:
      return "slice";
    case slice_data:
      return "slice_data";
    default:
      return "unknown";
  }
}

std::string_view ConnModeName(uint8_t mode) {
  switch (mode) {
    case OnlyP2P:
      return "OnlyP2P";
    case OnlyRelay:
      return "OnlyRelay";
    case Available:
      return "Available";
    default:
      return "Unknown";
  }
}

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t Base64Len(size_t n) {
  return (n + 2) / 3 * 4;
}

// The two Base64 characters of every 12-bit value: one lookup per half of
// a 3-byte group instead of one per character.
using Base64Pair = std::array<char, 2>;
const std::array<Base64Pair, 4096> kBase64Pairs = [] {
  std::array<Base64Pair, 4096> pairs{};
  for (size_t v = 0; v < pairs.size(); ++v) {
    pairs[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 63]};
  }
  return pairs;
}();

// Appends the padded standard Base64 of `data` to `out` (no line breaks).
void AppendBase64(std::string& out, std::string_view data) {
  size_t at = out.size();
  out.resize(at + Base64Len(data.size()));
  char* dst = out.data() + at;
  const auto* src = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    std::memcpy(dst, kBase64Pairs[v >> 12].data(), 2);
    std::memcpy(dst + 2, kBase64Pairs[v & 4095].data(), 2);
    dst += 4;
  }
  size_t rest = data.size() - i;
  if (rest == 0) return;
  uint32_t v = src[i] << 16;
  if (rest == 2) v |= src[i + 1] << 8;
  *dst++ = kBase64Alphabet[v >> 18];
  *dst++ = kBase64Alphabet[(v >> 12) & 63];
  *dst++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  *dst++ = '=';
}

// The length of the valid UTF-8 sequence starting at s[i], or 0 when the
// bytes there are not one (overlong forms and surrogates included).
size_t Utf8SequenceLen(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    unsigned char lo = b == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = b == 0xed ? 0x9f : 0xbf;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    unsigned char lo = b == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xf4 ? 0x8f : 0xbf;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Appends `s` as a quoted JSON text. Besides the escapes JSON requires,
// <, > and & become \u003c, \u003e, \u0026 and U+2028, U+2029 become
// \u2028, \u2029, so the text is safe inside HTML and JavaScript.
void AppendJsonText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b == '\n') {
        out.append("\\n");
      } else if (b == '\r') {
        out.append("\\r");
      } else if (b == '\t') {
        out.append("\\t");
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out.append("\\u00");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLen(s, i);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xe2\x80\xa8") {
      out.append("\\u2028");
    } else if (seq == "\xe2\x80\xa9") {
      out.append("\\u2029");
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Appends `"key":`, with a comma before it unless it opens the object.
void AppendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

// An upper bound of the marshalled size, so the output is allocated once.
size_t MarshalledSizeBound(const message& msg, std::string_view chunkData) {
  // A text byte takes at most six output bytes (\u00XX, \ufffd).
  size_t texts = msg.RequestId.size() + msg.FromPeerId.size() + msg.DstFile.size();
  return 128 + 6 * texts + 21 * msg.ChunkIdx.size() + Base64Len(chunkData.size());
}

// Appends the JSON of `msg` with `chunkData` as its ChunkData.
void AppendMessage(std::string& out, const message& msg, std::string_view chunkData) {
  out.push_back('{');
  auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    AppendKey(out, key);
    AppendJsonText(out, value);
  };
  text("RequestId", msg.RequestId);
  text("FromPeerId", msg.FromPeerId);
  if (msg.Kind != 0) {
    AppendKey(out, "Kind");
    AppendInt(out, msg.Kind);
  }
  text("DstFile", msg.DstFile);
  if (msg.ChunkLen != 0) {
    AppendKey(out, "ChunkLen");
    AppendInt(out, msg.ChunkLen);
  }
  if (!msg.ChunkIdx.empty()) {
    AppendKey(out, "ChunkIdx");
    out.push_back('[');
    for (size_t i = 0; i < msg.ChunkIdx.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendInt(out, msg.ChunkIdx[i]);
    }
    out.push_back(']');
  }
  if (!chunkData.empty()) {
    AppendKey(out, "ChunkData");
    out.push_back('"');
    AppendBase64(out, chunkData);
    out.push_back('"');
  }
  out.push_back('}');
}

using Json = nlohmann::ordered_json;

base::Error Fail(std::string_view cause) {
  return base::Errorf("unmarshal msg failed:{}", cause);
}

// Reads an integer field within [lo, hi]; null leaves `out` as it is.
bool TakeInt(const Json& j, int64_t lo, int64_t hi, int64_t& out) {
  if (j.is_null()) return true;
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (!j.is_number_integer()) return false;
  auto v = j.get<int64_t>();
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

bool TakeText(const Json& j, std::string& out) {
  if (j.is_null()) return true;
  if (!j.is_string()) return false;
  out = j.get_ref<const std::string&>();
  return true;
}

constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Applies one key of the object to `msg`; an error names the bad field.
base::Error ApplyField(const std::string& key, const Json& value, message& msg) {
  auto is = [&](std::string_view name) { return base::EqualFold(key, name); };
  auto wrong = [](std::string_view field, std::string_view want) {
    return Fail(fmt::format("field {} is not {}", field, want));
  };
  if (is("RequestId")) {
    if (!TakeText(value, msg.RequestId)) return wrong("RequestId", "a text");
  } else if (is("FromPeerId")) {
    if (!TakeText(value, msg.FromPeerId)) return wrong("FromPeerId", "a text");
  } else if (is("DstFile")) {
    if (!TakeText(value, msg.DstFile)) return wrong("DstFile", "a text");
  } else if (is("Kind")) {
    int64_t kind = msg.Kind;
    if (!TakeInt(value, 0, 255, kind)) return wrong("Kind", "an integer in 0..255");
    msg.Kind = static_cast<uint8_t>(kind);
  } else if (is("ChunkLen")) {
    if (!TakeInt(value, kMinInt64, kMaxInt64, msg.ChunkLen)) {
      return wrong("ChunkLen", "a 64-bit integer");
    }
  } else if (is("ChunkIdx")) {
    if (value.is_null()) return {};
    if (!value.is_array()) return wrong("ChunkIdx", "a list of 64-bit integers");
    msg.ChunkIdx.assign(value.size(), 0);
    for (size_t i = 0; i < value.size(); ++i) {
      if (!TakeInt(value[i], kMinInt64, kMaxInt64, msg.ChunkIdx[i])) {
        return wrong("ChunkIdx", "a list of 64-bit integers");
      }
    }
  } else if (is("ChunkData")) {
    if (value.is_null()) return {};
    if (!value.is_string()) return wrong("ChunkData", "a Base64 text");
    if (!DecodeBase64(value.get_ref<const std::string&>(), msg.ChunkData)) {
      return Fail("illegal base64 data in ChunkData");
    }
  }
  return {};
}

}  // namespace

std::string MarshalMessage(const message& msg) {
  std::string out;
  out.reserve(MarshalledSizeBound(msg, msg.ChunkData));
  AppendMessage(out, msg, msg.ChunkData);
  return out;
}

std::string FrameMessage(const message& msg) {
  std::string out;
  AppendFramedMessage(out, msg, msg.ChunkData);
  return out;
}

void AppendFramedMessage(std::string& out, const message& head, std::string_view chunkData) {
  // Grows geometrically, so that appending message after message to one
  // buffer does not copy it each time.
  size_t need = out.size() + MarshalledSizeBound(head, chunkData) + 1;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  AppendMessage(out, head, chunkData);
  out.push_back('\n');
}

std::pair<message, base::Error> UnmarshalMessage(std::string_view json) {
  // Chunk answers and requests as senders write them skip the JSON DOM and
  // its copies; anything else, including every error, takes the full parse.
  message msg;
  if (UnmarshalCanonicalMessage(json, msg)) return {std::move(msg), base::Error()};
  return UnmarshalMessageGeneral(json);
}

std::pair<message, base::Error> UnmarshalMessageGeneral(std::string_view json) {
  message msg;
  Json j;
  try {
    j = Json::parse(json);
  } catch (const Json::exception& e) {
    // The library's text after its "[json.exception...] " tag.
    std::string_view what = e.what();
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return {message{}, Fail(what)};
  }
  if (!j.is_object()) return {message{}, Fail("not a JSON object")};
  for (const auto& [key, value] : j.items()) {
    if (auto err = ApplyField(key, value, msg)) return {message{}, err};
  }
  return {std::move(msg), base::Error()};
}

std::string LogText(const message& msg) {
  return fmt::format(
      "{{RequestId:{} FromPeerId:{} Kind:{} DstFile:{} ChunkLen:{} ChunkIdx:[{}] "
      "ChunkData.Len:{} }}",
      msg.RequestId, msg.FromPeerId, MessageKindName(msg.Kind), msg.DstFile, msg.ChunkLen,
      fmt::join(msg.ChunkIdx, " "), msg.ChunkData.size());
}

}  // namespace velmor::transfer
