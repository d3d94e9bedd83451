// Tests of the configuration file reading, the node configuration record
// and the command line.
#include "env/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "env/app_config.h"
#include "env/command_line.h"
#include "env/paths.h"
#include "log/test_util.h"

namespace velmor::env {
namespace {

using log::testing::ScratchDir;
using log::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Parses text into an AppConfig and records a test failure with the parser's message if parsing
// errs. It still answers an empty configuration in that case, so callers can dereference the
// result without a null check.
std::shared_ptr<AppConfig> MustParse(std::string_view text) {
  auto [conf, err] = AppConfig::Parse(text);
  EXPECT_FALSE(err) << err.Text();
  return conf ? conf : std::make_shared<AppConfig>();
}

// Pins each field's default as BuildConfig produces it from an AppConfig with no keys. Changing a
// default means changing the matching expectation here.
TEST(ConfigTest, EmptyConfigurationGivesTheDefaults) {
  config c = BuildConfig(AppConfig());
  EXPECT_FALSE(c.IsOfficialPeer);
  EXPECT_EQ(c.OfficialPeerAddr, "");
  EXPECT_EQ(c.PubsubServerAddr, ":14159");
  EXPECT_THAT(c.PubsubSeedPeers, IsEmpty());
  EXPECT_EQ(c.PubsubDiscoveryServerPort, 12050);
  EXPECT_THAT(c.RemoteTrackerUDPAddrs, IsEmpty());
  EXPECT_THAT(c.RemoteTrackerTCPAddrs, IsEmpty());
  EXPECT_EQ(c.TrackerServerUDPPort, 12060);
  EXPECT_EQ(c.TrackerServerTCPPort, 12061);
  EXPECT_EQ(c.EmailSenderHost, "");
  EXPECT_EQ(c.EmailSenderUser, "");
  EXPECT_EQ(c.EmailSenderPassword, "");
  EXPECT_EQ(c.TokenSigningKey, "");
  EXPECT_EQ(c.TokenIssuer, "velmor");
  EXPECT_EQ(c.HTTPAddr, "");
  EXPECT_TRUE(c.PubsubDiscoveryEnable);
  EXPECT_EQ(c.AppName, "velmor");
  EXPECT_EQ(c.HTTPPort, 8080);
  EXPECT_FALSE(c.EnableHTTPS);
  EXPECT_EQ(c.RunMode, "prod");
  EXPECT_EQ(c.ViewsPath, "");
  // By default only the /static mapping is present; the prod run mode adds no /swagger entry.
  EXPECT_EQ(c.StaticDirs, (std::map<std::string, std::string>{{"/static", "static"}}));
  EXPECT_EQ(c.PasswordKDFIterations, 600000);
  EXPECT_EQ(c.AccountMaxWaitingLookups, 32);
  EXPECT_EQ(c.RepairMaxFutureLMT, 600);
  EXPECT_EQ(c.UploadMaxPerUser, 32);
  // 8 << 20 is 8388608 bytes, that is 8 MiB.
  EXPECT_EQ(c.UploadMaxChunkSize, 8 << 20);
}

// Integers outside their bounds: some are clamped, some fall back to the
// default; values within bounds are taken as they are.
TEST(ConfigTest, IntegersAreHeldWithinTheirBounds) {
  // Each case pairs one config line with the value expected after BuildConfig and a getter for the
  // field it sets, so one loop covers fields of different types.
  struct Case {
    std::string text;
    std::int64_t want;
    std::int64_t (*get)(const config&);
  };
  // The getters widen each field to int64, so a single want column can hold both int-sized values
  // and the 64-bit chunk size.
  auto kdf = [](const config& c) -> std::int64_t { return c.PasswordKDFIterations; };
  auto lookups = [](const config& c) -> std::int64_t { return c.AccountMaxWaitingLookups; };
  auto future = [](const config& c) -> std::int64_t { return c.RepairMaxFutureLMT; };
  auto uploads = [](const config& c) -> std::int64_t { return c.UploadMaxPerUser; };
  auto chunk = [](const config& c) -> std::int64_t { return c.UploadMaxChunkSize; };
  // Read row by row: 999 and -5 are raised to the lower bound 1000, and 10000001 is lowered to
  // 10000000. 0 for RepairMaxFutureLMT, -1 for UploadMaxPerUser and 0 for UploadMaxChunkSize fall
  // back to 600, 32 and 8 << 20. 99999999999 is clamped for the iterations but falls back for
  // RepairMaxFutureLMT.
  const std::vector<Case> cases = {
      {"PasswordKDFIterations = 1000", 1000, kdf},
      {"PasswordKDFIterations = 999", 1000, kdf},
      {"PasswordKDFIterations = -5", 1000, kdf},
      {"PasswordKDFIterations = 10000001", 10000000, kdf},
      {"PasswordKDFIterations = 99999999999", 10000000, kdf},  // beyond int too
      {"AccountMaxWaitingLookups = 0", 1, lookups},
      {"AccountMaxWaitingLookups = 4097", 4096, lookups},
      {"AccountMaxWaitingLookups = 7", 7, lookups},
      {"RepairMaxFutureLMT = 0", 600, future},
      {"RepairMaxFutureLMT = 1", 1, future},
      {"RepairMaxFutureLMT = 99999999999", 600, future},  // beyond int
      {"UploadMaxPerUser = -1", 32, uploads},
      {"UploadMaxChunkSize = 0", 8 << 20, chunk},
      {"UploadMaxChunkSize = 99999999999", 99999999999, chunk},  // a 64-bit setting
  };
  // SCOPED_TRACE puts the case's config text into any failure message; without it the loop would
  // give no hint which row failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A newline is appended because each case's text carries none and the parser works line by
    // line.
    EXPECT_EQ(c.get(BuildConfig(*MustParse(c.text + "\n"))), c.want);
  }
}

// One file exercises the parser's leniency: comment lines starting with ';' or '#', keys in any
// case, leading spaces, a quoted value, an inline ';' comment and empty list items.
TEST(ConfigTest, KeysIgnoreCaseAndListsSplitAtSemicolons) {
  auto conf = MustParse(
      "; a comment\n"
      "# another\n"
      "isofficialpeer = true\n"
      "OFFICIALPEERADDR = http://127.0.0.1:9000\n"
      "  PubsubSeedPeers = 127.0.0.1:14160; 127.0.0.2:14160;;\n"
      "RemoteTrackerUDPAddrs = 127.0.0.1:12060\n"
      "TrackerServerUDPPort = 0\n"
      "AppName = \"my node\"\n"
      "viewspath = web/dist\n"
      "EmailSenderHost = localhost:2525 ; an inline comment\n");
  config c = BuildConfig(*conf);
  EXPECT_TRUE(c.IsOfficialPeer);
  EXPECT_EQ(c.OfficialPeerAddr, "http://127.0.0.1:9000");
  // The trailing ';;' leaves empty items, which are dropped, and spaces around each item are
  // trimmed, so two addresses remain.
  EXPECT_THAT(c.PubsubSeedPeers, ElementsAre("127.0.0.1:14160", "127.0.0.2:14160"));
  EXPECT_THAT(c.RemoteTrackerUDPAddrs, ElementsAre("127.0.0.1:12060"));
  // An explicit 0 for TrackerServerUDPPort is kept rather than replaced by its default 12060.
  EXPECT_EQ(c.TrackerServerUDPPort, 0);
  // The surrounding double quotes are removed and the inner space is kept.
  EXPECT_EQ(c.AppName, "my node");
  EXPECT_EQ(c.ViewsPath, "web/dist");
  // Text after ' ;' on a value line counts as a comment and is cut off together with the space
  // before it.
  EXPECT_EQ(c.EmailSenderHost, "localhost:2525");
}

// Keys in the section named by RunMode override top-level keys. A mode with no section of its own,
// here test, gets top-level values only.
TEST(ConfigTest, RunModeSectionComesFirst) {
  const std::string text =
      "RunMode = {mode}\n"
      "HTTPPort = 8081\n"
      "AppName = top\n"
      "EnableHTTPS = false\n"
      "[dev]\n"
      "HTTPPort = 9090\n"
      "  EnableHTTPS = on\n"
      "  AppName =\n"  // empty: the top-level value applies
      "[Prod]\n"
      "HTTPPort = 7070\n";
  struct Case {
    std::string mode;
    int port;
    bool https;
    std::string app_name;
    bool swagger;
  };
  // For dev, HTTPPort 9090 and EnableHTTPS on come from [dev], the empty AppName there falls back
  // to top, and /swagger is mapped. The section spelled [Prod] still matches the mode prod, giving
  // 7070.
  for (const Case& c :
       {Case{"dev", 9090, true, "top", true}, Case{"prod", 7070, false, "top", false},
        Case{"test", 8081, false, "top", false}}) {
    SCOPED_TRACE(c.mode);
    std::string t = text;
    // "{mode}" is six characters long, so replace swaps exactly the placeholder for the run mode
    // under test.
    t.replace(t.find("{mode}"), 6, c.mode);
    config cfg = BuildConfig(*MustParse(t));
    EXPECT_EQ(cfg.RunMode, c.mode);
    EXPECT_EQ(cfg.HTTPPort, c.port);
    EXPECT_EQ(cfg.EnableHTTPS, c.https);
    EXPECT_EQ(cfg.AppName, c.app_name);
    // Only dev adds /swagger to StaticDirs; prod and test leave it out.
    EXPECT_EQ(cfg.StaticDirs.count("/swagger"), c.swagger ? 1u : 0u);
  }
}

// A value that fails to convert is treated as if the key were absent, so the default or the
// top-level value applies. Failing values include bad digits, a number beyond int, an empty value
// and an unknown boolean word.
TEST(ConfigTest, UnparsableValuesCountAsAbsent) {
  struct Case {
    std::string text;
    int port;
    bool official;
    bool discovery;
  };
  // The fourth row shows boolean words are read in any case: YES gives true and off gives false.
  // In the last row, HTTPPort = x in [dev] leaves the top-level 82, and IsOfficialPeer = ? leaves
  // the top-level 1.
  const std::vector<Case> cases = {
      {"HTTPPort = 80a\nIsOfficialPeer = maybe\nPubsubDiscoveryEnable = nope\n", 8080, false, true},
      {"HTTPPort = 99999999999\n", 8080, false, true},  // beyond int
      {"HTTPPort = \nIsOfficialPeer =\n", 8080, false, true},
      {"HTTPPort = 81\nIsOfficialPeer = YES\nPubsubDiscoveryEnable = off\n", 81, true, false},
      // A bad value in the run-mode section falls back to the top level.
      {"RunMode = dev\nHTTPPort = 82\nIsOfficialPeer = 1\n[dev]\nHTTPPort = x\nIsOfficialPeer = "
       "?\n",
       82, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    config cfg = BuildConfig(*MustParse(c.text));
    EXPECT_EQ(cfg.HTTPPort, c.port);
    EXPECT_EQ(cfg.IsOfficialPeer, c.official);
    EXPECT_EQ(cfg.PubsubDiscoveryEnable, c.discovery);
  }
}

// Any malformed line makes Parse fail for the whole text. It answers a null configuration and an
// error naming the first bad line by its 1-based number.
TEST(AppConfigTest, MalformedFilesAreRefusedWhole) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An unclosed '[' section header is malformed. The third row's line is 18 + 190 = 208
  // characters, over the 199 limit.
  const std::vector<Case> cases = {
      {"HTTPPort = 9000\nthis line has no separator\n", "malformed line 2"},
      {"[dev\nHTTPPort = 9000\n", "malformed line 1"},
      {"PubsubSeedPeers = " + std::string(190, 'a') + "\n", "line 1 is longer than 199 characters"},
  };
  for (const Case& c : cases) {
    auto [conf, err] = AppConfig::Parse(c.text);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(conf, nullptr);
  }
  // The longest line the parser takes whole.
  std::string longest = "k = " + std::string(195, 'b');
  // 'k = ' plus 195 characters is 199 characters, exactly the limit, and the value is read in
  // full.
  EXPECT_EQ(MustParse(longest + "\n")->String("k"), std::string(195, 'b'));
}

// LoadAppConfig replaces the process-wide configuration only when the file opens, reads and
// parses. After each failure AppConf() still answers the previous 9001.
TEST(AppConfigTest, LoadKeepsTheCurrentConfigurationOnFailure) {
  ScratchDir dir;
  SetAppConf(MustParse("HTTPPort = 9001\n"));
  struct Case {
    std::string name;
    std::string text;  // empty: no file written
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"missing.conf", "", "open "},
      {"bad.conf", "HTTPPort = 9002\nnot ini\n", "bad.conf: malformed line 2"},
      {"folder.conf", "", "read "},
  };
  // A folder under a .conf name gets past the open step but fails to read, so its error contains
  // 'read ' rather than 'open '.
  std::filesystem::create_directory(dir.path() / "folder.conf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text means no file is written, so missing.conf stays absent and folder.conf stays a
    // directory.
    if (!c.text.empty()) WriteFile(dir.path() / c.name, c.text);
    base::Error err = LoadAppConfig(dir.File(c.name));
    EXPECT_THAT(err.Text(), HasSubstr(c.error_part));
    EXPECT_EQ(AppConf()->Int("HTTPPort"), 9001);
  }
  WriteFile(dir.path() / "good.conf", "HTTPPort = 9003\n");
  EXPECT_FALSE(LoadAppConfig(dir.File("good.conf")));
  EXPECT_EQ(AppConf()->Int("HTTPPort"), 9003);
  // Resetting the global configuration keeps this test's settings out of later tests.
  SetAppConf(nullptr);
}

