/*
 * Decodes the Hprose serialization format from a string_view, advancing pos_ as each tag and its
 * payload are consumed. ReadValueWithTag dispatches on the tag to helpers that return false on
 * failure after recording the first error in error_, which every later Read returns again.
 * Strings, bytes, GUIDs, times, lists, maps and objects are appended to slots_ in the order they
 * start, so an 'r' tag can copy one back, and 'c' class definitions collect in classes_ for later
 * 'o' objects. Truncated input is reported through Eof and malformed input through Fail, while a
 * depth limit and a reserve budget bound what large counts can claim.
 */
#include "hprose/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "hprose/utf8.h"
#include "hprose/writer.h"

namespace velmor::hprose {

namespace {

// Checked after each digit of a count, which keeps the next n * 10 + 9 far below the size_t limit
// on 64-bit targets.
constexpr std::size_t kMaxCount = 1'000'000'000'000'000;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when `rest` is the start of a UTF-8 sequence cut short by the end of
// the input (so the input is truncated rather than ill-formed).
bool IsCutSequence(std::string_view rest) {
  // rest must be non-empty; callers check AtEnd first.
  auto lead = static_cast<unsigned char>(rest[0]);
  // Bytes needed by the lead byte; 0 for a byte that cannot start a multi-byte sequence, which
  // then never counts as cut.
  std::size_t need = lead >= 0xF0 && lead <= 0xF4   ? 4
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xC2 && lead <= 0xDF ? 2
                                                    : 0;
  // Example: lead 0xE2 needs 3 bytes; with only 2 left and the second a continuation byte, the
  // sequence is cut.
  if (need <= rest.size()) return false;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

// Printable ASCII is shown as itself and any other byte as \xNN, so byte 0x0A gives "\x0A" in
// error text.
std::string TagText(char tag) {
  auto b = static_cast<unsigned char>(tag);
  if (b >= 0x20 && b < 0x7F) return std::string(1, tag);
  return fmt::format("\\x{:02X}", b);
}

std::pair<Value, base::Error> Unserialize(std::string_view data) {
  Reader reader(data);
  auto [value, err] = reader.Read();
  // Bytes left over after a whole value are an error here, unlike Reader::Read, which stops right
  // after the value.
  if (!err && !reader.AtEnd()) err = base::Error("unexpected bytes after the value");
  return {std::move(value), err};
}

std::pair<Value, base::Error> Reader::Read() {
  // Errors are sticky: once one is recorded, every Read returns it without reading.
  if (error_) return {Value(), error_};
  if (AtEnd()) return {Value(), base::Error(std::string(kEof))};
  Value out;
  if (!ReadValue(out, 0)) return {Value(), error_};
  return {std::move(out), base::Error()};
}

// Returns the exact bytes of the next value by slicing from the start position to where Read
// stopped.
std::pair<std::string_view, base::Error> Reader::ReadRaw() {
  std::size_t start = pos_;
  auto [value, err] = Read();
  if (err) return {std::string_view(), err};
  return {data_.substr(start, pos_ - start), base::Error()};
}

// Forgets references and class definitions so a following value cannot refer to earlier ones; pos_
// and any recorded error stay.
void Reader::Reset() {
  slots_.clear();
  classes_.clear();
}

std::optional<char> Reader::Peek() const {
  if (AtEnd()) return std::nullopt;
  return data_[pos_];
}

bool Reader::Skip(char c) {
  if (AtEnd() || data_[pos_] != c) return false;
  ++pos_;
  return true;
}

// Keeps only the first error, the one raised where reading failed; always returns false for use in
// return statements.
bool Reader::Fail(std::string text) {
  if (!error_) error_ = base::Error(std::move(text));
  return false;
}

bool Reader::Expect(char c) {
  if (AtEnd()) return Eof();
  char got = data_[pos_];
  if (got != c) {
    return Fail(fmt::format("Tag '{}' expected, but '{}' found in stream", c, TagText(got)));
  }
  ++pos_;
  return true;
}

std::size_t Reader::TakeSlot(Value v, bool open) {
  slots_.push_back(Slot{std::move(v), open});
  return slots_.size() - 1;
}

bool Reader::ReadValue(Value& out, int depth) {
  if (AtEnd()) return Eof();
  // The tag byte is consumed before dispatch.
  return ReadValueWithTag(data_[pos_++], out, depth);
}

bool Reader::ReadValueWithTag(char tag, Value& out, int depth) {
  switch (tag) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      // Single-digit tags carry the integers 0 to 9 directly.
      out = Value(tag - '0');
      return true;
    case 'i':
      return ReadInteger(false, out);
    case 'l':
      return ReadInteger(true, out);
    case 'd':
      return ReadDouble(out);
    case 'N':
      out = Value(std::numeric_limits<double>::quiet_NaN());
      return true;
    case 'I': {
      if (AtEnd()) return Eof();
      char sign = data_[pos_++];
      if (sign != '+' && sign != '-') {
        return Fail(fmt::format("Tag '+' expected, but '{}' found in stream", TagText(sign)));
      }
      double inf = std::numeric_limits<double>::infinity();
      out = Value(sign == '+' ? inf : -inf);
      return true;
    }
    case 'n':
      out = Value();
      return true;
    case 'e':
      out = Value(std::string());
      return true;
    case 't':
      out = Value(true);
      return true;
    case 'f':
      out = Value(false);
      return true;
    case 'u':
      return ReadUtf8Char(out);
    case 's':
      return ReadString(out);
    case 'b':
      return ReadBytes(out);
    case 'g':
      return ReadGuid(out);
    case 'D':
    case 'T':
      return ReadTime(tag, out);
    case 'a':
      return ReadList(out, depth + 1);
    case 'm':
      return ReadMap(out, depth + 1);
    case 'c': {
      // Class definitions are not values: an object of some class follows.
      if (!ReadClass()) return false;
      // Several definitions may precede the object; each gets the next index in classes_.
      while (Skip('c')) {
        if (!ReadClass()) return false;
      }
      if (!Expect('o')) return false;
      return ReadObject(out, depth + 1);
    }
    case 'o':
      return ReadObject(out, depth + 1);
    case 'r':
      // In simple mode references fall through to the unexpected-tag error.
      if (!simple_) return ReadRef(out);
      break;
    default:
      break;
  }
  return Fail(fmt::format("Unexpected serialize tag '{}' in stream", TagText(tag)));
}

bool Reader::ReadNumberText(std::string_view& text) {
  // The number runs to the next ';'; with none left the input counts as truncated.
  std::size_t end = data_.find(';', pos_);
  if (end == std::string_view::npos) return Eof();
  text = data_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return true;
}

bool Reader::ReadInteger(bool is_long, Value& out) {
  std::string_view text;
  if (!ReadNumberText(text)) return false;
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Example: "i+007;" passes this check, has its zeros stripped to "7" and reads as 7, while
  // "i1x;" fails.
  if (!std::all_of(digits.begin(), digits.end(), IsDigit)) {
    return Fail(fmt::format("bad {} text \"{}\"", is_long ? "long" : "integer", RepairUtf8(text)));
  }
  std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view() : digits.substr(first);
  // Only zeros, or no digits at all after an optional sign, give 0, so "-0" and an empty text both
  // read as 0.
  if (digits.empty()) {
    out = Value(0);
    return true;
  }
  std::string signed_text = negative ? "-" : "";
  signed_text.append(digits);
  std::int64_t v = 0;
  // A text that does not fit std::int64_t fails from_chars as out of range and becomes a BigInt
  // built from the normalised decimal text.
  auto res = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
  if (res.ec == std::errc()) {
    out = Value(v);
  } else {
    out = Value(BigInt{std::move(signed_text)});
  }
  return true;
}

bool Reader::ReadDouble(Value& out) {
  std::string_view text;
  if (!ReadNumberText(text)) return false;
  std::string_view body = text;
  // from_chars does not accept a leading '+', so it is removed; "d+1.5;" reads as 1.5.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double d = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), d);
  // The whole text must parse; "1.5x" stops early and is refused.
  bool whole = res.ptr == body.data() + body.size();
  // No Hprose writer sends a text outside the double range; such input is refused.
  if (body.empty() || !whole || res.ec != std::errc()) {
    return Fail(fmt::format("bad double text \"{}\"", RepairUtf8(text)));
  }
  out = Value(d);
  return true;
}

bool Reader::ReadUtf8Char(Value& out) {
  if (AtEnd()) return Eof();
  std::string_view rest = data_.substr(pos_);
  // A 'u' carries one character with no length; its byte count comes from the UTF-8 lead byte.
  std::size_t n = Utf8SequenceLength(rest);
  if (n == 0) {
    if (IsCutSequence(rest)) return Eof();
    return Fail("bad utf-8 encoding");
  }
  // Four-byte sequences lie outside the BMP and cannot be a single 'u' character.
  if (n == 4) return Fail("bad utf-8 encoding: a `u` character must be in the BMP");
  out = Value(std::string(rest.substr(0, n)));
  pos_ += n;
  return true;
}

bool Reader::ReadCount(char end, std::size_t& n) {
  n = 0;
  while (true) {
    if (AtEnd()) return Eof();
    char c = data_[pos_];
    // The terminator right away, with no digits, gives a count of 0.
    if (c == end) {
      ++pos_;
      return true;
    }
    if (!IsDigit(c)) {
      return Fail(fmt::format("Tag '{}' expected, but '{}' found in stream", end, TagText(c)));
    }
    n = n * 10 + static_cast<std::size_t>(c - '0');
    // Stop long before the number overflows; a count beyond the input is
    // reported as truncation by the caller.
    if (n > kMaxCount) return Fail("count too large");
    ++pos_;
  }
}

bool Reader::ReadStringBody(std::string& out) {
  // The count is in UTF-16 units: each one- to three-byte character counts 1 and each four-byte
  // character counts 2.
  std::size_t units = 0;
  if (!ReadCount('"', units)) return false;
  std::size_t start = pos_;
  std::size_t seen = 0;
  while (seen < units) {
    if (AtEnd()) return Eof();
    std::string_view rest = data_.substr(pos_);
    std::size_t n = Utf8SequenceLength(rest);
    if (n == 0) {
      if (IsCutSequence(rest)) return Eof();
      return Fail("bad utf-8 encoding");
    }
    // A count ending inside a surrogate pair still takes the whole character,
    // as the Go and JS readers do.
    seen += n == 4 ? 2 : 1;
    pos_ += n;
  }
  // The result keeps the original UTF-8 bytes between the two quotes.
  out.assign(data_.substr(start, pos_ - start));
  return Expect('"');
}

bool Reader::ReadString(Value& out) {
  std::string s;
  if (!ReadStringBody(s)) return false;
  out = Value(std::move(s));
  // The string takes a reference slot, closed at once since it holds no children.
  TakeSlot(out, false);
  return true;
}

bool Reader::ReadBytes(Value& out) {
  std::size_t n = 0;
  if (!ReadCount('"', n)) return false;
  // Byte strings are raw: n bytes are copied with no UTF-8 check.
  if (data_.size() - pos_ < n) return Eof();
  out = Value(Bytes{std::string(data_.substr(pos_, n))});
  pos_ += n;
  if (!Expect('"')) return false;
  TakeSlot(out, false);
  return true;
}

bool Reader::ReadGuid(Value& out) {
  if (!Expect('{')) return false;
  if (data_.size() - pos_ < 36) return Eof();
  std::string_view text = data_.substr(pos_, 36);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the layout is checked: dashes at 8, 13, 18 and 23, hex digits of either case elsewhere.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return Fail("bad GUID");
  }
  pos_ += 36;
  if (!Expect('}')) return false;
  out = Value(Guid{std::string(text)});
  TakeSlot(out, false);
  return true;
}

bool Reader::ReadDigits(int width, int& out) {
  out = 0;
  for (int i = 0; i < width; ++i) {
    if (AtEnd()) return Eof();
    char c = data_[pos_];
    if (!IsDigit(c))
      return Fail(fmt::format("bad date/time: digit expected, but '{}' found", TagText(c)));
    out = out * 10 + (c - '0');
    ++pos_;
  }
  return true;
}

bool Reader::ReadTime(char tag, Value& out) {
  DateTime t;
  if (tag == 'D') {
    if (!ReadDigits(4, t.year) || !ReadDigits(2, t.month) || !ReadDigits(2, t.day)) return false;
    // A date with no 'T' after it has no time part: clearing tag skips the time branch, so the
    // zone byte follows the date.
    if (!Skip('T')) tag = 0;  // date only
  }
  if (tag == 'T' || tag == 'D') {
    if (!ReadDigits(2, t.hour) || !ReadDigits(2, t.minute) || !ReadDigits(2, t.second)) {
      return false;
    }
    if (Skip('.')) {
      std::size_t start = pos_;
      int value = 0;
      // At most 9 fraction digits are read; a tenth digit is left for the zone check, which
      // refuses it.
      while (!AtEnd() && IsDigit(data_[pos_]) && pos_ - start < 9) {
        value = value * 10 + (data_[pos_] - '0');
        ++pos_;
      }
      std::size_t width = pos_ - start;
      if (width != 3 && width != 6 && width != 9) {
        if (AtEnd()) return Eof();
        return Fail("bad date/time: the fraction must have 3, 6 or 9 digits");
      }
      // Scales to nanoseconds: ".123" gives 123000000 and ".123456" gives 123456000.
      t.nanosecond = width == 3 ? value * 1'000'000 : width == 6 ? value * 1'000 : value;
    }
  }
  if (AtEnd()) return Eof();
  char zone = data_[pos_++];
  // 'Z' marks UTC and ';' local time.
  if (zone != 'Z' && zone != ';') {
    return Fail(fmt::format("Tag 'Z' expected, but '{}' found in stream", TagText(zone)));
  }
  t.utc = zone == 'Z';
  // Each field is checked only against its own range; year and nanosecond are not range-checked
  // here.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 59) {
    return Fail("bad date/time: field out of range");
  }
  out = Value(t);
  TakeSlot(out, false);
  return true;
}

