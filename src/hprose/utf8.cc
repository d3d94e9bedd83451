/*
 * Validates, repairs and measures UTF-8. IsValidUtf8 and RepairUtf8 both step through the input
 * one sequence at a time with Utf8SequenceLength, while Utf16Length only counts lead bytes.
 */
#include "hprose/utf8.h"

namespace velmor::hprose {

namespace {
// Continuation bytes have the bit pattern 10xxxxxx.
bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}
}  // namespace

std::size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they can only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes in lead position and F5 through FF all end here.
    return 0;
  }
  // A sequence cut off by the end of the input counts as ill-formed.
  if (s.size() < len) return 0;
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(s[i]))) return 0;
  }
  return len;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string RepairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      // Each bad byte is replaced on its own and scanning resumes at the next byte, so a cut-off
      // E2 82 yields two replacement characters.
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::size_t Utf16Length(std::string_view s) {
  std::size_t units = 0;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // One unit per lead byte and two for a four-byte lead, so C3 A9 counts 1 and F0 9F 98 80
    // counts 2. The count assumes well-formed input.
    if (!IsContinuation(b)) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace velmor::hprose
