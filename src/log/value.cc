/*
 * Turns Value and Fields into text when a line is written. AppendText gives the plain form and
 * AppendJson the JSON form; both visit the same variant, print the inline kinds directly and ask a
 * boxed value for its own text through BoxedValue::Append. JSON strings escape quotes, backslashes
 * and control characters. FieldsJson walks the map in its key order, so the object's keys come out
 * ascending.
 */
#include "log/value.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace velmor::log {

namespace {

// Merges the lambdas into one visitor with an overloaded operator() for each variant alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Only the quote, the backslash and bytes below 0x20 are escaped; bytes from 0x80 up pass through
// unchanged, so UTF-8 text is kept as is.
void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

template <typename Int>
void AppendInt(std::string& out, Int n) {
  // fmt::format_int renders into its own buffer, so no format string is parsed.
  fmt::format_int text(n);
  out.append(text.data(), text.size());
}

}  // namespace

void Value::AppendText(std::string& out) const {
  std::visit(Overloaded{
                 [&](std::monostate) { out.append("<nil>"); },
                 [&](bool b) { out.append(b ? "true" : "false"); },
                 [&](std::int64_t n) { AppendInt(out, n); },
                 [&](std::uint64_t n) { AppendInt(out, n); },
                 [&](double d) { fmt::format_to(std::back_inserter(out), "{}", d); },
                 [&](const std::string& s) { out.append(s); },
                 [&](const std::shared_ptr<const detail::BoxedValue>& b) { b->Append(out); },
             },
             v_);
}

std::string Value::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

void Value::AppendJson(std::string& out) const {
  std::visit(Overloaded{
                 [&](std::monostate) { out.append("null"); },
                 [&](bool b) { out.append(b ? "true" : "false"); },
                 [&](std::int64_t n) { AppendInt(out, n); },
                 [&](std::uint64_t n) { AppendInt(out, n); },
                 [&](double d) {
                   // JSON has no NaN or infinities; write them as strings.
                   if (std::isfinite(d)) {
                     fmt::format_to(std::back_inserter(out), "{}", d);
                   } else {
                     // fmt prints non-finite values as words, so infinity is written as the JSON
                     // string "inf" and NaN as "nan", not as bare tokens that would make the JSON
                     // invalid.
                     AppendJsonString(out, fmt::format("{}", d));
                   }
                 },
                 [&](const std::string& s) { AppendJsonString(out, s); },
                 [&](const std::shared_ptr<const detail::BoxedValue>& b) {
                   // A boxed value is rendered in its "%+v" text form first, then quoted as one
                   // JSON string.
                   std::string text;
                   b->Append(text);
                   AppendJsonString(out, text);
                 },
             },
             v_);
}

std::string FieldsJson(const Fields& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    // A comma goes before every key except the first; an empty map gives "{}".
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, key);
    out.push_back(':');
    value.AppendJson(out);
  }
  out.push_back('}');
  return out;
}

}  // namespace velmor::log
