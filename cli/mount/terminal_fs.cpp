/*
 * Maps each mount operation onto the terminal's calls. Lookups and listings are answered from a
 * ListingCache, and open handles from files_, a map from handle number to the mount path and its
 * OpenFile. Paths pass through Remote to be checked and converted before any call. keeper_.Ready
 * gates the exchanges, and keeper_.LinkFailed tells a dead link (EIO) from a refusal. Operations
 * that change the terminal hold a ChangeAfter or call Changed, dropping the cached entry and the
 * statvfs answer, including what lookups made on the way cached.
 */
#include "terminal_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "../text.h"

namespace vork::cli::mount {

namespace {

constexpr std::size_t kNameBytes = 95;   // a find record's name, without its terminator
constexpr std::size_t kPathBytes = 255;  // a terminal path in the code page
// The unit for st_blksize and for the statvfs block counts.
constexpr std::uint64_t kChunk = 1024;

// True when path is folder or lies under it: Below("/scans/a.csv", "/scans") holds, but
// Below("/scansx", "/scans") does not, since the character after the prefix must be '/'; "/"
// covers every path.
bool Below(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          (folder == "/" || path[folder.size()] == '/'));
}

}  // namespace

// Files show the owner and group of the process running the mount; mounted_at_ dates the root, and
// ttl bounds both the listing cache and the statvfs answer.
TerminalFs::TerminalFs(LinkKeeper& keeper, Clock::duration ttl)
    : keeper_(keeper),
      cache_(ttl),
      uid_(::getuid()),
      gid_(::getgid()),
      mounted_at_(std::time(nullptr)),
      ttl_(ttl) {}

struct stat TerminalFs::Attributes(const Entry& entry) const {
  struct stat out {};
  const bool read_only = (entry.attributes & VORK_ATTRIBUTE_READONLY) != 0;
  if (entry.folder()) {
    out.st_mode = S_IFDIR | (read_only ? 0555 : 0755);
  } else {
    out.st_mode = S_IFREG | (read_only ? 0444 : 0644);
  }
  // Folders too: the count of subfolders is not known, and 1 tells
  // programs such as find not to guess it from here.
  out.st_nlink = 1;
  out.st_uid = uid_;
  out.st_gid = gid_;
  out.st_size = static_cast<off_t>(entry.size);
  out.st_blksize = static_cast<blksize_t>(kChunk);
  // Blocks in 512-byte units, rounded up: 1000 bytes give 2.
  out.st_blocks = static_cast<blkcnt_t>((entry.size + 511) / 512);
  const std::int64_t modified = entry.modified().value_or(0);
  // An unreadable access time falls back to the modification time, which itself falls back to 0;
  // ctime reuses the modification time too.
  const std::int64_t accessed = lib::TerminalTimeToUnix(entry.access_time).value_or(modified);
  out.st_mtim.tv_sec = static_cast<time_t>(modified);
  out.st_atim.tv_sec = static_cast<time_t>(accessed);
  out.st_ctim.tv_sec = static_cast<time_t>(modified);
  return out;
}

int TerminalFs::Remote(const std::string& path, RemotePath& out, bool creating) const {
  // A backslash would split a name into folders on the terminal, and * or ?
  // make a find call a pattern: no such name exists there, none is made.
  std::size_t start = 1;
  // Walks the components after the leading slash: "/a/b" checks "a" then "b", and "/" checks one
  // empty part.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part.find_first_of("\\*?") != std::string_view::npos) return creating ? -EINVAL : -ENOENT;
    // Each component is limited to a find record's name length.
    if (part.size() > kNameBytes) return -ENAMETOOLONG;
    start = end + 1;
  }
  auto remote = RemotePath::FromTyped(path);
  // A path RemotePath cannot represent is invalid when creating and missing when looking up.
  if (!remote) return creating ? -EINVAL : -ENOENT;
  // The whole path is measured after conversion to the locale's bytes.
  if (ToLocale(remote->wire()).size() > kPathBytes) return -ENAMETOOLONG;
  out = std::move(*remote);
  return 0;
}

void TerminalFs::Changed(const std::string& path) {
  cache_.Changed(path);
  // Any change may alter free space, so the cached statvfs answer goes too.
  store_.reset();
}

