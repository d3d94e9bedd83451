/*
 * Converts request bytes into Calls and reply parts into bytes, using Reader and Writer.
 * ParseRequest answers the lone "z" function-list request directly. Otherwise it reads repeated C
 * name [args [t]] groups until z, resetting the reader's reference scope before each name and each
 * argument list. WriteReply writes each part with its own Writer and replaces a part that fails to
 * serialize with an E part.
 */
#include "hprose/protocol.h"

#include <fmt/format.h>

#include "hprose/convert.h"
#include "hprose/reader.h"
#include "hprose/writer.h"

namespace velmor::hprose {

namespace {

// When the reader has consumed all input the error is end-of-input; otherwise it names the byte at
// the reader's position.
base::Error UnexpectedTag(const Reader& reader, std::string_view data) {
  std::size_t pos = reader.position();
  if (pos >= data.size()) return base::Error(std::string(kUnexpectedEof));
  return base::Errorf("Unexpected serialize tag '{}' in stream", TagText(data[pos]));
}

}  // namespace

std::pair<Request, base::Error> ParseRequest(std::string_view data) {
  Request request;
  if (data.empty()) return {request, base::Error(std::string(kEof))};
  if (data[0] == 'z') {
    request.function_list = true;
    return {request, {}};
  }
  if (data[0] != 'C') return {request, base::Errorf("Wrong Request: \r\n{}", data)};

  Reader reader(data);
  while (reader.Skip('C')) {
    Call call;
    // Resetting here keeps references from an earlier call from resolving inside this one.
    reader.Reset();
    auto [name, err] = reader.Read();
    if (err) return {request, err};
    const std::string* text = name.AsString();
    if (!text) return {request, CastError(name, "string")};
    call.name = *text;
    // The argument list is a scope of its own, starting at slot 0.
    reader.Reset();
    // The argument list is optional, and the t flag is read only after one.
    if (reader.Peek() == 'a') {
      auto [args, args_err] = reader.Read();
      if (args_err) return {request, args_err};
      call.args = *args.AsList();
      call.by_ref = reader.Skip('t');
    }
    request.calls.push_back(std::move(call));
    auto next = reader.Peek();
    // After a call only another C or the closing z may follow; "Cs3\"foo\"x" stops at x.
    if (next != 'C' && next != 'z') return {request, UnexpectedTag(reader, data)};
  }
  if (!reader.Skip('z')) return {request, UnexpectedTag(reader, data)};
  return {request, {}};
}

std::string WriteReply(const std::vector<ReplyPart>& parts) {
  std::string out;
  for (const auto& part : parts) {
    Writer w;
    if (!part.error) {
      w.WriteTag('R');
      w.Write(part.result);
      if (part.args) {
        // The arguments get a scope of their own, separate from the result's.
        w.Reset();
        w.WriteTag('A');
        w.Write(Value::NewList(*part.args));
      }
    }
    // A writer error discards the whole part, R and A included, and an E part carrying the
    // writer's error text is written instead.
    if (part.error || w.error()) {
      Writer e;
      e.WriteTag('E');
      e.Write(Value(part.error ? part.error.Text() : w.error().Text()));
      out += e.data();
    } else {
      out += w.data();
    }
  }
  out.push_back('z');
  return out;
}

std::string WriteErrorReply(std::string_view text) {
  Writer w;
  w.WriteTag('E');
  w.Write(Value(text));
  w.WriteTag('z');
  return w.Take();
}

std::string WriteFunctionList(const std::vector<std::string>& names) {
  Writer w(RefMode::kNone);
  w.WriteTag('F');
  Value::List list(names.begin(), names.end());
  w.Write(Value::NewList(std::move(list)));
  w.WriteTag('z');
  return w.Take();
}

}  // namespace velmor::hprose
