// The checks of a request's head: framing, request targets, the site
// check, and the limits that clients share (waiting slots, body memory).
#include "http/head_check.h"

#include <gtest/gtest.h>

#include "http/client_slots.h"
#include "http/memory_budget.h"
#include "http/site_check.h"
#include "http/url.h"

namespace velmor::http {
namespace {

// Builds a POST /api/wsrpc head with the given version, TLS flag and fields. Add keeps duplicates,
// so two Host entries reach a check as two fields. The error from Request::Make is ignored because
// the method and target are fixed.
Request Head(int version, std::vector<std::pair<std::string, std::string>> fields,
             bool tls = false) {
  auto [request, err] = Request::Make("POST", "/api/wsrpc");
  request.SetVersion(version);
  request.SetTls(tls);
  for (const auto& [name, value] : fields) request.MutableHeader().Add(name, value);
  return request;
}

TEST(HeadCheckTest, FramingRefusesWhatCouldSmuggleARequest) {
  struct Case {
    const char* name;
    int version;
    std::vector<std::pair<std::string, std::string>> fields;
    int want;
  };
  // Each case runs through CheckFraming alone, so 0 means only that the framing passes. The 501
  // cases differ from the 400 ones by having chunked last with another coding before it, whether
  // in one field or spread over two.
  const Case cases[] = {
      {"plain 1.1", 11, {{"Host", "127.0.0.1:8080"}}, 0},
      {"chunked", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked"}}, 0},
      {"chunked any case", 11, {{"Host", "h"}, {"Transfer-Encoding", " Chunked "}}, 0},
      {"1.0 without Host", 10, {}, 0},
      {"empty Host", 11, {{"Host", ""}}, 0},
      {"IPv6 Host", 11, {{"Host", "[::1]:80"}}, 0},
      {"1.1 without Host", 11, {}, 400},
      {"two Hosts", 11, {{"Host", "a"}, {"Host", "b"}}, 400},
      {"Host with a path", 11, {{"Host", "a/b"}}, 400},
      {"Host with a space", 11, {{"Host", "a b"}}, 400},
      {"Host with a bad port", 11, {{"Host", "a:8x"}}, 400},
      {"xchunked", 11, {{"Host", "h"}, {"Transfer-Encoding", "xchunked"}}, 400},
      {"identity", 11, {{"Host", "h"}, {"Transfer-Encoding", "identity"}}, 400},
      {"chunked then gzip", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked, gzip"}}, 400},
      {"chunked twice", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked, chunked"}}, 400},
      {"empty coding", 11, {{"Host", "h"}, {"Transfer-Encoding", ""}}, 400},
      {"two fields, chunked last",
       11,
       {{"Host", "h"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       501},
      {"gzip then chunked", 11, {{"Host", "h"}, {"Transfer-Encoding", "gzip, chunked"}}, 501},
      {"in HTTP/1.0", 10, {{"Transfer-Encoding", "chunked"}}, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFraming(Head(c.version, c.fields)).status, c.want) << c.name;
  }
}

TEST(HeadCheckTest, RequestTargets) {
  struct Case {
    const char* target;
    const char* method;
    const char* origin_form;  // nullptr: refused
    const char* authority;
  };
  // An absolute-form target is reduced to its path and query, with "/" when the path is empty, and
  // its authority is kept apart. "*" is accepted only with OPTIONS. Each other refused case is a
  // relative path, the authority form, a scheme other than http or https, user info, or an empty
  // authority.
  const Case cases[] = {
      {"/api/life?x=1", "GET", "/api/life?x=1", ""},
      {"http://other.example/api/life", "GET", "/api/life", "other.example"},
      {"HTTP://127.0.0.1:8080/a?b", "GET", "/a?b", "127.0.0.1:8080"},
      {"https://h:1", "GET", "/", "h:1"},
      {"http://h?q=1", "GET", "/?q=1", "h"},
      {"*", "OPTIONS", "*", ""},
      {"*", "GET", nullptr, ""},
      {"api/life", "GET", nullptr, ""},
      {"127.0.0.1:8080", "CONNECT", nullptr, ""},
      {"ftp://h/x", "GET", nullptr, ""},
      {"http://user@h/x", "GET", nullptr, ""},
      {"http:///x", "GET", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto [target, err] = ParseRequestTarget(c.target, c.method);
    if (!c.origin_form) {
      EXPECT_TRUE(err) << c.target;
      continue;
    }
    ASSERT_FALSE(err) << c.target;
    EXPECT_EQ(target.origin_form, c.origin_form) << c.target;
    EXPECT_EQ(target.authority, c.authority) << c.target;
  }
}

TEST(HeadCheckTest, SiteCheckOnLoopback) {
  // The check is loopback-only, with one extra allowed name given in mixed case. The lower-case
  // Host in the "allowed name" case passing shows that this comparison ignores case.
  auto check = SiteCheck({/*loopback_only=*/true, {"Drive.Home.Example"}});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool tls;
    int want;
  };
  const Case cases[] = {
      {"loopback v4", {{"Host", "127.0.0.1:8080"}}, false, 0},
      {"loopback v4, other address", {{"Host", "127.4.5.6"}}, false, 0},
      {"localhost any case", {{"Host", "LocalHost:8080"}}, false, 0},
      {"loopback v6", {{"Host", "[::1]:8080"}}, false, 0},
      {"allowed name", {{"Host", "drive.home.example:8080"}}, false, 0},
      {"no Host (HTTP/1.0)", {}, false, 0},
      {"rebound name", {{"Host", "evil.example:8080"}}, false, 403},
      {"localhost lookalike", {{"Host", "localhost.evil.example"}}, false, 403},
      {"loopback-looking name", {{"Host", "127.0.0.1.evil.example"}}, false, 403},
      {"rebound name, own Origin",
       {{"Host", "evil.example:8080"}, {"Origin", "http://evil.example:8080"}},
       false,
       403},
      {"same site", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, false, 0},
      {"same site, default port",
       {{"Host", "localhost"}, {"Origin", "http://localhost:80"}},
       false,
       0},
      {"same site over TLS",
       {{"Host", "localhost:8443"}, {"Origin", "https://localhost:8443"}},
       true,
       0},
      {"foreign Origin",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://evil.example:8080"}},
       false,
       403},
      {"other scheme",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}},
       false,
       403},
      {"plain Origin to TLS",
       {{"Host", "localhost:8443"}, {"Origin", "http://localhost:8443"}},
       true,
       403},
      {"other port", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:9090"}}, false, 403},
      {"missing port is the default",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1"}},
       false,
       403},
      {"null Origin", {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, false, 403},
      {"Origin with a path",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080/x"}},
       false,
       403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(Head(11, c.fields, c.tls)).status, c.want) << c.name;
  }
  // On all interfaces any Host passes, but the Origin rule stays.
  auto open = SiteCheck({});
  EXPECT_EQ(open(Head(11, {{"Host", "nas.lan:8080"}})).status, 0);
  EXPECT_EQ(open(Head(11, {{"Host", "nas.lan:8080"}, {"Origin", "http://evil.example"}})).status,
            403);
}

// Bracketed IPv6 and IPv4-mapped forms count as loopback; wildcard addresses and the empty string
// do not.
TEST(HeadCheckTest, LoopbackListenAddresses) {
  for (const char* yes :
       {"127.0.0.1", "127.0.0.2", "::1", "[::1]", "localhost", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackName(yes)) << yes;
  }
  for (const char* no : {"", "0.0.0.0", "::", "192.168.1.2", "example.org"}) {
    EXPECT_FALSE(IsLoopbackName(no)) << no;
  }
}

TEST(HeadCheckTest, ClientSlotsBoundEachClientAndAll) {
  // Two slots per client and three in all, so b1 reaches the total bound while client a holds only
  // its two.
  auto slots = std::make_shared<ClientSlots>(/*per_client=*/2, /*total=*/3);
  auto a1 = slots->Acquire("a");
  auto a2 = slots->Acquire("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(slots->Acquire("a")) << "per-client bound";
  auto b1 = slots->Acquire("b");
  EXPECT_TRUE(b1);
  EXPECT_FALSE(slots->Acquire("c")) << "total bound";
  a1.reset();  // a slot given back is free again, for anyone
  // The slot here is a temporary, released at the end of the statement, which is why InUse() is 0
  // once a2 and b1 go.
  EXPECT_TRUE(slots->Acquire("c"));
  // a1 was released, leaving a2 as the only slot held by a.
  EXPECT_EQ(slots->InUse("a"), 1u);
  a2.reset();
  b1.reset();
  EXPECT_EQ(slots->InUse(), 0u);
  // ClientAddress drops the port and, for IPv6, the brackets.
  EXPECT_EQ(ClientAddress("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(ClientAddress("[::1]:5000"), "::1");
}

TEST(HeadCheckTest, MemoryBudgetHoldsAndGivesBack) {
  // A budget of 100 bytes shared by two holds.
  auto budget = std::make_shared<MemoryBudget>(100);
  auto first = budget->NewHold();
  auto second = budget->NewHold();
  EXPECT_TRUE(first->Resize(60));
  // 60 + 41 = 101 exceeds 100, so the growth is refused and the hold keeps its previous size of 0.
  EXPECT_FALSE(second->Resize(41));
  EXPECT_EQ(second->Bytes(), 0u);
  // 60 + 40 = 100 fits exactly, so the bound is inclusive.
  EXPECT_TRUE(second->Resize(40));
  EXPECT_TRUE(first->Resize(10));  // shrinking always works
  // 10 + 40 = 50.
  EXPECT_EQ(budget->InUse(), 50u);
  first.reset();
  // Destroying a hold returns its 10 bytes to the budget.
  EXPECT_EQ(budget->InUse(), 40u);
  // A request for SIZE_MAX bytes, which would overflow the total if added, is refused.
  EXPECT_FALSE(second->Resize(static_cast<std::size_t>(-1)));
}

}  // namespace
}  // namespace velmor::http