int TerminalFs::Lookup(const std::string& path, Entry& entry) {
  // The root has no terminal entry, so a bare folder entry stands for it.
  if (path == "/") {
    entry = Entry{};
    entry.attributes = VORK_ATTRIBUTE_DIRECTORY;
    return 0;
  }
  switch (cache_.Lookup(path, entry)) {
    case ListingCache::Known::kPresent:
      return 0;
    case ListingCache::Known::kAbsent:
      return -ENOENT;
    case ListingCache::Known::kUnknown:
      break;
  }
  RemotePath remote = RemotePath::Root();
  if (const int error = Remote(path, remote, false); error < 0) return error;
  if (!keeper_.Ready()) return -EIO;
  switch (Stat(remote, entry)) {
    case Found::kYes:
      cache_.PutEntry(path, entry);
      return 0;
    case Found::kNo:
      // A miss is cached as absent only while the link is known alive, so a dropped link is not
      // remembered as a missing file.
      if (keeper_.LinkFailed()) return -EIO;
      cache_.PutEntry(path, std::nullopt);
      return -ENOENT;
    case Found::kFailed:
      break;
  }
  (void)keeper_.LinkFailed();
  return -EIO;
}

int TerminalFs::Refused(const std::string& path, const RemotePath& remote, int otherwise) {
  if (keeper_.LinkFailed()) return -EIO;
  // The refused operation may have changed path, so its cache entry is dropped, and Stat asks the
  // terminal directly.
  cache_.Changed(path);
  Entry entry;
  switch (Stat(remote, entry)) {
    case Found::kYes:
      return -otherwise;
    case Found::kNo:
      return -ENOENT;
    case Found::kFailed:
      break;
  }
  (void)keeper_.LinkFailed();
  return -EIO;
}

OpenFile* TerminalFs::File(std::uint64_t fh) {
  const auto found = files_.find(fh);
  // An unknown handle number gives null, which callers turn into EBADF.
  return found == files_.end() ? nullptr : found->second.second.get();
}

int TerminalFs::GetAttributes(const std::string& path, struct stat& out,
                              std::optional<std::uint64_t> fh) {
  Entry entry;
  if (path == "/") {
    entry.attributes = VORK_ATTRIBUTE_DIRECTORY;
    out = Attributes(entry);
    out.st_mtim.tv_sec = out.st_atim.tv_sec = out.st_ctim.tv_sec = mounted_at_;
    return 0;
  }
  OpenFile* file = fh ? File(*fh) : nullptr;
  // With an open handle a failed lookup is tolerated and the entry's defaults are used, so a file
  // being written still answers.
  if (const int error = Lookup(path, entry); error < 0 && file == nullptr) return error;
  out = Attributes(entry);
  // Bytes written through an open file and not yet on the terminal count.
  if (file != nullptr && file->written()) {
    out.st_size = static_cast<off_t>(file->size());
    out.st_blocks = static_cast<blkcnt_t>((file->size() + 511) / 512);
  }
  return 0;
}

int TerminalFs::ReadFolder(const std::string& path, std::vector<Listed>& out) {
  const std::vector<Entry>* listing = cache_.Folder(path);
  std::vector<Entry> fetched;
  if (listing == nullptr) {
    RemotePath remote = RemotePath::Root();
    if (const int error = Remote(path, remote, false); error < 0) return error;
    if (!keeper_.Ready()) return -EIO;
    if (!ListFolder(remote, fetched)) {
      (void)keeper_.LinkFailed();
      return -EIO;
    }
    cache_.PutFolder(path, fetched);
    listing = &fetched;
  }
  out.clear();
  out.reserve(listing->size());
  for (const Entry& entry : *listing) {
    std::string name = ToLocale(entry.name);
    // Names that convert to nothing or contain '/' cannot be one path component and are left out.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    out.push_back({std::move(name), Attributes(entry)});
  }
  return 0;
}

int TerminalFs::Open(const std::string& path, int flags, std::uint64_t& fh) {
  Entry entry;
  if (const int error = Lookup(path, entry); error < 0) return error;
  if (entry.folder()) return -EISDIR;
  // Any access mode but O_RDONLY counts as writing; the terminal handle itself is always opened
  // read-write.
  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  if (writable && (entry.attributes & VORK_ATTRIBUTE_READONLY) != 0) return -EACCES;
  RemotePath remote = RemotePath::Root();
  if (const int error = Remote(path, remote, false); error < 0) return error;
  if (!keeper_.Ready()) return -EIO;
  const std::int32_t handle = QMT_OpenFileW(remote.wire().c_str(), kOpenReadWrite);
  if (handle == -1) return Refused(path, remote, EACCES);
  auto file = std::make_unique<OpenFile>(keeper_, remote, handle, entry.size, writable);
  if (writable && (flags & O_TRUNC) != 0) {
    const ChangeAfter change(*this, path);
    // If truncation fails, file is destroyed here and its destructor closes the terminal handle;
    // no fh is issued.
    if (const int error = file->Truncate(0); error < 0) return error;
  }
  // Handle numbers count up from 1 and are not reused.
  fh = next_fh_++;
  files_[fh] = {path, std::move(file)};
  return 0;
}

