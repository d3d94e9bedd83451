// Writer: serializes Values into Hprose 2.0 bytes.
//
// The Writer keeps the two tables of a scope, as every Hprose peer does:
// reference slots (taken by `s` strings, bytes, GUIDs, dates, lists, maps,
// class member names and objects) and class definitions (each class is
// defined once per scope, just before its first object). Reset() starts a
// new scope; the RPC layer does so at every reply part.
//
// What is written as a reference (`r`) depends on the RefMode:
//   kNone      never; the "simple" form used for function lists;
//   kIdentity  a list, map or object met again (the same shared container),
//              as the Go server does for the same pointer; the default;
//   kValue     additionally any `s` string, bytes, GUID or date equal to
//              one written earlier in the scope, as the JS clients do.
//
// Strings that are not valid UTF-8 are repaired (ill-formed bytes become
// U+FFFD) so that every peer can read them.
//
// Thread-safety: a Writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hprose/value.h"
#include "base/error.h"

namespace velmor::hprose {

enum class RefMode { kNone, kIdentity, kValue };

// Deepest nesting of lists, maps and objects the codec accepts.
inline constexpr int kMaxDepth = 512;

class Writer {
 public:
  explicit Writer(RefMode mode = RefMode::kIdentity) : mode_(mode) {}

  // Appends one complete value. A value nested deeper than kMaxDepth (or a
  // cyclic one in kNone mode) or a date whose year has no 4-digit form sets
  // error() and leaves the output unusable.
  void Write(const Value& value);
  // Appends one byte as is (the RPC tags C, R, A, E, F, z).
  void WriteTag(char tag) { out_.push_back(tag); }
  // Empties the reference and class tables (a new scope); output is kept.
  void Reset();

  const std::string& data() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The first error met, or no error.
  const base::Error& error() const { return error_; }

 private:
  void WriteValue(const Value& value, int depth);
  void WriteInt(std::int64_t i);
  void WriteDouble(double d);
  void WriteString(std::string_view s);
  void WriteBytes(const Bytes& b);
  void WriteGuid(const Guid& g);
  void WriteTime(const DateTime& t);
  void WriteList(const Value& value, int depth);
  void WriteMap(const Value& value, int depth);
  void WriteObject(const Value& value, int depth);
  // Writes the class definition unless the scope has it; answers its index.
  std::size_t DefineClass(const std::shared_ptr<const ClassInfo>& cls);
  // Writes `r<slot>;` when `known` holds `key`; otherwise takes a slot for it.
  template <typename Key>
  bool WriteRefOrTakeSlot(std::unordered_map<Key, std::size_t>& known, const Key& key, bool track);
  // WriteRefOrTakeSlot for a list, map or object, which it keeps alive.
  bool WriteContainerRefOrTakeSlot(const Value& value);
  void Fail(std::string text);

  const RefMode mode_;
  std::string out_;
  base::Error error_;
  std::size_t next_slot_ = 0;
  std::unordered_map<const void*, std::size_t> containers_;
  // The containers behind containers_' keys, kept alive so that a freed
  // container's address cannot come back as a different one in this scope.
  std::vector<Value> held_;
  std::unordered_map<std::string, std::size_t> strings_;
  std::unordered_map<std::string, std::size_t> bytes_;
  std::unordered_map<std::string, std::size_t> guids_;
  std::unordered_map<std::string, std::size_t> times_;
  std::vector<std::shared_ptr<const ClassInfo>> classes_;
};

// Serializes one value in a fresh scope.
std::string Serialize(const Value& value, RefMode mode = RefMode::kIdentity);

// The shortest text that reads back as `d`, in the form Go's "%g" gives it:
// "3", "0.1", "1e+21", "1e-07", "1.23456789123e+08", "-0". `d` is finite.
std::string FormatDouble(double d);

// The wire form of a date/time value ("D20240102T030405.123Z").
std::string FormatTime(const DateTime& t);

}  // namespace velmor::hprose
