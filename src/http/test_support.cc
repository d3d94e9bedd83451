/*
 * Implements the test helpers on POSIX and OpenSSL. RunCommand forks and execs a program, collects
 * its standard output through a pipe, and waits for its exit status. Curl builds on RunCommand: it
 * has curl write the body to a scratch file and the headers to standard output, then keeps only
 * the last header block. RawClient wraps one blocking socket, and its reads are bounded by poll
 * timeouts. StatusOf and AnswerCount scan the raw bytes that client receives, and
 * MakeSelfSignedCert writes a certificate and key for the HTTPS test.
 */
#include "http/test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmor::http::testing {

namespace fs = std::filesystem;

CommandResult RunCommand(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  // In the child, standard output is redirected to the pipe's write end and both pipe ends are
  // closed. execvp searches PATH; if it returns, the child exits with 127, which the parent sees
  // as the exit code.
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  CommandResult result;
  char buf[65536];
  ssize_t n;
  // The pipe is drained before waitpid, so a child writing more than the pipe holds is not left
  // blocked on a full pipe.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    result.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string CurlResult::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

CurlResult Curl(const std::vector<std::string>& args) {
  TempDir dir;
  std::string body_file = (dir.path() / "body").string();
  // "-D -" sends the headers to standard output and "-o" sends the body to the file, which keeps
  // them apart. "--max-time 20" bounds each run; errors from -sS go to stderr, which is not
  // captured.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-D", "-", "-o", body_file};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult run = RunCommand(argv);
  CurlResult result;
  result.exit_code = run.exit_code;
  std::ifstream in(body_file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  result.body = body.str();
  // Keep the last header block.
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each status line clears the headers gathered so far. After "HTTP/1.1 100 Continue" followed
    // by "HTTP/1.1 200 OK", only the 200 block remains; its status is the second word. If curl
    // produced no output, status stays 0.
    if (line.rfind("HTTP/", 0) == 0) {
      result.headers.clear();
      std::istringstream status_line(line);
      std::string version;
      status_line >> version >> result.status;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    result.headers.emplace(name, value);
  }
  return result;
}

// The socket is bound to local_address before connecting, so tests can choose the source address.
// On any failure fd_ is -1, and Connected answers false.
RawClient::RawClient(std::uint16_t port, const std::string& local_address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, local_address.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() { Close(); }

bool RawClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

// Each poll waits only the time left until the deadline. A timeout ends the loop with closed still
// false; a recv of 0 or an error sets it to true.
std::string RawClient::ReadUntilClosed(std::chrono::milliseconds wait, bool* closed) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (closed) *closed = false;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Unlike ReadUntilClosed, the wait restarts after every piece, so this ends after `wait` of
// silence rather than at a fixed deadline.
std::string RawClient::ReadAvailable(std::chrono::milliseconds wait) {
  std::string out;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawClient::ReadSome(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

void RawClient::Close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Lingering with a zero timeout makes close send a reset and drop any unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

int StatusOf(const std::string& raw) {
  // In "HTTP/1.1 200 OK", bytes 9 to 11 hold the code, so at least 12 bytes are needed.
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return 0;
  return std::atoi(raw.substr(9, 3).c_str());
}

int AnswerCount(const std::string& raw) {
  int n = 0;
  // Only matches at the start of the text or just after a newline are counted, so "HTTP/1." in the
  // middle of a line is skipped. Each search resumes 7 bytes past the last match.
  for (std::size_t at = 0; (at = raw.find("HTTP/1.", at)) != std::string::npos; at += 7) {
    if (at == 0 || raw[at - 1] == '\n') n++;
  }
  return n;
}

std::pair<std::string, std::string> MakeSelfSignedCert(const fs::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The certificate is valid from one minute ago, so small clock differences cannot make it not
  // yet valid, until one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert, key, EVP_sha256());
  std::string cert_path = (dir / "cert.pem").string();
  std::string key_path = (dir / "key.pem").string();
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_path, key_path};
}

}  // namespace velmor::http::testing
