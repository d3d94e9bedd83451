/*
 * Tests Network::Init on a node prepared as the start-up leaves it: a temporary store, a
 * one-thread io runtime and a loopback pubsub without discovery. The fixture makes "Repair" a
 * feature to wait for, so life_.IsReady shows whether InitRepair ran, and LogCapture counts log
 * lines by their text. Each test sets the tracker ports before Init. TearDown stops the network
 * before the pubsub, runtime and store that it uses.
 */
#include "conduct/bring_up.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>

#include "base/test_util.h"
#include "db/store.h"
#include "env/life.h"
#include "log/test_util.h"
#include "pubsub/pubsub.h"
#include "transfer/transfer.h"

namespace velmor::conduct {
namespace {

using base::testing::Eventually;

// A TCP port that was free a moment ago on 127.0.0.1.
int FreeTcpPort() {
  boost::asio::io_context io;
  // Binding to port 0 lets the system choose a port. The acceptor closes on return, so another
  // process could take the port before the test uses it.
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool Accepts(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                 ec);
  // A connect with no error means something is listening on the port.
  return !ec;
}

// A node with a store and an overlay node on loopback, as the start-up
// leaves it before the network bring-up.
class BringUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::testing::MakeTempDir();
    config_.TrackerListenAddr = "127.0.0.1";
    // Makes readiness wait on the repair feature, which the scope in InitRepair reports.
    life_.AddNeedInitFeatures({std::string(env::kFeatureRepair)});
    node_ = std::make_shared<biz::Drive>();
    node_->ctx = base::Context::Background();
    node_->config = &config_;
    node_->life = &life_;
    node_->folders = env::Folders::Under(dir_);
    node_->io = io::Runtime::Start({.threads = 1, .name = "io"});
    auto [store, err] = db::Store::Open(dir_ + "/db");
    ASSERT_FALSE(err) << err.Text();
    node_->store = std::move(store);
    node_->raw = node_->store->Select(0).first;
    node_->cache = node_->store->Select(1).first;
    node_->peer_id = "peer-self";
    pubsub::PubsubOptions options;
    options.discoveryEnable = false;
    auto [ps, perr] = pubsub::NewPubsub(node_->peer_id, "127.0.0.1:0", {}, 0, options);
    ASSERT_FALSE(perr) << perr.Text();
    node_->pubsub = std::move(ps);
  }
  void TearDown() override {
    // The network goes first because the transfer was given the pubsub and the runtime, which are
    // stopped after it.
    network_.Stop(node_, std::chrono::seconds(5));
    if (node_->pubsub) node_->pubsub->Stop(node_->ctx);
    node_->io->Stop();
    node_->store->Close();
    node_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  env::config config_;
  env::life life_;
  biz::DrivePtr node_;
  Network network_;
  log::testing::LogCapture logs_;
};

TEST_F(BringUpTest, StartsReplicationTransferAndPeer) {
  config_.TrackerServerUDPPort = 0;
  config_.TrackerServerTCPPort = 0;
  network_.Init(node_);
  EXPECT_TRUE(life_.IsReady().first);
  EXPECT_TRUE(network_.Repair());
  ASSERT_TRUE(node_->transfer);
  EXPECT_EQ(node_->transfer->StorePath(), node_->folders.upload);
  EXPECT_EQ(node_->transfer->PeerId(), "peer-self");
  ASSERT_TRUE(node_->p2p);
  EXPECT_TRUE(node_->p2p->Current());
  EXPECT_EQ(logs_.Count("remote trackers"), 1);
  // Both ports 0: no tracker, but the ports are still logged.
  EXPECT_EQ(logs_.Count("play as trackers"), 1);
  EXPECT_EQ(logs_.Count("tracker is off"), 1);
}

TEST_F(BringUpTest, TrackerStartsWhenOnePortIsSet) {
  const int tcpPort = FreeTcpPort();
  config_.TrackerServerUDPPort = 0;  // the system picks this one
  config_.TrackerServerTCPPort = tcpPort;
  network_.Init(node_);
  // The listener may not be up the moment Init returns, so the port is polled.
  EXPECT_TRUE(Eventually([&] { return Accepts(tcpPort); }));
  EXPECT_EQ(logs_.Count("tracker is off"), 0);
}

TEST_F(BringUpTest, AFailedPeerStartIsLoggedAndTheRestRuns) {
  const int tcpPort = FreeTcpPort();
  config_.RemoteTrackerUDPAddrs = {"127.0.0.1"};  // no port
  config_.TrackerServerUDPPort = 0;
  config_.TrackerServerTCPPort = tcpPort;
  network_.Init(node_);
  // The peer fails on the bad address, yet Init still makes the transfer, reports ready and starts
  // the tracker, as the next checks show.
  EXPECT_EQ(logs_.Count("Init p2p failed:invalid tracker udp address:"), 1);
  EXPECT_TRUE(node_->transfer);
  EXPECT_TRUE(life_.IsReady().first);
  EXPECT_TRUE(Eventually([&] { return Accepts(tcpPort); }));
}

}  // namespace
}  // namespace velmor::conduct
