#include "transfer/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/message_stream.h"

namespace velmor::transfer {
namespace {

message Request() {
  message m;
  m.RequestId = "r1";
  m.FromPeerId = "p1";
  m.Kind = slice;
  m.DstFile = "ab/cd";
  m.ChunkLen = kChunkSize;
  m.ChunkIdx = {0, 1, 5};
  return m;
}

message Answer(std::string data) {
  message m;
  m.RequestId = "r1";
  m.FromPeerId = "p2";
  m.Kind = slice_data;
  m.DstFile = "ab/cd";
  m.ChunkLen = static_cast<int64_t>(data.size());
  m.ChunkIdx = {5};
  m.ChunkData = std::move(data);
  return m;
}

message WithDstFile(std::string dst) {
  message m;
  m.DstFile = std::move(dst);
  return m;
}

message WithChunkData(std::string data) {
  message m;
  m.ChunkData = std::move(data);
  return m;
}

TEST(MarshalMessageTest, WritesExactWireBytes) {
  struct Case {
    const char* name;
    message msg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"request", Request(),
       R"({"RequestId":"r1","FromPeerId":"p1","Kind":2,"DstFile":"ab/cd","ChunkLen":32768,"ChunkIdx":[0,1,5]})"},
      {"answer", Answer("abc"),
       R"({"RequestId":"r1","FromPeerId":"p2","Kind":3,"DstFile":"ab/cd","ChunkLen":3,"ChunkIdx":[5],"ChunkData":"YWJj"})"},
      {"all empty", message{}, "{}"},
      {"negative numbers",
       [] {
         message m;
         m.ChunkLen = -1;
         m.ChunkIdx = {-2, 0};
         return m;
       }(),
       R"({"ChunkLen":-1,"ChunkIdx":[-2,0]})"},
      // Base64 padding for every remainder of the length modulo 3.
      {"one byte", WithChunkData("a"), R"({"ChunkData":"YQ=="})"},
      {"two bytes", WithChunkData("ab"), R"({"ChunkData":"YWI="})"},
      {"four bytes", WithChunkData("abcd"), R"({"ChunkData":"YWJjZA=="})"},
      {"binary", WithChunkData(std::string("\x00\xff\xfe\xfb", 4)), R"({"ChunkData":"AP/++w=="})"},
      // Escapes in texts.
      {"html characters", WithDstFile("<a&b>"), R"({"DstFile":"\u003ca\u0026b\u003e"})"},
      {"quote and backslash", WithDstFile(R"(say "hi"\)"), R"({"DstFile":"say \"hi\"\\"})"},
      {"line breaks and tab", WithDstFile("a\nb\r\tc"), R"({"DstFile":"a\nb\r\tc"})"},
      {"other control bytes", WithDstFile(std::string("\x00\x01\x08\x0c\x1f\x7f", 6)),
       "{\"DstFile\":\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\"}"},
      {"valid UTF-8 kept", WithDstFile("caf\xc3\xa9 \xf0\x9f\x98\x80"),
       "{\"DstFile\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}"},
      {"line and paragraph separators", WithDstFile("\xe2\x80\xa8\xe2\x80\xa9"),
       R"({"DstFile":"\u2028\u2029"})"},
      {"invalid UTF-8 replaced",
       WithDstFile("a\xff"
                   "b\xc3"),
       R"({"DstFile":"a\ufffdb\ufffd"})"},
      {"surrogate and overlong replaced", WithDstFile("\xed\xa0\x80\xc0\xaf"),
       R"({"DstFile":"\ufffd\ufffd\ufffd\ufffd\ufffd"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalMessage(c.msg), c.want) << c.name;
  }
}

TEST(MarshalMessageTest, FrameIsJsonPlusLineFeed) {
  EXPECT_EQ(FrameMessage(Request()), MarshalMessage(Request()) + "\n");
}

TEST(MarshalMessageTest, RoundTrips) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  std::string fullChunk(kChunkSize, '\0');
  for (size_t i = 0; i < fullChunk.size(); ++i) fullChunk[i] = static_cast<char>(i * 7 + 3);
  message odd = Request();
  odd.DstFile = "version/<pkg> & \"x\"\\\n\x01 caf\xc3\xa9";
  odd.ChunkIdx = {-1, 0, INT64_MAX, INT64_MIN};
  odd.ChunkLen = INT64_MIN;
  odd.Kind = 255;
  for (const message& m :
       {Request(), Answer(allBytes), Answer(fullChunk), Answer("x"), odd, message{}}) {
    auto [got, err] = UnmarshalMessage(MarshalMessage(m));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got, m) << LogText(m);
  }
}

TEST(MarshalMessageTest, InvalidUtf8ComesBackAsReplacementCharacter) {
  auto [got, err] = UnmarshalMessage(MarshalMessage(WithDstFile("a\xff")));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.DstFile, "a\xef\xbf\xbd");
}