int TerminalFs::Create(const std::string& path, int flags, std::uint64_t& fh) {
  RemotePath remote = RemotePath::Root();
  if (const int error = Remote(path, remote, true); error < 0) return error;
  if (!keeper_.Ready()) return -EIO;
  // Held before the create call, so the cache forgets path even when the create fails.
  const ChangeAfter change(*this, path);
  const std::int32_t handle = QMT_CreateFileW(remote.wire().c_str(), kCreateAccess);
  if (handle == -1) {
    const int error = Refused(path, remote, EEXIST);
    // The terminal had the file after all (made there, or named in another
    // case): without O_EXCL, open it as it is.
    if (error == -EEXIST && (flags & O_EXCL) == 0) return Open(path, flags, fh);
    // A path still missing after a refused create means the terminal would not make it.
    return error == -ENOENT ? -EACCES : error;
  }
  fh = next_fh_++;
  files_[fh] = {path, std::make_unique<OpenFile>(keeper_, remote, handle, 0, true)};
  return 0;
}

int TerminalFs::Read(std::uint64_t fh, char* into, std::size_t size, std::uint64_t offset) {
  OpenFile* file = File(fh);
  if (file == nullptr) return -EBADF;
  if (!keeper_.Ready()) return -EIO;
  return file->Read(into, size, offset);
}

int TerminalFs::Write(std::uint64_t fh, const char* from, std::size_t size, std::uint64_t offset) {
  OpenFile* file = File(fh);
  if (file == nullptr) return -EBADF;
  // Example: 1000 bytes at offset 4294967000 would end past 4 GiB and are refused.
  if (offset + size > UINT32_MAX) return -EFBIG;  // the terminal's files stay below 4 GiB
  if (!keeper_.Ready()) return -EIO;
  // files_[fh].first is the mount path the handle follows, which MoveFile updates.
  const ChangeAfter change(*this, files_[fh].first);
  return file->Write(from, size, offset);
}

int TerminalFs::Flush(std::uint64_t fh) {
  OpenFile* file = File(fh);
  if (file == nullptr) return -EBADF;
  std::optional<ChangeAfter> change;
  if (file->written()) change.emplace(*this, files_[fh].first);
  // Without a link, unsent written bytes cannot reach the terminal, so only a written file reports
  // EIO.
  if (!keeper_.Ready()) return file->written() ? -EIO : 0;
  return file->Flush();
}

int TerminalFs::Release(std::uint64_t fh) {
  const auto found = files_.find(fh);
  if (found == files_.end()) return -EBADF;
  // After its last flush a file can still be written (a shared mapping):
  // what it holds goes to the terminal before the handle closes.
  (void)found->second.second->Flush();
  // Release returns 0 whatever the flush gave; only a written file's cache entry needs forgetting.
  if (found->second.second->written()) Changed(found->second.first);
  // Erasing destroys the OpenFile, whose destructor finds the handle already closed by Flush.
  files_.erase(found);
  return 0;
}

int TerminalFs::FlushFilesOf(const std::string& path) {
  int result = 0;
  for (auto& [fh, open] : files_) {
    if (!Below(open.first, path)) continue;
    // Every open file at or below path is flushed, and the last failure is returned.
    if (const int error = open.second->Flush(); error < 0) result = error;
  }
  return result;
}

int TerminalFs::Truncate(const std::string& path, std::uint64_t size,
                         std::optional<std::uint64_t> fh) {
  if (size > UINT32_MAX) return -EFBIG;
  if (!keeper_.Ready()) return -EIO;
  const ChangeAfter change(*this, path);
  // An open handle is truncated in place, after its buffered writes.
  if (OpenFile* file = fh ? File(*fh) : nullptr; file != nullptr) return file->Truncate(size);
  std::uint64_t temporary = 0;
  // Without a handle, a temporary one is opened for writing, truncated, flushed (which closes it)
  // and dropped; a truncate error outranks a flush error.
  if (const int error = Open(path, O_WRONLY, temporary); error < 0) return error;
  int result = File(temporary)->Truncate(size);
  if (const int error = File(temporary)->Flush(); result == 0) result = error;
  files_.erase(temporary);
  return result;
}

