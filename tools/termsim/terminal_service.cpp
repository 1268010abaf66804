/*
 * Answers the terminal's request messages on the PC and serves a local folder as the terminal's
 * file system. Answer sorts each request by its command code into one of four paths: fixed device
 * records (Device), requests that start with a path (ByPath, or FindFirst for searches), Ring
 * texts that are stored, and requests that start with a handle (ByHandle). Open files and searches
 * live in two maps whose keys come from one counter in NewHandle, so a handle is never in both
 * maps at once. Resolve maps terminal paths under root_ and matches names without regard to case
 * through Child. Re-positioning works because each accepted chunk first records the handle's
 * position.
 */
#include "terminal_service.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "path_parts.h"
#include "protocol.h"
#include "wire.h"

namespace vork::termsim {

namespace {

using link::Command;
using link::get_u32le;
using link::kChunkBytes;
using link::kChunkHeadBytes;
using link::kFindRecordBytes;
using link::put_u32le;
namespace find_record = link::find_record;

// Handles never take this value, and failed handle, size and attribute requests answer with it.
constexpr std::uint32_t kFailure = link::kInvalidWord;

// Each value becomes four little-endian bytes, in order; for example {1, 2} gives 01 00 00 00 02
// 00 00 00.
std::vector<std::byte> Words(std::initializer_list<std::uint32_t> values) {
  std::vector<std::byte> out(4 * values.size());
  std::size_t at = 0;
  for (std::uint32_t value : values) {
    put_u32le(std::span(out).subspan(at), value);
    at += 4;
  }
  return out;
}

std::vector<std::byte> Result(bool ok) { return Words({ok ? 1u : 0u}); }

// Only the low 32 bits are kept; for example a 5 GiB size (0x140000000) gives 0x40000000.
std::uint32_t Low32(std::int64_t value) { return static_cast<std::uint32_t>(value & 0xFFFFFFFF); }

// A 0444 plain file gives archive plus read-only; a folder gives directory, plus read-only when
// its owner cannot write.
std::uint32_t AttributesOf(const struct stat& info) {
  std::uint32_t attributes =
      S_ISDIR(info.st_mode) ? link::kAttributeDirectory : link::kAttributeArchive;
  if ((info.st_mode & S_IWUSR) == 0) attributes |= link::kAttributeReadOnly;
  return attributes;
}

// The record of the file at path, under name (the root folder has none).
void FillFindRecord(std::span<std::byte> record, const std::filesystem::path& path,
                    const std::string& name) {
  // Zeroing first means a failed stat leaves an all-zero record, empty name included.
  std::fill(record.begin(), record.end(), std::byte{0});
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  put_u32le(record.subspan(find_record::kAttributes), AttributesOf(info));
  put_u32le(record.subspan(find_record::kCreationTime), Low32(info.st_ctime));
  put_u32le(record.subspan(find_record::kAccessTime), Low32(info.st_atime));
  put_u32le(record.subspan(find_record::kWriteTime), Low32(info.st_mtime));
  // Upper half of the size; for a 5 GiB file this is 1 and the low word is 0x40000000.
  put_u32le(record.subspan(find_record::kSizeHigh),
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(info.st_size) >> 32));
  put_u32le(record.subspan(find_record::kSizeLow), Low32(info.st_size));
  // At most kNameBytes - 1 bytes are copied, so the zeroed last byte always ends the name.
  std::memcpy(record.data() + find_record::kName, name.data(),
              std::min(name.size(), find_record::kNameBytes - 1));
}

// The entry of folder whose name is name without regard to case, as the
// terminal's file system sees it: the exact name when it is there, else the
// first (in byte order) that differs in case only, else name itself (a
// file about to be made keeps the case it was given).
std::filesystem::path Child(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::path exact = folder / name;
  struct stat info {};
  // lstat, so an entry with the exact name counts even when it is a link that leads nowhere.
  if (::lstat(exact.c_str(), &info) == 0) return exact;
  std::optional<std::string> found;
  std::error_code error;
  // The error_code overload makes a missing or unreadable folder yield no entries, so the result
  // falls back to exact.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string candidate = entry.path().filename().string();
    // Keeping the smallest match makes the choice independent of directory order: with "README"
    // and "readme" present, a request for "Readme" gets "README", because 'R' sorts before 'r'.
    if (::strcasecmp(candidate.c_str(), name.c_str()) == 0 && (!found || candidate < *found)) {
      found = candidate;
    }
  }
  return found ? folder / *found : exact;
}

}  // namespace