// LoadStartupAppConfig tries conf/app.conf in the working directory first, then under the app
// folder. It answers the path it loaded, or an empty string when neither file exists.
TEST(AppConfigTest, StartupConfigurationIsLookedUpInTheWorkingDirectoryThenTheAppFolder) {
  ScratchDir work, app;
  std::filesystem::create_directories(work.path() / "conf");
  std::filesystem::create_directories(app.path() / "conf");
  WriteFile(app.path() / "conf/app.conf", "HTTPPort = 9100\n");
  // The app folder and the working directory are both process-wide, so they are saved here and
  // restored at the end.
  std::string old_app = AppDirPath();
  auto old_cwd = std::filesystem::current_path();
  SetAppDirPath(app.path().string());
  std::filesystem::current_path(work.path());

  // With only the app folder's file present, the answer is that file's full path.
  EXPECT_EQ(LoadStartupAppConfig(), app.File("conf/app.conf"));
  EXPECT_EQ(AppConf()->Int("HTTPPort"), 9100);
  WriteFile(work.path() / "conf/app.conf", "HTTPPort = 9200\n");
  // Once the working directory has its own file, that file wins and is answered as the relative
  // path.
  EXPECT_EQ(LoadStartupAppConfig(), "conf/app.conf");
  EXPECT_EQ(AppConf()->Int("HTTPPort"), 9200);
  std::filesystem::remove(work.path() / "conf/app.conf");
  std::filesystem::remove(app.path() / "conf/app.conf");
  EXPECT_EQ(LoadStartupAppConfig(), "");
  // With no file found the configuration holds no keys, so Int answers no value rather than a
  // default.
  EXPECT_EQ(AppConf()->Int("HTTPPort"), std::nullopt);

  std::filesystem::current_path(old_cwd);
  SetAppDirPath(old_app);
}

