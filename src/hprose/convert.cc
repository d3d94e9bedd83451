/*
 * Converts decoded hprose Values to the string, int64, bool, double, DateTime and byte forms that
 * callers ask for, answering an empty base::Error on success. The numeric, time and byte
 * conversions reset their output first, and null converts to the zero or empty value of every
 * target. Strings are parsed with the charconv routines, and doubles become text the way a
 * JavaScript client writes them. FindMember looks up a member of an object or a string-keyed map,
 * first exactly and then ignoring ASCII case.
 */
#include "hprose/convert.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "hprose/utf8.h"

namespace velmor::hprose {

namespace {

// The text a JavaScript client writes for `d` (Number.prototype.toString),
// which is where double values of calls come from: "1700000000000", "1e+21".
std::string FormatDoubleLikeJs(double d) {
  // NaN and the infinities take fixed spellings. Both zeros compare equal to 0, so -0 also gives
  // "0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return "0";
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that round-trip:
  // 1700000000000 becomes 1.7e+12.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // n is the number of digits before the decimal point: exponent 12 gives n = 13.
  int n = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;  // position of the point
  int k = static_cast<int>(digits.size());
  // With k significant digits and point position n, up to 21 integer digits are written out in
  // full. Digits 17 with n = 13 give 1700000000000, while 1e21 has n = 22 and falls through to the
  // exponent form 1e+21.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The exponent is n - 1 with an explicit sign and no zero padding, so 1e-7 prints as 1e-7.
    fmt::format_to(std::back_inserter(out), "e{}{}", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
  }
  return out;
}

// Parses optional sign and decimal digits; wraps values up to 2^64-1 into
// int64 the way an unsigned conversion would.
bool ParseIntegerText(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone sign or empty text is not a number.
  if (text.empty()) return false;
  std::uint64_t magnitude = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Every byte must be consumed, so "12x" or " 12" fails; magnitudes beyond 2^64-1 fail as out of
  // range.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return false;
    }
    // The negation happens in uint64, so a magnitude of 2^63 lands on int64's minimum without
    // signed overflow.
    out = static_cast<std::int64_t>(0 - magnitude);
  } else {
    // Magnitudes above int64's maximum wrap: 18446744073709551615 becomes -1.
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded; any other byte must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

base::Error CastError(const Value& v, std::string_view target) {
  return base::Errorf("can't convert {} to {}", KindName(v.kind()), target);
}

base::Error ValueToString(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.clear();
      return {};
    case Value::Kind::kBool:
      out = *v.AsBool() ? "true" : "false";
      return {};
    case Value::Kind::kInt:
      out = std::to_string(*v.AsInt());
      return {};
    case Value::Kind::kDouble:
      out = FormatDoubleLikeJs(*v.AsDouble());
      return {};
    case Value::Kind::kBigInt:
      // Big integers and GUIDs already carry their text, which is answered unchanged.
      out = v.AsBigInt()->text;
      return {};
    case Value::Kind::kString:
      out = *v.AsString();
      return {};
    case Value::Kind::kBytes:
      out = v.AsBytes()->data;
      return {};
    case Value::Kind::kGuid:
      out = v.AsGuid()->text;
      return {};
    case Value::Kind::kTime:
      out = v.AsTime()->ToString();
      return {};
    // Every kind not handled above has no string form, and out is left as it was.
    default:
      return CastError(v, "string");
  }
}

base::Error ValueToInt64(const Value& v, std::int64_t& out) {
  out = 0;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return {};
    case Value::Kind::kBool:
      out = *v.AsBool() ? 1 : 0;
      return {};
    case Value::Kind::kInt:
      out = *v.AsInt();
      return {};
    case Value::Kind::kDouble: {
      // The fraction is dropped toward zero first, so -2.7 gives -2.
      double d = std::trunc(*v.AsDouble());
      // Values in [-2^63, 2^63) convert directly. Values in [2^63, 2^64) wrap through uint64 as
      // ParseIntegerText does, so 2^63 becomes int64's minimum.
      if (d >= -0x1p63 && d < 0x1p63) {
        out = static_cast<std::int64_t>(d);
      } else if (d >= 0 && d < 0x1p64) {
        out = static_cast<std::int64_t>(static_cast<std::uint64_t>(d));
      } else {
        return CastError(v, "int");  // NaN, the infinities, out of range
      }
      return {};
    }
    case Value::Kind::kBigInt:
      if (!ParseIntegerText(v.AsBigInt()->text, out)) {
        return base::Errorf("integer {} out of range", v.AsBigInt()->text);
      }
      return {};
    case Value::Kind::kString: {
      const std::string& s = *v.AsString();
      // An empty string gives 0 without error, the same as null.
      if (s.empty()) return {};
      if (!ParseIntegerText(s, out)) {
        return base::Errorf("can't convert string \"{}\" to int", RepairUtf8(s));
      }
      return {};
    }
    case Value::Kind::kTime: {
      // A time converts to its count of nanoseconds since its time point's epoch.
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
          v.AsTime()->ToTimePoint().time_since_epoch());
      out = ns.count();
      return {};
    }
    default:
      return CastError(v, "int");
  }
}

