// Fuzz target for the Hprose decoder and the RPC service.
//
// The first byte picks the mode; the rest is the input:
//   0  Reader (references allowed): Read until the end or an error, then
//      the same bytes through ReadRaw; a value that Unserialize accepts is
//      written again and must read back to the same bytes.
//   1  Reader in simple mode (no references).
//   2+ Service::Handle with an echo and a two-integer function registered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hprose/reader.h"
#include "hprose/service.h"
#include "hprose/writer.h"

namespace hp = velmor::hprose;

namespace {

// More reads than this on one input means the reader stopped advancing.
constexpr int kMaxReads = 100000;

void ReadAll(std::string_view data, bool simple) {
  hp::Reader reader(data, simple);
  for (int i = 0; i < kMaxReads && !reader.AtEnd(); ++i) {
    std::size_t before = reader.position();
    auto [value, err] = reader.Read();
    if (err) break;
    if (reader.position() == before) std::abort();  // a value that consumed nothing
  }
  hp::Reader raw(data, simple);
  for (int i = 0; i < kMaxReads && !raw.AtEnd(); ++i) {
    auto [bytes, err] = raw.ReadRaw();
    if (err || bytes.empty()) break;
  }
}

void RoundTrip(std::string_view data) {
  auto [value, err] = hp::Unserialize(data);
  if (err) return;
  std::string once = hp::Serialize(value);
  auto [again, err2] = hp::Unserialize(once);
  if (err2) std::abort();  // the writer's own output must read back
  if (hp::Serialize(again) != once) std::abort();
}

hp::Service& TheService() {
  static hp::Service* service = [] {
    auto* s = new hp::Service();
    s->AddFunction("echo", [](std::string text) { return text; });
    s->AddFunction("add", [](std::int64_t a, std::int64_t b) {
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) +
                                       static_cast<std::uint64_t>(b));
    });
    return s;
  }();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 3) {
    case 0:
      ReadAll(data, false);
      RoundTrip(data);
      break;
    case 1:
      ReadAll(data, true);
      break;
    default:
      TheService().Handle(data);
      break;
  }
  return 0;
}
