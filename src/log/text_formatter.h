// TextFormatter: the line layout of the log.
//
//   [L][YYYY-MM-DD HH:MM:SS.ffff][id] file:line message {a:1, b:two} \n
//
// L is the level letter; the time is the entry's local time with four
// digits of the fraction of the second; the id part appears only when the
// entry has a "vlog_id" field (which is then not repeated among the fields);
// the braces appear only when other fields remain, keys in ascending byte
// order, strings unchanged and other values in their default text form,
// records with their field names. A line without fields ends with the
// message, a blank and the line break.
//
// Thread-safety: Format keeps a one-second cache of the time text and must
// not be called concurrently on one formatter (the logger calls it under its
// lock).
#pragma once

#include <ctime>
#include <string>

#include "log/logger.h"

namespace velmor::log {

// The default time layout (strftime, plus "%f" for the four fraction digits).
inline constexpr const char* kDefaultTimestampFormat = "%Y-%m-%d %H:%M:%S.%f";

class TextFormatter : public Formatter {
 public:
  // strftime layout of the time stamp; "%f" stands for four digits of the
  // fraction of the second (ten-thousandths, trailing zeros kept).
  std::string TimestampFormat = kDefaultTimestampFormat;
  // False: field keys are written in ascending byte order (fields are kept
  // sorted, so the flag changes nothing; kept for configuration parity).
  bool DisableSorting = false;

  base::Error Format(const Entry& entry, std::string& out) override;

 private:
  void AppendTime(Clock::time_point t, std::string& out);

  // Cache of the time text for one second of one layout.
  std::time_t cached_second_ = -1;
  std::string cached_layout_;
  std::string cached_head_;  // text before "%f"
  std::string cached_tail_;  // text after "%f"
  bool cached_has_fraction_ = false;
};

}  // namespace velmor::log
