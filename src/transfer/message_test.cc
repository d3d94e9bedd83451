/*
 * Tests for the transfer message wire format and its stream decoder. MarshalMessage is checked
 * against exact bytes, then round-tripped through UnmarshalMessage; the general parse is checked
 * for leniency and for rejections. UnmarshalMessage, its fast path and the general parse are
 * compared on hand-written and randomly mutated inputs. MessageDecoder is run on whole,
 * byte-by-byte and randomly split streams, and checked against a plain byte-at-a-time reference
 * model. Randomness comes from fixed seeds, so every run sees the same inputs.
 */
#include "transfer/message.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "transfer/message_fast.h"
#include "transfer/message_stream.h"

namespace velmor::transfer {
namespace {

// A slice request for chunks 0, 1 and 5 at full chunk length; the wire test below expects
// kChunkSize to be written as 32768.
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

// A slice_data answer for chunk 5 whose ChunkLen is the byte count of `data`, so "abc" gives
// ChunkLen 3.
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

// Only DstFile is set; every other field keeps its empty default, which MarshalMessage leaves out
// of the JSON.
message WithDstFile(std::string dst) {
  message m;
  m.DstFile = std::move(dst);
  return m;
}

// Only ChunkData is set, so the wire form is just {"ChunkData":"<Base64>"}.
message WithChunkData(std::string data) {
  message m;
  m.ChunkData = std::move(data);
  return m;
}

// Fixes the exact output: keys in RequestId, FromPeerId, Kind, DstFile, ChunkLen, ChunkIdx,
// ChunkData order, empty or zero fields left out, and one escape rule for each case.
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
  // The case name is streamed into each failure so that a mismatch shows which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalMessage(c.msg), c.want) << c.name;
  }
}

// The frame is the JSON followed by a single line feed, which the decoder treats as white space
// between values.
TEST(MarshalMessageTest, FrameIsJsonPlusLineFeed) {
  EXPECT_EQ(FrameMessage(Request()), MarshalMessage(Request()) + "\n");
}

TEST(MarshalMessageTest, RoundTrips) {
  // Every byte value once, so ChunkData round-trips through all Base64 sextets and all padding
  // cases.
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  std::string fullChunk(kChunkSize, '\0');
  // Since 7 is odd, i * 7 + 3 modulo 256 passes through every byte value in each run of 256
  // positions across the full chunk.
  for (size_t i = 0; i < fullChunk.size(); ++i) fullChunk[i] = static_cast<char>(i * 7 + 3);
  // Extreme but valid values: text needing escapes, valid UTF-8, the int64 bounds and the largest
  // Kind. Since the text is valid UTF-8, it must come back byte for byte.
  message odd = Request();
  odd.DstFile = "version/<pkg> & \"x\"\\\n\x01 caf\xc3\xa9";
  odd.ChunkIdx = {-1, 0, INT64_MAX, INT64_MIN};
  odd.ChunkLen = INT64_MIN;
  odd.Kind = 255;
  for (const message& m :
       {Request(), Answer(allBytes), Answer(fullChunk), Answer("x"), odd, message{}}) {
    // Marshal then unmarshal must give an equal message; LogText prints the input if it does not.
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

// Inputs that MarshalMessage never writes but that the general parse must still accept: any key
// order, white space, unknown keys with nested values, keys in any case, and nulls.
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
    // Each of these inputs falls off the fast path, so this exercises the general parse through
    // UnmarshalMessage.
    auto [got, err] = UnmarshalMessage(c.json);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Wrong types, out-of-range numbers, malformed Base64 and broken JSON all fail.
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
    // rfind at position 0 checks for the prefix: it returns 0 only when the text starts with
    // "unmarshal msg failed:".
    EXPECT_EQ(err.Text().rfind("unmarshal msg failed:", 0), 0u) << name << ": " << err.Text();
    // A failed parse returns an empty message, not a partly filled one.
    EXPECT_EQ(got, message{}) << name;
  }
}

// LogText names the Kind, shows only ChunkData's length and leaves a space before the closing
// brace.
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

