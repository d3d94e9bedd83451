// Tests of the mail sender against a real SMTP server on loopback
// (aiosmtpd, started as a subprocess), plainly and with STARTTLS against a
// certificate authority made for the test.
#include "env/email.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "log/test_util.h"

#ifndef ENV_TESTDATA_DIR
#error "ENV_TESTDATA_DIR must name the folder of smtp_server.py"
#endif

namespace velmor::env {
namespace {

namespace fs = std::filesystem;
using log::testing::ReadFile;
using log::testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Prefers the system interpreter at /usr/bin/python3 and falls back to whichever python3 the PATH
// finds.
std::string Python() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

bool HaveAiosmtpd() {
  // True when the chosen interpreter can import aiosmtpd; the probe's output is discarded.
  return std::system((Python() + " -c 'import aiosmtpd' >/dev/null 2>&1").c_str()) == 0;
}

// The test's certificate authority, a server certificate for "localhost"
// signed by it, and an unrelated authority.
struct TestCA {
  std::string ca, cert, key, other_ca;
};

// Runs the openssl command line in the scratch folder. It makes a self-signed CA, then a server
// key and a certificate for localhost signed by that CA with a matching subjectAltName. It also
// makes a second self-signed certificate, whose CN is localhost too but which is unrelated to that
// CA.
TestCA MakeCA(const ScratchDir& dir) {
  std::string d = dir.path().string();
  log::testing::WriteFile(dir.path() / "ext.cnf", "subjectAltName=DNS:localhost\n");
  std::string script = "cd '" + d + "' && " +
                       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout ca.key -out ca.pem -days 2 -subj '/CN=velmor test CA' && "
                       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout server.key -out server.csr -subj '/CN=localhost' && "
                       "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                       "-out server.pem -days 2 -extfile ext.cnf && "
                       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout other.key -out other.pem -days 2 -subj '/CN=localhost'";
  // All steps run in one subshell joined by &&, so any failing step fails the whole script and
  // this expectation.
  EXPECT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  return {d + "/ca.pem", d + "/server.pem", d + "/server.key", d + "/other.pem"};
}

// The SMTP server subprocess; stopped by closing its standard input.
class SmtpServer {
 public:
  // Starts smtp_server.py, which writes each delivered message to mail.jsonl in this object's own
  // scratch folder. extra_args pass options such as the certificate and the login.
  explicit SmtpServer(std::vector<std::string> extra_args) {
    out_ = dir_.File("mail.jsonl");
    std::vector<std::string> args = {Python(), std::string(ENV_TESTDATA_DIR) + "/smtp_server.py",
                                     "--out", out_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    int in_pipe[2], out_pipe[2];
    // If a pipe cannot be made, no child is started and port_ stays 0, which the tests' ASSERT_GT
    // on port() catches.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // In the child, standard input and output become the pipe ends before exec. O_CLOEXEC then
    // closes the original pipe descriptors at exec.
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      // The server's own complaints (refused handshakes) go to a file.
      int log_fd = ::open((out_ + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log_fd >= 0) ::dup2(log_fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      // Reached only when execvp fails. _Exit skips the atexit handlers and buffered output the
      // child inherited from the test process.
      std::_Exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // Keeping this write end open keeps the server running; closing it is the stop signal.
    stdin_ = in_pipe[1];
    // Wait (bounded) for "READY <port>".
    std::string line;
    pollfd p{out_pipe[0], POLLIN, 0};
    // Reads until a full line arrives, waiting at most 20 seconds on each poll, and stops early on
    // end of file or an error.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[64];
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    // Only a line beginning with 'READY ' yields a port; anything else leaves port_ at 0.
    if (line.rfind("READY ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
  }
  ~SmtpServer() {
    // Closing stdin asks the server to exit. The child is then polled up to 100 times, 50 ms apart
    // (5 seconds in all), before it is killed and reaped.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      for (int i = 0; i < 100; i++) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        ::usleep(50000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // The delivered messages, one JSON record each.
  std::vector<nlohmann::json> Messages() const {
    std::vector<nlohmann::json> out;
    // Each line of the output file is parsed as one JSON record, in delivery order.
    std::istringstream in(ReadFile(out_));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  ScratchDir dir_;
  std::string out_;
  pid_t pid_ = -1;
  // Write end of the server's standard input; -1 when no server was started.
  int stdin_ = -1;
  int port_ = 0;
};

class EmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // scripts/setup.sh installs the server; a test that skipped without it
    // would pass while checking nothing.
    ASSERT_TRUE(HaveAiosmtpd()) << "python3-aiosmtpd is not installed for " << Python()
                                << ": run scripts/setup.sh";
  }
};

// With no password and a loopback host, SendEmail does not insist on STARTTLS, and the server sees
// a plain session.
TEST_F(EmailTest, DeliversPlainlyToALoopbackServer) {
  SmtpServer server({});
  ASSERT_GT(server.port(), 0);
  auto [sender, err] =
      NewEmailSender(fmt::format("127.0.0.1:{}", server.port()), "node@example.com", "");
  ASSERT_FALSE(err);
  // The body holds a line with only '.', which SMTP would treat as the end of the data if sent
  // raw. The base64 transfer encoding carries it intact, which the exact body comparison checks.
  const std::string body = "<p>Your code is <b>042917</b></p>\n" + std::string(300, '.') + "\n.\n";
  // The non-ASCII subject goes through EncodeHeader's encoded words and must read back unchanged.
  ASSERT_FALSE(sender->SendEmail("user@example.com", "copy@example.com",
                                 "Verification code \xE2\x9C\x93 for your account at velmor node",
                                 body));
  auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m["mail_from"], "node@example.com");
  EXPECT_THAT(m["rcpt_tos"].get<std::vector<std::string>>(),
              ElementsAre("user@example.com", "copy@example.com"));
  EXPECT_EQ(m["from"], "node@example.com");
  EXPECT_EQ(m["to"], "user@example.com");
  // raw_cc is the header as sent: the address quoted as the display name, then in angle brackets.
  EXPECT_EQ(m["raw_cc"], "\"copy@example.com\" <copy@example.com>");
  EXPECT_EQ(m["subject"], "Verification code \xE2\x9C\x93 for your account at velmor node");
  EXPECT_EQ(m["content_type"], "text/html");
  EXPECT_EQ(m["body"], body);
  EXPECT_EQ(m["tls"], false);

  // Without a copy recipient there is no Cc at all.
  ASSERT_FALSE(sender->SendEmail("user@example.com", "", "s", "<p>x</p>"));
  messages = server.Messages();
  ASSERT_EQ(messages.size(), 2u);
  // An empty cc writes no Cc header and adds no second recipient.
  EXPECT_EQ(messages[1]["cc"], "");
  EXPECT_THAT(messages[1]["rcpt_tos"].get<std::vector<std::string>>(),
              ElementsAre("user@example.com"));
}

// Every case sends with a password. Delivery needs the certificate to match the host name, the
// chain to lead to CAFile, and the password to be accepted.
TEST_F(EmailTest, StartTlsVerifiesTheServerAgainstTheHost) {
  ScratchDir dir;
  TestCA ca = MakeCA(dir);
  SmtpServer server(
      {"--cert", ca.cert, "--key", ca.key, "--user", "node@example.com", "--password", "s3cret"});
  ASSERT_GT(server.port(), 0);
  struct Case {
    std::string host;
    std::string ca_file;
    std::string password;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"localhost", ca.ca, "s3cret", true},
      {"127.0.0.1", ca.ca, "s3cret", false},        // the certificate names localhost only
      {"localhost", ca.other_ca, "s3cret", false},  // signed by an unknown authority
      {"localhost", ca.ca, "wrong", false},
  };
  // Counts deliveries so far, since all cases share one server and its growing mail.jsonl.
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.ca_file + " " + c.password);
    auto [sender, err] =
        NewEmailSender(fmt::format("{}:{}", c.host, server.port()), "node@example.com", c.password);
    ASSERT_FALSE(err);
    sender->CAFile = c.ca_file;
    base::Error send_err = sender->SendEmail("user@example.com", "", "code", "<p>1</p>");
    // !send_err is true on success; the error text is printed when the outcome differs from the
    // expected one.
    EXPECT_EQ(!send_err, c.delivered) << send_err.Text();
    if (c.delivered) expected++;
    auto messages = server.Messages();
    ASSERT_EQ(messages.size(), expected);
    if (c.delivered) {
      // A delivered message must have come over TLS and logged in as User.
      EXPECT_EQ(messages.back()["tls"], true);
      EXPECT_EQ(messages.back()["login"], "node@example.com");
    }
  }
}

// NewEmailSender only splits at the single colon and parses the port. For a bad port, the error
// text embeds the integer parser's own message.
TEST(EmailSenderTest, ConstructionTable) {
  struct Case {
    std::string value;
    std::string host;
    std::int64_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mail.example.org:465", "mail.example.org", 465, ""},
      {"localhost:2525", "localhost", 2525, ""},
      {"localhost", "", 0, "NewEmailSender failed, invalid host: localhost"},
      {"[::1]:25", "", 0, "NewEmailSender failed, invalid host: [::1]:25"},
      {"localhost:", "", 0,
       "NewEmailSender failed, can't get port from host: parsing \"\": invalid syntax"},
      {"localhost:2x", "", 0,
       "NewEmailSender failed, can't get port from host: parsing \"2x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto [sender, err] = NewEmailSender(c.value, "u@example.org", "p");
    EXPECT_EQ(err.Text(), c.error);
    if (!c.error.empty()) continue;
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->Host, c.host);
    EXPECT_EQ(sender->Port, c.port);
    EXPECT_EQ(sender->User, "u@example.org");
    EXPECT_EQ(sender->Password, "p");
  }
}

TEST(EmailSenderTest, LineBreaksInHeadersAreRefused) {
  // Port 1 is never contacted, because the line-break check returns before any connection is made.
  emailSender sender{1, "127.0.0.1", "node@example.com", "", ""};
  // Each tuple puts CR LF or LF into one of to, cc or subject, where it would otherwise start a
  // new header line.
  for (auto [to, cc, subject] : {std::tuple{"a@example.com\r\nBcc: b@example.com", "", "s"},
                                 std::tuple{"a@example.com", "c@example.com\n", "s"},
                                 std::tuple{"a@example.com", "", "s\r\nX-Evil: 1"}}) {
    EXPECT_EQ(sender.SendEmail(to, cc, subject, "<p></p>").Text(),
              "email header value contains a line break");
  }
}

// Accepts localhost in any case, any 127.x.y.z address, and ::1 with or without brackets. Names
// that merely start with those, and the empty string, are rejected.
TEST(EmailSenderTest, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{{"localhost", true},
                                         {"LocalHost", true},
                                         {"127.0.0.1", true},
                                         {"127.255.0.9", true},
                                         {"::1", true},
                                         {"[::1]", true},
                                         {"128.0.0.1", false},
                                         {"127.0.0.1.example.com", false},
                                         {"localhost.example.com", false},
                                         {"mail.example.org", false},
                                         {"", false}}) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
}

}  // namespace
}  // namespace velmor::env