int TerminalFs::SetTimes(const std::string& path, std::optional<std::int64_t> access,
                         std::optional<std::int64_t> modified, std::optional<std::uint64_t> fh) {
  auto terminal_time =
      [](std::optional<std::int64_t> unix_seconds) -> std::optional<std::uint32_t> {
    // 0 is the value OpenFile::SetTimes leaves unset; a time that does not convert gives nullopt.
    if (!unix_seconds) return 0u;  // left as it is
    return lib::UnixToTerminalTime(*unix_seconds);
  };
  const auto access_time = terminal_time(access);
  const auto write_time = terminal_time(modified);
  if (!access_time || !write_time) return -EINVAL;  // before 1970 or after 2106
  // Nothing to set, so no exchange is made.
  if (*access_time == 0 && *write_time == 0) return 0;
  Entry entry;
  if (const int error = Lookup(path, entry); error < 0) return error;
  // Times belong to a file handle on the terminal; folders have none.
  if (entry.folder()) return -EPERM;
  if (!keeper_.Ready()) return -EIO;
  const ChangeAfter change(*this, path);
  if (OpenFile* file = fh ? File(*fh) : nullptr; file != nullptr) {
    return file->SetTimes(*access_time, *write_time);
  }
  std::uint64_t temporary = 0;
  // Opened as O_RDONLY so a read-only file passes Open's check; the terminal handle is read-write
  // regardless.
  if (const int error = Open(path, O_RDONLY, temporary); error < 0) return error;
  int result = File(temporary)->SetTimes(*access_time, *write_time);
  if (const int error = File(temporary)->Flush(); result == 0) result = error;
  files_.erase(temporary);
  return result;
}

int TerminalFs::ChangeMode(const std::string& path, mode_t mode) {
  Entry entry;
  if (const int error = Lookup(path, entry); error < 0) return error;
  // The terminal keeps one bit: read-only. Every mode the mount shows is
  // taken; any other is refused.
  const bool read_only = (mode & S_IWUSR) == 0;
  const mode_t shown = entry.folder() ? (read_only ? 0555 : 0755) : (read_only ? 0444 : 0644);
  // The mode must match a shown mode exactly: 0600 on a file is compared with 0644 and refused,
  // while 0444 sets read-only. The 07777 mask drops the file-type bits.
  if ((mode & 07777) != shown) return -EPERM;
  const std::uint32_t attributes =
      (entry.attributes & ~VORK_ATTRIBUTE_READONLY) | (read_only ? VORK_ATTRIBUTE_READONLY : 0);
  // Nothing to send when the read-only bit is already as asked.
  if (attributes == entry.attributes) return 0;
  RemotePath remote = RemotePath::Root();
  if (const int error = Remote(path, remote, false); error < 0) return error;
  if (!keeper_.Ready()) return -EIO;
  const ChangeAfter change(*this, path);
  if (QMT_SetFileAttributesW(remote.wire().c_str(), attributes) == 0) {
    return Refused(path, remote, EACCES);
  }
  return 0;
}

int TerminalFs::MakeFolder(const std::string& path) {
  RemotePath remote = RemotePath::Root();
  if (const int error = Remote(path, remote, true); error < 0) return error;
  if (!keeper_.Ready()) return -EIO;
  const ChangeAfter change(*this, path);
  const bool made = QMT_CreateDirectoryW(remote.wire().c_str()) != 0;
  if (made) return 0;
  const int error = Refused(path, remote, EEXIST);
  // As in Create, a path still missing after a refused make becomes EACCES.
  return error == -ENOENT ? -EACCES : error;
}

int TerminalFs::RemoveFile(const std::string& path) {
  RemotePath remote = RemotePath::Root();
  if (const int error = Remote(path, remote, false); error < 0) return error;
  if (!keeper_.Ready()) return -EIO;
  // The terminal keeps an open file; what its open files hold goes first.
  (void)FlushFilesOf(path);
  const ChangeAfter change(*this, path);
  const bool removed = QMT_DeleteFileW(remote.wire().c_str()) != 0;
  if (removed) return 0;
  return Refused(path, remote, EACCES);
}