// Values outside the known set fall back to "unknown" for kinds and "Unknown" for modes, as with 4
// and 255.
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
  // After an error, Next keeps answering that same error, so the break is needed to end the loop;
  // the EXPECT already records the failure.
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
  // DstFile texts with stray braces, brackets, quotes and a trailing backslash test the decoder's
  // string tracking. The 1000-byte answer is Base64 on the wire, so it mainly adds a long value
  // that spans many pieces.
  return {Request(),
          WithDstFile("}}]]{"),
          WithDstFile("ends with backslash \\"),
          WithDstFile("\"{\\\"}\\\\\""),
          Answer(std::string(1000, '}')),
          Answer("abc")};
}

std::string Stream(const std::vector<message>& msgs) {
  // White space before the first frame and after every frame checks that the decoder skips it
  // between values.
  std::string s = "\n \t\r\n";
  for (const auto& m : msgs) s += FrameMessage(m) + "  \n";
  return s;
}

TEST(MessageDecoderTest, DecodesMessagesFedInOnePiece) {
  MessageDecoder d;
  // The whole stream arrives in one Feed, so one drain must find every message.
  d.Feed(Stream(TrickyMessages()));
  EXPECT_EQ(DrainOk(d), TrickyMessages());
  // Only white space is left after the last message, so Next asks for more bytes rather than
  // erroring.
  EXPECT_FALSE(d.Next().has_value());
}

TEST(MessageDecoderTest, TwoMessagesBackToBackWithoutSeparator) {
  MessageDecoder d;
  // No separator at all: the decoder must end the first value at the brace that brings depth back
  // to zero, not at a line feed.
  d.Feed(MarshalMessage(Request()) + MarshalMessage(Answer("abc")));
  EXPECT_EQ(DrainOk(d), (std::vector<message>{Request(), Answer("abc")}));
}

TEST(MessageDecoderTest, DecodesMessagesFedByteByByte) {
  std::string stream = Stream(TrickyMessages());
  MessageDecoder d;
  std::vector<message> got;
  // Each byte is fed and then fully drained, meeting Feed's rule that Next is called until nullopt
  // before feeding again.
  for (char c : stream) {
    d.Feed(std::string_view(&c, 1));
    for (auto& m : DrainOk(d)) got.push_back(std::move(m));
  }
  EXPECT_EQ(got, TrickyMessages());
}

TEST(MessageDecoderTest, DecodesMessagesFedInUnevenPieces) {
  std::string stream = Stream(TrickyMessages());
  // Piece sizes of 2, 7, 64 and 1000 split quotes, escape runs and braces at different offsets.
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
  // 15 bytes, so the limit is 15. The second value, {"DstFile":"xy"}, is 16 bytes: the scan stops
  // at 15 without closing, 16 > 15, and Next answers "message too long".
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
  // Opens a text that is never closed; the braces fed next fall inside it and do not raise the
  // depth.
  d.Feed("{\"DstFile\":\"");
  std::string filler(100, '{');
  std::optional<std::pair<message, base::Error>> result;
  // 12 bytes plus 100 per Feed: the 10th round holds 1012 bytes, which is still within 1024. The
  // 11th round holds 1112 bytes and fails, so 20 rounds are enough.
  for (int i = 0; i < 20 && !result; ++i) {
    d.Feed(filler);
    result = d.Next();
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->second.Text(), "message too long");
}

// Each bad value follows one good message and fails with the unmarshal prefix. "hello", "[1]" and
// "5" do not start with '{'. In {"Kind":2] the ']' brings depth to zero, so the scanner ends the
// value there and UnmarshalMessage rejects it.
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
    // Feed is ignored after the error, and Next repeats the first error exactly.
    auto third = d.Next();
    ASSERT_TRUE(third.has_value()) << name;
    EXPECT_EQ(third->second, second->second) << name;
  }
}

TEST(MessageDecoderTest, WhiteSpaceAloneYieldsNothing) {
  // Each Feed is 20 bytes of white space, over the 16-byte limit, but skipped white space is
  // consumed and never counts toward a value. The buffer is cleared on the next Feed, so 100
  // rounds neither fail nor grow.
  MessageDecoder d(16);
  for (int i = 0; i < 100; ++i) {
    d.Feed(" \n\t\r                ");
    EXPECT_FALSE(d.Next().has_value());
  }
}

