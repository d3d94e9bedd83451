/*
 * Pins the Hprose form of users and resources in three ways: the exact serialized bytes of fully
 * filled records, a value round trip of a resource, and the conversion of edge-case times. The
 * fixtures fill every field, so each schema member appears in the output.
 */
#include "apisvr/record_wire.h"

#include <gtest/gtest.h>

#include <string>

#include "apisvr/accounts/account_records.h"
#include "apisvr/resources/resource_wire.h"
#include "hprose/writer.h"

namespace velmor::apisvr {
namespace {

db::User FullUser() {
  db::User u;
  u.Key = "k1";
  u.Name = "n";
  u.Password = "digest";
  u.Gender = "g";
  u.Address = "a";
  u.Email = "e@x.cc";
  u.Desc = "d";
  u.Avatar = "av";
  // This is 30 years of 365 days before the epoch, plus 5 ns. Counting the eight leap days from
  // 1940 to 1968, it lands on 1940-01-09 00:00:00.000000005 UTC, as the expected bytes show.
  u.BirthDate = base::Time::FromUnix(-86400LL * 365 * 30, 5);
  // 1600000000 seconds is 2020-09-13 12:26:40 UTC; with the nanoseconds added, this matches the
  // createTime in the expected bytes.
  u.CreateTime = base::Time::FromUnix(1600000000, 123456789);
  u.Level = static_cast<db::UserLevel>(2);
  u.Trash = db::TrashKind::kLive;
  u.LastAccessEntry = db::QuickEntry{"/x", "h/x"};
  u.QuickEntries = {{"/", "h"}, {"/x", "h/x"}};
  return u;
}

db::Resource FullResource() {
  db::Resource r;
  r.Key = "r";
  r.ParentKey = "p";
  r.Name = "nm";
  r.Desc = "ds";
  r.Size = 1234567890123;
  r.Hash = "hh";
  r.CreateTime = base::Time::FromUnix(1, 2);
  r.Kind = static_cast<db::ResourceKind>(2);
  r.Trash = db::TrashKind::kLive;
  r.LastModifyTime = base::Time::FromUnix(1700000000);
  // child is copied before SubResources is set, so each child has no sub-resources and serializes
  // an empty list. Resetting its CreateTime makes that time null.
  db::Resource child = r;
  child.Key = "c";
  child.CreateTime.reset();
  r.SubResources = {child, child};
  return r;
}

// The bytes the browser has always been sent: member names, order, the
// digest left out, absent times as null, kinds as integers, nested records.
TEST(RecordWireTest, RecordsKeepTheirExactHproseBytes) {
  EXPECT_EQ(hprose::Serialize(hprose::ToValue(ToHproseUser(FullUser()))),
            R"x(c4"User"15{s3"key"s4"name"s8"password"s6"gender"s7"address"s5"email")x"
            R"x(s4"desc"s6"avatar"s9"birthDate"s10"createTime"s13"lastLoginTime"s5"level")x"
            R"x(s5"trash"s15"lastAccessEntry"s12"quickEntries"}o0{s2"k1"uneuguas6"e@x.cc")x"
            R"x(uds2"av"D19400109T000000.000000005ZD20200913T122640.123456789Zn21)x"
            R"x(c10"QuickEntry"2{s8"fullName"s7"fullKey"}o1{s2"/x"s3"h/x"})x"
            R"x(a2{o1{u/uh}o1{s2"/x"s3"h/x"}}})x");
  EXPECT_EQ(hprose::Serialize(hprose::ToValue(ToWire(FullResource()))),
            R"x(c8"Resource"11{s3"key"s9"parentKey"s4"name"s4"desc"s4"size"s4"hash")x"
            R"x(s10"createTime"s4"kind"s5"trash"s14"lastModifyTime"s12"subResources"})x"
            R"x(o0{urups2"nm"s2"ds"l1234567890123;s2"hh"T000001.000000002Z21D20231114T221320Z)x"
            R"x(a2{o0{ucups2"nm"s2"ds"l1234567890123;s2"hh"n21D20231114T221320Za{}})x"
            R"x(o0{ucups2"nm"s2"ds"l1234567890123;s2"hh"n21D20231114T221320Za{}}}})x");
}

TEST(RecordWireTest, WireFormsDecodeBackFromTheirBytes) {
  ResourceWire sent = ToWire(FullResource());
  ResourceWire got;
  // FromValue answers an error, which must be empty. The conversion goes through an Hprose value,
  // not through serialized bytes.
  ASSERT_FALSE(hprose::FromValue(hprose::ToValue(sent), got));
  EXPECT_EQ(got.parentKey, "p");
  EXPECT_EQ(got.size, 1234567890123);
  EXPECT_EQ(got.lastModifyTime, sent.lastModifyTime);
  ASSERT_EQ(got.subResources.size(), 2u);
  EXPECT_EQ(got.subResources[1].key, "c");
}

// Absent and zero times go as null (the browser falls back to another time
// on null); every other time as its UTC date-time, whatever its year.
TEST(RecordWireTest, TimesOnTheWire) {
  struct Case {
    std::optional<base::Time> time;
    std::optional<std::string> text;  // nullopt: sent as null
  } cases[] = {
      {std::nullopt, std::nullopt},
      {base::Time{}, std::nullopt},
      {base::Time::FromUnix(base::Time::kZeroUnixSeconds + 1), "0001-01-01T00:00:01Z"},
      {base::Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      {base::Time::FromUnix(0, 1), "1970-01-01T00:00:00.000000001Z"},
      {base::Time::FromUnix(253402300799), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    std::optional<hprose::DateTime> wire = WireTime(c.time);
    std::string label = c.time ? c.time->Format() : "absent";
    ASSERT_EQ(wire.has_value(), c.text.has_value()) << label;
    if (!wire) continue;
    const auto& d = *wire;
    // The fraction is printed only for a non-zero nanosecond, matching the expected texts that
    // omit it.
    std::string frac = d.nanosecond ? fmt::format(".{:09}", d.nanosecond) : "";
    EXPECT_EQ(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", d.year, d.month, d.day, d.hour,
                          d.minute, d.second, frac),
              *c.text)
        << label;
    EXPECT_TRUE(d.utc) << label;
  }
}

}  // namespace
}  // namespace velmor::apisvr
