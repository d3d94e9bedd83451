/*
 * Builds one text line per entry: level letter, local time, an optional id, the caller, the
 * message and the remaining fields, appended to the caller's buffer. The strftime work for the
 * time is cached per second and layout, so entries within one second only format their fraction
 * digits anew.
 */
#include "log/text_formatter.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>

namespace velmor::log {

namespace {

std::string StrfTime(const std::string& layout, const std::tm& tm) {
  if (layout.empty()) return {};
  char buffer[256];
  std::size_t n = std::strftime(buffer, sizeof buffer, layout.c_str(), &tm);
  return std::string(buffer, n);
}

}  // namespace

void TextFormatter::AppendTime(Clock::time_point t, std::string& out) {
  auto second = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t sec = Clock::to_time_t(second);
  if (sec != cached_second_ || TimestampFormat != cached_layout_) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    // Only the first "%f" is split out; with none, find gives npos and substr keeps the whole
    // layout as the head.
    std::size_t f = TimestampFormat.find("%f");
    cached_has_fraction_ = f != std::string::npos;
    cached_head_ = StrfTime(TimestampFormat.substr(0, f), tm);
    cached_tail_ = cached_has_fraction_ ? StrfTime(TimestampFormat.substr(f + 2), tm) : "";
    cached_second_ = sec;
    cached_layout_ = TimestampFormat;
  }
  out.append(cached_head_);
  if (cached_has_fraction_) {
    // The fraction is the microseconds past the second divided by 100: 34567 gives 345, printed as
    // "0345".
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - second).count();
    fmt::format_to(std::back_inserter(out), "{:04d}", micros / 100);
    out.append(cached_tail_);
  }
}

base::Error TextFormatter::Format(const Entry& entry, std::string& out) {
  out.push_back('[');
  out.append(LevelLetter(entry.Level));
  out.append("][");
  AppendTime(entry.Time, out);
  out.push_back(']');

  auto id = entry.Data.find("vlog_id");
  if (id != entry.Data.end()) {
    out.push_back('[');
    id->second.AppendText(out);
    out.push_back(']');
  }
  fmt::format_to(std::back_inserter(out), " {}:{} ", entry.Caller.file_name(), entry.Caller.line());
  out.append(entry.Message);
  out.push_back(' ');

  bool first = true;
  for (auto it = entry.Data.begin(); it != entry.Data.end(); ++it) {
    // The id field is already written in brackets, so it is skipped among the fields.
    if (it == id) continue;
    out.append(first ? "{" : ", ");
    first = false;
    out.append(it->first);
    out.push_back(':');
    it->second.AppendText(out);
  }
  if (!first) out.append("} ");
  out.push_back('\n');
  return {};
}

}  // namespace velmor::log