int TerminalFs::RemoveFolder(const std::string& path) {
  RemotePath remote = RemotePath::Root();
  if (const int error = Remote(path, remote, false); error < 0) return error;
  if (!keeper_.Ready()) return -EIO;
  const ChangeAfter change(*this, path);
  const bool removed = QMT_RemoveDirectoryW(remote.wire().c_str()) != 0;
  if (removed) return 0;
  const int error = Refused(path, remote, EACCES);
  // Only a plain refusal is worth a listing; ENOENT and EIO stand as they are.
  if (error != -EACCES) return error;
  // The terminal gives no reason: a folder with something in it is the
  // usual one.
  std::vector<Entry> inside;
  if (!ListFolder(remote, inside)) return keeper_.LinkFailed() ? -EIO : -EACCES;
  // A folder that is empty yet still refused keeps EACCES.
  return inside.empty() ? -EACCES : -ENOTEMPTY;
}

int TerminalFs::MoveFile(const std::string& from, const std::string& to, const RemotePath& source,
                         const RemotePath& target) {
  (void)FlushFilesOf(from);
  const lib::CopyResult copied =
      lib::CopyFile(source.wire(), target.wire(), VORK_COPY_PRESERVE_TIME, nullptr);
  if (!copied.ok) {
    const bool link = keeper_.LinkFailed();
    if (!link) QMT_DeleteFileW(target.wire().c_str());  // no half copy left behind
    return link ? -EIO : -EACCES;
  }
  // If the source cannot be deleted, the copy at target stays and the error is returned.
  if (QMT_DeleteFileW(source.wire().c_str()) == 0) return keeper_.LinkFailed() ? -EIO : -EACCES;
  // Only handles on exactly from follow; their next access reopens the file under the new remote
  // path.
  for (auto& [fh, open] : files_) {
    if (open.first != from) continue;
    open.first = to;
    open.second->Moved(target);
  }
  return 0;
}

int TerminalFs::Rename(const std::string& from, const std::string& to, bool no_replace) {
  Entry source_entry;
  if (const int error = Lookup(from, source_entry); error < 0) return error;
  RemotePath source = RemotePath::Root();
  RemotePath target = RemotePath::Root();
  if (const int error = Remote(from, source, false); error < 0) return error;
  if (const int error = Remote(to, target, true); error < 0) return error;
  // A folder is not renamed: the terminal cannot, and copying a tree here
  // would hold every other request for as long. mv moves its contents.
  if (source_entry.folder()) return -EXDEV;
  if (from == to) return 0;
  // The terminal ignores case: another case of the same name is the same file.
  const bool same_file =
      FolderOf(from) == FolderOf(to) && SameIgnoringCase(FromLocale(NameOf(from)).value_or(u""),
                                                         FromLocale(NameOf(to)).value_or(u""));
  // Lookup errors other than EIO, such as ENOENT for a new name, let the move go on.
  if (!same_file) {
    Entry target_entry;
    const int target_found = Lookup(to, target_entry);
    if (target_found == -EIO) return -EIO;
    if (target_found == 0 && no_replace) return -EEXIST;
    if (target_found == 0 && target_entry.folder()) return -EISDIR;
  }
  if (!keeper_.Ready()) return -EIO;
  // Both names are forgotten in the cache once the move ends, whichever way it ends.
  const ChangeAfter change_from(*this, from);
  const ChangeAfter change_to(*this, to);
  if (!same_file) return MoveFile(from, to, source, target);
  // The file goes through a name of its own in the same folder.
  const RemotePath parked = source.Parent().Child(u".vork-rename-" + source.name());
  if (const int error = MoveFile(from, from, source, parked); error < 0) return error;
  return MoveFile(from, to, parked, target);
}

int TerminalFs::FileSystemStatistics(struct statvfs& out) {
  // The statvfs answer is reused for ttl_, and Changed drops it sooner.
  if (store_ && Clock::now() - store_->first < ttl_) {
    out = store_->second;
    return 0;
  }
  if (!keeper_.Ready()) return -EIO;
  VorkStoreRecord store{};
  if (QMT_GetStoreInformation(&store, 0) == 0) {
    (void)keeper_.LinkFailed();
    return -EIO;
  }
  out = {};
  out.f_bsize = out.f_frsize = kChunk;
  // Sizes become 1024-byte blocks, rounded down: 10,000,000 bytes give 9765.
  out.f_blocks = store.store_size / kChunk;
  out.f_bfree = out.f_bavail = store.free_size / kChunk;
  // The same per-name limit that Remote applies.
  out.f_namemax = kNameBytes;
  store_ = {Clock::now(), out};
  return 0;
}

}  // namespace vork::cli::mount