// The bundled profile must keep a single machine to itself.
TEST(ConfigTest, BundledProfileStaysOnLoopback) {
  auto [conf, err] = AppConfig::LoadFile(std::string(VELMOR_CONF_DIR) + "/app.conf");
  ASSERT_FALSE(err) << err.Text();
  config c = BuildConfig(*conf);
  EXPECT_EQ(c.HTTPAddr, "127.0.0.1");
  EXPECT_EQ(c.HTTPPort, 8080);
  EXPECT_EQ(c.PubsubServerAddr, "127.0.0.1:14159");
  EXPECT_FALSE(c.PubsubDiscoveryEnable);
  EXPECT_FALSE(c.IsOfficialPeer);
  EXPECT_EQ(c.OfficialPeerAddr, "");
  EXPECT_THAT(c.PubsubSeedPeers, IsEmpty());
  EXPECT_THAT(c.RemoteTrackerUDPAddrs, IsEmpty());
  EXPECT_THAT(c.RemoteTrackerTCPAddrs, IsEmpty());
  EXPECT_EQ(c.EmailSenderHost, "");
  EXPECT_EQ(c.RunMode, "prod");
  EXPECT_EQ(c.ViewsPath, "web");
}

// Each row gives the arguments without the program name, the expected -appconf value, the error
// text and the left-over arguments.
TEST(CommandLineTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string appconf;
    std::string error;
    std::vector<std::string> rest;
    bool print_key = false;
  };
  // Flags take one or two dashes and either '=value' or a separate word, and '-appconf=' sets an
  // empty path. Parsing stops at the first non-flag word or after '--', leaving the rest in Args.
  // -print-network-key takes no '=value'.
  const std::vector<Case> cases = {
      {{}, "conf/app.conf", "", {}},
      {{"-appconf", "a.conf"}, "a.conf", "", {}},
      {{"-appconf=b.conf"}, "b.conf", "", {}},
      {{"--appconf", "c.conf", "x"}, "c.conf", "", {"x"}},
      {{"--appconf=d.conf"}, "d.conf", "", {}},
      {{"-appconf="}, "", "", {}},
      {{"x", "-appconf", "e.conf"}, "conf/app.conf", "", {"x", "-appconf", "e.conf"}},
      {{"--", "-appconf"}, "conf/app.conf", "", {"-appconf"}},
      {{"-appconf"}, "conf/app.conf", "flag needs an argument: -appconf", {}},
      {{"-port", "1"}, "conf/app.conf", "flag provided but not defined: -port", {}},
      {{"---appconf"}, "conf/app.conf", "bad flag syntax: ---appconf", {}},
      {{"-h"}, "conf/app.conf", "flag: help requested", {}},
      {{"-print-network-key", "-appconf", "f.conf"}, "f.conf", "", {}, true},
      {{"--print-network-key=1"}, "conf/app.conf", "bad flag syntax: --print-network-key=1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [cl, err] = ParseCommandLine(c.args);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(cl.AppConf, c.appconf);
    // Args and PrintNetworkKey are compared only when parsing succeeds; for failed parses only
    // AppConf and the error text are pinned.
    if (!err) {
      EXPECT_EQ(cl.Args, c.rest);
      EXPECT_EQ(cl.PrintNetworkKey, c.print_key);
    }
  }
  // The usage text lists each flag with its type and help line; only -appconf shows a default.
  EXPECT_EQ(Usage("velmor"),
            "Usage of velmor:\n  -appconf string\n    \tapp.conf (default \"conf/app.conf\")\n"
            "  -print-network-key\n    \tprint this node's network key and exit\n");
}

}  // namespace
}  // namespace velmor::env
