// Reader: parses Hprose 2.0 bytes into Values.
//
// The Reader accepts every form any Hprose writer produces: the digit tags,
// `i`/`l` with an optional sign (an empty text is 0; a `l` beyond 64 bits
// becomes a BigInt), `d` in any strtod form, NaN, both infinities, `e`, `u`,
// `s` measured in UTF-16 units, bytes, GUIDs, the three date/time forms
// with 0, 3, 6 or 9 fraction digits, lists, maps, class definitions,
// objects and references (`r`), counted with the same slot rules as the
// Writer. Reset() starts a new scope.
//
// Every failure is an error value; malformed or truncated input never
// crashes or throws. Truncated input reports "unexpected EOF" (or "EOF"
// when nothing at all was there). A reference to a list, map or object that
// is still being read (a cycle) is refused: no caller here needs cyclic
// data, and refusing it keeps Values a tree of shared containers.
//
// Thread-safety: a Reader is used by one thread at a time; the bytes it
// reads must outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hprose/value.h"
#include "base/error.h"

namespace velmor::hprose {

// The error text for input that ends inside a value.
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
// The error text for input that ends before a value starts.
inline constexpr std::string_view kEof = "EOF";

class Reader {
 public:
  // `simple`: references are not allowed (the function-list form).
  explicit Reader(std::string_view data, bool simple = false)
      : data_(data), simple_(simple), reserve_budget_(data.size()) {}

  // Reads the next complete value.
  std::pair<Value, base::Error> Read();
  // Reads the next complete value and answers its bytes as they stand
  // (slots are counted as for Read, so later references stay right).
  std::pair<std::string_view, base::Error> ReadRaw();
  // Empties the reference and class tables (a new scope).
  void Reset();

  // The next byte without consuming it, or nullopt at the end.
  std::optional<char> Peek() const;
  // Consumes the next byte when it is `c`; answers whether it did.
  bool Skip(char c);
  bool AtEnd() const { return pos_ >= data_.size(); }
  std::size_t position() const { return pos_; }
  // Elements reserved ahead of reading so far, over every nesting level;
  // never more than the input's length in bytes.
  std::size_t reserved() const { return data_.size() - reserve_budget_; }

 private:
  struct Slot {
    Value value;
    bool open = false;  // a container whose children are still being read
  };

  bool ReadValue(Value& out, int depth);
  bool ReadValueWithTag(char tag, Value& out, int depth);
  bool ReadNumberText(std::string_view& text);
  bool ReadInteger(bool is_long, Value& out);
  bool ReadDouble(Value& out);
  bool ReadUtf8Char(Value& out);
  bool ReadCount(char end, std::size_t& n);
  bool ReadStringBody(std::string& out);
  bool ReadString(Value& out);
  bool ReadBytes(Value& out);
  bool ReadGuid(Value& out);
  bool ReadTime(char tag, Value& out);
  bool ReadDigits(int width, int& out);
  bool ReadList(Value& out, int depth);
  bool ReadMap(Value& out, int depth);
  bool ReadClass();
  bool ReadObject(Value& out, int depth);
  bool ReadRef(Value& out);
  bool Expect(char c);
  std::size_t TakeSlot(Value v, bool open);
  bool Fail(std::string text);
  bool Eof() { return Fail(std::string(kUnexpectedEof)); }
  // Room to reserve for a declared count of `n` elements: no more than
  // the budget left, which is then spent. Every element takes at least one
  // byte, so all levels together never reserve more than the input holds.
  std::size_t Reservable(std::size_t n);

  std::string_view data_;
  std::size_t pos_ = 0;
  const bool simple_;
  base::Error error_;
  std::vector<Slot> slots_;
  std::vector<std::shared_ptr<const ClassInfo>> classes_;
  std::size_t reserve_budget_;  // elements that may still be reserved ahead
};

// Parses `data` as exactly one value (trailing bytes are an error).
std::pair<Value, base::Error> Unserialize(std::string_view data);

// Text of a tag byte for error messages: the character, or \xNN.
std::string TagText(char tag);

}  // namespace velmor::hprose