// The fast path against the general parse: the same message or the same
// error text for every input, and the fast path taking exactly the inputs
// marked `fast`.
TEST(UnmarshalPathsTest, FastPathAgreesWithGeneralParse) {
  // Gives the "answer of all bytes" case a ChunkData that covers every byte value.
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  struct Case {
    const char* name;
    std::string json;
    bool fast;  // the fast path decodes it
  };
  const std::vector<Case> cases = {
      // As senders write them.
      {"request", MarshalMessage(Request()), true},
      {"answer of all bytes", MarshalMessage(Answer(allBytes)), true},
      {"answer of one byte", MarshalMessage(Answer("x")), true},
      {"answer of two bytes", MarshalMessage(Answer("xy")), true},
      {"empty object", "{}", true},
      {"some keys", R"({"Kind":3,"ChunkData":"YWJj"})", true},
      {"empty texts and list", R"({"RequestId":"","DstFile":"","ChunkIdx":[],"ChunkData":""})",
       true},
      {"Kind bounds", R"({"Kind":0,"ChunkIdx":[0,-0]})", true},
      {"Kind 255", R"({"Kind":255})", true},
      {"Kind minus zero", R"({"Kind":-0})", true},
      {"18 digits", R"({"ChunkLen":999999999999999999,"ChunkIdx":[-999999999999999999]})", true},
      {"Base64 leftover bits", R"({"ChunkData":"YR=="})", true},
      {"Base64 leftover bits one pad", R"({"ChunkData":"YWK="})", true},
      {"printable ASCII text", R"({"DstFile":"version/pkg 1.2 ~!@#$%^*()_+{}[]|:;',.?`"})", true},
      // Valid, but for the general parse.
      {"19 digits", R"({"ChunkLen":1000000000000000000})", false},
      {"int64 bounds", R"({"ChunkLen":9223372036854775807,"ChunkIdx":[-9223372036854775808]})",
       false},
      {"white space", "{ \"Kind\":3}", false},
      {"white space after value", "{\"Kind\":3 }", false},
      {"reordered keys", R"({"Kind":3,"RequestId":"r"})", false},
      {"duplicate key", R"({"Kind":2,"Kind":3})", false},
      {"duplicates in other case", R"({"Kind":2,"kind":3,"Kind":4})", false},
      {"key in other case", R"({"kind":3})", false},
      {"unknown key", R"({"Kind":3,"Extra":[{"x":"]"}]})", false},
      {"escapes in a text", R"({"DstFile":"\u003ca\/b"})", false},
      {"escape in Base64", R"({"ChunkData":"\u0059WJj"})", false},
      {"escaped slash in Base64", R"({"ChunkData":"YW\/j"})", false},
      {"null value", R"({"Kind":null})", false},
      {"UTF-8 text", "{\"DstFile\":\"caf\xc3\xa9\"}", false},
      {"DEL in a text", "{\"DstFile\":\"a\x7f\"}", false},
      {"exponent", R"({"ChunkLen":1e3})", false},
      // Invalid.
      {"Kind 256", R"({"Kind":256})", false},
      {"Kind negative", R"({"Kind":-1})", false},
      {"Kind fraction", R"({"Kind":1.5})", false},
      {"leading zero", R"({"Kind":01})", false},
      {"minus alone", R"({"Kind":-})", false},
      {"plus sign", R"({"Kind":+1})", false},
      {"Kind as text", R"({"Kind":"3"})", false},
      {"ChunkIdx leading zero", R"({"ChunkIdx":[01]})", false},
      {"ChunkIdx trailing comma", R"({"ChunkIdx":[1,]})", false},
      {"ChunkIdx leading comma", R"({"ChunkIdx":[,1]})", false},
      {"ChunkIdx without comma", R"({"ChunkIdx":[1 2]})", false},
      {"ChunkIdx not a list", R"({"ChunkIdx":1})", false},
      {"ChunkIdx unterminated", R"({"ChunkIdx":[1)", false},
      {"Base64 without padding", R"({"ChunkData":"YQ"})", false},
      {"Base64 short padding", R"({"ChunkData":"YQ="})", false},
      {"Base64 too much padding", R"({"ChunkData":"Y==="})", false},
      {"Base64 padding first", R"({"ChunkData":"=AAA"})", false},
      {"Base64 padding in the middle", R"({"ChunkData":"YQ==YQ=="})", false},
      {"Base64 padding inside the last quad", R"({"ChunkData":"AB=C"})", false},
      {"Base64 foreign character", R"({"ChunkData":"YQ!="})", false},
      {"Base64 url alphabet", R"({"ChunkData":"AP_-"})", false},
      {"Base64 NUL", std::string("{\"ChunkData\":\"YW\0j\"}", 20), false},
      {"Base64 high byte", "{\"ChunkData\":\"YW\xffj\"}", false},
      {"Base64 a number", R"({"ChunkData":5})", false},
      {"control byte in a text", "{\"DstFile\":\"a\x01\"}", false},
      {"invalid UTF-8 in a text", "{\"DstFile\":\"a\xff\"}", false},
      {"text a number", R"({"RequestId":5})", false},
      {"unterminated text", R"({"RequestId":"abc})", false},
      {"unterminated Base64", R"({"ChunkData":"YWJj})", false},
      {"unterminated object", R"({"Kind":3)", false},
      {"trailing comma", R"({"Kind":3,})", false},
      {"lone comma", "{,}", false},
      {"missing colon", R"({"Kind"3})", false},
      {"trailing garbage", "{}x", false},
      {"trailing space", "{} ", false},
      {"leading space", " {}", false},
      {"two objects", "{}{}", false},
      {"a list", "[]", false},
      {"empty input", "", false},
      {"truncated answer", MarshalMessage(Answer(allBytes)).substr(0, 200), false},
  };
  for (const auto& c : cases) {
    // The general parse is the reference; UnmarshalMessage must match both its error text and its
    // message for every case.
    auto [want, wantErr] = UnmarshalMessageGeneral(c.json);
    auto [got, gotErr] = UnmarshalMessage(c.json);
    EXPECT_EQ(gotErr.Text(), wantErr.Text()) << c.name;
    EXPECT_EQ(got, want) << c.name;
    message fast;
    bool took = UnmarshalCanonicalMessage(c.json, fast);
    EXPECT_EQ(took, c.fast) << c.name << ": " << wantErr.Text();
    // Whatever the fast path accepts must be error-free and equal under the general parse.
    if (took) {
      EXPECT_FALSE(wantErr) << c.name << ": " << wantErr.Text();
      EXPECT_EQ(fast, want) << c.name;
    }
  }
}

