/*
 * Tests the message helpers at their edges: prefix cutting around 8 characters, rendering at the
 * 512-byte log limit and for an out-of-range operation, lazy LogMsg formatting, validation at the
 * payload bound, and an exact local-area marker.
 */
#include "pubsub/message.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::pubsub {
namespace {

TEST(LogPrefixTest, CutsLongIdsAndMarksThem) {
  struct Case {
    std::string id, want;
  };
  // The 8-character id sits on the cut boundary and gets no star; only longer ids are cut and
  // starred.
  for (const auto& c : {Case{"0f3c9a71e2", "peer:0f3c9a71*"}, Case{"12345678", "peer:12345678"},
                        Case{"abc", "peer:abc"}, Case{"", "peer:"}}) {
    EXPECT_EQ(LogPrefix(c.id), c.want) << c.id;
  }
}

TEST(MessageTextTest, RendersEveryField) {
  Message msg = NewMessage(::proto::Publish, "p1", "t1", "hello");
  SetTargets(msg, {"a", "b"});
  msg.add_pubexcludepeers("x");
  EXPECT_EQ(MessageText(&msg),
            "{PeerId:p1, Topic:t1, Data:hello, Operation:Publish, PubTargetPeers:[a b], "
            "PubExcludePeers:[x], Error:}");
  EXPECT_EQ(MessageText(nullptr), "nil");
}

TEST(MessageTextTest, LongDataAndUnknownOperation) {
  Message msg;
  msg.set_data(std::string(511, 'd'));
  EXPECT_NE(MessageText(&msg).find(std::string(511, 'd')), std::string::npos);
  // A freshly built message has operation ExchangePeerId, so the default value renders under that
  // name.
  EXPECT_NE(MessageText(&msg).find("Operation:ExchangePeerId"), std::string::npos);

  msg.set_data(std::string(512, 'd'));
  // Together with the 512-byte payload, this checks both "..." hiding and the empty name for an
  // operation outside the enumeration.
  msg.set_operation(static_cast<::proto::PubsubOp>(7));
  EXPECT_EQ(MessageText(&msg),
            "{PeerId:, Topic:, Data:..., Operation:, PubTargetPeers:[], PubExcludePeers:[], "
            "Error:}");
}

TEST(MessageTextTest, LazyFieldFormatsOnDemand) {
  auto msg = std::make_shared<Message>(NewMessage(::proto::Subscribe, "p", "t"));
  EXPECT_EQ(fmt::format("{}", LogMsg{msg}), MessageText(msg.get()));
  // A default LogMsg holds a null pointer and renders as "nil".
  EXPECT_EQ(fmt::format("{}", LogMsg{}), "nil");
}

TEST(CheckMessageTest, DropsMalformedMessages) {
  struct Case {
    const char* name;
    Message msg;
    bool ok;
  };
  Message unknown = NewMessage(::proto::Publish, "p", "t");
  unknown.set_operation(static_cast<::proto::PubsubOp>(7));
  // This oversize payload and the next, largest one pin the kMaxDataSize limit as inclusive.
  Message oversize = NewMessage(::proto::Publish, "p", "t", std::string(kMaxDataSize + 1, 'x'));
  Message largest = NewMessage(::proto::Publish, "p", "t", std::string(kMaxDataSize, 'x'));
  const Case cases[] = {
      {"exchange without topic", NewMessage(::proto::ExchangePeerId, "p", ""), true},
      {"subscribe", NewMessage(::proto::Subscribe, "p", "t"), true},
      {"subscribe without topic", NewMessage(::proto::Subscribe, "p", ""), false},
      {"unsubscribe without topic", NewMessage(::proto::Unsubscribe, "p", ""), false},
      {"publish without topic", NewMessage(::proto::Publish, "p", "", "d"), false},
      {"unknown operation", unknown, false},
      {"largest payload", largest, true},
      {"oversize payload", oversize, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckMessage(c.msg).Ok(), c.ok) << c.name;
  }
}

TEST(MessageTest, EmptyEncodingDecodesAsAnonymousIntroduction) {
  Message msg;
  // An empty encoding parses into an ExchangePeerId with an empty peer id. CheckMessage accepts it
  // because that operation needs no topic.
  ASSERT_TRUE(msg.ParseFromString(""));
  EXPECT_EQ(msg.operation(), ::proto::ExchangePeerId);
  EXPECT_EQ(msg.peerid(), "");
  EXPECT_TRUE(CheckMessage(msg).Ok());
}

TEST(MessageTest, MarkerIsExact) {
  EXPECT_TRUE(IsLocalAreaMarker("LocalAreaNet"));
  // Covers a case change, trailing whitespace, an empty value and a proper prefix, which must all
  // fail the exact byte comparison.
  for (std::string_view other : {"localareanet", "LocalAreaNet ", "", "LocalArea"}) {
    EXPECT_FALSE(IsLocalAreaMarker(other)) << other;
  }
}

}  // namespace
}  // namespace velmor::pubsub
