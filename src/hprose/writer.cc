/*
 * Turns a Value tree into Hprose text. WriteValue sends each kind to a Write* method, and each of
 * those appends its tag and payload to out_. Referenceable values take numbered slots in the order
 * they are written: next_slot_ counts them, and per-kind maps record them so that a value met
 * again is written as "r<slot>;". classes_ gives each class its index. Reset() clears these tables
 * for a new scope, and the first error stops all further writing.
 */
#include "hprose/writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "hprose/utf8.h"

namespace velmor::hprose {

namespace {

// Writes the count only when it is not zero, so an empty list comes out as a{} and empty bytes as
// b"".
void AppendCount(std::string& out, std::size_t n) {
  if (n > 0) fmt::format_to(std::back_inserter(out), "{}", n);
}

}  // namespace

// Rebuilds the shortest scientific form from std::to_chars as mantissa digits without the point,
// then places the point by the exponent. Example: 12.5 gives "1.25e+01", so the digits are "125"
// with exponent 1, which yields "12.5". Likewise 1500 gives digits "15" with exponent 3, padded
// with zeros to "1500", and 0.1 gives exponent -1, which yields "0.1".
std::string FormatDouble(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+08"
  // The sign is taken off first, so -0.0, written "-0e+00", comes out as "-0".
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string out = negative ? "-" : "";
  // Exponent form: 123456789.123 has exponent 8, giving "1.23456789123e+08", and 1e-07 has
  // exponent -7, below -4, so it stays "1e-07"; the exponent gets at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

// Writes the date part unless the value is a time of day on 1970-01-01, and the time part unless
// it is exactly midnight, so midnight of that day still writes its date. The fraction uses the
// fewest of 3, 6 or 9 digits that hold it: 123000000 ns gives ".123", 123456000 gives ".123456",
// and 0 gives none. 'Z' ends a UTC value and ';' any other.
std::string FormatTime(const DateTime& t) {
  std::string out;
  auto it = std::back_inserter(out);
  bool midnight = t.hour == 0 && t.minute == 0 && t.second == 0 && t.nanosecond == 0;
  bool epoch_day = t.year == 1970 && t.month == 1 && t.day == 1;
  if (midnight || !epoch_day) fmt::format_to(it, "D{:04}{:02}{:02}", t.year, t.month, t.day);
  if (!midnight) {
    fmt::format_to(it, "T{:02}{:02}{:02}", t.hour, t.minute, t.second);
    if (t.nanosecond % 1'000'000 == 0) {
      if (t.nanosecond != 0) fmt::format_to(it, ".{:03}", t.nanosecond / 1'000'000);
    } else if (t.nanosecond % 1'000 == 0) {
      fmt::format_to(it, ".{:06}", t.nanosecond / 1'000);
    } else {
      fmt::format_to(it, ".{:09}", t.nanosecond);
    }
  }
  out.push_back(t.utc ? 'Z' : ';');
  return out;
}

std::string Serialize(const Value& value, RefMode mode) {
  Writer w(mode);
  w.Write(value);
  return w.Take();
}

void Writer::Write(const Value& value) {
  WriteValue(value, 0);
}

void Writer::Reset() {
  next_slot_ = 0;
  containers_.clear();
  held_.clear();
  strings_.clear();
  bytes_.clear();
  guids_.clear();
  times_.clear();
  classes_.clear();
}

void Writer::Fail(std::string text) {
  if (!error_) error_ = base::Error(std::move(text));
}

// Every value passed here takes a slot even when untracked, so slot numbers stay aligned with a
// reader that counts them all. Example in kValue mode: the first "hello" takes slot 0, and a later
// one writes "r0;" and takes no slot. A true answer means the caller writes nothing more.
template <typename Key>
bool Writer::WriteRefOrTakeSlot(std::unordered_map<Key, std::size_t>& known, const Key& key,
                                bool track) {
  if (track) {
    auto it = known.find(key);
    if (it != known.end()) {
      fmt::format_to(std::back_inserter(out_), "r{};", it->second);
      return true;
    }
    known.emplace(key, next_slot_);
  }
  ++next_slot_;
  return false;
}

bool Writer::WriteContainerRefOrTakeSlot(const Value& value) {
  bool track = mode_ != RefMode::kNone;
  if (WriteRefOrTakeSlot(containers_, value.Identity(), track)) return true;
  if (track) held_.push_back(value);
  return false;
}

// After an error nothing more is appended, for this value or any later one.
void Writer::WriteValue(const Value& value, int depth) {
  if (error_) return;
  switch (value.kind()) {
    case Value::Kind::kNull:
      out_.push_back('n');
      break;
    case Value::Kind::kBool:
      out_.push_back(*value.AsBool() ? 't' : 'f');
      break;
    case Value::Kind::kInt:
      WriteInt(*value.AsInt());
      break;
    case Value::Kind::kDouble:
      WriteDouble(*value.AsDouble());
      break;
    case Value::Kind::kBigInt:
      fmt::format_to(std::back_inserter(out_), "l{};", value.AsBigInt()->text);
      break;
    case Value::Kind::kString:
      WriteString(*value.AsString());
      break;
    case Value::Kind::kBytes:
      WriteBytes(*value.AsBytes());
      break;
    case Value::Kind::kGuid:
      WriteGuid(*value.AsGuid());
      break;
    case Value::Kind::kTime:
      WriteTime(*value.AsTime());
      break;
    case Value::Kind::kList:
      WriteList(value, depth + 1);
      break;
    case Value::Kind::kMap:
      WriteMap(value, depth + 1);
      break;
    case Value::Kind::kObject:
      WriteObject(value, depth + 1);
      break;
  }
}

// Picks the shortest form: 0 to 9 as one digit ("7"), other 32-bit values as "i-42;", and wider
// ones as "l3000000000;".
void Writer::WriteInt(std::int64_t i) {
  if (i >= 0 && i <= 9) {
    out_.push_back(static_cast<char>('0' + i));
  } else if (i >= std::numeric_limits<std::int32_t>::min() &&
             i <= std::numeric_limits<std::int32_t>::max()) {
    fmt::format_to(std::back_inserter(out_), "i{};", i);
  } else {
    fmt::format_to(std::back_inserter(out_), "l{};", i);
  }
}

void Writer::WriteDouble(double d) {
  if (std::isnan(d)) {
    out_.push_back('N');
  } else if (std::isinf(d)) {
    out_ += d > 0 ? "I+" : "I-";
  } else {
    out_.push_back('d');
    out_ += FormatDouble(d);
    out_.push_back(';');
  }
}

// Invalid UTF-8 is repaired first, so the length, the written bytes and the reference key all come
// from the repaired text. With zero UTF-16 units an "e" is written. With one unit a "u" is written
// plus the character, and no slot is taken. With more, the form is s5"hello" and a slot is taken.
void Writer::WriteString(std::string_view s) {
  std::string repaired;
  if (!IsValidUtf8(s)) {
    repaired = RepairUtf8(s);
    s = repaired;
  }
  std::size_t units = Utf16Length(s);
  if (units == 0) {
    out_.push_back('e');
    return;
  }
  if (units == 1) {
    out_.push_back('u');
    out_.append(s);
    return;
  }
  if (WriteRefOrTakeSlot(strings_, std::string(s), mode_ == RefMode::kValue)) return;
  fmt::format_to(std::back_inserter(out_), "s{}\"", units);
  out_.append(s);
  out_.push_back('"');
}

void Writer::WriteBytes(const Bytes& b) {
  if (WriteRefOrTakeSlot(bytes_, b.data, mode_ == RefMode::kValue)) return;
  out_.push_back('b');
  AppendCount(out_, b.data.size());
  out_.push_back('"');
  out_.append(b.data);
  out_.push_back('"');
}

void Writer::WriteGuid(const Guid& g) {
  if (WriteRefOrTakeSlot(guids_, g.text, mode_ == RefMode::kValue)) return;
  fmt::format_to(std::back_inserter(out_), "g{{{}}}", g.text);
}

// The year check comes first, so a failing date takes no slot. The key is the wire text, so in
// kValue mode two dates share a slot exactly when they format alike.
void Writer::WriteTime(const DateTime& t) {
  if (t.year < 0 || t.year > 9999) {
    Fail(fmt::format("year {} has no 4-digit form", t.year));
    return;
  }
  std::string text = FormatTime(t);
  if (WriteRefOrTakeSlot(times_, text, mode_ == RefMode::kValue)) return;
  out_ += text;
}

// The depth check precedes the slot, so a failed list takes none. A repeated list becomes a
// reference and its items are not visited again, which ends cycles outside kNone mode. A top-level
// list is at depth 1, so the 513th nested container fails.
void Writer::WriteList(const Value& value, int depth) {
  if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  if (WriteContainerRefOrTakeSlot(value)) return;
  const auto& items = *value.AsList();
  out_.push_back('a');
  AppendCount(out_, items.size());
  out_.push_back('{');
  for (const auto& item : items) WriteValue(item, depth);
  out_.push_back('}');
}

void Writer::WriteMap(const Value& value, int depth) {
  if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  if (WriteContainerRefOrTakeSlot(value)) return;
  const auto& entries = *value.AsMap();
  out_.push_back('m');
  AppendCount(out_, entries.size());
  out_.push_back('{');
  for (const auto& [k, v] : entries) {
    WriteValue(k, depth);
    WriteValue(v, depth);
  }
  out_.push_back('}');
}

// A class already in this scope, matched by pointer or by equal contents, is not written again;
// its position in classes_ is the index objects use. A new definition gives each member name a
// slot, registered in strings_ in kValue mode. emplace keeps any earlier slot for the same text.
std::size_t Writer::DefineClass(const std::shared_ptr<const ClassInfo>& cls) {
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    if (classes_[i] == cls || *classes_[i] == *cls) return i;
  }
  std::string name = IsValidUtf8(cls->name) ? cls->name : RepairUtf8(cls->name);
  fmt::format_to(std::back_inserter(out_), "c{}\"{}\"", Utf16Length(name), name);
  AppendCount(out_, cls->members.size());
  out_.push_back('{');
  for (const auto& raw : cls->members) {
    // Member names are always full `s` strings, never `u`, `e` or `r`.
    std::string member = IsValidUtf8(raw) ? raw : RepairUtf8(raw);
    if (mode_ == RefMode::kValue) strings_.emplace(member, next_slot_);
    ++next_slot_;
    out_.push_back('s');
    AppendCount(out_, Utf16Length(member));
    out_.push_back('"');
    out_ += member;
    out_.push_back('"');
  }
  out_.push_back('}');
  classes_.push_back(cls);
  return classes_.size() - 1;
}

// The repeat check runs before DefineClass, so a repeated object neither writes nor looks up its
// class. A first occurrence writes its class if new, then takes its own slot, so its slot number
// follows the member names' slots.
void Writer::WriteObject(const Value& value, int depth) {
  if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  const Object& obj = *value.AsObject();
  if (mode_ != RefMode::kNone) {
    auto it = containers_.find(value.Identity());
    if (it != containers_.end()) {
      fmt::format_to(std::back_inserter(out_), "r{};", it->second);
      return;
    }
  }
  static const auto kAnonymous = std::make_shared<const ClassInfo>();
  std::size_t index = DefineClass(obj.cls ? obj.cls : kAnonymous);
  // The object's slot comes after its class definition's member names.
  WriteContainerRefOrTakeSlot(value);
  fmt::format_to(std::back_inserter(out_), "o{}{{", index);
  // The class fixes how many values are written: missing ones become a default Value, extra ones
  // are left out, and an object without a class gets none.
  const auto member_count = obj.cls ? obj.cls->members.size() : 0;
  for (std::size_t i = 0; i < member_count; ++i) {
    WriteValue(i < obj.values.size() ? obj.values[i] : Value(), depth);
  }
  out_.push_back('}');
}

}  // namespace velmor::hprose