// One budget is shared by every reserve call in the read: each container reserves at most what is
// left, and elements past the reservation are still appended.
std::size_t Reader::Reservable(std::size_t n) {
  std::size_t r = std::min(n, reserve_budget_);
  reserve_budget_ -= r;
  return r;
}

bool Reader::ReadList(Value& out, int depth) {
  // depth was already incremented by ReadValueWithTag for this container.
  if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  std::size_t n = 0;
  if (!ReadCount('{', n)) return false;
  // Every element takes at least one byte: a larger count is truncated input.
  if (n > data_.size() - pos_) return Eof();
  out = Value::NewList();
  Value::List& items = *out.MutableList();
  items.reserve(Reservable(n));
  // The slot is taken before the elements, so the list's index precedes its children's; it stays
  // open until '}', so a reference to the list from inside it is refused as cyclic.
  std::size_t slot = TakeSlot(out, true);
  for (std::size_t i = 0; i < n; ++i) {
    Value item;
    if (!ReadValue(item, depth)) return false;
    items.push_back(std::move(item));
  }
  if (!Expect('}')) return false;
  slots_[slot].open = false;
  return true;
}

bool Reader::ReadMap(Value& out, int depth) {
  if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  std::size_t n = 0;
  if (!ReadCount('{', n)) return false;
  // Each entry needs a key and a value, so at least two bytes.
  if (n > (data_.size() - pos_) / 2) return Eof();
  out = Value::NewMap();
  Value::Map& entries = *out.MutableMap();
  entries.reserve(Reservable(n));
  std::size_t slot = TakeSlot(out, true);
  for (std::size_t i = 0; i < n; ++i) {
    Value key, value;
    // Keys may be any value; entries keep their input order.
    if (!ReadValue(key, depth) || !ReadValue(value, depth)) return false;
    entries.emplace_back(std::move(key), std::move(value));
  }
  if (!Expect('}')) return false;
  slots_[slot].open = false;
  return true;
}

