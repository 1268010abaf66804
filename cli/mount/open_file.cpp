/*
 * Keeps one terminal file open for the mount. Reads go straight through in kChunk-sized exchanges,
 * while writes collect in pending_ and leave in whole chunks, with the tail going on Flush. Read,
 * Truncate and SetTimes first send every pending byte and reopen the handle through Handle if
 * Flush closed it. Read and Truncate then place the pointer with MoveTo, which makes no exchange
 * when position_ already matches. A failed send is kept through Failed and repeated by later
 * writes and flushes.
 */
#include "open_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vork::cli::mount {

namespace {

constexpr std::size_t kChunk = 1024;  // bytes one read or write exchange carries

}  // namespace

OpenFile::OpenFile(LinkKeeper& keeper, RemotePath path, std::int32_t handle, std::uint64_t size,
                   bool writable)
    : keeper_(keeper),
      path_(std::move(path)),
      handle_(handle),
      position_(0),
      size_(size),
      writable_(writable) {}

OpenFile::~OpenFile() { CloseHandle(); }

// Takes a positive errno, keeps it in error_ for Write and Flush to return again, drops the unsent
// bytes, and returns the negative.
int OpenFile::Failed(int error) {
  error_ = error;
  pending_.clear();
  return -error;
}

int OpenFile::Handle() {
  if (handle_) return 0;
  const std::int32_t handle = QMT_OpenFileW(path_.wire().c_str(), kOpenReadWrite);
  // -1 means the open failed: EIO when the link is gone, otherwise the file is taken as missing.
  if (handle == -1) return keeper_.LinkFailed() ? -EIO : -ENOENT;
  handle_ = handle;
  // A freshly opened handle's pointer stands at 0.
  position_ = 0;
  return 0;
}

int OpenFile::MoveTo(std::uint64_t offset) {
  // An unknown position (nullopt) never equals offset, so it always forces a move.
  if (position_ == offset) return 0;
  // The offset goes to the terminal as a signed 32-bit distance, so 3000000000, for example, is
  // refused.
  if (offset > INT32_MAX) return -EFBIG;
  const auto at = static_cast<std::uint32_t>(QMT_SetFilePointer(
      static_cast<std::uint32_t>(*handle_), static_cast<std::int32_t>(offset), 0));
  // A move to 0 answers 0, which is also the call's failure value.
  if (at != offset || (offset == 0 && keeper_.LinkFailed())) {
    // After a failed move the pointer's place is unknown, and the next MoveTo must set it.
    position_.reset();
    (void)keeper_.LinkFailed();
    return -EIO;
  }
  position_ = offset;
  return 0;
}

int OpenFile::Read(char* into, std::size_t size, std::uint64_t offset) {
  // A read sees the bytes written before it.
  if (const int error = SendPending(true); error < 0) return error;
  if (const int error = Handle(); error < 0) return error;
  if (const int error = MoveTo(offset); error < 0) return error;
  std::size_t done = 0;
  while (done < size) {
    // Example: 2500 bytes are asked as 1024, 1024 and 452.
    const auto ask = static_cast<std::uint32_t>(std::min(kChunk, size - done));
    std::uint32_t got = 0;
    const bool whole =
        QMT_ReadFile(static_cast<std::uint32_t>(*handle_), into + done, ask, &got) != 0;
    done += got;
    *position_ += got;
    if (whole) continue;
    // A short, not-whole read with the link alive is the end of the file, so the count returned
    // may be below size.
    if (got < ask && !keeper_.LinkFailed()) break;  // the end of the file
    position_.reset();
    return -EIO;
  }
  // A read that reaches past the known size shows the file is longer, so size_ grows.
  size_ = std::max<std::uint64_t>(size_, offset + done);
  return static_cast<int>(done);
}

int OpenFile::Write(const char* from, std::size_t size, std::uint64_t offset) {
  if (!writable_) return -EBADF;
  if (error_ != 0) return -error_;
  // pending_ always holds one contiguous run from pending_at_, so a write that does not continue
  // it sends the run first.
  if (!pending_.empty() && offset != pending_at_ + pending_.size()) {
    if (const int error = SendPending(true); error < 0) return error;
  }
  if (pending_.empty()) pending_at_ = offset;
  pending_.insert(pending_.end(), from, from + size);
  written_ = true;
  size_ = std::max<std::uint64_t>(size_, offset + size);
  // Only whole chunks go now: 3000 bytes written at 0 send 2048 and keep 952, with pending_at_ at
  // 2048.
  if (const int error = SendPending(false); error < 0) return error;
  return static_cast<int>(size);
}

int OpenFile::SendPending(bool all) {
  // With all, everything goes; otherwise the count rounds down to a multiple of kChunk.
  const std::size_t count = all ? pending_.size() : pending_.size() / kChunk * kChunk;
  if (count == 0) return 0;
  if (const int error = Handle(); error < 0) return Failed(-error);
  if (const int error = MoveTo(pending_at_); error < 0) return Failed(-error);
  std::size_t sent = 0;
  while (sent < count) {
    const auto n = static_cast<std::uint32_t>(std::min(kChunk, count - sent));
    std::uint32_t put = 0;
    const bool whole =
        QMT_WriteFile(static_cast<std::uint32_t>(*handle_), pending_.data() + sent, n, &put) != 0;
    sent += put;
    *position_ += put;
    // A short or failed write leaves a gap in the terminal file, so the failure becomes sticky.
    if (!whole || put < n) {
      position_.reset();
      (void)keeper_.LinkFailed();
      return Failed(EIO);
    }
  }
  // Only the sent prefix leaves the buffer, and pending_at_ advances by the same count.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  pending_at_ += count;
  return 0;
}

int OpenFile::CloseHandle() {
  if (!handle_) return 0;
  const bool closed = QMT_CloseFile(static_cast<std::uint32_t>(*handle_)) != 0;
  // Handle and position are forgotten whether or not the close succeeded.
  handle_.reset();
  position_.reset();
  if (closed) return 0;
  (void)keeper_.LinkFailed();
  return -EIO;
}

int OpenFile::Flush() {
  const int sent = SendPending(true);
  const int closed = CloseHandle();
  // A sticky write failure outranks this flush's own results.
  if (error_ != 0) return -error_;
  if (sent < 0) return sent;
  // Only a file that was written has something to lose in a failed close.
  return written_ ? closed : 0;
}

int OpenFile::Truncate(std::uint64_t size) {
  if (!writable_) return -EBADF;
  if (const int error = SendPending(true); error < 0) return error;
  if (const int error = Handle(); error < 0) return error;
  // SetEndOfFile cuts the file at the pointer, so the pointer is moved to size first.
  if (const int error = MoveTo(size); error < 0) return error;
  if (QMT_SetEndOfFile(static_cast<std::uint32_t>(*handle_)) == 0) {
    return keeper_.LinkFailed() ? -EIO : -EACCES;
  }
  size_ = size;
  written_ = true;
  return 0;
}

int OpenFile::SetTimes(std::uint32_t access, std::uint32_t write) {
  if (const int error = SendPending(true); error < 0) return error;
  if (const int error = Handle(); error < 0) return error;
  // A time of 0 is passed as null.
  if (QMT_SetFileTime(static_cast<std::uint32_t>(*handle_), nullptr,
                      access != 0 ? &access : nullptr, write != 0 ? &write : nullptr) == 0) {
    return keeper_.LinkFailed() ? -EIO : -EACCES;
  }
  return 0;
}

}  // namespace vork::cli::mount
