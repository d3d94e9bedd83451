#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "base/node_clock.h"
#include "p2p/endpoint_text.h"
#include "p2p/tracker_book.h"
#include "p2p/tracker_message.h"
#include "p2p/tracker_replay.h"

namespace velmor::p2p {
namespace {

TEST(TrackerMessageTest, EnvelopesOmitKindZeroAndEmptyFields) {
  struct Case {
    int kind;
    Body body;
    std::string want;
  };
  const Case cases[] = {
      {kTrackerRequest, TrackerRequest{"r-1", "peer-a", "peer-b"},
       R"({"Data":{"RequestId":"r-1","FromPeerId":"peer-a","WantPeerId":"peer-b"}})"},
      {kTrackerResponse, TrackerResponse{"", "peer-b", ""}, R"({"Kind":1,"Data":{"PeerId":"peer-b"}})"},
      {kTrackerResponse, TrackerResponse{"", "peer-b", "[::1]:4000"},
       R"({"Kind":1,"Data":{"PeerId":"peer-b","ExternalIP":"[::1]:4000"}})"},
      {kShakeHand, std::monostate(), R"({"Kind":2})"},
      {kCustomize, std::string(R"({"x":[1,2]})"), R"({"Kind":99,"Data":{"x":[1,2]}})"},
  };
  for (const auto& c : cases) {
    auto [text, err] = MarshalMessage(c.kind, c.body);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(text, c.want);
    auto [decoded, decodeErr] = UnmarshalMessage(text);
    ASSERT_FALSE(decodeErr) << decodeErr.Text();
    EXPECT_EQ(decoded.kind, c.kind);
    EXPECT_EQ(decoded.body, c.body) << text;
  }
}

TEST(TrackerMessageTest, MalformedInputIsAnErrorValue) {
  struct Case {
    std::string data;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"", "unmarshal msg failed:"},
      {"{\"Data\":", "unmarshal msg failed:"},
      {"[1]", "unmarshal msg failed:"},
      {R"({"Kind":"1"})", "unmarshal msg failed:"},
      {R"({"Kind":99999999999})", "unmarshal msg failed:"},
      {R"({"Data":{"FromPeerId":5}})", "unmarshal msg body to TrackerRequest failed:"},
      {R"({"Data":"text"})", "unmarshal msg body to TrackerRequest failed:"},
      {R"({"Kind":1,"Data":[1]})", "unmarshal msg body to TrackerResponse failed:"},
  };
  for (const auto& c : cases) {
    auto [decoded, err] = UnmarshalMessage(c.data);
    EXPECT_EQ(err.Text().rfind(c.error_prefix, 0), 0u) << c.data << " -> " << err.Text();
  }
  // Other kinds keep their body raw; unknown keys are ignored.
  auto [other, err] = UnmarshalMessage(R"({"Kind":7,"Data":{"a":1},"More":true})");
  ASSERT_FALSE(err);
  EXPECT_EQ(KindName(other.kind), "unknown");
  EXPECT_EQ(std::get<std::string>(other.body), R"({"a":1})");
}

TEST(TrackerMessageTest, SealedMessagesOpenOnlyUnderTheirKey) {
  const std::string key(32, 'k');
  const std::string envelope = R"({"Data":{"FromPeerId":"A"}})";
  std::string sealed = SealTrackerMessage(key, envelope);
  EXPECT_EQ(OpenTrackerMessage(key, sealed), envelope);
  std::string tampered = sealed;
  tampered.back() = ']';
  for (const std::string& bad : {tampered, envelope, sealed.substr(0, 31), std::string()}) {
    EXPECT_EQ(OpenTrackerMessage(key, bad), std::nullopt);
  }
  EXPECT_EQ(OpenTrackerMessage(std::string(32, 'o'), sealed), std::nullopt);
}

TEST(TrackerMessageTest, GuidsAreFreshUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = makeGUID();
    EXPECT_EQ(id.size(), 36u) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

class TrackerBookTest : public ::testing::Test {
 protected:
  TrackerResponse Ask(TrackerBook& book, const std::string& from, const std::string& want,
                      const std::string& source) {
    return book.Handle(TrackerRequest{"id", from, want}, source);
  }
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
};

TEST_F(TrackerBookTest, PeersAskingForEachOtherLearnTheirAddressesOnce) {
  TrackerBook book(clock_);
  // Nobody has asked for A's peer yet: the answer names it, without address.
  EXPECT_EQ(Ask(book, "A", "B", "198.51.100.1:4000"), (TrackerResponse{"", "B", ""}));
  // B asks second and learns A's address at once; A learns B's next time.
  EXPECT_EQ(Ask(book, "B", "A", "203.0.113.9:5000").ExternalIP, "198.51.100.1:4000");
  EXPECT_EQ(Ask(book, "A", "B", "198.51.100.1:4000").ExternalIP, "203.0.113.9:5000");
  // Handed out once: a third asker gets nothing until B asks again.
  EXPECT_EQ(Ask(book, "C", "B", "192.0.2.7:1").ExternalIP, "");
  Ask(book, "B", "A", "203.0.113.9:5001");
  EXPECT_EQ(Ask(book, "C", "B", "192.0.2.7:1").ExternalIP, "203.0.113.9:5001");
}

TEST_F(TrackerBookTest, RecordsDieTenSecondsAfterTheirPeersLatestRequest) {
  TrackerBook book(clock_);
  Ask(book, "A", "X", "198.51.100.1:4000");
  clock_->Advance(std::chrono::seconds(6));
  Ask(book, "B", "X", "198.51.100.2:4000");
  clock_->Advance(std::chrono::seconds(5));  // A: 11 s old, B: 5 s
  book.Sweep();
  EXPECT_EQ(book.Size(), 1u);
  EXPECT_EQ(Ask(book, "C", "A", "192.0.2.7:1").ExternalIP, "");
  EXPECT_EQ(Ask(book, "C", "B", "192.0.2.7:1").ExternalIP, "198.51.100.2:4000");
}

TEST_F(TrackerBookTest, RecordsAreBoundedInAllAndPerSourceHost) {
  TrackerLimits limits;
  limits.records = 4;
  limits.recordsPerSource = 2;
  TrackerBook book(clock_, limits);
  for (const char* id : {"a1", "a2", "a3"}) Ask(book, id, "-", "198.51.100.1:" + std::string(id + 1));
  EXPECT_EQ(book.Size(), 2u);  // a3 was answered, not recorded
  EXPECT_EQ(Ask(book, "q", "a3", "192.0.2.1:1").ExternalIP, "");
  // A recorded peer still refreshes its own record.
  Ask(book, "a1", "-", "198.51.100.1:9");
  EXPECT_EQ(Ask(book, "q2", "a1", "192.0.2.2:1").ExternalIP, "198.51.100.1:9");
  // Other hosts fill the rest, then nothing more is recorded anywhere.
  EXPECT_EQ(book.Size(), 4u);  // a1, a2, q, q2
  Ask(book, "b1", "-", "[2001:db8::1]:7");
  EXPECT_EQ(book.Size(), 4u);
  // Swept records give their places back.
  clock_->Advance(std::chrono::seconds(11));
  book.Sweep();
  Ask(book, "b1", "-", "[2001:db8::1]:7");
  EXPECT_EQ(Ask(book, "q3", "b1", "192.0.2.3:1").ExternalIP, "[2001:db8::1]:7");
}

TEST_F(TrackerBookTest, HandleRequestAnswersOnlyRequestsAndNeverAmplifies) {
  TrackerBook book(clock_);
  auto request = MarshalMessage(kTrackerRequest, TrackerRequest{"req-1", "A", "B"}).first;
  auto answer = handleRequest(book, request, "198.51.100.1:4000");
  ASSERT_TRUE(answer);
  auto [decoded, err] = UnmarshalMessage(*answer);
  ASSERT_FALSE(err);
  EXPECT_EQ(decoded.kind, kTrackerResponse);
  EXPECT_EQ(std::get<TrackerResponse>(decoded.body), (TrackerResponse{"", "B", ""}));  // no RequestId

  EXPECT_FALSE(handleRequest(book, "garbage", "198.51.100.1:4000"));
  auto response = MarshalMessage(kTrackerResponse, TrackerResponse{"", "A", "1.2.3.4:5"}).first;
  EXPECT_FALSE(handleRequest(book, response, "198.51.100.1:4000"));
  // A tiny request whose answer would be several times its size (B's
  // address recorded under a long IPv6 text) is not answered.
  handleRequest(book, MarshalMessage(kTrackerRequest, TrackerRequest{"", "B", ""}).first,
                "[2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]:65535");
  EXPECT_FALSE(handleRequest(book, R"({"Data":{"WantPeerId":"B"}})", "192.0.2.1:1"));
}

TEST(ReplayGuardTest, BindsEachRequestIdToItsFirstSourceUntilTheSweep) {
  auto clock = std::make_shared<base::ManualClock>();
  ReplayGuard guard(clock, std::chrono::seconds(10), /*bound=*/2);
  EXPECT_TRUE(guard.Admit("r1", "198.51.100.1:4000"));
  EXPECT_TRUE(guard.Admit("r1", "198.51.100.1:4000"));   // the same query again
  EXPECT_FALSE(guard.Admit("r1", "203.0.113.9:5000"));   // replayed elsewhere
  EXPECT_FALSE(guard.Admit("", "198.51.100.1:4000"));    // no id to bind
  EXPECT_TRUE(guard.Admit("r2", "203.0.113.9:5000"));
  EXPECT_FALSE(guard.Admit("r3", "192.0.2.1:1"));        // full
  // Past its life a binding still holds until the sweep drops it.
  clock->Advance(std::chrono::seconds(11));
  EXPECT_FALSE(guard.Admit("r1", "203.0.113.9:5000"));
  guard.Sweep();
  EXPECT_EQ(guard.Size(), 0u);
  EXPECT_TRUE(guard.Admit("r3", "192.0.2.1:1"));
}

TEST(SourceHostTest, StripsPortAndBrackets) {
  EXPECT_EQ(SourceHost("198.51.100.1:4000"), "198.51.100.1");
  EXPECT_EQ(SourceHost("[2001:db8::1]:7"), "2001:db8::1");
  EXPECT_EQ(SourceHost("no-port"), "no-port");
}

}  // namespace
}  // namespace velmor::p2p

namespace velmor::p2p {
namespace {

// Tracker answers name the peer to dial; only an IP and a usable port do.
TEST(EndpointTextTest, ParsesOnlyAnIpAndAUsablePort) {
  struct Case {
    const char* text;
    const char* want;  // the endpoint's host:port, or "" for none
  };
  const Case cases[] = {
      {"203.0.113.1:41727", "203.0.113.1:41727"},
      {"[::1]:9", "::1:9"},
      {"peer.example:80", ""},
      {"203.0.113.1:0", ""},
      {"203.0.113.1:70000", ""},
      {"203.0.113.1:8x", ""},
      {"203.0.113.1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.text);
    std::string got = ep ? ep->address().to_string() + ":" + std::to_string(ep->port()) : "";
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(SourceHost("[::1]:9"), "::1");
  EXPECT_EQ(SourceHost("no-port"), "no-port");
}

}  // namespace
}  // namespace velmor::p2p
