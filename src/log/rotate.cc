/*
 * Keeps a size-limited log file: a write that would push the file past its limit first renames it
 * to a time-stamped backup and opens a fresh one, and backups beyond the allowed count or age are
 * removed. Write opens lazily on the first call, rotates when needed, then appends; one mutex
 * guards the descriptor, the running size and the last backup time, and the helpers run with it
 * held. Backups live beside the file as "<stem>-<stamp><ext>", and ParseBackup reads the stamp
 * back so RemoveOldFiles can sort and prune them. FileBackend wraps a shared RotatingFile as a
 * logger output.
 */
#include "log/rotate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "log/console.h"

namespace velmor::log {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

namespace {

constexpr std::int64_t kMegabyte = 1024 * 1024;
// ParseBackup rejects any name whose stamp part is not exactly this long, so FormatStamp's output
// must always have this length.
constexpr std::size_t kStampLength = 23;  // "2006-01-02T15-04-05.000"

base::Error ErrnoError(std::string_view op, const std::string& path) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// The parts of a log file name: "var/log/app.log" -> ("var/log", "app-", ".log").
struct NameParts {
  fs::path folder;
  std::string prefix;
  std::string ext;
};
// "app" with no extension gives ext "" and a bare name gives an empty folder; the "-" is part of
// the prefix.
NameParts SplitName(const std::string& filename) {
  fs::path p(filename);
  return {p.parent_path(), p.stem().string() + "-", p.extension().string()};
}

// The seconds part comes from strftime on the floored time, and the rest is appended as three
// millisecond digits, e.g. 12.3456 s past the minute gives "...12.345".
std::string FormatStamp(SystemClock::time_point t, bool local_time) {
  auto second = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t sec = SystemClock::to_time_t(second);
  std::tm tm{};
  if (local_time) {
    localtime_r(&sec, &tm);
  } else {
    gmtime_r(&sec, &tm);
  }
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, kBackupTimeFormat, &tm);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - second).count();
  return fmt::format("{}.{:03d}", std::string_view(text, n), millis);
}

// The rotation time in an old file's name, or nothing when it is not one.
std::optional<SystemClock::time_point> ParseBackup(const std::string& name, const NameParts& parts,
                                                   bool local_time) {
  // Checking the length first keeps the substr below within range.
  if (name.size() != parts.prefix.size() + kStampLength + parts.ext.size() ||
      !name.starts_with(parts.prefix) || !name.ends_with(parts.ext)) {
    return std::nullopt;
  }
  std::string stamp = name.substr(parts.prefix.size(), kStampLength);
  std::tm tm{};
  int millis = 0;
  char t = 0;
  // All eight fields must be read and the separator must be 'T', so a stamp with another separator
  // is not taken as a backup.
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2d%c%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &t, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 8 ||
      t != 'T') {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0; tm_isdst -1 lets mktime decide daylight saving.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  // The choice between local time and UTC must match the one FormatStamp made when naming the
  // file.
  std::time_t sec = local_time ? std::mktime(&tm) : timegm(&tm);
  return SystemClock::from_time_t(sec) + std::chrono::milliseconds(millis);
}

}  // namespace

std::string BackupName(const std::string& filename, SystemClock::time_point when, bool local_time) {
  NameParts parts = SplitName(filename);
  return (parts.folder / (parts.prefix + FormatStamp(when, local_time) + parts.ext)).string();
}

// A positive max_bytes wins; otherwise MaxSize megabytes are used, or 100 when MaxSize is not
// positive, e.g. MaxSize 5 gives 5242880 bytes.
RotatingFile::RotatingFile(FileRotate settings, std::int64_t max_bytes)
    : settings_(std::move(settings)),
      max_bytes_(max_bytes > 0 ? max_bytes
                               : (settings_.MaxSize > 0 ? settings_.MaxSize : 100) * kMegabyte) {}