TEST(UnmarshalMessageTest, AcceptsAnyValidObject) {
  struct Case {
    const char* name;
    std::string json;
    message want;
  };
  const std::vector<Case> cases = {
      {"reordered keys",
       R"({"ChunkIdx":[0,1,5],"ChunkLen":32768,"DstFile":"ab/cd","Kind":2,"FromPeerId":"p1","RequestId":"r1"})",
       Request()},
      {"white space",
       " \n{ \"RequestId\" : \"r1\" ,\t\"FromPeerId\":\"p1\",\r\n\"Kind\":2,\"DstFile\":\"ab/cd\","
       "\"ChunkLen\": 32768, \"ChunkIdx\": [ 0 , 1 , 5 ] }\n",
       Request()},
      {"unknown keys ignored",
       R"({"Extra":{"Kind":9,"x":[1,{"y":"}"}]},"RequestId":"r1","FromPeerId":"p2","Kind":3,"DstFile":"ab/cd","ChunkLen":3,"ChunkIdx":[5],"ChunkData":"YWJj","More":null})",
       Answer("abc")},
      {"keys ignoring case", R"({"dstfile":"ab/cd"})", WithDstFile("ab/cd")},
      {"nulls leave fields empty",
       R"({"RequestId":null,"Kind":null,"ChunkLen":null,"ChunkIdx":null,"ChunkData":null,"DstFile":"x"})",
       WithDstFile("x")},
      {"escapes decoded", R"({"DstFile":"\u003ca\u0026b\u003e\"\\\/"})", WithDstFile("<a&b>\"\\/")},
      {"empty object", "{}", message{}},
      {"empty Base64", R"({"ChunkData":""})", message{}},
  };
  for (const auto& c : cases) {
    auto [got, err] = UnmarshalMessage(c.json);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(UnmarshalMessageTest, RejectsBadInput) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Base64 without padding", R"({"ChunkData":"YQ"})"},
      {"Base64 short padding", R"({"ChunkData":"YQ="})"},
      {"Base64 too much padding", R"({"ChunkData":"Y==="})"},
      {"Base64 padding in the middle", R"({"ChunkData":"YQ==YQ=="})"},
      {"Base64 foreign character", R"({"ChunkData":"YQ!="})"},
      {"Base64 url alphabet", R"({"ChunkData":"AP_-"})"},
      {"Base64 line break", R"({"ChunkData":"YWJj\nYWJj"})"},
      {"Kind as text", R"({"Kind":"2"})"},
      {"Kind too large", R"({"Kind":256})"},
      {"Kind negative", R"({"Kind":-1})"},
      {"Kind fraction", R"({"Kind":1.5})"},
      {"ChunkLen as text", R"({"ChunkLen":"32768"})"},
      {"ChunkLen beyond 64 bits", R"({"ChunkLen":9223372036854775808})"},
      {"ChunkLen boolean", R"({"ChunkLen":true})"},
      {"ChunkIdx not a list", R"({"ChunkIdx":1})"},
      {"ChunkIdx with a text", R"({"ChunkIdx":[1,"2"]})"},
      {"ChunkIdx with a fraction", R"({"ChunkIdx":[1.5]})"},
      {"ChunkData a number", R"({"ChunkData":5})"},
      {"RequestId a number", R"({"RequestId":5})"},
      {"DstFile an object", R"({"DstFile":{}})"},
      {"a list", "[1]"},
      {"a text", R"("x")"},
      {"null", "null"},
      {"empty input", ""},
      {"unterminated", R"({"Kind":2)"},
      {"missing value", R"({"Kind":})"},
      {"trailing garbage", "{} x"},
  };
  for (const auto& [name, json] : cases) {
    auto [got, err] = UnmarshalMessage(json);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Text().rfind("unmarshal msg failed:", 0), 0u) << name << ": " << err.Text();
    EXPECT_EQ(got, message{}) << name;
  }
}

TEST(LogTextTest, RendersFieldsWithKindNameAndDataLength) {
  EXPECT_EQ(LogText(Request()),
            "{RequestId:r1 FromPeerId:p1 Kind:slice DstFile:ab/cd ChunkLen:32768 ChunkIdx:[0 1 5] "
            "ChunkData.Len:0 }");
  EXPECT_EQ(LogText(Answer("abc")),
            "{RequestId:r1 FromPeerId:p2 Kind:slice_data DstFile:ab/cd ChunkLen:3 ChunkIdx:[5] "
            "ChunkData.Len:3 }");
  EXPECT_EQ(
      LogText(message{}),
      "{RequestId: FromPeerId: Kind:unknown DstFile: ChunkLen:0 ChunkIdx:[] ChunkData.Len:0 }");
}