base::Error ValueToBool(const Value& v, bool& out) {
  out = false;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return {};
    case Value::Kind::kBool:
      out = *v.AsBool();
      return {};
    case Value::Kind::kInt:
      out = *v.AsInt() != 0;
      return {};
    case Value::Kind::kDouble:
      out = *v.AsDouble() != 0;  // NaN is true
      return {};
    case Value::Kind::kBigInt:
      // Any big integer counts as true, without looking at its text.
      out = true;
      return {};
    case Value::Kind::kString: {
      const std::string& s = *v.AsString();
      // Only these spellings are accepted; any other text, such as "yes", is an error rather than
      // false.
      if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "False" ||
          s == "FALSE") {
        return {};
      }
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") {
        out = true;
        return {};
      }
      return base::Errorf("can't convert string \"{}\" to bool", RepairUtf8(s));
    }
    default:
      return CastError(v, "bool");
  }
}

base::Error ValueToDouble(const Value& v, double& out) {
  out = 0;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return {};
    case Value::Kind::kBool:
      out = *v.AsBool() ? 1 : 0;
      return {};
    case Value::Kind::kInt:
      out = static_cast<double>(*v.AsInt());
      return {};
    case Value::Kind::kDouble:
      out = *v.AsDouble();
      return {};
    case Value::Kind::kBigInt:
    case Value::Kind::kString: {
      std::string_view s =
          v.AsString() ? std::string_view(*v.AsString()) : std::string_view(v.AsBigInt()->text);
      if (s.empty()) return {};
      // A leading '+' is dropped before from_chars. "+1.5" then parses as 1.5, while "1.5 " fails
      // because every byte must be consumed.
      if (s.front() == '+') s.remove_prefix(1);
      auto res = std::from_chars(s.data(), s.data() + s.size(), out);
      if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
        return base::Errorf("can't convert string \"{}\" to float64", RepairUtf8(s));
      }
      return {};
    }
    default:
      return CastError(v, "float64");
  }
}

base::Error ValueToTime(const Value& v, DateTime& out) {
  out = DateTime{};
  if (const DateTime* t = v.AsTime()) {
    out = *t;
    return {};
  }
  const std::string* s = v.AsString();
  // Null and the empty string give the default DateTime; any non-empty string is refused rather
  // than parsed.
  if (v.IsNull() || (s && s->empty())) return {};
  return CastError(v, "time");
}

base::Error ValueToBytes(const Value& v, Bytes& out) {
  out.data.clear();
  if (const Bytes* b = v.AsBytes()) {
    out = *b;
    return {};
  }
  if (const std::string* s = v.AsString()) {
    // A string's bytes are copied as they are, without any UTF-8 check.
    out.data = *s;
    return {};
  }
  if (v.IsNull()) return {};
  return CastError(v, "[]byte");
}

namespace detail {

const Value* FindMember(const Value& v, std::string_view name) {
  if (const Object* obj = v.AsObject()) {
    // An object without a class has no member names to match.
    if (!obj->cls) return nullptr;
    const auto& members = obj->cls->members;
    // Only positions present in both the member names and the values are searched, so any surplus
    // on either side is ignored.
    std::size_t n = std::min(members.size(), obj->values.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (members[i] == name) return &obj->values[i];
    }
    // All members are checked exactly before any are checked ignoring case. With members Name and
    // name, looking up name gives the second.
    for (std::size_t i = 0; i < n; ++i) {
      if (EqualsIgnoreCase(members[i], name)) return &obj->values[i];
    }
    return nullptr;
  }
  if (const Value::Map* map = v.AsMap()) {
    for (const auto& [key, value] : *map) {
      // Only string keys are considered; integer or other keys never match a name.
      if (const std::string* k = key.AsString(); k && *k == name) return &value;
    }
    for (const auto& [key, value] : *map) {
      if (const std::string* k = key.AsString(); k && EqualsIgnoreCase(*k, name)) return &value;
    }
  }
  return nullptr;
}

}  // namespace detail

}  // namespace velmor::hprose
