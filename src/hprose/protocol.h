// The Hprose 2.0 RPC message layer: requests and replies as bytes.
//
//   request = "z"                               the function list
//           | 1*( "C" name [ args [ "t" ] ] ) "z"
//   reply   = "F" list-of-names "z"
//           | 1*( "R" value [ "A" args ] | "E" text ) "z"
//
// Every call starts a new scope, and so does its argument list (after the
// name); every reply part starts a new scope. This header only turns bytes
// into calls and parts into bytes; Service decides what to answer.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hprose/value.h"
#include "base/error.h"

namespace velmor::hprose {

// One call of a request.
struct Call {
  std::string name;         // as sent; matched without regard to ASCII case
  std::vector<Value> args;  // empty when the call carried no list
  bool by_ref = false;      // the `t` flag: the reply echoes the arguments
};

// A parsed request: either the function-list request or one or more calls.
struct Request {
  bool function_list = false;
  std::vector<Call> calls;
};

// Parses a whole request. Errors: "EOF" for empty input, "Wrong Request:
// \r\n<bytes>" when the first byte is neither C nor z, and the reader's
// errors for malformed or truncated calls.
std::pair<Request, base::Error> ParseRequest(std::string_view data);

// One part of a reply: a result (with the arguments when the call was by
// reference) or an error text.
struct ReplyPart {
  Value result;
  std::optional<std::vector<Value>> args;
  base::Error error;
};

// "R…"/"E…" for every part, in order, then "z". A result that cannot be
// serialized becomes an error part with the writer's error text.
std::string WriteReply(const std::vector<ReplyPart>& parts);

// "E<text>z": the answer to a request that failed as a whole.
std::string WriteErrorReply(std::string_view text);

// "F<list of names>z", written without references.
std::string WriteFunctionList(const std::vector<std::string>& names);

}  // namespace velmor::hprose
