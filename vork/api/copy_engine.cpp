#include "copy_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "unique_fd.h"

namespace vork::api {

namespace {

constexpr std::uint32_t kSourceOpenMode = 2;
constexpr std::uint32_t kTargetAccess = 0xC0000000;  // generic read and write
constexpr std::size_t kMaxTerminalPathBytes = 255;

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

// A read-only file (no write permission for its owner) is kept, as callers
// expect a read-only target or source to survive a copy or move; root's
// unlink would ignore that.
Failure DeletePcFile(const CopyPath& path) {
  struct stat info {};
  if (::lstat(path.narrow(), &info) == 0 && S_ISREG(info.st_mode) &&
      (info.st_mode & S_IWUSR) == 0) {
    return PcFailure(path, EACCES);
  }
  if (::unlink(path.narrow()) != 0) return PcFailure(path, errno);
  return {};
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

  [[nodiscard]] Failure OpenForReading() {
    if (path_.on_terminal()) {
      Called opened = Remote([&] { return OpenFileW(ctx_, path_.wide(), kSourceOpenMode); });
      remote_ = opened.value;
      return remote_ == -1 ? OnTerminal(std::move(opened.failure), "open", path_) : Failure{};
    }
    // Non-blocking, so that a FIFO cannot hold the open; only a regular file
    // is a source (a folder or a device would replace the target with
    // nothing).
    pc_.reset(::open(path_.narrow(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!pc_.valid()) return PcFailure(path_, errno);
    struct stat info {};
    if (::fstat(pc_.get(), &info) != 0) {
      const int error_number = errno;
      pc_.reset();
      return PcFailure(path_, error_number);
    }
    if (!S_ISREG(info.st_mode)) {
      pc_.reset();
      return Because(Reason::kRefused, std::string(path_.narrow()) + " is not a regular file");
    }
    return {};
  }

  // Creates the file new; an existing one is deleted and the create tried
  // once more.
  [[nodiscard]] Failure CreateNew() {
    if (!TryCreate().failed()) return {};
    if (Failure deleted = Delete(); deleted.failed()) return deleted;
    return TryCreate();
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

  Failure TryCreate() {
    if (path_.on_terminal()) {
      Called created = Remote([&] { return CreateFileW(ctx_, path_.wide(), kTargetAccess); });
      remote_ = created.value;
      return remote_ == -1 ? OnTerminal(std::move(created.failure), "create", path_) : Failure{};
    }
    pc_.reset(::open(path_.narrow(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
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

// Why a caller's path was refused before anything was touched.
Failure CopyPathRefused(const void* path) {
  return Because(
      Reason::kArgument,
      path == nullptr ? "null path" : "path over its limit (259 bytes, 255 for a terminal path)");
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

bool CopyPath::on_terminal() const { return std::strncmp(narrow_.data(), "QMT", 3) == 0; }

CopyEnd RunCopy(CallContext& ctx, const CopyPath& source, const CopyPath& target,
                CopyObserver* observer) {
  if (SameFile(source, target)) {
    return {CopyStatus::kTargetFailure,
            Because(Reason::kRefused, "source and target are one file")};
  }
  Endpoint from(ctx, source);
  if (Failure opened = from.OpenForReading(); opened.failed()) {
    return {CopyStatus::kReadFailure, std::move(opened)};
  }
  // A PC source too large for 32-bit sizes is refused before any target is
  // touched. A terminal source is asked for its size only after the target
  // exists, as the terminal sees the requests in that order.
  if (!source.on_terminal()) {
    if (WordAnswer size = from.Size(); !size.word) {
      return {CopyStatus::kReadFailure, std::move(size.failure)};
    }
  }
  Endpoint to(ctx, target);
  if (Failure created = to.CreateNew(); created.failed()) {
    return {CopyStatus::kTargetFailure, std::move(created)};  // the source closes on the way out
  }

  auto finish = [&](CopyStatus status, Failure failure = {}) {
    from.Close();
    to.Close();
    return CopyEnd{status, std::move(failure)};
  };
  WordAnswer size = from.Size();
  if (!size.word) return finish(CopyStatus::kReadFailure, std::move(size.failure));
  const auto blocks = static_cast<std::uint32_t>(*size.word / kBlockBytes);
  const std::size_t remainder = *size.word % kBlockBytes;

  std::array<std::byte, kBlockBytes> block;
  auto move = [&](std::span<std::byte> bytes) -> std::optional<CopyEnd> {
    if (Moved read = from.Read(bytes); read.bytes != bytes.size()) {
      return finish(CopyStatus::kReadFailure, std::move(read.failure));
    }
    if (Moved written = to.Write(bytes); written.bytes != bytes.size()) {
      return finish(CopyStatus::kWriteFailure, std::move(written.failure));
    }
    return std::nullopt;
  };
  for (std::uint32_t k = 0; k < blocks; ++k) {
    if (auto stopped = move(block)) return std::move(*stopped);
    if (observer != nullptr) {
      if (observer->StopRequested()) {
        return finish(CopyStatus::kCancelled, Because(Reason::kCancelled));
      }
      observer->BlockDone(k, blocks);
    }
  }
  if (auto stopped = move(std::span(block).first(remainder))) return std::move(*stopped);
  return finish(CopyStatus::kDone);
}

Called CopyFileW(CallContext& ctx, const char16_t* source, const char16_t* target) {
  const auto from = CopyPath::FromWide(source);
  if (!from) return Failed(0, CopyPathRefused(source));
  const auto to = CopyPath::FromWide(target);
  if (!to) return Failed(0, CopyPathRefused(target));
  CopyEnd end = RunCopy(ctx, *from, *to, nullptr);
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

BackgroundCopy::Started BackgroundCopy::Start(std::optional<CopyPath> source,
                                              std::optional<CopyPath> target, std::int32_t* status,
                                              std::int32_t* cancel) {
  std::lock_guard lock(mutex_);
  if (running_) return {nullptr, Because(Reason::kBusy)};
  // The last copy has published its final status; let its thread end.
  if (thread_.joinable()) thread_.join();
  abort_ = false;
  running_ = true;
  try {
    auto outcome = std::make_shared<BackgroundOutcome>();
    thread_ = std::thread([this, source, target, status, cancel, outcome] {
      Run(source, target, status, cancel, *outcome);
    });
    return {std::move(outcome), {}};
  } catch (const std::system_error& error) {
    running_ = false;
    return {nullptr, Because(Reason::kInternal, "no thread for the copy", error.code().value())};
  } catch (...) {
    running_ = false;
    return {nullptr, Because(Reason::kInternal, "out of memory")};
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
  class Observer final : public CopyObserver {
   public:
    Observer(std::function<void(std::int32_t)> publish, std::int32_t* cancel,
             const std::atomic<bool>& abort)
        : publish_(std::move(publish)), cancel_(cancel), abort_(abort) {}
    void BlockDone(std::uint32_t block, std::uint32_t blocks) override {
      const auto percent = static_cast<std::int32_t>(100ULL * block / blocks);
      publish_(std::max(2, percent));
    }
    bool StopRequested() override {
      if (abort_.load()) return true;
      return cancel_ != nullptr && std::atomic_ref<std::int32_t>(*cancel_).load() == 1;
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
      end = RunCopy(ctx_, *source, *target, &observer);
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
