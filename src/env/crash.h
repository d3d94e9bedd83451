// crashHandler: reports failures raised at start-up or inside flow steps to
// the console and to the crash file "app_crash.log".
//
// The crash file is opened (created, appended to) on the first report only;
// when that fails, an error line "open crash file failed" is logged and the
// handler reports to the console alone from then on.
//
// Thread-safety: Print2ConsoleAndFile and CloseCrashFile may be called from
// any thread; one report's lines are written together.
#pragma once

#include <mutex>
#include <string>

namespace velmor::env {

class crashHandler {
 public:
  // Reports go to the file at `crash_file` (written with forward slashes),
  // e.g. LogDir() + "/app_crash.log".
  explicit crashHandler(std::string crash_file);
  ~crashHandler();
  crashHandler(const crashHandler&) = delete;
  crashHandler& operator=(const crashHandler&) = delete;

  // Prints "<value>\n\n<stack>\n" to standard output, and appends
  // "<value>\n\n<stack>" to the crash file and flushes it to disk.
  void Print2ConsoleAndFile(const std::string& value, const std::string& stack);

  // Closes the crash file if it is open; later reports go to the console only.
  void CloseCrashFile();

  const std::string& CrashFilePath() const { return path_; }

 private:
  void openCrashFile();

  const std::string path_;
  std::once_flag open_once_;
  std::mutex mu_;
  int fd_ = -1;  // guarded by mu_ (set once inside open_once_)
};

}  // namespace velmor::env
