/*
 * Tests that the derived authority depends on the network key alone, and that certificates verify
 * only against their own network's authority. They also check that unusable peer ids and node keys
 * are refused, that LoadMembership follows the setting, and that datagram tags bind key, label and
 * data. The helpers make keys of one repeated character and credentials on fresh node keys.
 */
#include "member/credentials.h"

#include <gtest/gtest.h>

#include "base/test_util.h"
#include "member/datagram_mac.h"
#include "member/network_key.h"

namespace velmor::member {
namespace {

// kNetworkKeyBytes copies of one character; different characters give different networks.
std::string Key(char fill) { return std::string(kNetworkKeyBytes, fill); }

// Uses a new random node key on each call, so two nodes of one network differ only in node key and
// peer id.
CredentialsPtr Node(const std::string& network_key, const std::string& peer_id) {
  auto [creds, err] = MakeCredentials(network_key, NewNodeKeyPem(), peer_id);
  EXPECT_FALSE(err) << err.Text();
  return creds;
}

// Comparing two separate AuthorityPem calls shows the certificate bytes are fixed for a key; nodes
// on one key also share the network name and the datagram key.
TEST(CredentialsTest, EveryHolderOfTheKeyDerivesTheSameAuthority) {
  EXPECT_EQ(AuthorityPem(Key('a')).first, AuthorityPem(Key('a')).first);
  EXPECT_NE(AuthorityPem(Key('a')).first, AuthorityPem(Key('b')).first);
  auto a = Node(Key('a'), "peer-a");
  auto b = Node(Key('a'), "peer-b");
  EXPECT_EQ(a->authority_pem, b->authority_pem);
  EXPECT_EQ(a->network_name, b->network_name);
  EXPECT_EQ(a->datagram_key, b->datagram_key);
  EXPECT_NE(a->datagram_key, Key('a'));  // the key itself never leaves the node
}

TEST(CredentialsTest, CertificatesVerifyOnlyInTheirOwnNetwork) {
  auto a = Node(Key('a'), "peer-a");
  // A long peer id, still within 64 characters, shows that the answer is the common name exactly
  // as given.
  auto b = Node(Key('a'), "9a4c1d5e-0b8f-11ee-be56-0242ac120002");
  auto stranger = Node(Key('b'), "peer-x");

  auto [id, err] = VerifyPeerCert(*a, b->cert_pem);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(id, "9a4c1d5e-0b8f-11ee-be56-0242ac120002");

  // A node of another network is refused with an empty id and the error VerifyIssuedBy gives when
  // chain verification fails.
  auto [none, refused] = VerifyPeerCert(*a, stranger->cert_pem);
  EXPECT_EQ(none, "");
  EXPECT_NE(refused.Text().find("not from this network"), std::string::npos) << refused.Text();

  // A self-made certificate that copies the authority's name is refused too.
  auto [forged, forged_err] = MakeCredentials(Key('c'), NewNodeKeyPem(), "peer-a");
  ASSERT_FALSE(forged_err);
  // forged's authority certificate is self-signed by a key derived from another network key, so
  // a's authority does not verify it.
  EXPECT_TRUE(VerifyPeerCert(*a, forged->authority_pem).second);
  EXPECT_TRUE(VerifyPeerCert(*a, "garbage").second);
}

TEST(CredentialsTest, RefusesPeerIdsACertificateCannotName) {
  // Both bounds of the length rule: empty, and 65 characters, one over the limit.
  for (const std::string& id : {std::string(), std::string(65, 'p')}) {
    auto [creds, err] = MakeCredentials(Key('a'), NewNodeKeyPem(), id);
    EXPECT_EQ(creds, nullptr);
    EXPECT_TRUE(err);
  }
  // A node key text that is not PEM is refused even with a good network key and peer id.
  EXPECT_TRUE(MakeCredentials(Key('a'), "not a key", "peer-a").second);
}

// All calls share one var folder, so the key and node key kept by the empty setting persist
// between calls.
TEST(CredentialsTest, MembershipFollowsTheSetting) {
  base::testing::TempDir dir;
  const std::string var = dir.path().string();

  auto [open, open_err] = LoadMembership("open", var, "peer-a");
  ASSERT_FALSE(open_err);
  EXPECT_EQ(open.credentials, nullptr);

  // Empty: a key of this node's own, kept and reused, with a kept node key.
  auto [own, own_err] = LoadMembership("", var, "peer-a");
  ASSERT_FALSE(own_err) << own_err.Text();
  EXPECT_TRUE(own.key_from_file);
  auto [again, again_err] = LoadMembership("", var, "peer-a");
  EXPECT_EQ(again.network_key, own.network_key);
  // Equal node key PEM on the second call shows node_key.pem was read back, not made anew.
  EXPECT_EQ(again.credentials->key_pem, own.credentials->key_pem);

  // A given key joins that key's network.
  auto [joined, joined_err] = LoadMembership(FormatNetworkKey(Key('a')), var, "peer-a");
  ASSERT_FALSE(joined_err);
  EXPECT_FALSE(joined.key_from_file);
  // A given key yields the same authority that AuthorityPem derives from it directly.
  EXPECT_EQ(joined.credentials->authority_pem, AuthorityPem(Key('a')).first);

  // A setting that is neither "open", empty nor a 64-digit key is an error.
  EXPECT_TRUE(LoadMembership("short", var, "peer-a").second);
}

// Changing the key, the label, the data or the tag's length each makes the tag invalid.
TEST(DatagramMacTest, TagsBindKeyLabelAndData) {
  const std::string key = Key('k');
  const std::string tag = DatagramMac(key, "request", "nonce");
  EXPECT_EQ(tag.size(), kMacBytes);
  EXPECT_TRUE(DatagramMacValid(key, "request", "nonce", tag));
  EXPECT_FALSE(DatagramMacValid(Key('j'), "request", "nonce", tag));
  EXPECT_FALSE(DatagramMacValid(key, "answer", "nonce", tag));
  EXPECT_FALSE(DatagramMacValid(key, "request", "nonc3", tag));
  EXPECT_FALSE(DatagramMacValid(key, "request", "nonce", tag.substr(1)));
  // The label and data are separated: ("ab", "c") is not ("a", "bc").
  EXPECT_NE(DatagramMac(key, "ab", "c"), DatagramMac(key, "a", "bc"));
}

}  // namespace
}  // namespace velmor::member
