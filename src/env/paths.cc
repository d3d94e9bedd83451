/*
 * Keeps one process-wide application folder behind a mutex. Unless SetAppDirPath sets it first,
 * the first AppDirPath call fills it from the running program file's folder, or from the working
 * directory when that cannot be read. The folder accessors and Folders::Under join fixed relative
 * paths onto it, and Clean normalises the result. MakeSureDir creates a folder after its missing
 * parents, parents first, and wraps the first failure's text.
 */
#include "env/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace velmor::env {
namespace {

namespace fs = std::filesystem;

// AppDirPath and SetAppDirPath both hold this lock, so a lazy fill and a set cannot interleave.
std::mutex app_dir_mu;
std::string app_dir;  // guarded by app_dir_mu; empty until first asked or set

// Lexical only, with no file system access: "/opt/velmor/" becomes "/opt/velmor". A lone "/" is
// kept, so the root never becomes empty.
std::string Clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string ProgramDir() {
  std::error_code ec;
  // If the link cannot be read, the working directory is used instead.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Clean(fs::current_path(ec));
  return Clean(exe.parent_path());
}

std::string Join(std::string_view a, std::string_view b) {
  return Clean(fs::path(a) / fs::path(b));
}

// Creates `path` and its missing parents; the error names the failing
// call and folder, e.g. "mkdir /a/b: permission denied".
std::string MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fmt::format("mkdir {}: {}", path, std::strerror(ENOTDIR));
  }
  fs::path parent = fs::path(path).parent_path();
  // Stops the recursion at the root, whose parent is itself, and at a relative first component,
  // whose parent is empty.
  if (!parent.empty() && parent != fs::path(path)) {
    // The first failing ancestor's text is returned unchanged, so for "<dir>/file/sub" with "file"
    // a regular file the error names "<dir>/file", not "sub".
    if (std::string err = MkdirAll(parent.string()); !err.empty()) return err;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Saved before the second stat, which may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fmt::format("mkdir {}: {}", path, std::strerror(err));
  }
  return {};
}

}  // namespace

std::string AppDirPath() {
  std::lock_guard lock(app_dir_mu);
  // An empty value means not yet filled, and it is filled only here under the lock.
  if (app_dir.empty()) app_dir = ProgramDir();
  return app_dir;
}

void SetAppDirPath(const std::string& path) {
  std::error_code ec;
  // The absolute path is built before locking, so the lock covers only the assignment.
  std::string abs = Clean(fs::absolute(path.empty() ? "." : path, ec));
  std::lock_guard lock(app_dir_mu);
  app_dir = abs;
}

std::string AppDirFromArgv0(std::string_view argv0) {
  // With no "/", the first word was found through PATH and holds no folder.
  if (argv0.find('/') == std::string_view::npos) return ProgramDir();
  std::error_code ec;
  // "./bin/../velmor" has the parent "./bin/..", which is made absolute from the working directory
  // and normalises lexically to it.
  return Clean(fs::absolute(fs::path(argv0).parent_path(), ec));
}

std::string DBDataDir() {
  // Each call reads AppDirPath again, so it follows a later SetAppDirPath, whereas Folders::Under
  // fixes all paths at once.
  return Join(AppDirPath(), "var/db_data");
}
std::string UploadStoreDir() {
  return Join(AppDirPath(), "var/upload");
}
std::string LogDir() {
  return Join(AppDirPath(), "var/log");
}
std::string ReleaseTipDir() {
  return Join(AppDirPath(), "env/version");
}

Folders Folders::Under(const std::string& app_dir) {
  // The initialisers follow the member order: app, db_data, upload, log, release_tip.
  return Folders{app_dir, Join(app_dir, "var/db_data"), Join(app_dir, "var/upload"),
                 Join(app_dir, "var/log"), Join(app_dir, "env/version")};
}

base::Error MakeSureDir(const std::string& path) {
  std::string err = MkdirAll(path);
  if (err.empty()) return {};
  return base::Errorf("create folder at {} error, detail: {}\n", path, err);
}

}  // namespace velmor::env