// Random edits of valid messages, each byte drawn from the characters that
// matter to the grammar.
std::string Mutate(std::string s, std::mt19937& rng) {
  // sizeof kBytes - 1 below leaves out the string's terminating NUL, so only these listed bytes
  // are drawn.
  static constexpr char kBytes[] = "{}[]\",:\\=-+/0129AZaz \n\x01\x7f\xff.eE";
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // One to three edits, each chosen from replace, insert, erase, truncate or duplicate.
  int edits = 1 + static_cast<int>(pick(3));
  for (int e = 0; e < edits && !s.empty(); ++e) {
    size_t at = pick(s.size());
    char b = kBytes[pick(sizeof kBytes - 1)];
    switch (pick(5)) {
      case 0:
        s[at] = b;
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), b);
        break;
      case 2:
        s.erase(at, 1);
        break;
      case 3:
        s.resize(at);
        break;
      default:
        // Duplicates up to 7 bytes at the position; a count of 0 leaves the string unchanged.
        s.insert(at, s.substr(at, pick(8)));
        break;
    }
  }
  return s;
}

TEST(UnmarshalPathsTest, MutatedMessagesAgree) {
  // Fixed seed: a failing input comes back on every run, and ASSERT stops at the first one with
  // the JSON printed.
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 40; ++i) data.push_back(static_cast<char>(rng()));
  const std::vector<std::string> seeds = {MarshalMessage(Request()), MarshalMessage(Answer(data)),
                                          MarshalMessage(Answer("ab")),
                                          R"({"Kind":3,"ChunkIdx":[],"ChunkData":""})"};
  int fast = 0, failed = 0;
  for (int i = 0; i < 10000; ++i) {
    // Cycles through the four seeds so that each is mutated 2500 times.
    std::string json = Mutate(seeds[i % seeds.size()], rng);
    auto [want, wantErr] = UnmarshalMessageGeneral(json);
    auto [got, gotErr] = UnmarshalMessage(json);
    ASSERT_EQ(gotErr.Text(), wantErr.Text()) << json;
    ASSERT_EQ(got, want) << json;
    message m;
    if (UnmarshalCanonicalMessage(json, m)) {
      ++fast;
      ASSERT_EQ(m, want) << json;
    }
    if (wantErr) ++failed;
  }
  // Both outcomes were exercised.
  EXPECT_GT(fast, 100);
  EXPECT_GT(failed, 1000);
}

