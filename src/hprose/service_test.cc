/*
 * Exercises Service end to end by passing raw Hprose request bytes to Handle or HandleAsync and
 * comparing the exact reply bytes. Handlers are registered with AddFunction, AddMethod and
 * AddMissingMethod. The fixture's Login and Hello handlers record what they receive, so a test can
 * check what actually ran. The record types declare a wire class name and member order through
 * kHproseClass and HproseMembers, and these fix the class headers written in replies. Each C part
 * of a request gets its own reply part, in order, and a request made of only the end tag returns
 * the list of names.
 */
#include "hprose/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "hprose/test_util.h"

namespace velmor::hprose {
namespace {

// A record whose two members are written under the wire names fullName and fullKey.
struct QuickEntry {
  std::string full_name;
  std::string full_key;

  static constexpr std::string_view kHproseClass = "QuickEntry";
  // The tuple order fixes the member order of the class header, so the Login reply lists fullName
  // before fullKey.
  static auto HproseMembers() {
    return std::make_tuple(Member("fullName", &QuickEntry::full_name),
                           Member("fullKey", &QuickEntry::full_key));
  }
};

struct User {
  std::string key, name, password, gender, address, email, desc, avatar;
  // An empty optional is written as null. Alice leaves it unset, which gives the n just before the
  // two dates in the Login reply.
  std::optional<DateTime> birth_date;
  DateTime create_time, last_login_time;
  // Small integers go out as single digits, so level and trash of 1 give the 11 after the dates in
  // the Login reply.
  std::int8_t level = 0, trash = 0;
  // A set optional record is written as an object, and its class header c10"QuickEntry" is emitted
  // at its first use inside the User object.
  std::optional<QuickEntry> last_access_entry;
  std::vector<QuickEntry> quick_entries;

  static constexpr std::string_view kHproseClass = "User";
  static auto HproseMembers() {
    return std::make_tuple(
        Member("key", &User::key), Member("name", &User::name), Member("password", &User::password),
        Member("gender", &User::gender), Member("address", &User::address),
        Member("email", &User::email), Member("desc", &User::desc), Member("avatar", &User::avatar),
        Member("birthDate", &User::birth_date), Member("createTime", &User::create_time),
        Member("lastLoginTime", &User::last_login_time), Member("level", &User::level),
        Member("trash", &User::trash), Member("lastAccessEntry", &User::last_access_entry),
        Member("quickEntries", &User::quick_entries));
  }
};

constexpr const char* kHome = "9f1d2e3c-0d2e-11ef-9a4b-0242ac120002";

// Only some fields are filled, and every empty string shows up as e in the Login reply, so
// changing a field here changes the expected bytes.
User Alice() {
  User u;
  u.key = "5b6f3c1a-0d2e-11ef-9a4b-0242ac120002";
  u.name = "alice";
  u.email = "a@b.cc";
  // 123'000'000 nanoseconds gives the .123 fraction in D20240102T030405.123Z, while the zero
  // fraction on the next line is left out.
  u.create_time = DateTime{2024, 1, 2, 3, 4, 5, 123'000'000, true};
  u.last_login_time = DateTime{2024, 3, 15, 10, 11, 12, 0, true};
  u.level = 1;
  u.trash = 1;
  // The one-character path "/" is written in the short u form, shown as u/ in the reply.
  u.last_access_entry = QuickEntry{"/", kHome};
  // The key is kHome (36 characters) plus a 37-character suffix, 73 UTF-16 units in all, which
  // matches s73 in the reply.
  u.quick_entries = {{"/Docs", std::string(kHome) + "/a0b1c2d3-0d2e-11ef-9a4b-0242ac120002"}};
  return u;
}

// A service with a few methods shaped like the node's.
class ServiceTest : public ::testing::Test {
 protected:
  // Registration order fixes the order of FunctionNames, after the built-in # entry.
  ServiceTest() {
    service_.AddFunction("IsOfficialPeer", [] { return std::make_tuple(false, std::string()); });
    // Arguments arrive in the order of the request's list, and a third argument left out arrives
    // as an empty string.
    service_.AddFunction("Login", [this](std::string key, std::string pwd, std::string pushid) {
      logins_.push_back({key, pwd, pushid});
      // No element is a base::Error, so all three go into a three-element list reply. Compare Pair
      // and Two below, where a trailing error is dropped.
      return std::make_tuple(std::string("T0k3n-xyz"), std::vector<User>{Alice()}, std::string());
    });
    service_.AddFunction("Hello", [this](const std::string& name) {
      ++hellos_;
      return "Hello " + name;
    });
    // Returning a base::Error makes this call's part an E reply carrying the error text.
    service_.AddFunction("Fail", [] { return base::Error("oops"); });
    // Arguments are converted to std::int64_t, and the batch cases show missing ones defaulting to
    // 0 and whole doubles being accepted.
    service_.AddFunction("Sum", [](std::int64_t a, std::int64_t b) { return a + b; });
  }