RotatingFile::~RotatingFile() {
  Close();
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::pair<std::size_t, base::Error> RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    // The pending write's length lets an existing file that is already too full be rotated before
    // anything is written.
    if (auto err = OpenExistingOrNew(data.size())) return {0, err};
  }
  // A line longer than the limit still goes whole into a fresh file.
  if (size_ > 0 && size_ + static_cast<std::int64_t>(data.size()) > max_bytes_) {
    if (auto err = RotateLocked()) return {0, err};
  }
  auto [n, err] = WriteAll(fd_, data);
  // The size grows by the bytes actually written, even when WriteAll also answers an error.
  size_ += static_cast<std::int64_t>(n);
  return {n, err};
}

base::Error RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

// Runs with mu_ held; old files are pruned even when opening the new file failed, and the open
// error is answered.
base::Error RotatingFile::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  base::Error err = OpenNew();
  RemoveOldFiles();
  return err;
}

base::Error RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  RemoveOldFiles();
  struct stat st {};
  // A missing file is simply created: OpenNew's own stat fails as well, so nothing is renamed.
  if (::stat(settings_.Filename.c_str(), &st) != 0) return OpenNew();
  // This is the same rule as in Write, applied to the size the file already has on disk.
  if (st.st_size > 0 && st.st_size + static_cast<std::int64_t>(write_len) > max_bytes_) {
    return RotateLocked();
  }
  fd_ = ::open(settings_.Filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // An existing file that cannot be opened is moved aside.
  if (fd_ < 0) return OpenNew();
  // Later size checks count the bytes already in the file.
  size_ = st.st_size;
  return {};
}

base::Error RotatingFile::OpenNew() {
  const std::string& name = settings_.Filename;
  NameParts parts = SplitName(name);
  std::error_code ec;
  if (!parts.folder.empty()) {
    fs::create_directories(parts.folder, ec);
    if (ec) return base::Errorf("can't make directories for new logfile: {}", ec.message());
  }

  // A new file gets 0600 unless a file is being moved aside, whose permission bits are kept.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    // Stamps must stay unique and in rotation order even when rotations come
    // faster than one per millisecond.
    auto when = std::max(SystemClock::now(), last_backup_ + std::chrono::milliseconds(1));
    std::string backup = BackupName(name, when, settings_.LocalTime);
    // Steps forward a millisecond at a time past names already taken.
    while (fs::exists(backup, ec)) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(name, when, settings_.LocalTime);
    }
    if (::rename(name.c_str(), backup.c_str()) != 0) {
      return base::Errorf("can't rename log file: {}", std::strerror(errno));
    }
    // The next rotation in the same millisecond gets a later stamp.
    last_backup_ = when;
  }
  // O_TRUNC empties a file of this name in case the rename did not happen.
  fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd_ < 0) return ErrnoError("open", name);
  size_ = 0;
  return {};
}

void RotatingFile::RemoveOldFiles() {
  // With both limits off there is nothing to prune, and the folder is not read.
  if (settings_.MaxBackups <= 0 && settings_.MaxAge <= 0) return;
  NameParts parts = SplitName(settings_.Filename);
  fs::path folder = parts.folder.empty() ? fs::path(".") : parts.folder;

  struct Backup {
    fs::path path;
    SystemClock::time_point time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  // Listing errors end the loop silently; only regular files whose names parse as backups of this
  // file are considered.
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    if (!item.is_regular_file(ec)) continue;
    auto time = ParseBackup(item.path().filename().string(), parts, settings_.LocalTime);
    if (time) backups.push_back({item.path(), *time});
  }
  // Newest first, so index i is the number of newer backups.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  // MaxAge counts days of 24 hours.
  auto cutoff = SystemClock::now() - std::chrono::hours(24) * settings_.MaxAge;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // For example, MaxBackups 2 keeps indices 0 and 1 and removes the rest.
    bool too_many = settings_.MaxBackups > 0 && i >= static_cast<std::size_t>(settings_.MaxBackups);
    bool too_old = settings_.MaxAge > 0 && backups[i].time < cutoff;
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

Backend FileBackend(FileRotate settings) {
  return FileBackend(std::make_shared<RotatingFile>(std::move(settings)));
}

Backend FileBackend(std::shared_ptr<RotatingFile> file) {
  // The lambda holds the shared file, so it stays open as long as any copy of the backend exists;
  // the entry is ignored and only the bytes are written.
  return
      [file = std::move(file)](const Entry&, std::string_view line) { return file->Write(line); };
}

}  // namespace velmor::log