// What the decoder must answer, worked out byte by byte as a plain state
// machine would: each value's UnmarshalMessage result, up to the first error.
struct Outcome {
  message msg;
  std::string err;
  bool operator==(const Outcome&) const = default;
};

// Follows backslash escapes one byte at a time, instead of counting backslash runs as the decoder
// does. The length is counted from the opening brace, including the current byte, and is checked
// before the close, so a value whose closing byte passes the limit is too long.
std::vector<Outcome> ByteByByteOutcomes(std::string_view stream, size_t maxLen) {
  std::vector<Outcome> out;
  size_t start = 0;
  bool inValue = false, inString = false, escaped = false;
  int depth = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    char c = stream[i];
    if (!inValue) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c != '{') {
        out.push_back({message{}, "unmarshal msg failed:not a JSON object"});
        return out;
      }
      inValue = true;
      depth = 1;
      start = i;
    } else if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
    // With limit 1 the '{' alone fits, but any second byte of the value fails.
    if (i + 1 - start > maxLen) {
      out.push_back({message{}, "message too long"});
      return out;
    }
    if (depth == 0) {
      // The decoder calls UnmarshalMessage while this model calls the general parse, so this test
      // also compares the two parses inside streams.
      auto [msg, err] = UnmarshalMessageGeneral(stream.substr(start, i + 1 - start));
      out.push_back({std::move(msg), err.Text()});
      if (err) return out;
      inValue = false;
      depth = -1;
    }
  }
  return out;
}

TEST(MessageDecoderTest, AgreesWithByteByByteScanOnRandomStreams) {
  std::mt19937 rng(11);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::string> pieces;
  for (const auto& m : TrickyMessages()) pieces.push_back(FrameMessage(m));
  pieces.push_back(MarshalMessage(WithDstFile("\\\\\\\"\\")));
  pieces.push_back(R"({"Extra":["\\\"]}",{"a":"\\"}],"Kind":2})");
  pieces.push_back(" \r\n\t");
  const std::vector<size_t> limits = {1, 16, 40, 200, MessageDecoder::kDefaultMaxMessageLen};
  for (int round = 0; round < 2000; ++round) {
    std::string stream;
    for (size_t n = 1 + pick(6); n > 0; --n) {
      std::string p = pieces[pick(pieces.size())];
      // About one piece in four is mutated, so streams also hold broken values, mismatched
      // brackets and stray bytes.
      if (pick(4) == 0) p = Mutate(p, rng);
      stream += p;
    }
    size_t maxLen = limits[pick(limits.size())];
    std::vector<Outcome> want = ByteByByteOutcomes(stream, maxLen);

    MessageDecoder d(maxLen);
    std::vector<Outcome> got;
    // A third of rounds feed the whole stream at once; the rest feed pieces of 1 to 50 bytes.
    size_t piece = pick(3) == 0 ? stream.size() : 1 + pick(50);
    // Feeding stops once an error is recorded, since Feed is ignored from then on and Next would
    // only repeat the error.
    for (size_t at = 0; at < stream.size() && (got.empty() || got.back().err.empty());
         at += piece) {
      d.Feed(std::string_view(stream).substr(at, piece));
      while (auto next = d.Next()) {
        got.push_back({std::move(next->first), next->second.Text()});
        if (next->second) break;
      }
    }
    ASSERT_EQ(got, want) << "stream " << stream << " limit " << maxLen << " piece " << piece;
  }
}

// With limits 14 and 15, the 14 bytes before '}' come first. For 14, the '}' makes the value 15
// bytes, and Next answers "message too long". For 15, the value closes exactly at the limit and
// decodes.
TEST(MessageDecoderTest, ValueEndingOnTheLimitByteIsTooLong) {
  std::string value = MarshalMessage(WithDstFile("x"));  // {"DstFile":"x"}
  for (size_t limit : {value.size() - 1, value.size()}) {
    MessageDecoder d(limit);
    // The closing brace arrives alone, after the rest filled the limit.
    d.Feed(std::string_view(value).substr(0, value.size() - 1));
    EXPECT_FALSE(d.Next().has_value()) << limit;
    d.Feed("}");
    auto next = d.Next();
    ASSERT_TRUE(next.has_value()) << limit;
    // Text() of a message decoded without error is expected to be empty.
    EXPECT_EQ(next->second.Text(), limit < value.size() ? "message too long" : "") << limit;
  }
}

}  // namespace
}  // namespace velmor::transfer
