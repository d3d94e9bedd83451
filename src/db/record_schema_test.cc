// The field tables must drive every form of a record: for each field of
// each table, a record with only that field set survives the store and
// JSON, differs from an empty record under Equal (when compared), and shows
// in the printed form. A field added to a table is covered here without
// touching this file.
#include "db/record_schema.h"

#include <gtest/gtest.h>

#include "db/resource_store.h"
#include "db/test_util.h"
#include "db/user_store.h"

namespace velmor::db {
namespace {

using testing::LogCapture;
using testing::StoreFixture;

base::Time T(std::int64_t sec) {
  return base::Time::FromUnix(sec, 0);
}

// A value of type V that differs from V's default.
template <typename V>
V Sample(std::string_view name) {
  if constexpr (std::is_same_v<V, std::string>) {
    return "v-" + std::string(name);
  } else if constexpr (std::is_same_v<V, OptTime>) {
    return T(1'600'000'000);
  } else if constexpr (kIsRecordEnum<V>) {
    return static_cast<V>(1);
  } else if constexpr (std::is_same_v<V, std::optional<QuickEntry>>) {
    return QuickEntry{"/Docs", "home/k1"};
  } else if constexpr (std::is_same_v<V, std::vector<QuickEntry>>) {
    return std::vector<QuickEntry>{{"/", "home"}, {"/Docs", "home/k1"}};
  } else if constexpr (std::is_same_v<V, std::vector<Resource>>) {
    Resource sub;
    sub.Key = "sub";
    sub.ParentKey = "k";
    return std::vector<Resource>{sub};
  } else {
    return V{42};
  }
}

// Every field has a key so that its record can be stored.
template <typename R>
R WithOnly(const auto& def) {
  R r;
  r.Key = "k";
  r.*def.member = Sample<typename std::remove_cvref_t<decltype(def)>::Type>(def.name);
  return r;
}

template <typename R>
class RecordSchemaTest : public StoreFixture {
 protected:
  std::pair<std::int64_t, base::Error> Save(const R& r) {
    if constexpr (std::is_same_v<R, User>) {
      return SaveUser(ctx_, db_, &r, T(1000));
    } else {
      return SaveResource(ctx_, db_, &r, T(1000));
    }
  }
  base::Error Load(std::string_view key, R* r) {
    if constexpr (std::is_same_v<R, User>) {
      return LoadUser(ctx_, db_, key, r);
    } else {
      return LoadResource(ctx_, db_, key, r);
    }
  }
  // Removes every stored field of the record `key`.
  void Clear(std::string_view key) {
    std::string hash = std::is_same_v<R, User> ? UserHashKey(key) : ResourceHashKey(key);
    auto [fields, err] = db_.HKeys(hash);
    ASSERT_FALSE(err);
    if (!fields.empty()) {
      ASSERT_FALSE(db_.HDel(hash, fields).second);
    }
  }
};

using Records = ::testing::Types<User, Resource>;
TYPED_TEST_SUITE(RecordSchemaTest, Records);

TYPED_TEST(RecordSchemaTest, EveryFieldTakesPartInEveryForm) {
  using R = TypeParam;
  schema::ForEachField<R>([&](const auto& def) {
    SCOPED_TRACE(std::string(def.name));
    R only = WithOnly<R>(def);

    auto [back, json_err] = RecordFromJson<R>(nlohmann::json(only).dump());
    ASSERT_FALSE(json_err) << json_err.Text();
    EXPECT_TRUE(back.Equal(only));

    if (def.write != schema::Write::kNone && def.write != schema::Write::kTopLmt) {
      this->Clear(only.Key);
      auto [n, err] = this->Save(only);
      ASSERT_FALSE(err) << err.Text();
      R loaded;
      ASSERT_FALSE(this->Load(only.Key, &loaded));
      using V = typename std::remove_cvref_t<decltype(def)>::Type;
      if constexpr (!std::is_same_v<V, std::vector<Resource>>) {
        EXPECT_EQ(loaded.*def.member, only.*def.member);
      }
    }

    if (def.compared) {
      LogCapture logs;
      R empty;
      empty.Key = "k";
      EXPECT_FALSE(only.Equal(empty));
      if (!def.logs_own_diff) {
        EXPECT_EQ(logs.Count(std::string(schema::SchemaOf<R>::value.diff_word) +
                             " equal false by " + std::string(def.name)),
                  1);
      }
    }

    std::string printed = fmt::format("{:+}", only);
    EXPECT_NE(printed.find(std::string(def.name) + ":"), std::string::npos) << printed;
  });
}

TEST(RecordSchemaSecretsTest, PasswordDigestIsNeverPrintedNorInTheTextForm) {
  User u;
  u.Key = "k";
  u.Password = "5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8";
  EXPECT_EQ(fmt::format("{:+}", u).find(u.Password), std::string::npos);
  EXPECT_EQ(u.String().find(u.Password), std::string::npos);
  LogCapture logs;
  User other = u;
  other.Password = "different";
  EXPECT_FALSE(u.Equal(other));
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(u.Password), std::string::npos);
  // The JSON form carries it, for the store's peers.
  EXPECT_EQ(nlohmann::json(u).at("Password"), u.Password);
}

}  // namespace
}  // namespace velmor::db