TEST(NamesTest, KindsAndModes) {
  const std::vector<std::pair<uint8_t, std::string_view>> kinds = {
      {0, "unknown"},    {1, "heartbeat"}, {2, "slice"},
      {3, "slice_data"}, {4, "unknown"},   {255, "unknown"}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(MessageKindName(kind), name) << int(kind);
  const std::vector<std::pair<uint8_t, std::string_view>> modes = {
      {0, "Unknown"}, {1, "OnlyP2P"}, {2, "OnlyRelay"}, {3, "Available"}, {4, "Unknown"}};
  for (const auto& [mode, name] : modes) EXPECT_EQ(ConnModeName(mode), name) << int(mode);
}

// Drains every message the decoder has buffered; stops at the first error.
std::vector<message> DrainOk(MessageDecoder& d) {
  std::vector<message> out;
  while (auto next = d.Next()) {
    EXPECT_FALSE(next->second) << next->second.Text();
    if (next->second) break;
    out.push_back(std::move(next->first));
  }
  return out;
}

// Messages whose texts hold braces, brackets, quotes and backslashes, which
// the decoder must not take for structure.
std::vector<message> TrickyMessages() {
  return {Request(),
          WithDstFile("}}]]{"),
          WithDstFile("ends with backslash \\"),
          WithDstFile("\"{\\\"}\\\\\""),
          Answer(std::string(1000, '}')),
          Answer("abc")};
}

std::string Stream(const std::vector<message>& msgs) {
  std::string s = "\n \t\r\n";
  for (const auto& m : msgs) s += FrameMessage(m) + "  \n";
  return s;
}

TEST(MessageDecoderTest, DecodesMessagesFedInOnePiece) {
  MessageDecoder d;
  d.Feed(Stream(TrickyMessages()));
  EXPECT_EQ(DrainOk(d), TrickyMessages());
  EXPECT_FALSE(d.Next().has_value());
}

TEST(MessageDecoderTest, TwoMessagesBackToBackWithoutSeparator) {
  MessageDecoder d;
  d.Feed(MarshalMessage(Request()) + MarshalMessage(Answer("abc")));
  EXPECT_EQ(DrainOk(d), (std::vector<message>{Request(), Answer("abc")}));
}

TEST(MessageDecoderTest, DecodesMessagesFedByteByByte) {
  std::string stream = Stream(TrickyMessages());
  MessageDecoder d;
  std::vector<message> got;
  for (char c : stream) {
    d.Feed(std::string_view(&c, 1));
    for (auto& m : DrainOk(d)) got.push_back(std::move(m));
  }
  EXPECT_EQ(got, TrickyMessages());
}

TEST(MessageDecoderTest, DecodesMessagesFedInUnevenPieces) {
  std::string stream = Stream(TrickyMessages());
  for (size_t piece : {2u, 7u, 64u, 1000u}) {
    MessageDecoder d;
    std::vector<message> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      d.Feed(std::string_view(stream).substr(at, piece));
      for (auto& m : DrainOk(d)) got.push_back(std::move(m));
    }
    EXPECT_EQ(got, TrickyMessages()) << "piece " << piece;
  }
}

TEST(MessageDecoderTest, LimitsTheLengthOfOneValue) {
  std::string atLimit = MarshalMessage(WithDstFile("x"));  // {"DstFile":"x"}
  MessageDecoder d(atLimit.size());
  d.Feed(atLimit + "\n" + MarshalMessage(WithDstFile("xy")));
  auto first = d.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->second) << first->second.Text();
  auto second = d.Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->second.Text(), "message too long");
}

TEST(MessageDecoderTest, UnterminatedValueFailsOnceOverTheLimit) {
  // A peer that opens a value and never closes it must not make the
  // decoder buffer without end.
  MessageDecoder d(1024);
  d.Feed("{\"DstFile\":\"");
  std::string filler(100, '{');
  std::optional<std::pair<message, base::Error>> result;
  for (int i = 0; i < 20 && !result; ++i) {
    d.Feed(filler);
    result = d.Next();
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->second.Text(), "message too long");
}

TEST(MessageDecoderTest, BadValuesAreFinalErrors) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"garbage", "hello\n"},
      {"a list", "[1]\n"},
      {"a number", "5\n"},
      {"bad field", "{\"Kind\":}\n"},
      {"mismatched bracket", "{\"Kind\":2]\n"},
      {"bad Base64", "{\"ChunkData\":\"Y\"}\n"},
  };
  for (const auto& [name, bad] : cases) {
    MessageDecoder d;
    d.Feed(FrameMessage(Request()) + bad + FrameMessage(Request()));
    auto first = d.Next();
    ASSERT_TRUE(first.has_value()) << name;
    EXPECT_FALSE(first->second) << name;
    auto second = d.Next();
    ASSERT_TRUE(second.has_value()) << name;
    EXPECT_EQ(second->second.Text().rfind("unmarshal msg failed:", 0), 0u)
        << name << ": " << second->second.Text();
    // The stream stays bad: a later good message is not decoded.
    d.Feed(FrameMessage(Request()));
    auto third = d.Next();
    ASSERT_TRUE(third.has_value()) << name;
    EXPECT_EQ(third->second, second->second) << name;
  }
}

TEST(MessageDecoderTest, WhiteSpaceAloneYieldsNothing) {
  MessageDecoder d(16);
  for (int i = 0; i < 100; ++i) {
    d.Feed(" \n\t\r                ");
    EXPECT_FALSE(d.Next().has_value());
  }
}

}  // namespace
}  // namespace velmor::transfer
