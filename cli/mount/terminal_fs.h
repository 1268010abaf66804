// The terminal's file system as the mount's operations see it.
//
// Each operation takes the mount's path ("/scans/a.csv"), does its work
// with the terminal's calls on the calling thread (the mount serves one
// request at a time, as the terminal does) and returns 0, a count, or a
// negative errno:
//   no such file -> ENOENT, exists -> EEXIST, folder not empty -> ENOTEMPTY,
//   the terminal refused -> EACCES, the link failed (no answer within the
//   time-outs, closed, hung up) -> EIO,
//   what the terminal has no place for (owners, modes beyond read-only,
//   links) -> EPERM.
// The terminal gives no reason for a refusal, so where the errno depends
// on it, a find call looks at the path afterwards.
//
// rename moves a file as the library's copy engine copies one terminal
// file to another, keeping its modification time, then deletes the
// source; a folder is not renamed (EXDEV: mv then moves its contents).
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../terminal.h"
#include "link_keeper.h"
#include "listing_cache.h"
#include "open_file.h"

namespace vork::cli::mount {

class TerminalFs {
 public:
  TerminalFs(LinkKeeper& keeper, Clock::duration ttl);

  // A folder's entries with their attributes, for readdir.
  struct Listed {
    std::string name;  // in the locale's character set
    struct stat attributes;
  };

  int GetAttributes(const std::string& path, struct stat& out, std::optional<std::uint64_t> fh);
  int ReadFolder(const std::string& path, std::vector<Listed>& out);
  int Open(const std::string& path, int flags, std::uint64_t& fh);
  int Create(const std::string& path, int flags, std::uint64_t& fh);
  int Read(std::uint64_t fh, char* into, std::size_t size, std::uint64_t offset);
  int Write(std::uint64_t fh, const char* from, std::size_t size, std::uint64_t offset);
  int Flush(std::uint64_t fh);
  int Release(std::uint64_t fh);
  int Truncate(const std::string& path, std::uint64_t size, std::optional<std::uint64_t> fh);
  // Unix times; nothing leaves one as it is.
  int SetTimes(const std::string& path, std::optional<std::int64_t> access,
               std::optional<std::int64_t> modified, std::optional<std::uint64_t> fh);
  int ChangeMode(const std::string& path, mode_t mode);
  int MakeFolder(const std::string& path);
  int RemoveFile(const std::string& path);
  int RemoveFolder(const std::string& path);
  int Rename(const std::string& from, const std::string& to, bool no_replace);
  int FileSystemStatistics(struct statvfs& out);

  // Folders and files as the mount shows them.
  [[nodiscard]] struct stat Attributes(const Entry& entry) const;

 private:
  int Lookup(const std::string& path, Entry& entry);
  int Remote(const std::string& path, RemotePath& out, bool creating) const;
  OpenFile* File(std::uint64_t fh);
  // After the terminal refused an operation on path: ENOENT when the path
  // is missing, else `otherwise`; EIO when the link failed.
  int Refused(const std::string& path, const RemotePath& remote, int otherwise);
  // Sends and closes what the open files of path (or below it) hold.
  int FlushFilesOf(const std::string& path);
  // Copies source to target through the library's engine, keeping its
  // modification time (a terminal time), then deletes the source; the open
  // files of `from` follow to `to`.
  int MoveFile(const std::string& from, const std::string& to, const RemotePath& source,
               const RemotePath& target);
  void Changed(const std::string& path);
  // Forgets what is known of path when the operation ends: lookups made
  // on the way must not keep what it changed.
  struct ChangeAfter {
    ChangeAfter(TerminalFs& owner, std::string changed) : fs(owner), path(std::move(changed)) {}
    ~ChangeAfter() { fs.Changed(path); }
    ChangeAfter(const ChangeAfter&) = delete;
    ChangeAfter& operator=(const ChangeAfter&) = delete;
    TerminalFs& fs;
    std::string path;
  };

  LinkKeeper& keeper_;
  ListingCache cache_;
  uid_t uid_;
  gid_t gid_;
  std::int64_t mounted_at_;
  std::map<std::uint64_t, std::pair<std::string, std::unique_ptr<OpenFile>>> files_;
  std::uint64_t next_fh_ = 1;
  std::optional<std::pair<Clock::time_point, struct statvfs>> store_;
  Clock::duration ttl_;
};

}  // namespace vork::cli::mount
