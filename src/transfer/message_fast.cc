#include "transfer/message_fast.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmor::transfer {

namespace {

// The 6-bit value of a standard Base64 character, -1 for any other byte.
constexpr int Base64Value(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 decoding tables: kDecode[k][c] is the contribution of character c
// at position k of a quad to the quad's three bytes, laid out so that
// copying the first three bytes of the word stores them in order; kBad, a
// bit no character sets otherwise, marks a byte outside the alphabet ('='
// included), so one OR over a whole text tells whether any was bad.
constexpr bool kLittle = std::endian::native == std::endian::little;
constexpr uint32_t kBad = kLittle ? 1u << 24 : 1u;


// The 24 bits of a quad as the word whose first three bytes in memory are
// the decoded bytes.
constexpr uint32_t Place(uint32_t bits24) {
  uint32_t b0 = bits24 >> 16, b1 = (bits24 >> 8) & 0xff, b2 = bits24 & 0xff;
  return kLittle ? b0 | b1 << 8 | b2 << 16 : b0 << 24 | b1 << 16 | b2 << 8;
}

constexpr auto MakeDecodeTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) {
      int v = Base64Value(c);
      t[k][c] = v < 0 ? kBad : Place(static_cast<uint32_t>(v) << (18 - 6 * k));
    }
  }
  return t;
}

constexpr auto kDecode = MakeDecodeTables();

}  // namespace

bool DecodeBase64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  out.clear();
  if (text.empty()) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* last = s + text.size() - 4;
  int pad = last[3] == '=' ? (last[2] == '=' ? 2 : 1) : 0;
  out.resize(text.size() / 4 * 3 - static_cast<size_t>(pad));
  char* d = out.data();
  uint32_t seen = 0;
  // Every quad but the last stores a whole word, its fourth byte
  // overwritten by the next quad (the last quad yields at least one byte).
  for (; s < last; s += 4, d += 3) {
    uint32_t x = kDecode[0][s[0]] | kDecode[1][s[1]] | kDecode[2][s[2]] | kDecode[3][s[3]];
    seen |= x;
    std::memcpy(d, &x, 4);
  }
  uint32_t x = 0;
  for (int k = 0; k < 4 - pad; ++k) x |= kDecode[k][last[k]];
  seen |= x;
  std::memcpy(d, &x, static_cast<size_t>(3 - pad));
  return (seen & kBad) == 0;
}

namespace {

// A cursor over the message text; every read fails cleanly at the end.
struct Reader {
  std::string_view s;
  size_t at = 0;

  bool Take(char c) {
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
  }

  // A text of printable ASCII without escapes, after its opening quote.
  bool Text(std::string& out) {
    size_t begin = at;
    for (; at < s.size(); ++at) {
      auto c = static_cast<unsigned char>(s[at]);
      if (c == '"') {
        out.assign(s.data() + begin, at - begin);
        ++at;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }

  // -?(0|[1-9][0-9]*) of at most 18 digits, so it always fits.
  bool Int(int64_t& out) {
    bool negative = Take('-');
    size_t begin = at;
    int64_t v = 0;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      if (at - begin < 18) v = v * 10 + (s[at] - '0');
    }
    size_t digits = at - begin;
    if (digits == 0 || digits > 18 || (digits > 1 && s[begin] == '0')) return false;
    out = negative ? -v : v;
    return true;
  }
};

enum class Field { RequestId, FromPeerId, Kind, DstFile, ChunkLen, ChunkIdx, ChunkData };

struct Key {
  std::string_view quoted;  // "Name":
  Field field;
};

constexpr Key kKeys[] = {
    {"\"RequestId\":", Field::RequestId}, {"\"FromPeerId\":", Field::FromPeerId},
    {"\"Kind\":", Field::Kind},           {"\"DstFile\":", Field::DstFile},
    {"\"ChunkLen\":", Field::ChunkLen},   {"\"ChunkIdx\":", Field::ChunkIdx},
    {"\"ChunkData\":", Field::ChunkData},
};

bool ReadValue(Reader& r, Field field, message& msg) {
  switch (field) {
    case Field::RequestId:
      return r.Take('"') && r.Text(msg.RequestId);
    case Field::FromPeerId:
      return r.Take('"') && r.Text(msg.FromPeerId);
    case Field::DstFile:
      return r.Take('"') && r.Text(msg.DstFile);
    case Field::Kind: {
      int64_t kind = 0;
      if (!r.Int(kind) || kind < 0 || kind > 255) return false;
      msg.Kind = static_cast<uint8_t>(kind);
      return true;
    }
    case Field::ChunkLen:
      return r.Int(msg.ChunkLen);
    case Field::ChunkIdx: {
      if (!r.Take('[')) return false;
      msg.ChunkIdx.clear();
      if (r.Take(']')) return true;
      do {
        int64_t idx = 0;
        if (!r.Int(idx)) return false;
        msg.ChunkIdx.push_back(idx);
      } while (r.Take(','));
      return r.Take(']');
    }
    case Field::ChunkData: {
      if (!r.Take('"')) return false;
      size_t end = r.s.find('"', r.at);
      if (end == std::string_view::npos) return false;
      // A backslash or any byte outside the alphabet fails the decoding.
      if (!DecodeBase64(r.s.substr(r.at, end - r.at), msg.ChunkData)) return false;
      r.at = end + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

bool UnmarshalCanonicalMessage(std::string_view json, message& out) {
  Reader r{json};
  if (!r.Take('{')) return false;
  if (r.Take('}')) return r.at == json.size();
  size_t next = 0;  // keys before kKeys[next] may no longer appear
  do {
    std::string_view rest = json.substr(r.at);
    while (next < std::size(kKeys) && !rest.starts_with(kKeys[next].quoted)) ++next;
    if (next == std::size(kKeys)) return false;
    r.at += kKeys[next].quoted.size();
    if (!ReadValue(r, kKeys[next].field, out)) return false;
    ++next;
  } while (r.Take(','));
  return r.Take('}') && r.at == json.size();
}

}  // namespace velmor::transfer