TerminalService::TerminalService(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path TerminalService::Resolve(std::string_view terminal_path) const {
  // "QMT:\a\b.txt" becomes "\a\b.txt"; without the "QMT" prefix the path is taken as it is.
  if (terminal_path.substr(0, 3) == "QMT") {
    terminal_path.remove_prefix(3);
    if (!terminal_path.empty() && terminal_path.front() == ':') terminal_path.remove_prefix(1);
  }
  // A path with an embedded NUL is refused, because c_str() would cut it short at that byte.
  if (terminal_path.find('\0') != std::string_view::npos) return {};
  const auto parts = platform::SplitPath(terminal_path, platform::ParentParts::kRefuse);
  // An empty path is how refusal reaches callers: ByPath and FindFirst treat it as outside the
  // folder.
  if (!parts) return {};
  std::filesystem::path resolved = root_;
  // Each part is matched in the folder resolved so far, so case is folded at every level; once a
  // folder is missing, the later parts keep their given case.
  for (const std::string_view part : *parts) resolved = Child(resolved, std::string(part));
  return resolved;
}

std::string TerminalService::NameOf(const std::filesystem::path& path) const {
  return path == root_ ? std::string() : path.filename().string();
}

std::uint32_t TerminalService::NewHandle() {
  // Skips 0, kFailure and any handle still held in either map; the counter wraps through kFailure
  // and 0 without handing them out.
  while (next_handle_ == 0 || next_handle_ == kFailure || files_.count(next_handle_) != 0 ||
         searches_.count(next_handle_) != 0) {
    ++next_handle_;
  }
  // The counter is advanced past the returned handle, so handles keep rising after a close instead
  // of being reused at once.
  return next_handle_++;
}

std::vector<std::byte> TerminalService::Answer(std::uint16_t code, std::uint16_t sequence,
                                               std::span<const std::byte> payload) {
  // The code is cast without a range check; a value outside the listed commands leaves the switch
  // and gets the final result word of 0.
  const auto command = static_cast<Command>(code);
  switch (command) {
    case Command::kGetVersion:
    case Command::kGlobalMemoryStatus:
    case Command::kGetSystemPowerStatus:
    case Command::kGetStoreInformation:
    case Command::kGetSystemInfo:
      return Device(command, payload);
    case Command::kFindFirstFile:
    case Command::kGetFileAttributes:
    case Command::kSetFileAttributes:
    case Command::kCreateFile:
    case Command::kOpenFile:
    case Command::kCreateDirectory:
    case Command::kRemoveDirectory:
    case Command::kDeleteFile: {
      if (payload.empty()) return Result(false);
      // The payload is a length byte n, then n path bytes, then the rest; for example 05 "QMT:\"
      // followed by 4 bytes leaves a 4-byte rest.
      const std::size_t n = std::to_integer<std::size_t>(payload[0]);
      if (payload.size() < 1 + n) return Result(false);
      const std::string_view path(reinterpret_cast<const char*>(payload.data() + 1), n);
      return ByPath(command, path, payload.subspan(1 + n));
    }
    case Command::kRing: {
      // The first word must equal the number of bytes after it; for example a 7-byte payload needs
      // the word 3.
      if (payload.size() < 4 || get_u32le(payload) != payload.size() - 4) return Result(false);
      rings_.emplace_back(reinterpret_cast<const char*>(payload.data() + 4), payload.size() - 4);
      return Result(true);
    }
    case Command::kFindNextFile:
    case Command::kFindClose:
    case Command::kReadChunk:
    case Command::kWriteChunk:
    case Command::kCloseFile:
    case Command::kSetFilePointer:
    case Command::kSetEndOfFile:
    case Command::kGetFileSize:
    case Command::kGetFileTime:
    case Command::kSetFileTime:
    case Command::kSetFilePosToPre:
      return ByHandle(command, sequence, payload);
  }
  return Result(false);  // a code the terminal does not know
}

std::vector<std::byte> TerminalService::Device(Command code, std::span<const std::byte> payload) {
  switch (code) {
    case Command::kGetVersion:  // major, minor, build
      return Words({1, 2, 20261211});
    case Command::kGlobalMemoryStatus:  // load in percent, total, available
      return Words({37, 64u << 20, 40u << 20});
    case Command::kGetSystemPowerStatus: {  // on AC, battery high, 87 %, life times unknown
      // Both life-time words here and the two words at offsets 16 and 20 are kFailure, the
      // "unknown" value.
      std::vector<std::byte> record(link::kPowerRecordBytes);
      record[0] = std::byte{1};
      record[1] = std::byte{1};
      record[2] = std::byte{87};
      put_u32le(std::span(record).subspan(4), kFailure);
      put_u32le(std::span(record).subspan(8), kFailure);
      record[13] = std::byte{1};
      record[14] = std::byte{100};
      put_u32le(std::span(record).subspan(16), kFailure);
      put_u32le(std::span(record).subspan(20), kFailure);
      return record;
    }
    case Command::kGetStoreInformation: {  // store size and free size of the served folder
      // The payload word is required but not read.
      if (payload.size() != 4) return Result(false);
      struct statvfs info {};
      // When statvfs fails, the answer is two zero sizes rather than a failure word.
      if (::statvfs(root_.c_str(), &info) != 0) return Words({0, 0});
      // Sizes are capped one below kFailure, so a large store never reads as a failure; a 1 TiB
      // folder reports 0xFFFFFFFE.
      const auto clamp = [](unsigned long long bytes) {
        return static_cast<std::uint32_t>(std::min<unsigned long long>(bytes, kFailure - 1));
      };
      return Words({clamp(static_cast<unsigned long long>(info.f_blocks) * info.f_frsize),
                    clamp(static_cast<unsigned long long>(info.f_bavail) * info.f_frsize)});
    }
    // Only kGetSystemInfo reaches this case, because Answer sends just these five codes here.
    default: {  // system information: an ARM device with 4 KiB pages
      std::vector<std::byte> record(link::kSystemInfoRecordBytes);
      put_u32le(std::span(record).subspan(0), 5);     // processor architecture: ARM
      put_u32le(std::span(record).subspan(4), 4096);  // page size
      put_u32le(std::span(record).subspan(8), 0x10000);
      put_u32le(std::span(record).subspan(12), 0x7FFFFFFF);
      put_u32le(std::span(record).subspan(16), 1);     // active processor mask
      put_u32le(std::span(record).subspan(20), 1);     // processors
      put_u32le(std::span(record).subspan(24), 2577);  // processor type
      put_u32le(std::span(record).subspan(28), 0x10000);
      return record;
    }
  }
}

std::vector<std::byte> TerminalService::ByPath(Command code, std::string_view path,
                                               std::span<const std::byte> rest) {
  // FindFirst resolves the pattern itself and builds its own larger answer.
  if (code == Command::kFindFirstFile) return FindFirst(path);
  const std::filesystem::path where = Resolve(path);
  const bool inside = !where.empty();
  switch (code) {
    case Command::kGetFileAttributes: {
      struct stat info {};
      if (!inside || ::stat(where.c_str(), &info) != 0) return Words({kFailure});
      return Words({AttributesOf(info)});
    }
    case Command::kSetFileAttributes: {
      if (rest.size() != 4) return Result(false);
      struct stat info {};
      if (!inside || ::stat(where.c_str(), &info) != 0) return Result(false);
      // Setting read-only clears owner and group write, so 0664 becomes 0444; clearing it adds
      // owner write only, so 0444 becomes 0644.
      const mode_t writable = S_IWUSR | S_IWGRP;
      const mode_t mode = (get_u32le(rest) & link::kAttributeReadOnly) ? (info.st_mode & ~writable)
                                                                       : (info.st_mode | S_IWUSR);
      // The mask drops the file-type bits of st_mode before chmod.
      return Result(::chmod(where.c_str(), mode & 07777) == 0);
    }
    case Command::kCreateFile:
    case Command::kOpenFile: {
      // The access and mode word must be present but is not read.
      if (rest.size() != 4 || !inside) return Words({kFailure});
      platform::UniqueFd fd;
      if (code == Command::kCreateFile) {
        // O_EXCL makes create fail when the file already exists.
        fd.reset(::open(where.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      } else {
        fd.reset(::open(where.c_str(), O_RDWR | O_CLOEXEC));
        // The read-only fallback lets a file without write permission still be opened.
        if (!fd) fd.reset(::open(where.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        // A folder can be opened read-only, so fstat rules folders out here.
        if (fd && (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode))) fd.reset();
      }
      if (!fd) return Words({kFailure});
      const std::uint32_t handle = NewHandle();
      // The new entry starts with no recorded chunk.
      files_[handle].fd = std::move(fd);
      return Words({handle});
    }
    case Command::kCreateDirectory:
      return Result(inside && ::mkdir(where.c_str(), 0755) == 0);
    case Command::kRemoveDirectory:
      // The root folder is the file system itself: it stays.
      return Result(inside && where != root_ && ::rmdir(where.c_str()) == 0);
    default:  // delete
      return Result(inside && ::unlink(where.c_str()) == 0);
  }
}

std::vector<std::byte> TerminalService::FindFirst(std::string_view pattern) {
  // The answer is a find record followed by a handle word; all zeros means nothing was found, with
  // handle 0.
  std::vector<std::byte> answer(kFindRecordBytes + 4);
  const std::filesystem::path where = Resolve(pattern);
  if (where.empty()) return answer;
  Search search;
  const std::string mask = where.filename().string();
  std::error_code error;
  // Without a wildcard, the already case-resolved path is the only possible match; '[' is checked
  // too, because fnmatch treats it as a pattern.
  if (mask.find_first_of("*?[") == std::string::npos) {
    if (std::filesystem::exists(where, error)) search.matches.push_back(where);
  } else {
    // A parent folder that is missing or unreadable gives no matches.
    for (const auto& entry : std::filesystem::directory_iterator(where.parent_path(), error)) {
      if (::fnmatch(mask.c_str(), entry.path().filename().c_str(), FNM_CASEFOLD) == 0) {
        search.matches.push_back(entry.path());
      }
    }
    // Sorting gives a stable order across calls, whatever order the directory lists in.
    std::sort(search.matches.begin(), search.matches.end());
  }
  if (search.matches.empty()) return answer;  // handle 0: nothing found
  FillFindRecord(std::span(answer).first(kFindRecordBytes), search.matches[0],
                 NameOf(search.matches[0]));
  // The first match has already been returned in this answer.
  search.next = 1;
  const std::uint32_t handle = NewHandle();
  searches_[handle] = std::move(search);
  put_u32le(std::span(answer).subspan(kFindRecordBytes), handle);
  return answer;
}

std::vector<std::byte> TerminalService::FindNext(std::uint32_t handle) {
  std::vector<std::byte> answer(kFindRecordBytes + 4);
  const auto found = searches_.find(handle);
  // An unknown or used-up handle gets an all-zero answer; the search stays open until FindClose.
  if (found == searches_.end() || found->second.next >= found->second.matches.size()) {
    return answer;
  }
  const std::filesystem::path& next = found->second.matches[found->second.next++];
  FillFindRecord(std::span(answer).first(kFindRecordBytes), next, NameOf(next));
  // Here the handle slot carries 1 to signal success.
  put_u32le(std::span(answer).subspan(kFindRecordBytes), 1);
  return answer;
}

std::vector<std::byte> TerminalService::ByHandle(Command code, std::uint16_t sequence,
                                                 std::span<const std::byte> payload) {
  if (payload.size() < 4) return Result(false);
  const std::uint32_t handle = get_u32le(payload);
  if (code == Command::kFindNextFile) return FindNext(handle);
  // The answer is 1 only when the handle was an open search.
  if (code == Command::kFindClose) return Result(searches_.erase(handle) == 1);
  const auto found = files_.find(handle);
  // file may be null, with fd at -1; each case checks file before it uses fd.
  OpenFile* file = found == files_.end() ? nullptr : &found->second;
  const int fd = file != nullptr ? file->fd.get() : -1;
  // Records the sequence and position before the chunk moves any bytes, so kSetFilePosToPre can
  // return there. Each case calls it only after validation, so a refused chunk keeps the earlier
  // mark.
  auto mark_chunk = [&] {
    file->has_last_chunk = true;
    file->last_chunk_sequence = sequence;
    file->before_last_chunk = ::lseek(fd, 0, SEEK_CUR);
  };
  switch (code) {
    case Command::kReadChunk: {  // m, the bytes, result
      if (payload.size() != kChunkHeadBytes) return Result(false);
      const std::uint32_t count = get_u32le(payload.subspan(4));
      if (file == nullptr || count > kChunkBytes) return Words({0, 0});
      mark_chunk();
      // The answer is m, then the m bytes at offset 4, then a result word; a read of 100 that gets
      // 30 bytes answers 30, those bytes, then 1, and a failed read answers 0 and 0.
      std::vector<std::byte> answer(kChunkHeadBytes + count);
      const ssize_t got = ::read(fd, answer.data() + 4, count);
      const std::uint32_t m = got < 0 ? 0 : static_cast<std::uint32_t>(got);
      answer.resize(kChunkHeadBytes + m);
      put_u32le(answer, m);
      put_u32le(std::span(answer).subspan(4 + m), got < 0 ? 0 : 1);
      return answer;
    }
    case Command::kWriteChunk: {  // bytes written, result
      if (payload.size() < kChunkHeadBytes) return Words({0, 0});
      const std::uint32_t count = get_u32le(payload.subspan(4));
      // The payload length must match the count exactly.
      if (file == nullptr || count > kChunkBytes || payload.size() != kChunkHeadBytes + count) {
        return Words({0, 0});
      }
      mark_chunk();
      const ssize_t put = ::write(fd, payload.data() + kChunkHeadBytes, count);
      // A failed write answers 0, 0; a short write answers the bytes written, with result 1.
      if (put < 0) return Words({0, 0});
      return Words({static_cast<std::uint32_t>(put), 1});
    }
    case Command::kCloseFile:
      return Result(files_.erase(handle) == 1);
    case Command::kSetFilePointer: {
      if (payload.size() != 12 || file == nullptr) return Words({kFailure});
      // The distance is signed; for example 0xFFFFFFF6 moves back 10 bytes.
      const auto distance = static_cast<std::int32_t>(get_u32le(payload.subspan(4)));
      const std::uint32_t method = get_u32le(payload.subspan(8));
      // The methods 0, 1 and 2 select begin, current and end; anything higher is refused.
      if (method > 2) return Words({kFailure});
      const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
      const off_t at = ::lseek(fd, distance, whence[method]);
      return Words({at < 0 ? kFailure : Low32(at)});
    }
    case Command::kSetEndOfFile: {
      if (file == nullptr) return Result(false);
      // The file is cut or extended to the current position.
      return Result(::ftruncate(fd, ::lseek(fd, 0, SEEK_CUR)) == 0);
    }
    case Command::kGetFileSize: {
      struct stat info {};
      if (file == nullptr || ::fstat(fd, &info) != 0) return Words({kFailure});
      return Words({Low32(info.st_size)});
    }
    case Command::kGetFileTime: {
      struct stat info {};
      if (file == nullptr || ::fstat(fd, &info) != 0) return Words({0, 0, 0, 0});
      return Words({Low32(info.st_ctime), Low32(info.st_atime), Low32(info.st_mtime), 1});
    }
    case Command::kSetFileTime: {
      if (payload.size() != 16 || file == nullptr) return Result(false);
      timespec times[2];
      // The word at offset 4 is not read; an access or write time of 0 leaves that time unchanged
      // through UTIME_OMIT.
      const std::uint32_t access = get_u32le(payload.subspan(8));
      const std::uint32_t write = get_u32le(payload.subspan(12));
      times[0] = access != 0 ? timespec{static_cast<time_t>(access), 0} : timespec{0, UTIME_OMIT};
      times[1] = write != 0 ? timespec{static_cast<time_t>(write), 0} : timespec{0, UTIME_OMIT};
      return Result(::futimens(fd, times) == 0);
    }
    case Command::kSetFilePosToPre: {
      if (payload.size() != 8 || file == nullptr) return Words({0});
      // Only the low 16 bits are compared, because sequences are 16-bit.
      const auto wanted = static_cast<std::uint16_t>(get_u32le(payload.subspan(4)) & 0xFFFF);
      // The handle moves back only for its most recent chunk, and only once, since the mark is
      // cleared; the answer is 1 either way.
      if (file->has_last_chunk && file->last_chunk_sequence == wanted) {
        ::lseek(fd, file->before_last_chunk, SEEK_SET);
        file->has_last_chunk = false;
      }
      return Words({1});
    }
    // Answer sends only the cases above, and FindNext and FindClose return earlier, so this case
    // is not reached from Answer.
    default:
      return Result(false);
  }
}

}  // namespace vork::termsim
