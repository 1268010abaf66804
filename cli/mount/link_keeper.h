// The mount's hold on the link, and why a terminal call failed.
//
// A mount lives for hours: the terminal may be switched off, the cable
// pulled, a USB adapter unplugged and plugged in again. The keeper opens the
// link again before the next operation once it was lost, and sorts each
// failure into the link's (the program gets EIO) or the terminal's refusal
// (the caller then finds out what the terminal had against it). Every call
// is bounded by the time-outs the link was given (QMT_SetTimeouts).
#pragma once

#include "../library.h"

namespace vork::cli::mount {

class LinkKeeper {
 public:
  // The link is already open (the command opened and probed it).
  LinkKeeper(lib::LinkTarget target, int timeout_ms, int retries, bool fast_recovery)
      : target_(std::move(target)),
        timeout_ms_(timeout_ms),
        retries_(retries),
        fast_recovery_(fast_recovery) {}

  // Before an operation: the link open again if it was lost. False when it
  // cannot be opened.
  [[nodiscard]] bool Ready();

  // After a failed call: true when the link failed (no answer, an answer
  // that cannot be taken, closed, hung up; a closed link is opened again
  // before the next operation). False: the terminal answered and refused.
  [[nodiscard]] bool LinkFailed();

 private:
  const lib::LinkTarget target_;
  const int timeout_ms_;
  const int retries_;
  const bool fast_recovery_;
  bool lost_ = false;
};

}  // namespace vork::cli::mount
