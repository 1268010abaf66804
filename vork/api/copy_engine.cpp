#include "copy_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "code_page.h"
#include "path_parts.h"
#include "remote_calls.h"
#include "terminal_values.h"
#include "unique_fd.h"

namespace vork::api {

namespace {

constexpr std::uint32_t kOpenMode = VORK_OPEN_READ_WRITE;  // source, and a target to continue
constexpr std::uint32_t kTargetAccess = VORK_GENERIC_READ | VORK_GENERIC_WRITE;
constexpr std::size_t kMaxTerminalPathBytes = 255;
constexpr const char* kPartSuffix = VORK_PC_TEMPORARY_SUFFIX;

// A terminal path as the terminal resolves it: after "QMT" and an optional
// ":", its parts with ".." applied (at the top it stays at the top), letters
// folded (its file system ignores case). Only for telling whether two paths
// name one file.
std::vector<std::string> TerminalParts(std::string_view path) {
  path.remove_prefix(3);
  if (!path.empty() && path.front() == ':') path.remove_prefix(1);
  // Applying ".." never refuses a path.
  const auto parts = platform::SplitPath(path, platform::ParentParts::kApply);
  std::vector<std::string> folded;
  for (const std::string_view part : *parts) {
    std::string name(part);
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    folded.push_back(std::move(name));
  }
  return folded;
}

// Whether both paths name one file: the same inode on the PC, the same
// resolved name on the terminal.
bool SameFile(const CopyPath& source, const CopyPath& target) {
  if (source.on_terminal() != target.on_terminal()) return false;
  if (source.on_terminal()) return TerminalParts(source.narrow()) == TerminalParts(target.narrow());
  struct stat a {
  }, b{};
  if (::stat(source.narrow(), &a) != 0 || ::stat(target.narrow(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A PC file's failure: its path and the errno of the call that failed.
Failure PcFailure(const CopyPath& path, int error_number) {
  return Because(Reason::kPcFile, path.narrow(), error_number);
}

// A failure on a terminal file, with what was being done to which file.
Failure OnTerminal(Failure failure, const char* action, const CopyPath& path) {
  std::string what = std::string(action) + " " + path.narrow();
  failure.detail = failure.detail.empty() ? std::move(what) : what + ": " + failure.detail;
  return failure;
}

// A read-only PC file (no write permission for its owner) is kept, as
// callers expect a read-only target or source to survive a copy or move;
// root would ignore that. A folder cannot be replaced by a file.
Failure PcFileReplaceable(const CopyPath& path) {
  struct stat info {};
  if (::lstat(path.narrow(), &info) != 0) return {};
  if (S_ISDIR(info.st_mode)) return PcFailure(path, EISDIR);
  if (S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0) return PcFailure(path, EACCES);
  return {};
}

Failure DeletePcFile(const CopyPath& path) {
  if (Failure kept = PcFileReplaceable(path); kept.failed() && kept.error_number == EACCES) {
    return kept;
  }
  if (::unlink(path.narrow()) != 0) return PcFailure(path, errno);
  return {};
}

// The size of a regular PC file at path, or nothing when there is none.
std::optional<std::uint64_t> PcFileSize(const CopyPath& path) {
  struct stat info {};
  if (::lstat(path.narrow(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Bytes a read or write moved, and why it stopped short.
struct Moved {
  std::size_t bytes = 0;
  Failure failure;
};

// An open file on either side. Reads, writes and closes go by its kind;
// remote operations take the call lock each, as exported calls do.
class Endpoint {
 public:
  Endpoint(CallContext& ctx, const CopyPath& path) : ctx_(ctx), path_(path) {}
  ~Endpoint() { Close(); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  [[nodiscard]] const CopyPath& path() const { return path_; }

  [[nodiscard]] Failure OpenForReading() {
    if (path_.on_terminal()) return OpenRemote();
    // Non-blocking, so that a FIFO cannot hold the open; only a regular file
    // is a source (a folder or a device would replace the target with
    // nothing).
    if (Failure opened = OpenPc(O_RDONLY | O_NONBLOCK); opened.failed()) return opened;
    struct stat info {};
    if (::fstat(pc_.get(), &info) != 0) return ClosePc(PcFailure(path_, errno));
    if (!S_ISREG(info.st_mode)) {
      return ClosePc(
          Because(Reason::kRefused, std::string(path_.narrow()) + " is not a regular file"));
    }
    return {};
  }

  // Opens an existing target to continue it, for reading and writing.
  // exists false (and no failure) when there is no such file; a terminal
  // that refuses the open counts as that.
  [[nodiscard]] Failure OpenToContinue(bool& exists) {
    exists = false;
    if (path_.on_terminal()) {
      Failure opened = OpenRemote();
      exists = !opened.failed();
      return opened.reason == Reason::kTerminal ? Failure{} : opened;
    }
    if (Failure kept = PcFileReplaceable(path_); kept.failed()) return kept;
    if (Failure opened = OpenPc(O_RDWR); opened.failed()) {
      return opened.error_number == ENOENT ? Failure{} : opened;
    }
    exists = true;
    return {};
  }

  // Creates the file new; an existing one is deleted and the create tried
  // once more. readable: a PC file is opened for reading too.
  [[nodiscard]] Failure CreateNew(bool readable = false) {
    if (!TryCreate(readable).failed()) return {};
    if (Failure deleted = Delete(); deleted.failed()) return deleted;
    return TryCreate(readable);
  }

  // The size, or why it cannot be known or needs more than 32 bits.
  [[nodiscard]] WordAnswer Size() {
    if (path_.on_terminal()) {
      WordAnswer size =
          Remote([&] { return QueryFileSize(ctx_, static_cast<std::uint32_t>(remote_)); });
      if (!size.word) size.failure = OnTerminal(std::move(size.failure), "size of", path_);
      return size;
    }
    struct stat info {};
    if (::fstat(pc_.get(), &info) != 0) return {std::nullopt, PcFailure(path_, errno)};
    if (info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::uint32_t>::max()) {
      return {std::nullopt,
              Because(Reason::kRefused, std::string(path_.narrow()) + " is 4 GiB or more")};
    }
    return {static_cast<std::uint32_t>(info.st_size), {}};
  }

  // Puts the file position at offset from the start.
  [[nodiscard]] Failure Seek(std::uint32_t offset) {
    if (!path_.on_terminal()) {
      if (::lseek(pc_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return PcFailure(path_, errno);
      }
      return {};
    }
    // The distance is signed: beyond 2 GiB it takes a second step.
    constexpr auto kLongest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    const std::uint32_t first = std::min(offset, kLongest);
    if (Failure moved = MovePointer(first, VORK_FILE_BEGIN, first); moved.failed()) return moved;
    if (offset == first) return {};
    return MovePointer(offset - first, VORK_FILE_CURRENT, offset);
  }

  // Bytes read into the front of `into`; fewer than asked means a failure.
  [[nodiscard]] Moved Read(std::span<std::byte> into) {
    if (path_.on_terminal()) {
      std::uint32_t got = 0;
      Called read = Remote([&] {
        return ReadFile(ctx_, static_cast<std::uint32_t>(remote_), into.data(),
                        static_cast<std::uint32_t>(into.size()), &got);
      });
      if (read.value == 0) return {got, OnTerminal(std::move(read.failure), "read", path_)};
      return {got, {}};
    }
    return Repeat(into.size(), [&](std::size_t done) {
      return ::read(pc_.get(), into.data() + done, into.size() - done);
    });
  }

  [[nodiscard]] Moved Write(std::span<const std::byte> from) {
    if (path_.on_terminal()) {
      std::uint32_t put = 0;
      Called written = Remote([&] {
        return WriteFile(ctx_, static_cast<std::uint32_t>(remote_), from.data(),
                         static_cast<std::uint32_t>(from.size()), &put);
      });
      if (written.value == 0) return {put, OnTerminal(std::move(written.failure), "write", path_)};
      return {put, {}};
    }
    return Repeat(from.size(), [&](std::size_t done) {
      return ::write(pc_.get(), from.data() + done, from.size() - done);
    });
  }

  // The modification time in Unix seconds; nothing (and no failure) when
  // the file has none the other side can take.
  [[nodiscard]] Failure ModificationTime(std::optional<std::int64_t>& unix_seconds) {
    unix_seconds.reset();
    if (!path_.on_terminal()) {
      struct stat info {};
      if (::fstat(pc_.get(), &info) != 0) return PcFailure(path_, errno);
      unix_seconds = info.st_mtime;
      return {};
    }
    std::uint32_t write_time = 0;
    Called got = Remote([&] {
      return GetFileTime(ctx_, static_cast<std::uint32_t>(remote_), nullptr, nullptr, &write_time);
    });
    if (got.value == 0) return OnTerminal(std::move(got.failure), "time of", path_);
    unix_seconds = TerminalTimeToUnix(write_time);
    return {};
  }

  // Sets the modification time; a time the terminal cannot hold is left.
  [[nodiscard]] Failure SetModificationTime(std::int64_t unix_seconds) {
    if (!path_.on_terminal()) {
      const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unix_seconds), 0}};
      if (::futimens(pc_.get(), times) != 0) return PcFailure(path_, errno);
      return {};
    }
    const auto terminal_time = UnixToTerminalTime(unix_seconds);
    if (!terminal_time) return {};
    Called set = Remote([&] {
      return SetFileTime(ctx_, static_cast<std::uint32_t>(remote_), nullptr, nullptr,
                         &*terminal_time);
    });
    return set.value == 0 ? OnTerminal(std::move(set.failure), "set the time of", path_)
                          : Failure{};
  }

  void Close() {
    if (remote_ != -1) {
      // The terminal's word is not looked at: the data has gone by now.
      (void)Remote([&] { return CloseFile(ctx_, static_cast<std::uint32_t>(remote_)); });
      remote_ = -1;
    }
    pc_.reset();
  }

 private:
  // Repeats a read or write that may move fewer bytes than asked until all
  // `total` have moved, the file ends or it fails.
  template <typename Io>
  Moved Repeat(std::size_t total, Io io) {
    std::size_t done = 0;
    while (done < total) {
      const ssize_t moved = io(done);
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0) return {done, PcFailure(path_, errno)};
      if (moved == 0) {
        return {done, Because(Reason::kPcFile, std::string(path_.narrow()) +
                                                   " ended before its size or took no more")};
      }
      done += static_cast<std::size_t>(moved);
    }
    return {done, {}};
  }

  template <typename F>
  std::invoke_result_t<F&> Remote(F&& f) {
    std::lock_guard lock(ctx_.call_mutex());
    return f();
  }

  Failure OpenRemote() {
    Called opened = Remote([&] { return OpenFileW(ctx_, path_.wide(), kOpenMode); });
    remote_ = opened.value;
    return remote_ == -1 ? OnTerminal(std::move(opened.failure), "open", path_) : Failure{};
  }

  Failure OpenPc(int flags) {
    pc_.reset(::open(path_.narrow(), flags | O_CLOEXEC));
    return pc_.valid() ? Failure{} : PcFailure(path_, errno);
  }

  Failure ClosePc(Failure why) {
    pc_.reset();
    return why;
  }

  Failure MovePointer(std::uint32_t distance, std::uint32_t method, std::uint32_t expected) {
    WordAnswer moved = Remote([&] {
      return MoveFilePointer(ctx_, static_cast<std::uint32_t>(remote_),
                             static_cast<std::int32_t>(distance), method);
    });
    if (!moved.word) return OnTerminal(std::move(moved.failure), "seek in", path_);
    if (*moved.word != expected) return OnTerminal(Because(Reason::kTerminal), "seek in", path_);
    return {};
  }

  Failure TryCreate(bool readable) {
    if (path_.on_terminal()) {
      Called created = Remote([&] { return CreateFileW(ctx_, path_.wide(), kTargetAccess); });
      remote_ = created.value;
      return remote_ == -1 ? OnTerminal(std::move(created.failure), "create", path_) : Failure{};
    }
    pc_.reset(::open(path_.narrow(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC,
                     0666));
    return pc_.valid() ? Failure{} : PcFailure(path_, errno);
  }

  Failure Delete() {
    if (path_.on_terminal()) {
      Called deleted = Remote([&] { return DeleteFileW(ctx_, path_.wide()); });
      return deleted.value == 0 ? OnTerminal(std::move(deleted.failure), "delete", path_)
                                : Failure{};
    }
    return DeletePcFile(path_);
  }

  CallContext& ctx_;
  const CopyPath& path_;
  platform::UniqueFd pc_;
  std::int32_t remote_ = -1;
};

// Where a copy stopped before its end, and why.
struct Stop {
  CopyStatus status;
  Failure failure;
};
using Stopped = std::optional<Stop>;

// One copy from start to end: the plain sequence or a resumed one, the
// loop, then the verify, the time and the rename that the flags ask for.
class Copy {
 public:
  Copy(CallContext& ctx, const CopyPath& source, const CopyPath& target, std::uint32_t flags,
       CopyObserver* observer)
      : ctx_(ctx),
        source_(source),
        target_(target),
        flags_(flags),
        observer_(observer),
        from_(ctx, source) {}

  CopyEnd Run() {
    std::uint32_t start = 0;
    if (auto stopped = Open(start)) return End(std::move(*stopped));
    if (auto stopped = Transfer(start)) return End(std::move(*stopped));
    if (auto stopped = Finish()) return End(std::move(*stopped));
    CopyEnd end = End({CopyStatus::kDone, {}});
    // Renamed only now that both files are closed.
    if (part_ && &to_->path() == &*part_ && std::rename(part_->narrow(), target_.narrow()) != 0) {
      end.status = CopyStatus::kWriteFailure;
      end.failure = PcFailure(target_, errno);
    }
    return end;
  }

 private:
  bool Has(std::uint32_t flag) const { return (flags_ & flag) != 0; }

  // Ends the copy: both files closed, the source first.
  CopyEnd End(Stop stop) {
    from_.Close();
    if (to_) to_->Close();
    end_.status = stop.status;
    end_.failure = std::move(stop.failure);
    return std::move(end_);
  }

  // Where the copy writes: the temporary part of a PC target, or the target.
  const CopyPath& Written() const { return part_ ? *part_ : target_; }

  // Both files open and placed; start is where the copy begins.
  Stopped Open(std::uint32_t& start) {
    if (SameFile(source_, target_)) {
      return Stop{CopyStatus::kTargetFailure,
                  Because(Reason::kRefused, "source and target are one file")};
    }
    if (Has(VORK_COPY_PC_TEMPORARY) && !target_.on_terminal()) {
      part_ = target_.WithSuffix(kPartSuffix);
      if (!part_) {
        return Stop{CopyStatus::kTargetFailure,
                    Because(Reason::kArgument, "target path over its limit with .vork-part")};
      }
      if (SameFile(source_, *part_)) {
        return Stop{CopyStatus::kTargetFailure,
                    Because(Reason::kRefused, "source and target are one file")};
      }
    }
    if (Failure opened = from_.OpenForReading(); opened.failed()) {
      return Stop{CopyStatus::kReadFailure, std::move(opened)};
    }
    return Has(VORK_COPY_RESUME) ? OpenToResume(start) : OpenAsNew();
  }

  // The plain sequence: the target created new.
  Stopped OpenAsNew() {
    // A PC source too large for 32-bit sizes is refused before any target is
    // touched. A terminal source is asked for its size only after the target
    // exists, as the terminal sees the requests in that order.
    if (!source_.on_terminal()) {
      if (WordAnswer size = from_.Size(); !size.word) {
        return Stop{CopyStatus::kReadFailure, std::move(size.failure)};
      }
    }
    if (auto stopped = TargetReplaceable()) return stopped;
    to_.emplace(ctx_, Written());
    if (Failure created = to_->CreateNew(Has(VORK_COPY_VERIFY)); created.failed()) {
      return Stop{CopyStatus::kTargetFailure, std::move(created)};
    }
    return TakeSize();
  }

  // A shorter target (or part) is continued; one as long as the source is
  // whole; a longer one, or one whose kept part differs, is replaced.
  Stopped OpenToResume(std::uint32_t& start) {
    if (auto stopped = TakeSize()) return stopped;
    if (auto stopped = TargetReplaceable()) return stopped;
    const CopyPath* kept = &target_;
    if (auto stopped = PartToContinue(kept)) return stopped;
    to_.emplace(ctx_, *kept);
    bool exists = false;
    if (Failure opened = to_->OpenToContinue(exists); opened.failed()) {
      return Stop{CopyStatus::kTargetFailure, std::move(opened)};
    }
    if (!exists) return StartOver(false);
    WordAnswer length = to_->Size();
    if (!length.word) return Stop{CopyStatus::kTargetFailure, std::move(length.failure)};
    if (*length.word > end_.total) return StartOver(false);
    if (Has(VORK_COPY_VERIFY) && *length.word > 0) {
      Failure why;
      switch (Compare(*length.word, why)) {
        case Comparison::kSame:
          break;
        case Comparison::kDifferent:
          return StartOver(true);
        case Comparison::kSourceFailed:
          return Stop{CopyStatus::kReadFailure, std::move(why)};
        case Comparison::kTargetFailed:
          return Stop{CopyStatus::kTargetFailure, std::move(why)};
        case Comparison::kCancelled:
          return Cancelled();
      }
    } else if (auto stopped = SeekBoth(*length.word)) {
      return stopped;
    }
    start = *length.word;
    end_.resumed_from = start;
    return std::nullopt;
  }

  // What a resume continues: for a PC target under a temporary name, the
  // part (a shorter target becomes it first) or a target as long as the
  // source; else the target.
  Stopped PartToContinue(const CopyPath*& kept) {
    if (!part_) return std::nullopt;
    kept = &*part_;
    if (PcFileSize(*part_)) return std::nullopt;
    const auto target_size = PcFileSize(target_);
    if (!target_size || *target_size > end_.total) return std::nullopt;
    if (*target_size == end_.total) {
      kept = &target_;
    } else if (std::rename(target_.narrow(), part_->narrow()) != 0) {
      return Stop{CopyStatus::kTargetFailure, PcFailure(target_, errno)};
    }
    return std::nullopt;
  }

  // The target is made new and the copy starts from 0 (the source rewound
  // when it has been read).
  Stopped StartOver(bool source_read) {
    to_.emplace(ctx_, Written());
    if (Failure created = to_->CreateNew(Has(VORK_COPY_VERIFY)); created.failed()) {
      return Stop{CopyStatus::kTargetFailure, std::move(created)};
    }
    if (source_read) {
      if (Failure rewound = from_.Seek(0); rewound.failed()) {
        return Stop{CopyStatus::kReadFailure, std::move(rewound)};
      }
    }
    end_.resumed_from = 0;
    return std::nullopt;
  }

  // A PC target written under a temporary name must be one the rename may
  // replace, as the plain copy's delete would.
  Stopped TargetReplaceable() {
    if (!part_) return std::nullopt;
    if (Failure kept = PcFileReplaceable(target_); kept.failed()) {
      return Stop{CopyStatus::kTargetFailure, std::move(kept)};
    }
    return std::nullopt;
  }

  Stopped TakeSize() {
    WordAnswer size = from_.Size();
    if (!size.word) return Stop{CopyStatus::kReadFailure, std::move(size.failure)};
    end_.total = *size.word;
    return std::nullopt;
  }

  Stopped SeekBoth(std::uint32_t offset) {
    if (Failure moved = from_.Seek(offset); moved.failed()) {
      return Stop{CopyStatus::kReadFailure, std::move(moved)};
    }
    if (Failure moved = to_->Seek(offset); moved.failed()) {
      return Stop{CopyStatus::kWriteFailure, std::move(moved)};
    }
    return std::nullopt;
  }

  Stop Cancelled() { return {CopyStatus::kCancelled, Because(Reason::kCancelled)}; }

  // The copy loop, from start to the source's end.
  Stopped Transfer(std::uint32_t start) {
    const auto size = static_cast<std::uint32_t>(end_.total);
    if (observer_ != nullptr && observer_->Started(start, size)) return Cancelled();
    const auto blocks = static_cast<std::uint32_t>((size - start) / kBlockBytes);
    const std::size_t remainder = (size - start) % kBlockBytes;
    std::array<std::byte, kBlockBytes> block;
    for (std::uint32_t k = 0; k < blocks; ++k) {
      if (auto stopped = Move(block)) return stopped;
      if (observer_ != nullptr &&
          observer_->BlockDone(k, blocks, start + end_.copied, end_.total)) {
        return Cancelled();
      }
    }
    if (auto stopped = Move(std::span(block).first(remainder))) return stopped;
    if (remainder > 0 && observer_ != nullptr && observer_->RemainderDone(end_.total)) {
      return Cancelled();
    }
    return std::nullopt;
  }

  // One block through the buffer.
  Stopped Move(std::span<std::byte> bytes) {
    if (Moved read = from_.Read(bytes); read.bytes != bytes.size()) {
      return Stop{CopyStatus::kReadFailure, std::move(read.failure)};
    }
    if (Moved written = to_->Write(bytes); written.bytes != bytes.size()) {
      return Stop{CopyStatus::kWriteFailure, std::move(written.failure)};
    }
    end_.copied += bytes.size();
    return std::nullopt;
  }

  // The verify and the time, each when asked for.
  Stopped Finish() {
    if (Has(VORK_COPY_VERIFY)) {
      if (auto stopped = SeekBoth(0)) return stopped;
      Failure why;
      switch (Compare(static_cast<std::uint32_t>(end_.total), why)) {
        case Comparison::kSame:
          break;
        case Comparison::kCancelled:
          return Cancelled();
        case Comparison::kSourceFailed:
          return Stop{CopyStatus::kReadFailure, std::move(why)};
        case Comparison::kDifferent:
        case Comparison::kTargetFailed:
          return Stop{CopyStatus::kWriteFailure, std::move(why)};
      }
    }
    if (Has(VORK_COPY_PRESERVE_TIME)) {
      std::optional<std::int64_t> modified;
      if (Failure got = from_.ModificationTime(modified); got.failed()) {
        return Stop{CopyStatus::kReadFailure, std::move(got)};
      }
      if (modified) {
        if (Failure set = to_->SetModificationTime(*modified); set.failed()) {
          return Stop{CopyStatus::kWriteFailure, std::move(set)};
        }
      }
    }
    return std::nullopt;
  }

  enum class Comparison { kSame, kDifferent, kSourceFailed, kTargetFailed, kCancelled };

  // Reads `length` bytes of both files from where they stand and compares
  // them; why holds the failure, or the first difference.
  Comparison Compare(std::uint32_t length, Failure& why) {
    std::array<std::byte, kBlockBytes> source_block;
    std::array<std::byte, kBlockBytes> target_block;
    for (std::uint32_t done = 0; done < length;) {
      const std::size_t n = std::min<std::size_t>(kBlockBytes, length - done);
      if (Moved read = from_.Read(std::span(source_block).first(n)); read.bytes != n) {
        why = std::move(read.failure);
        return Comparison::kSourceFailed;
      }
      Moved read = to_->Read(std::span(target_block).first(n));
      // A terminal's short read, or a PC file that ended: the target is
      // shorter, which is a difference too.
      const bool shorter =
          read.failure.reason == Reason::kTerminal ||
          (read.failure.reason == Reason::kPcFile && read.failure.error_number == 0);
      if (read.bytes != n && !shorter) {
        why = std::move(read.failure);
        return Comparison::kTargetFailed;
      }
      const auto arrived = static_cast<std::ptrdiff_t>(read.bytes);
      const auto at =
          std::mismatch(source_block.begin(), source_block.begin() + arrived, target_block.begin())
              .first;
      const auto same = static_cast<std::uint32_t>(at - source_block.begin());
      if (same != n) {
        why = Because(Reason::kVerify, std::string(to_->path().narrow()) +
                                           " differs from the source at byte " +
                                           std::to_string(done + same));
        return Comparison::kDifferent;
      }
      done += static_cast<std::uint32_t>(n);
      if (observer_ != nullptr && observer_->Compared(done, length)) return Comparison::kCancelled;
    }
    return Comparison::kSame;
  }

  CallContext& ctx_;
  const CopyPath& source_;
  const CopyPath& target_;
  const std::uint32_t flags_;
  CopyObserver* const observer_;
  std::optional<CopyPath> part_;  // "<target>.vork-part" of a PC target, with PC_TEMPORARY
  Endpoint from_;
  std::optional<Endpoint> to_;  // once the target is chosen
  CopyEnd end_;
};

// Why a caller's path was refused before anything was touched.
Failure CopyPathRefused(const void* path) {
  return Because(
      Reason::kArgument,
      path == nullptr ? "null path" : "path over its limit (259 bytes, 255 for a terminal path)");
}

// The caller's progress callback, as the copy reports to it.
class ProgressCallback final : public CopyObserver {
 public:
  ProgressCallback(VorkCopyProgress progress, void* context)
      : progress_(progress), context_(context) {}
  bool Started(std::uint64_t done, std::uint64_t total) override {
    return Tell(VORK_COPY_PHASE_COPY, done, total);
  }
  bool BlockDone(std::uint32_t, std::uint32_t, std::uint64_t done, std::uint64_t total) override {
    return Tell(VORK_COPY_PHASE_COPY, done, total);
  }
  bool RemainderDone(std::uint64_t total) override {
    return Tell(VORK_COPY_PHASE_COPY, total, total);
  }
  bool Compared(std::uint64_t done, std::uint64_t total) override {
    return Tell(VORK_COPY_PHASE_VERIFY, done, total);
  }

 private:
  bool Tell(std::int32_t phase, std::uint64_t done, std::uint64_t total) {
    return progress_(context_, phase, done, total) != 0;
  }
  VorkCopyProgress progress_;
  void* context_;
};

// Writes the results into the caller's options, as far as its size reaches.
void FillResults(VorkCopyOptions* options, const CopyEnd& end) {
  if (options == nullptr) return;
  auto put = [options](std::size_t offset, std::uint64_t value) {
    if (options->size >= offset + sizeof value) {
      std::memcpy(reinterpret_cast<std::byte*>(options) + offset, &value, sizeof value);
    }
  };
  put(offsetof(VorkCopyOptions, total), end.total);
  put(offsetof(VorkCopyOptions, resumed_from), end.resumed_from);
  put(offsetof(VorkCopyOptions, copied), end.copied);
}

}  // namespace

std::optional<CopyPath> CopyPath::FromWide(const char16_t* wide) {
  CopyPath path;
  const auto n = platform::WideToCodePage(wide, {path.narrow_.data(), kMaxCopyPathBytes});
  if (!n) return std::nullopt;
  if (path.on_terminal() && *n > kMaxTerminalPathBytes) return std::nullopt;
  path.wide_ = wide;
  return path;
}

std::optional<CopyPath> CopyPath::FromNarrow(const char* narrow) {
  if (narrow == nullptr) return std::nullopt;
  const std::size_t n = std::strlen(narrow);
  if (n > kMaxCopyPathBytes) return std::nullopt;
  CopyPath path;
  std::memcpy(path.narrow_.data(), narrow, n);
  if (path.on_terminal()) {
    if (n > kMaxTerminalPathBytes) return std::nullopt;
    const auto wide = platform::Widen(narrow);
    if (!wide) return std::nullopt;
    path.wide_ = wide->data();
  }
  return path;
}

std::optional<CopyPath> CopyPath::WithSuffix(const char* suffix) const {
  return FromNarrow((std::string(narrow()) + suffix).c_str());
}

bool CopyPath::on_terminal() const { return std::strncmp(narrow_.data(), "QMT", 3) == 0; }

CopyEnd RunCopy(CallContext& ctx, const CopyPath& source, const CopyPath& target,
                std::uint32_t flags, CopyObserver* observer) {
  return Copy(ctx, source, target, flags, observer).Run();
}

Called CopyFileW(CallContext& ctx, const char16_t* source, const char16_t* target) {
  const auto from = CopyPath::FromWide(source);
  if (!from) return Failed(0, CopyPathRefused(source));
  const auto to = CopyPath::FromWide(target);
  if (!to) return Failed(0, CopyPathRefused(target));
  CopyEnd end = RunCopy(ctx, *from, *to, 0, nullptr);
  if (end.status != CopyStatus::kDone) return Failed(0, std::move(end.failure));
  return Succeeded(1);
}

Called CopyFile(CallContext& ctx, const char* source, const char* target) {
  const auto from = platform::Widen(source);
  if (!from) return Failed(0, CopyPathRefused(source));
  const auto to = platform::Widen(target);
  if (!to) return Failed(0, CopyPathRefused(target));
  return CopyFileW(ctx, from->data(), to->data());
}

Called MoveFileW(CallContext& ctx, const char16_t* source, const char16_t* target) {
  const auto from = CopyPath::FromWide(source);
  if (!from) return Failed(0, CopyPathRefused(source));
  if (Called copied = CopyFileW(ctx, source, target); copied.value == 0) return copied;
  if (from->on_terminal()) return DeleteFileW(ctx, source);
  if (Failure deleted = DeletePcFile(*from); deleted.failed()) return Failed(0, std::move(deleted));
  return Succeeded(1);
}

Called MoveFile(CallContext& ctx, const char* source, const char* target) {
  const auto from = platform::Widen(source);
  if (!from) return Failed(0, CopyPathRefused(source));
  const auto to = platform::Widen(target);
  if (!to) return Failed(0, CopyPathRefused(target));
  return MoveFileW(ctx, from->data(), to->data());
}

Called CopyFileWithOptionsW(CallContext& ctx, const char16_t* source, const char16_t* target,
                            VorkCopyOptions* options) {
  std::uint32_t flags = 0;
  std::optional<ProgressCallback> progress;
  if (options != nullptr) {
    if (options->size < offsetof(VorkCopyOptions, total)) {
      return Failed(0, Because(Reason::kArgument, "options size " + std::to_string(options->size)));
    }
    flags = options->flags;
    if ((flags & ~kCopyFlags) != 0) {
      return Failed(0, Because(Reason::kArgument, "unknown copy flags " + std::to_string(flags)));
    }
    if (options->progress != nullptr) progress.emplace(options->progress, options->context);
  }
  const auto from = CopyPath::FromWide(source);
  const auto to = CopyPath::FromWide(target);
  if (!from || !to) {
    FillResults(options, {});
    return Failed(0, CopyPathRefused(from ? target : source));
  }
  CopyEnd end = RunCopy(ctx, *from, *to, flags, progress ? &*progress : nullptr);
  FillResults(options, end);
  if (end.status != CopyStatus::kDone) return Failed(0, std::move(end.failure));
  return Succeeded(1);
}

Called CopyFileWithOptions(CallContext& ctx, const char* source, const char* target,
                           VorkCopyOptions* options) {
  const auto from = platform::Widen(source);
  const auto to = platform::Widen(target);
  if (!from || !to) {
    if (options != nullptr && options->size >= offsetof(VorkCopyOptions, total)) {
      FillResults(options, {});
    }
    return Failed(0, CopyPathRefused(from ? target : source));
  }
  return CopyFileWithOptionsW(ctx, from->data(), to->data(), options);
}

BackgroundCopy::Started BackgroundCopy::Start(std::optional<CopyPath> source,
                                              std::optional<CopyPath> target, std::int32_t* status,
                                              std::int32_t* cancel) {
  std::lock_guard lock(mutex_);
  if (running_) return {{}, Because(Reason::kBusy)};
  // The last copy has published its final status; let its thread end.
  if (thread_.joinable()) thread_.join();
  abort_ = false;
  running_ = true;
  try {
    OutcomeHold outcome = OutcomeHold::Make();
    thread_ = std::thread([this, source, target, status, cancel, outcome] {
      Run(source, target, status, cancel, *outcome.get());
    });
    return {std::move(outcome), {}};
  } catch (const std::system_error& error) {
    running_ = false;
    return {{}, Because(Reason::kInternal, "no thread for the copy", error.code().value())};
  } catch (...) {
    running_ = false;
    return {{}, Because(Reason::kInternal, "out of memory")};
  }
}

void BackgroundCopy::AbortAndWait() {
  abort_ = true;
  std::thread running;
  {
    std::lock_guard lock(mutex_);
    running = std::move(thread_);
  }
  // Joined outside the lock: the thread takes it once more on its way out.
  if (running.joinable()) running.join();
}

void BackgroundCopy::Run(std::optional<CopyPath> source, std::optional<CopyPath> target,
                         std::int32_t* status, std::int32_t* cancel, BackgroundOutcome& outcome) {
  auto publish = [&](std::int32_t value) {
    if (probe_) probe_(value);
    if (status != nullptr) std::atomic_ref<std::int32_t>(*status).store(value);
  };
  // Progress after each full block; the cancel flag is read there, before
  // the progress shows.
  class Observer final : public CopyObserver {
   public:
    Observer(std::function<void(std::int32_t)> publish, std::int32_t* cancel,
             const std::atomic<bool>& abort)
        : publish_(std::move(publish)), cancel_(cancel), abort_(abort) {}
    bool BlockDone(std::uint32_t block, std::uint32_t blocks, std::uint64_t,
                   std::uint64_t) override {
      if (abort_.load()) return true;
      if (cancel_ != nullptr && std::atomic_ref<std::int32_t>(*cancel_).load() == 1) return true;
      const auto percent = static_cast<std::int32_t>(100ULL * block / blocks);
      publish_(std::max(VORK_COPY_PROGRESS_MIN, percent));
      return false;
    }

   private:
    std::function<void(std::int32_t)> publish_;
    std::int32_t* cancel_;
    const std::atomic<bool>& abort_;
  } observer(publish, cancel, abort_);

  const Failure refused = Because(Reason::kArgument, "null path or path over its limit");
  CopyEnd end;
  if (!source) {
    end = {CopyStatus::kReadFailure, refused};
  } else if (!target) {
    end = {CopyStatus::kTargetFailure, refused};
  } else {
    try {
      end = RunCopy(ctx_, *source, *target, 0, &observer);
    } catch (...) {
      // Out of memory on the way; the files are closed by now. An exception
      // must not end the caller's process from this thread.
      end = {CopyStatus::kReadFailure, Because(Reason::kInternal, "out of memory")};
    }
  }
  // The reason is in place before the final value shows.
  outcome.Set(std::move(end.failure));
  {
    // Not running any more before the final value shows: a caller who sees
    // it may start the next copy at once.
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  publish(static_cast<std::int32_t>(end.status));
}

BackgroundCopy::Started CopyFileExW(BackgroundCopy& background, const char16_t* source,
                                    const char16_t* target, std::int32_t* status,
                                    std::int32_t* cancel) {
  // The paths own copies of the caller's strings, which may be gone by the
  // time the thread runs.
  return background.Start(CopyPath::FromWide(source), CopyPath::FromWide(target), status, cancel);
}

BackgroundCopy::Started CopyFileEx(BackgroundCopy& background, const char* source,
                                   const char* target, std::int32_t* status, std::int32_t* cancel) {
  const auto from = platform::Widen(source);
  const auto to = platform::Widen(target);
  return CopyFileExW(background, from ? from->data() : nullptr, to ? to->data() : nullptr, status,
                     cancel);
}

}  // namespace vork::api