  Service service_;
  // One entry per Login call, in call order, as (key, pwd, pushid).
  std::vector<std::tuple<std::string, std::string, std::string>> logins_;
  // Counts Hello calls, so a test can check that a rejected request ran nothing.
  int hellos_ = 0;
};

TEST_F(ServiceTest, AnswersACall) {
  // IsOfficialPeer returns (false, ""), which is written as a two-element list of f and e.
  EXPECT_EQ(service_.Handle("Cs14\"IsOfficialPeer\"z"), "Ra2{fe}z");
}

TEST_F(ServiceTest, AnswersRecordsAsObjectsOfTheirClass) {
  // Only two arguments are sent, so pushid defaults to empty, as the logins_ check below confirms.
  std::string reply = service_.Handle(R"(Cs5"Login"a3{s6"a@b.cc"s2"pw"e}z)");
  // The reply embeds the User class header with its 15 member names, then object o0. QuickEntry
  // becomes class 1, and its second use inside quickEntries reuses o1 without a new header.
  EXPECT_EQ(
      reply,
      R"(Ra3{s9"T0k3n-xyz"a1{c4"User"15{s3"key"s4"name"s8"password"s6"gender"s7"address"s5"email"s4"desc"s6"avatar"s9"birthDate"s10"createTime"s13"lastLoginTime"s5"level"s5"trash"s15"lastAccessEntry"s12"quickEntries"}o0{s36"5b6f3c1a-0d2e-11ef-9a4b-0242ac120002"s5"alice"eees6"a@b.cc"eenD20240102T030405.123ZD20240315T101112Z11c10"QuickEntry"2{s8"fullName"s7"fullKey"}o1{u/s36"9f1d2e3c-0d2e-11ef-9a4b-0242ac120002"}a1{o1{s5"/Docs"s73"9f1d2e3c-0d2e-11ef-9a4b-0242ac120002/a0b1c2d3-0d2e-11ef-9a4b-0242ac120002"}}}}e}z)");
  ASSERT_EQ(logins_.size(), 1u);
  EXPECT_EQ(logins_[0], std::make_tuple("a@b.cc", "pw", ""));
}

TEST_F(ServiceTest, ResolvesReferencesInArguments) {
  // r1; is a back-reference that resolves to the email string, so the password arrives equal to
  // it.
  service_.Handle(R"(Cs5"Login"a3{s6"a@b.cc"r1;e}z)");
  ASSERT_EQ(logins_.size(), 1u);
  EXPECT_EQ(logins_[0], std::make_tuple("a@b.cc", "a@b.cc", ""));
}

TEST_F(ServiceTest, ListsFunctionsInRegistrationOrder) {
  Service service;
  // A fresh Service without the fixture's functions, so only these names and the topics below are
  // listed.
  for (const char* name : {"AutoRegister",
                           "CancelChunkUpload",
                           "CheckVeriCode",
                           "DeleteResources",
                           "EmailRegister",
                           "GetResourceByKey",
                           "GetResourcesTotalSize",
                           "GetUserByToken",
                           "GetUserByVeriCode",
                           "IsOfficialPeer",
                           "Login",
                           "MakeResourceForUploadFile",
                           "Mkdir",
                           "MkdirAll",
                           "MutateUser",
                           "PasteResources",
                           "RenameResource",
                           "ResetEmail",
                           "ResetPassword",
                           "ResetPsswordByVeriCode",
                           "SendEmailVeriCode"}) {
    service.AddFunction(name, [] {});
  }
  // Published topics are listed after all functions, in publish order.
  for (const char* topic : {"ip", "logining", "tip"}) service.Publish(topic);
  // A request of only the end tag z returns an F reply listing the names, led by u# for the
  // built-in entry. 21 functions plus # and three topics make the a25 count.
  EXPECT_EQ(
      service.Handle("z"),
      R"(Fa25{u#s12"AutoRegister"s17"CancelChunkUpload"s13"CheckVeriCode"s15"DeleteResources"s13"EmailRegister"s16"GetResourceByKey"s21"GetResourcesTotalSize"s14"GetUserByToken"s17"GetUserByVeriCode"s14"IsOfficialPeer"s5"Login"s25"MakeResourceForUploadFile"s5"Mkdir"s8"MkdirAll"s10"MutateUser"s14"PasteResources"s14"RenameResource"s10"ResetEmail"s13"ResetPassword"s22"ResetPsswordByVeriCode"s17"SendEmailVeriCode"s2"ip"s8"logining"s3"tip"}z)");
}

TEST_F(ServiceTest, ReRegisteringKeepsTheListedPlace) {
  // Names match ignoring case, so "hello" replaces the Hello handler but keeps its listed spelling
  // and position.
  service_.AddFunction("hello", [] { return 1; });
  EXPECT_EQ(service_.FunctionNames(),
            (std::vector<std::string>{"#", "IsOfficialPeer", "Login", "Hello", "Fail", "Sum"}));
  // The call reaches the replacing handler, which takes no arguments and returns 1.
  EXPECT_EQ(service_.Handle("Cs5\"HELLO\"z"), "R1z");
}

// One named request and its expected reply, run under SCOPED_TRACE so a failure names its case.
struct Exchange {
  std::string name;
  std::string request;
  std::string reply;
};

TEST_F(ServiceTest, AnswersEachCallOfABatchInOrder) {
  // An unknown or failing call yields only its own E part, and the other calls still answer. Both
  // a{} and a0{} mean no arguments, and a3{12m{}} sums only the first two. The whole doubles
  // 2147483648 and 1700000000000 sum to 1702147483648, too large for the i form, so the result
  // comes back as l. A trailing t echoes the arguments as an A part after the R part, and an E
  // part gets no echo.
  const std::vector<Exchange> exchanges = {
      {"batch", R"(Cs5"Hello"a1{s2"ab"}Cs4"Fail"Cs3"Sum"a2{12}z)", R"(Rs8"Hello ab"Es4"oops"R3z)"},
      {"unknown_in_batch_fails_only_its_part", R"(Cs5"Hello"a1{s2"ab"}Cs3"Foo"Cs3"Sum"a2{12}z)",
       R"(Rs8"Hello ab"Es26"Can't find this method Foo"R3z)"},
      {"names_ignore_case", R"(Cs5"hELLO"a1{ux}z)", R"(Rs7"Hello x"z)"},
      {"unknown", R"(Cs6"Logout"a1{s9"T0k3n-xyz"}z)", R"(Es29"Can't find this method Logout"z)"},
      {"missing_arguments_are_defaults", R"(Cs3"Sum"a1{5}z)", "R5z"},
      {"no_argument_list", R"(Cs3"Sum"z)", "R0z"},
      {"extra_arguments_are_ignored", R"(Cs3"Sum"a3{12m{}}z)", "R3z"},
      {"empty_lists", R"(Cs3"Sum"a{}Cs3"Sum"a0{}z)", "R0R0z"},
      {"whole_doubles_for_integers", R"(Cs3"Sum"a2{d2147483648;d1700000000000;}z)",
       "Rl1702147483648;z"},
      {"by_reference_echoes_arguments", R"(Cs5"Hello"a1{s2"ab"}tz)",
       R"(Rs8"Hello ab"Aa1{s2"ab"}z)"},
      {"by_reference_empty", R"(Cs4"Fail"a{}tCs3"Sum"a{}tz)", R"(Es4"oops"R0Aa{}z)"},
  };
  // Every case runs against the same fixture service, so handler state such as hellos_ accumulates
  // across cases.
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(service_.Handle(e.request), e.reply);
  }
}

TEST_F(ServiceTest, ABadRequestFailsAsAWhole) {
  // A malformed request fails as a whole with a single E reply before any call runs. In
  // bad_argument_in_batch, a conversion failure in the second call also keeps the earlier Hello
  // from running. Quoted junk is cut to the first 1024 bytes of the request.
  const std::vector<Exchange> exchanges = {
      {"empty", "", ErrorReply("EOF")},
      {"wrong_first_byte", "Xjunk", ErrorReply("Wrong Request: \r\nXjunk")},
      {"large_junk_is_quoted_in_part", "X" + std::string(5000, 'j'),
       ErrorReply("Wrong Request: \r\nX" + std::string(1023, 'j'))},
      {"truncated", R"(Cs5"Hello"a1{)", ErrorReply("unexpected EOF")},
      {"no_end", R"(Cs5"Hello"a1{ux})", ErrorReply("unexpected EOF")},
      {"bad_tag_after_name", R"(Cs5"Hello"xz)",
       ErrorReply("Unexpected serialize tag 'x' in stream")},
      {"bad_tag_after_args", R"(Cs5"Hello"a1{ux}fz)",
       ErrorReply("Unexpected serialize tag 'f' in stream")},
      {"name_not_a_string", "Ca{}z", ErrorReply("can't convert slice to string")},
      {"argument_of_wrong_type", R"(Cs5"Hello"a1{m{}}z)",
       ErrorReply("can't convert map to string")},
      {"bad_argument_in_batch", R"(Cs5"Hello"a1{s2"ab"}Cs3"Sum"a2{1a{}}z)",
       ErrorReply("can't convert slice to int")},
  };
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(service_.Handle(e.request), e.reply);
  }
  EXPECT_EQ(hellos_, 0);  // nothing ran
}

// The handler's return type decides the reply. Void gives null, and a tuple ending in base::Error
// gives an E part when the error is set. Otherwise the remaining values are sent, bare when there
// is one and as a list when there are more.
TEST(ServiceResultTest, MapsResultTypesToReplies) {
  Service s;
  s.AddFunction("Void", [] {});
  s.AddFunction("IntOrError", [](bool fail) {
    return std::make_tuple(42, fail ? base::Error("it failed") : base::Error());
  });
  s.AddFunction("Pair", [] { return std::make_pair(std::string("a"), base::Error()); });
  s.AddFunction("Two",
                [] { return std::make_tuple(std::string("a"), std::string("b"), base::Error()); });
  // A thrown std::exception becomes an E part carrying what(), and any other thrown type gets the
  // fixed text unknown exception.
  s.AddFunction("Throws", []() -> int { throw std::runtime_error("boom"); });
  s.AddFunction("ThrowsOther", []() -> int { throw 5; });
  // The const base::Context& parameter is filled from the context passed to Handle, not from the
  // request, so one request argument suffices.
  s.AddFunction("Context", [](std::string a, const base::Context& ctx) {
    const std::string* who = ctx.Value<std::string>("who");
    return a + (who ? *who : "?");
  });
  base::Context ctx = base::Context().WithValue("who", std::string("!"));

  EXPECT_EQ(s.Handle(R"(Cs4"Void"z)"), "Rnz");
  EXPECT_EQ(s.Handle(R"(Cs10"IntOrError"a1{f}z)"), "Ri42;z");
  EXPECT_EQ(s.Handle(R"(Cs10"IntOrError"a1{t}z)"), R"(Es9"it failed"z)");
  EXPECT_EQ(s.Handle(R"(Cs4"Pair"z)"), "Ruaz");
  EXPECT_EQ(s.Handle(R"(Cs3"Two"z)"), "Ra2{uaub}z");
  EXPECT_EQ(s.Handle(R"(Cs6"Throws"z)"), R"(Es4"boom"z)");
  EXPECT_EQ(s.Handle(R"(Cs11"ThrowsOther"z)"), R"(Es17"unknown exception"z)");
  EXPECT_EQ(s.Handle(R"(Cs7"Context"a1{ua}z)", ctx), R"(Rs2"a!"z)");
}

// The built-in # function returns a new version-4 UUID string on every call, whether named as
// s1"#" or u#, and ignores its arguments.
TEST(ServiceResultTest, ClientIdsAreFreshUuids) {
  Service s;
  std::regex reply(R"(Rs36"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"z)");
  std::string first = s.Handle(R"(Cs1"#"z)");
  std::string second = s.Handle(R"(Cu#a1{ux}z)");
  EXPECT_TRUE(std::regex_match(first, reply)) << first;
  EXPECT_TRUE(std::regex_match(second, reply)) << second;
  EXPECT_NE(first, second);
}

TEST(ServiceResultTest, MissingMethodHandlerTakesUnknownNames) {
  Service s;
  s.AddFunction("Known", [] { return 1; });
  // The catch-all is listed as * after the named functions and receives the name as written in the
  // request together with the raw arguments.
  s.AddMissingMethod(
      [](const std::string& name, const std::vector<Value>& args, const base::Context&) {
        return CallResult{Value(name + ":" + std::to_string(args.size())), {}};
      });
  EXPECT_EQ(s.FunctionNames(), (std::vector<std::string>{"#", "Known", "*"}));
  // A known name still goes to its own handler, ignoring case.
  EXPECT_EQ(s.Handle(R"(Cs5"known"z)"), "R1z");
  EXPECT_EQ(s.Handle(R"(Cs5"Other"a2{12}z)"), R"(Rs7"Other:2"z)");
  // Calling * by name also reaches the catch-all, here with zero arguments.
  EXPECT_EQ(s.Handle(R"(Cs1"*"z)"), R"(Rs3"*:0"z)");
}

TEST(ServiceResultTest, AsyncMethodsCompleteTheReplyLater) {
  Service s;
  Completion pending;
  // AddMethod receives the raw argument list and returns an Invocation plus an error. This
  // Invocation stores its Completion instead of calling it, so the call stays open.
  s.AddMethod("Later", [&](std::vector<Value>) -> std::pair<Invocation, base::Error> {
    return {[&](const base::Context&, Completion done) { pending = std::move(done); }, {}};
  });
  s.AddFunction("Now", [] { return 1; });

  std::optional<std::string> reply;
  // The callback receives the whole batch reply only once every call in it has completed.
  s.HandleAsync(R"(Cs5"Later"Cs3"Now"z)", {}, [&](std::string r) { reply = std::move(r); });
  EXPECT_FALSE(reply);  // the batch waits for its slowest call
  ASSERT_TRUE(pending);
  // Completing Later releases the reply with Later's part first, even though Now finished before
  // it.
  pending(CallResult{Value("done"), {}});
  pending(CallResult{Value("twice"), {}});  // a second completion is ignored
  EXPECT_EQ(reply, R"(Rs4"done"R1z)");
}

}  // namespace
}  // namespace velmor::hprose
