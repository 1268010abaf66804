#include "link_keeper.h"

#include <algorithm>
#include <utility>

namespace vork::cli::mount {

namespace {

// Beyond the attempts' own time: the library's work between them.
constexpr std::chrono::milliseconds kSlack{250};

}  // namespace

LinkKeeper::LinkKeeper(lib::LinkTarget target, int timeout_ms, int retries, bool fast_recovery)
    : target_(std::move(target)),
      timeout_ms_(timeout_ms),
      retries_(retries),
      fast_recovery_(fast_recovery),
      watchdog_([this] { Run(); }) {}

LinkKeeper::~LinkKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  watchdog_.join();
}

bool LinkKeeper::Ready() {
  if (!lost_) return true;
  if (!lib::Open(target_)) return false;
  if (!lib::SetTimeouts(timeout_ms_, retries_)) return false;
  lib::SetFastRecovery(fast_recovery_);
  lost_ = false;
  return true;
}

bool LinkKeeper::LinkFailed() {
  bool expired = false;
  {
    std::lock_guard lock(mutex_);
    expired = std::exchange(expired_, false);
  }
  bool failed = expired;
  if (!failed) {
    switch (lib::LastError()) {
      case VORK_ERROR_TERMINAL:
      case VORK_ERROR_ARGUMENT:
      case VORK_ERROR_REFUSED: {
        // Interim: the library does not yet tell a closed link from a
        // refusal; a link that cannot answer this cannot have refused.
        Watch watch(*this);
        VorkVersionRecord version{};
        failed = QMT_GetVersion(&version) == 0;
        break;
      }
      default:
        failed = true;
    }
  }
  if (failed) lost_ = true;
  return failed;
}

LinkKeeper::Watch::Watch(LinkKeeper& keeper, int calls)
    : keeper_(keeper), outer_(keeper_.Arm(calls)) {}
LinkKeeper::Watch::~Watch() { keeper_.Restore(outer_); }
void LinkKeeper::Watch::Rearm(int calls) { keeper_.Arm(calls); }

LinkKeeper::Deadline LinkKeeper::Arm(int calls) {
  const auto attempts = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms_) *
                                                  (retries_ + 1) * std::max(calls, 1));
  Deadline before;
  {
    std::lock_guard lock(mutex_);
    before = std::exchange(deadline_, std::chrono::steady_clock::now() + attempts + kSlack);
  }
  changed_.notify_all();
  return before;
}

void LinkKeeper::Restore(Deadline deadline) {
  {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
  }
  changed_.notify_all();
}

void LinkKeeper::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!deadline_) {
      changed_.wait(lock);
      continue;
    }
    const auto deadline = *deadline_;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ == deadline) {
      deadline_.reset();
      expired_ = true;
      QMT_VorkUninit();  // never waits: the call in progress ends at once
    }
  }
}

}  // namespace vork::cli::mount
