/*
 * Tests the trace-point filter end to end. It checks how a call site is described from a source
 * location, and how a TracePoint decides whether an entry is written under each mode and list. It
 * also checks that a Logger drops the lines the filter rejects, and how the trace-point file is
 * decoded, rejected when invalid, and created from the template. TestEntry builds every entry from
 * one known place, so path, line and function name can be fixed expectations. TracePointFileTest
 * writes a scratch file, reloads it, and returns what the reload printed to stdout.
 */
#include "log/trace_point.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "log/test_util.h"

namespace velmor::log {

// A line issued from a known place: this function, at kTestEntryLine.
constexpr std::uint32_t kTestEntryLine = __LINE__ + 3;
// kTestEntryLine is its own line plus 3, which lands on the source_location::current() line below.
// Adding or removing a line between them breaks CallSiteTest.Forms and the file:line cases in
// Match. Keep this function outside the anonymous namespace: the ShortFunctionNames cases show
// that an anonymous namespace stays in the short name as {anonymous}::.
Entry TestEntry(Level level, std::string message, Fields fields = {}) {
  Entry entry(nullptr);
  // This is the line kTestEntryLine names, so it must stay exactly three lines below that
  // constant.
  entry.Caller = std::source_location::current();
  entry.Level = level;
  entry.Message = std::move(message);
  entry.Data = std::move(fields);
  return entry;
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::WriteFile;

// The module is the folder under src, and qualified joins module and short name with a dot: "log"
// + "." + "TestEntry" gives "log.TestEntry".
TEST(CallSiteTest, Forms) {
  Entry entry = TestEntry(Level::kInfo, "m");
  CallSite site = DescribeCallSite(entry.Caller);
  EXPECT_EQ(site.path, "src/log/trace_point_test.cc");
  EXPECT_EQ(site.base_name, "trace_point_test.cc");
  EXPECT_EQ(site.line, kTestEntryLine);
  EXPECT_EQ(site.module, "log");
  EXPECT_EQ(site.short_name, "TestEntry");
  EXPECT_EQ(site.qualified, "log.TestEntry");
}

TEST(CallSiteTest, ShortFunctionNames) {
  struct Case {
    std::string_view signature;
    std::string_view module;
    std::string_view expected;
  };
  // Taken together, the expected names drop the return type, the parameters, a lambda suffix and a
  // template's "[with ...]" part. A namespace equal to the module's last folder is removed
  // ("conduct/repair" strips repair::), while any other namespace is kept (base::Go under module
  // flow). operator() keeps its parentheses.
  const Case cases[] = {
      {"void velmor::flow::Flow::Run(int)", "flow", "Flow::Run"},
      {"velmor::flow::Flow::Flow()", "flow", "Flow::Flow"},
      {"velmor::flow::Flow::Run(int)::<lambda(int)>", "flow", "Flow::Run"},
      {"std::pair<int, std::__cxx11::basic_string<char> > velmor::flow::Flow::Tpl(T) [with T = "
       "int]",
       "flow", "Flow::Tpl"},
      {"bool velmor::flow::Flow::operator()(int)", "flow", "Flow::operator()"},
      {"void velmor::flow::{anonymous}::helper()", "flow", "{anonymous}::helper"},
      {"void velmor::repair::Unit::Merge()", "conduct/repair", "Unit::Merge"},
      {"void velmor::base::Go()", "flow", "base::Go"},
      {"const std::string& velmor::db::Name(const std::string&)", "db", "Name"},
      {"int main()", "app", "main"},
  };
  for (const Case& c : cases) {
    // Streaming the signature names the failing case in the test output.
    EXPECT_EQ(ShortFunctionName(c.signature, c.module), c.expected) << c.signature;
  }
}

TEST(TracePointTest, Match) {
  const std::string line = std::to_string(kTestEntryLine);
  // The id and the JSON pair "userKey":"k1" let the Messages cases show that matching also
  // searches the fields' JSON form, not just the message.
  const Fields with_id = {{"vlog_id", "1234567890"}, {"userKey", "k1"}};
  struct Case {
    std::string name;
    std::uint8_t mode;
    // A pointer to member picks which list gets `item`; null leaves every list empty.
    ConcurrentSet TracePoint::*set;  // the list given one entry, or null
    std::string item;
    Level level;
    std::string message;
    Fields fields;
    bool written;
  };
  // The table fixes the rules. kTraceAll writes everything. kTraceNone writes only warnings and
  // errors, not fatal. kTraceMatch always writes errors and writes other levels, fatal included,
  // only on a match. Files match by path or base name, methods by qualified or short name, file
  // lines as "file:line", and messages as a substring.
  const Case cases[] = {
      {"all: debug", kTraceAll, nullptr, "", Level::kDebug, "m", {}, true},
      {"none: debug", kTraceNone, nullptr, "", Level::kDebug, "m", {}, false},
      {"none: info", kTraceNone, nullptr, "", Level::kInfo, "m", {}, false},
      {"none: fatal", kTraceNone, nullptr, "", Level::kFatal, "m", {}, false},
      {"none: warning", kTraceNone, nullptr, "", Level::kWarning, "m", {}, true},
      {"none: error", kTraceNone, nullptr, "", Level::kError, "m", {}, true},
      {"match, empty lists: debug", kTraceMatch, nullptr, "", Level::kDebug, "m", {}, false},
      {"match, empty lists: error", kTraceMatch, nullptr, "", Level::kError, "m", {}, true},
      {"package", kTraceMatch, &TracePoint::Packages, "log", Level::kDebug, "m", {}, true},
      {"other package", kTraceMatch, &TracePoint::Packages, "flow", Level::kDebug, "m", {}, false},
      {"file path",
       kTraceMatch,
       &TracePoint::Files,
       "src/log/trace_point_test.cc",
       Level::kInfo,
       "m",
       {},
       true},
      {"file base name",
       kTraceMatch,
       &TracePoint::Files,
       "trace_point_test.cc",
       Level::kInfo,
       "m",
       {},
       true},
      {"other file",
       kTraceMatch,
       &TracePoint::Files,
       "logger_test.cc",
       Level::kInfo,
       "m",
       {},
       false},
      {"other file, error",
       kTraceMatch,
       &TracePoint::Files,
       "logger_test.cc",
       Level::kError,
       "m",
       {},
       true},
      {"qualified method",
       kTraceMatch,
       &TracePoint::Methods,
       "log.TestEntry",
       Level::kDebug,
       "m",
       {},
       true},
      {"short method",
       kTraceMatch,
       &TracePoint::Methods,
       "TestEntry",
       Level::kDebug,
       "m",
       {},
       true},
      {"other method",
       kTraceMatch,
       &TracePoint::Methods,
       "log.Other",
       Level::kDebug,
       "m",
       {},
       false},
      {"path and line",
       kTraceMatch,
       &TracePoint::FileLines,
       "src/log/trace_point_test.cc:" + line,
       Level::kDebug,
       "m",
       {},
       true},
      {"base name and line",
       kTraceMatch,
       &TracePoint::FileLines,
       "trace_point_test.cc:" + line,
       Level::kDebug,
       "m",
       {},
       true},
      {"other line",
       kTraceMatch,
       &TracePoint::FileLines,
       "trace_point_test.cc:1",
       Level::kDebug,
       "m",
       {},
       false},
      {"message fragment",
       kTraceMatch,
       &TracePoint::Messages,
       "disk",
       Level::kInfo,
       "disk is full",
       {},
       true},
      {"message fragment absent", kTraceMatch, &TracePoint::Messages, "net", Level::kInfo,
       "disk is full", with_id, false},
      {"log id in the fields", kTraceMatch, &TracePoint::Messages, "1234567890", Level::kDebug, "m",
       with_id, true},
      {"field as JSON", kTraceMatch, &TracePoint::Messages, R"("userKey":"k1")", Level::kDebug, "m",
       with_id, true},
      {"fatal can match",
       kTraceMatch,
       &TracePoint::Messages,
       "stop",
       Level::kFatal,
       "stop",
       {},
       true},
  };
  for (const Case& c : cases) {
    // A fresh TracePoint per case, so an item added for one case cannot make a later case match.
    TracePoint tp;
    tp.TraceMode = c.mode;
    // `.*` applies the member pointer, adding the single item to the chosen list.
    if (c.set) (tp.*c.set).Add(c.item);
    EXPECT_EQ(tp.Match(TestEntry(c.level, c.message, c.fields)), c.written) << c.name;
  }
}

// The second debug line is dropped for lacking "wanted", while the error is written without
// matching. The spaces in the expected substrings require each message to stand between separators
// in the formatted line.
TEST(TracePointTest, LoggerWritesOnlyLinesThatMatch) {
  Logger logger;
  testing::Captured captured;
  logger.SetOutput({captured.Output()});
  logger.trace_point().TraceMode = kTraceMatch;
  logger.trace_point().Messages.Add("wanted");
  logger.NewEntry().Debugf("wanted line");
  logger.NewEntry().Debugf("other line");
  logger.NewEntry().Errorf("an error");
  ASSERT_EQ(captured.Lines().size(), 2u);
  EXPECT_THAT(captured.Lines()[0], HasSubstr(" wanted line "));
  EXPECT_THAT(captured.Lines()[1], HasSubstr(" an error "));
}

// ---- the file ----

class TracePointFileTest : public ::testing::Test {
 protected:
  // Reloads `text` and answers what was printed.
  std::string Reload(std::string_view text, base::Error* err = nullptr) {
    // Stdout is captured only around the reload, so the answer holds exactly what reloadTracePoint
    // printed; the error is copied out only when the caller asks for it.
    WriteFile(path_, text);
    ::testing::internal::CaptureStdout();
    base::Error e = reloadTracePoint(tp_, path_);
    if (err) *err = e;
    return ::testing::internal::GetCapturedStdout();
  }

  ScratchDir dir_;
  // Members initialise in declaration order, so dir_ must stay declared above path_, which calls
  // dir_.File.
  std::string path_ = dir_.File("log_trace.toml");
  TracePoint tp_;
};

TEST_F(TracePointFileTest, KeysMatchRegardlessOfCase) {
  // Keys are written in three different cases here; the printed summary still uses the canonical
  // key names.
  std::string out = Reload(R"(
tracemode = "Match"
FILES = ["a.cc", "src/b/b.cc"]
Messages = ["m"]
packages = []
)");
  // The summary lists every list in a fixed order, empty ones as [], items separated by spaces.
  EXPECT_EQ(out,
            "trace points:{TraceMode:Match Packages:[] Files:[a.cc src/b/b.cc] Methods:[] "
            "FileLines:[] Messages:[m]}\n");
  EXPECT_EQ(tp_.TraceMode, kTraceMatch);
  EXPECT_THAT(tp_.Files.Items(), ElementsAre("a.cc", "src/b/b.cc"));
  EXPECT_THAT(tp_.Messages.Items(), ElementsAre("m"));
}

TEST_F(TracePointFileTest, ModeNamesAreExactButListsAreAlwaysReplaced) {
  struct Case {
    std::string mode_line;
    std::uint8_t expected_mode;
  };
  // Mode names must match exactly: "match" in lower case, an empty name and a missing line all end
  // as kTraceNone.
  const Case cases[] = {
      {R"(TraceMode = "All")", kTraceAll},     {R"(TraceMode = "None")", kTraceNone},
      {R"(TraceMode = "Match")", kTraceMatch}, {R"(TraceMode = "match")", kTraceNone},
      {R"(TraceMode = "")", kTraceNone},       {"", kTraceNone},
  };
  for (const Case& c : cases) {
    tp_.TraceMode = kTraceNone;
    // Old items are preset so the checks below show that a listed key replaces its list and an
    // unlisted key (Methods) empties it.
    tp_.Files.Replace({"old.cc"});
    tp_.Methods.Replace({"Old"});
    Reload(c.mode_line + "\nFiles = [\"new.cc\"]\n");
    EXPECT_EQ(tp_.TraceMode, c.expected_mode) << c.mode_line;
    EXPECT_THAT(tp_.Files.Items(), ElementsAre("new.cc")) << c.mode_line;
    EXPECT_TRUE(tp_.Methods.Empty()) << c.mode_line;
  }
}

TEST_F(TracePointFileTest, InvalidFileKeepsTheSettings) {
  // The last text has a valid mode line before the syntax error, so it shows nothing is applied
  // until the whole file decodes.
  const std::string_view bad_files[] = {
      "TraceMode = [",                  // not TOML
      "TraceMode = 3",                  // wrong type
      "Files = \"a.cc\"",               // not a list
      "Files = [1, 2]",                 // not texts
      "TraceMode = \"None\"\nx = = 1",  // valid start, broken later
  };
  for (std::string_view text : bad_files) {
    tp_.TraceMode = kTraceMatch;
    tp_.Files.Replace({"keep.cc"});
    base::Error err;
    std::string out = Reload(text, &err);
    EXPECT_TRUE(err) << text;
    EXPECT_THAT(out, ::testing::StartsWith("decode trace point config file failed:")) << text;
    // The failure message ends with the file's path and a newline.
    EXPECT_THAT(out, ::testing::EndsWith(", file:" + path_ + "\n")) << text;
    EXPECT_EQ(tp_.TraceMode, kTraceMatch) << text;
    EXPECT_THAT(tp_.Files.Items(), ElementsAre("keep.cc")) << text;
  }
}

TEST_F(TracePointFileTest, MissingFileIsADecodeFailure) {
  ::testing::internal::CaptureStdout();
  // A set base::Error converts to true, so a missing file counts as an error, not an empty config.
  EXPECT_TRUE(reloadTracePoint(tp_, dir_.File("none.toml")));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("decode trace point config file failed:"));
}

TEST_F(TracePointFileTest, TemplateWrittenWhenMissingAndLoadsAsAll) {
  std::string path = dir_.File("conf/log_trace.toml");
  // Missing folders on the path (conf/) are created before the template is written.
  createDefaultConfigFile(path);
  EXPECT_EQ(testing::ReadFile(path), kTracePointTemplate);

  tp_.TraceMode = kTraceNone;
  // Decoding only reads; the mode comes back as text ("All") and tp_ is left unchanged.
  auto [config, err] = decodeTracePointConfig(path);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(config.TraceMode, "All");
  EXPECT_TRUE(config.Packages.empty() && config.Files.empty() && config.Methods.empty() &&
              config.FileLines.empty() && config.Messages.empty());

  WriteFile(path, "TraceMode = \"None\"\n");
  // Run a second time, creation leaves the existing contents untouched.
  createDefaultConfigFile(path);  // an existing file is left alone
  EXPECT_EQ(testing::ReadFile(path), "TraceMode = \"None\"\n");
}

TEST_F(TracePointFileTest, TemplateCreationFailureIsPrinted) {
  // "plain" is a regular file, so the folder for the template cannot be made.
  WriteFile(dir_.File("plain"), "x");
  std::string path = dir_.File("plain/log_trace.toml");
  ::testing::internal::CaptureStdout();
  createDefaultConfigFile(path);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("create trace point file failed:"));
  // Unlike the decode message, the expected output ends right after the path, with no newline.
  EXPECT_THAT(out, ::testing::EndsWith(", file:" + path));
}

}  // namespace
}  // namespace velmor::log