bool Reader::ReadClass() {
  auto cls = std::make_shared<ClassInfo>();
  std::size_t n = 0;
  // The class name is read without an 's' tag and takes no slot.
  if (!ReadStringBody(cls->name) || !ReadCount('{', n)) return false;
  if (n > data_.size() - pos_) return Eof();
  cls->members.reserve(Reservable(n));
  for (std::size_t i = 0; i < n; ++i) {
    auto tag = Peek();
    if (!tag) return Eof();
    Value name;
    // A member name must start as a string, a one-character string, an empty string or a
    // reference.
    if (*tag != 's' && *tag != 'u' && *tag != 'e' && *tag != 'r') {
      return Fail(fmt::format("Tag 's' expected, but '{}' found in stream", TagText(*tag)));
    }
    // Strings read here take reference slots like any other, so later 'r' indexes count them.
    if (!ReadValue(name, 0)) return false;
    const std::string* text = name.AsString();
    // A reference that resolves to a non-string value is refused.
    if (!text) return Fail("a class member name must be a string");
    cls->members.push_back(*text);
  }
  if (!Expect('}')) return false;
  // Appended in order, so the first definition is class 0.
  classes_.push_back(std::move(cls));
  return true;
}

bool Reader::ReadObject(Value& out, int depth) {
  if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  std::size_t index = 0;
  if (!ReadCount('{', index)) return false;
  // This count is the class index, checked against the definitions seen so far.
  if (index >= classes_.size()) return Fail(fmt::format("class index {} is not defined", index));
  const auto& cls = classes_[index];
  std::vector<Value> values;
  values.reserve(Reservable(cls->members.size()));
  // The object is created empty, then filled with one value per member name, in member order.
  out = Value::NewObject(cls, std::move(values));
  Object& obj = *out.MutableObject();
  std::size_t slot = TakeSlot(out, true);
  for (std::size_t i = 0; i < cls->members.size(); ++i) {
    Value item;
    if (!ReadValue(item, depth)) return false;
    obj.values.push_back(std::move(item));
  }
  if (!Expect('}')) return false;
  slots_[slot].open = false;
  return true;
}

bool Reader::ReadRef(Value& out) {
  std::size_t index = 0;
  if (!ReadCount(';', index)) return false;
  // References index slots_ in the order values were started, counting from 0.
  if (index >= slots_.size()) return Fail(fmt::format("reference {} is out of range", index));
  // A container still being read is open, and referring to it would need a cycle.
  if (slots_[index].open) return Fail(fmt::format("cyclic reference {} is not supported", index));
  out = slots_[index].value;
  return true;
}

}  // namespace velmor::hprose
