/*
 * Converts tracker messages to and from a JSON envelope, seals or opens them under a key, and
 * makes request ids. MarshalMessage builds the envelope through BodyJson and PutIfSet, which leave
 * out a zero Kind and empty string fields. UnmarshalMessage reads them back through TakeString,
 * which reads an absent or null field as "", so a marshal and unmarshal round trip gives back the
 * same record. The seal and open pair both call the member datagram functions with the same fixed
 * label. The functions share no state.
 */
#include "p2p/tracker_message.h"

#include <murmurhash.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "env/random.h"
#include "member/datagram_mac.h"

namespace velmor::p2p {

namespace {

using Json = nlohmann::ordered_json;

// Leaving empty fields out keeps envelopes short; TakeString reads an absent field back as "".
void PutIfSet(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// The string at `key`, "" when absent; false when present but not a string.
bool TakeString(const Json& j, const char* key, std::string& out) {
  // A null value is read the same as an absent one, so {"PeerId":null} gives "" and not an error.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A request or response always becomes an object, even when every field is empty ({}), so "Data"
// is present. std::monostate becomes JSON null, which MarshalMessage leaves out. A raw string is
// parsed without exceptions, and `ok` turns false when it is not JSON.
Json BodyJson(const Body& body, bool& ok) {
  ok = true;
  if (const auto* req = std::get_if<TrackerRequest>(&body)) {
    Json j = Json::object();
    PutIfSet(j, "RequestId", req->RequestId);
    PutIfSet(j, "FromPeerId", req->FromPeerId);
    PutIfSet(j, "WantPeerId", req->WantPeerId);
    return j;
  }
  if (const auto* resp = std::get_if<TrackerResponse>(&body)) {
    Json j = Json::object();
    PutIfSet(j, "RequestId", resp->RequestId);
    PutIfSet(j, "PeerId", resp->PeerId);
    PutIfSet(j, "ExternalIP", resp->ExternalIP);
    return j;
  }
  if (const auto* raw = std::get_if<std::string>(&body)) {
    Json j = Json::parse(*raw, nullptr, /*allow_exceptions=*/false);
    ok = !j.is_discarded();
    return j;
  }
  return Json();
}

}  // namespace

std::string_view KindName(int kind) {
  switch (kind) {
    case kTrackerRequest:
      return "TrackerRequest";
    case kTrackerResponse:
      return "TrackerResponse";
    case kShakeHand:
      return "ShakeHand";
    case kCustomize:
      return "Customize";
    default:
      return "unknown";
  }
}

std::pair<std::string, base::Error> MarshalMessage(int kind, const Body& body) {
  bool ok = true;
  Json data = BodyJson(body, ok);
  if (!ok) return {"", base::Error("marshal msg failed: the body is not JSON")};
  Json envelope = Json::object();
  // Example: kind 0 with TrackerRequest{"r","a",""} gives
  // {"Data":{"RequestId":"r","FromPeerId":"a"}}. ordered_json keeps the keys in insertion order.
  if (kind != 0) envelope["Kind"] = kind;
  if (!data.is_null()) envelope["Data"] = std::move(data);
  // The replace handler writes invalid UTF-8 in a field as U+FFFD instead of throwing, so
  // marshalling a record never fails.
  return {envelope.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
}

std::pair<Decoded, base::Error> UnmarshalMessage(std::string_view data) {
  Decoded out;
  Json envelope = Json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (envelope.is_discarded() || !envelope.is_object()) {
    return {out, base::Error("unmarshal msg failed:not a JSON object")};
  }
  // An absent or null Kind leaves the default kTrackerRequest (0), which matches MarshalMessage
  // leaving out a zero Kind. A float such as 1.0 is rejected as not an integer.
  if (auto kind = envelope.find("Kind"); kind != envelope.end() && !kind->is_null()) {
    if (!kind->is_number_integer()) return {out, base::Error("unmarshal msg failed:Kind is not an integer")};
    auto value = kind->get<long long>();
    if (value < INT32_MIN || value > INT32_MAX) {
      return {out, base::Error("unmarshal msg failed:Kind is out of range")};
    }
    out.kind = static_cast<int>(value);
  }
  auto body = envelope.find("Data");
  bool hasBody = body != envelope.end() && !body->is_null();
  if (out.kind == kTrackerRequest || out.kind == kTrackerResponse) {
    const char* what = out.kind == kTrackerRequest ? "TrackerRequest" : "TrackerResponse";
    if (!hasBody) {
      // An empty body decodes as an empty record.
      if (out.kind == kTrackerRequest) out.body = TrackerRequest{};
      else out.body = TrackerResponse{};
      return {out, {}};
    }
    bool ok = body->is_object();
    if (out.kind == kTrackerRequest) {
      TrackerRequest req;
      ok = ok && TakeString(*body, "RequestId", req.RequestId) &&
           TakeString(*body, "FromPeerId", req.FromPeerId) &&
           TakeString(*body, "WantPeerId", req.WantPeerId);
      out.body = std::move(req);
    } else {
      TrackerResponse resp;
      ok = ok && TakeString(*body, "RequestId", resp.RequestId) &&
           TakeString(*body, "PeerId", resp.PeerId) &&
           TakeString(*body, "ExternalIP", resp.ExternalIP);
      out.body = std::move(resp);
    }
    // A non-object body, or any field that is not a string, gives no partial record. The body goes
    // back to monostate, but out.kind keeps the decoded kind.
    if (!ok) {
      out.body = std::monostate();
      return {out, base::Errorf("unmarshal msg body to {} failed:fields of the wrong type", what)};
    }
    return {out, {}};
  }
  // The body is dumped again, not copied from the input, so other kinds get normalized JSON text
  // without the original whitespace.
  if (hasBody) out.body = body->dump();
  return {out, {}};
}

namespace {
constexpr std::string_view kTrackerMacLabel = "velmor tracker message";
}  // namespace

std::string SealTrackerMessage(std::string_view macKey, std::string_view envelope) {
  return member::SealDatagram(macKey, kTrackerMacLabel, envelope);
}

std::optional<std::string_view> OpenTrackerMessage(std::string_view macKey,
                                                   std::string_view sealed) {
  return member::OpenDatagram(macKey, kTrackerMacLabel, sealed);
}

// env::NewKey is tried first. When it fails or returns an empty key, the id becomes the decimal
// 32-bit MurmurHash3 of the current Unix second, so fallback ids made in the same second are
// equal.
std::string makeGUID() {
  auto [uuid, err] = env::NewKey();
  if (!err && !uuid.empty()) return uuid;
  std::string seconds = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint32_t hash = 0;
  lmmh_x86_32(seconds.data(), static_cast<unsigned>(seconds.size()), 0, &hash);
  return std::to_string(hash);
}

}  // namespace velmor::p2p
