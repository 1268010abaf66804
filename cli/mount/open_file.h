// One file opened through the mount: its terminal handle, where the
// terminal's file pointer stands, and the written bytes not yet sent.
//
// Reads go to the terminal in whole chunks from the offset asked; the file
// pointer is moved only when that offset is not where the last chunk left
// it, so a sequential read makes no positioning exchange. Writes are
// gathered into whole chunks and sent in order; the rest goes on flush.
// Flush (every close) sends what is left and closes the terminal handle,
// so the file is complete on the terminal when close returns; a later read
// or write on the same open file opens it again. A failed write is kept
// and returned again by every later write and flush, so a program never
// takes a short file for a whole one.
//
// Every function returns 0 or a byte count, or a negative errno.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../terminal.h"
#include "link_keeper.h"

namespace vork::cli::mount {

class OpenFile {
 public:
  // handle: the terminal file, just opened or created; size: its size then.
  OpenFile(LinkKeeper& keeper, RemotePath path, std::int32_t handle, std::uint64_t size,
           bool writable);
  ~OpenFile();  // closes the handle (nothing is sent for unsent bytes: flush came first)
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int Read(char* into, std::size_t size, std::uint64_t offset);
  int Write(const char* from, std::size_t size, std::uint64_t offset);
  int Flush();
  int Truncate(std::uint64_t size);
  // Sets the times (terminal times; 0 leaves one as it is) after the bytes
  // written so far, so that no later write moves them.
  int SetTimes(std::uint32_t access, std::uint32_t write);

  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] bool written() const { return written_; }
  void Moved(RemotePath path) { path_ = std::move(path); }
  [[nodiscard]] const RemotePath& path() const { return path_; }

 private:
  int Handle();  // opens the terminal file again when flush closed it
  int MoveTo(std::uint64_t offset);
  int SendPending(bool all);
  int CloseHandle();
  int Failed(int error);

  LinkKeeper& keeper_;
  RemotePath path_;
  std::optional<std::int32_t> handle_;
  std::optional<std::uint64_t> position_;  // the terminal's file pointer, when known
  std::uint64_t size_;
  bool writable_;
  bool written_ = false;
  std::vector<char> pending_;  // written bytes from pending_at_ on, not sent yet
  std::uint64_t pending_at_ = 0;
  int error_ = 0;  // a write that failed: every later write and flush says so
};

// The open mode and create access the library's copy engine uses.
constexpr std::uint32_t kOpenReadWrite = 2;
constexpr std::uint32_t kCreateAccess = 0xC0000000u;  // generic read and write

}  // namespace vork::cli::mount
