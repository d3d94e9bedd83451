// Helpers for the server tests: a scratch folder, running curl, and a
// self-signed certificate for HTTPS.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmor::apisvr::http::testing {

// A fresh folder under the temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }
  // Writes `text` to the relative file `rel`, creating folders.
  std::string Write(const std::string& rel, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// Runs `argv` (no shell) and answers its exit code and standard output.
struct CommandResult {
  int exit_code = -1;
  std::string out;
};
CommandResult RunCommand(const std::vector<std::string>& argv);

// One answer as curl saw it: the last header block (after any 100
// Continue), lower-case header names, and the body.
struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string Header(const std::string& lower_name) const;
};
// Runs `curl -sS` with `args` (which include the URL).
CurlResult Curl(const std::vector<std::string>& args);

// Writes a fresh self-signed EC certificate for "localhost"/127.0.0.1 and
// its key as PEM files into `dir`; answers {cert path, key path}.
std::pair<std::string, std::string> MakeSelfSignedCert(const std::filesystem::path& dir);

}  // namespace velmor::apisvr::http::testing
