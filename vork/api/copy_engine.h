// Copying and moving whole files between the PC and the terminal.
//
// A path is a terminal path when its first three bytes in the system code
// page are "QMT"; every other path is a PC file. Both sides go through
// Endpoint, so one copy loop serves all four directions, the synchronous
// copy, the background copy and the copy with options: 2048-byte blocks
// through one stack buffer, the target created new (an existing one
// deleted first) unless a resume continues it.
//
// Options (the VORK_COPY_* flags of vork.h) add to that loop, never change
// it: RESUME continues a shorter target (or PC "<target>.vork-part") from
// its length; VERIFY reads both files again afterwards (with RESUME the
// kept part first); PRESERVE_TIME gives the target the source's
// modification time; PC_TEMPORARY writes a PC target as "<target>.vork-part"
// and renames it when whole. Without flags the requests on the line are
// exactly those of the plain copy.
//
// Refusals (nothing is opened): a path longer than 259 bytes in the code
// page (255 for a terminal path), source and target naming the same file,
// a PC source of 4 GiB or more. A terminal source whose size cannot be
// asked fails the copy, so a move never deletes a source it did not copy.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "exchange.h"
#include "last_error.h"
#include "vork.h"

namespace vork::api {

using link::CallContext;

inline constexpr std::size_t kBlockBytes = link::kBlockBytes;
inline constexpr std::size_t kMaxCopyPathBytes = 259;

inline constexpr std::uint32_t kCopyFlags =
    VORK_COPY_RESUME | VORK_COPY_VERIFY | VORK_COPY_PRESERVE_TIME | VORK_COPY_PC_TEMPORARY;

// Final values of a copy, as a background copy reports them. A difference
// that a verify found ends a copy as a write failure.
enum class CopyStatus : std::int32_t {
  kDone = VORK_COPY_DONE,
  kReadFailure = VORK_COPY_READ_FAILURE,
  kWriteFailure = VORK_COPY_WRITE_FAILURE,
  kCancelled = VORK_COPY_CANCELLED,
  kTargetFailure = VORK_COPY_TARGET_FAILURE,
};

// One path of a copy, both forms its own: the 8-bit form (for the prefix
// test and the PC) and the wide form (for the terminal). The caller's
// strings may go as soon as the path is made.
class CopyPath {
 public:
  // From a caller's wide path.
  static std::optional<CopyPath> FromWide(const char16_t* wide);
  // From an 8-bit path in the code page; a terminal path's wide form is
  // widened from it.
  static std::optional<CopyPath> FromNarrow(const char* narrow);
  // This path with a suffix, when it stays within the limits.
  [[nodiscard]] std::optional<CopyPath> WithSuffix(const char* suffix) const;

  [[nodiscard]] bool on_terminal() const;
  [[nodiscard]] const char* narrow() const { return narrow_.data(); }
  // Terminated; empty for a PC path made from its 8-bit form.
  [[nodiscard]] const char16_t* wide() const { return wide_.c_str(); }

 private:
  std::array<char, kMaxCopyPathBytes + 1> narrow_{};
  std::u16string wide_;
};

// Watches a copy, on the copying thread. Each call may stop the copy after
// the step it reports by returning true: the copy ends cancelled.
class CopyObserver {
 public:
  // Both files are open; the copy starts at `done` of `total` bytes.
  [[nodiscard]] virtual bool Started(std::uint64_t /*done*/, std::uint64_t /*total*/) {
    return false;
  }
  // Full block `block` (from 0) of this run's `blocks` is copied; `done` of
  // `total` bytes are in place.
  [[nodiscard]] virtual bool BlockDone(std::uint32_t block, std::uint32_t blocks,
                                       std::uint64_t done, std::uint64_t total) = 0;
  // The last, shorter block is copied; not called when there is none.
  [[nodiscard]] virtual bool RemainderDone(std::uint64_t /*total*/) { return false; }
  // A verify has compared `done` of `total` bytes.
  [[nodiscard]] virtual bool Compared(std::uint64_t /*done*/, std::uint64_t /*total*/) {
    return false;
  }

 protected:
  ~CopyObserver() = default;
};

// How a copy ended: its final status, why when it is not kDone, and how
// far it got.
struct CopyEnd {
  CopyStatus status = CopyStatus::kDone;
  Failure failure;
  std::uint64_t total = 0;         // the source's size, once known
  std::uint64_t resumed_from = 0;  // bytes of the target kept from an earlier run
  std::uint64_t copied = 0;        // bytes this run moved
};

// Copies source to target with VORK_COPY_* flags; observer may be null.
// Every file opened is closed, the source first, before it returns.
CopyEnd RunCopy(CallContext& ctx, const CopyPath& source, const CopyPath& target,
                std::uint32_t flags, CopyObserver* observer);

// The background copy: one at a time per context. The thread's remote
// operations each take the call lock, as exported calls do.
class BackgroundCopy {
 public:
  explicit BackgroundCopy(CallContext& ctx) : ctx_(ctx) {}
  ~BackgroundCopy() { AbortAndWait(); }
  BackgroundCopy(const BackgroundCopy&) = delete;
  BackgroundCopy& operator=(const BackgroundCopy&) = delete;

  // Starts a copy that reports through status and reads cancel; its reason
  // comes in the outcome before its final status. Nothing, and why, when a
  // copy still runs (it is left alone) or no thread can be started.
  struct Started {
    OutcomeHold outcome;
    Failure failure;  // when there is no outcome
  };
  Started Start(std::optional<CopyPath> source, std::optional<CopyPath> target,
                std::int32_t* status, std::int32_t* cancel);
  // Makes a running copy stop after its current block and waits for it.
  void AbortAndWait();

  // Test seam: sees every value the copy writes to its status variable, on
  // the copy's thread, right before it is written. Set while no copy runs.
  void set_status_probe(std::function<void(std::int32_t)> probe) { probe_ = std::move(probe); }

 private:
  void Run(std::optional<CopyPath> source, std::optional<CopyPath> target, std::int32_t* status,
           std::int32_t* cancel, BackgroundOutcome& outcome);

  CallContext& ctx_;
  std::mutex mutex_;
  bool running_ = false;
  std::atomic<bool> abort_{false};
  std::function<void(std::int32_t)> probe_;
  std::thread thread_;
};

Called CopyFileW(CallContext& ctx, const char16_t* source, const char16_t* target);
Called CopyFile(CallContext& ctx, const char* source, const char* target);
Called MoveFileW(CallContext& ctx, const char16_t* source, const char16_t* target);
Called MoveFile(CallContext& ctx, const char* source, const char* target);
// The copy with options: as CopyFileW with the caller's flags and progress;
// fills the options' results, also when it fails.
Called CopyFileWithOptionsW(CallContext& ctx, const char16_t* source, const char16_t* target,
                            VorkCopyOptions* options);
Called CopyFileWithOptions(CallContext& ctx, const char* source, const char* target,
                           VorkCopyOptions* options);
// A started copy's outcome, or (with no outcome) the failure value 0 and why.
BackgroundCopy::Started CopyFileExW(BackgroundCopy& background, const char16_t* source,
                                    const char16_t* target, std::int32_t* status,
                                    std::int32_t* cancel);
BackgroundCopy::Started CopyFileEx(BackgroundCopy& background, const char* source,
                                   const char* target, std::int32_t* status, std::int32_t* cancel);

}  // namespace vork::api
