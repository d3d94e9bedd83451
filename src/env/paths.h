// The application folder and the folders under it.
//
// Everything the node writes lives under the application folder
// (AppDirPath): "var" with the store ("var/db_data"), the logs ("var/log")
// and the content store ("var/upload", with "tmp" and "version" below it);
// release tip files are read from "env/version". The accessors answer
// absolute paths joined with "/".
//
// Thread-safety: all functions may be called from any thread. The
// application folder is set once at start-up (tests may set it again).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::env {

// The application folder: absolute, without a trailing "/". Until
// SetAppDirPath is called it is the folder of the running program file.
std::string AppDirPath();

// Sets the application folder; a relative `path` is taken from the working
// directory. For start-up (from the command line) and tests.
void SetAppDirPath(const std::string& path);

// The folder of the program named by the first command-line word, made
// absolute. A bare name (found through PATH) has no folder in it, so the
// running program file's folder is used then.
std::string AppDirFromArgv0(std::string_view argv0);

// <app>/var/db_data: the embedded store.
std::string DBDataDir();
// <app>/var/upload: the content store.
std::string UploadStoreDir();
// <app>/var/log: "app.log" and "app_crash.log".
std::string LogDir();
// <app>/env/version: release tip files (read only; never created).
std::string ReleaseTipDir();

// One node's folders, fixed when the node is built and carried by its
// handle, so request code never reads the process-wide application folder.
struct Folders {
  std::string app;          // the application folder
  std::string db_data;      // <app>/var/db_data
  std::string upload;       // <app>/var/upload
  std::string log;          // <app>/var/log
  std::string release_tip;  // <app>/env/version

  // The folders under `app_dir` (absolute, as AppDirPath answers it).
  static Folders Under(const std::string& app_dir);
};

// Makes sure `path` is a folder: creates it with its missing parents
// (permissions 0777 before the umask) unless it already is one. Failure:
// "create folder at <path> error, detail: <cause>\n" (the text ends with a
// line break).
base::Error MakeSureDir(const std::string& path);

}  // namespace velmor::env
