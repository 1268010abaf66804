/*
 * Ready opens the link again with the stored target and time-outs, but only after LinkFailed saw
 * it closed; LinkFailed sorts lib::LastError into failures of the link and refusals.
 */
#include "link_keeper.h"

namespace vork::cli::mount {

bool LinkKeeper::Ready() {
  if (!lost_) return true;
  if (!lib::Open(target_) || !lib::SetTimeouts(timeout_ms_, retries_)) return false;
  lib::SetFastRecovery(fast_recovery_);
  lost_ = false;
  return true;
}

bool LinkKeeper::LinkFailed() {
  switch (lib::LastError()) {
    case VORK_ERROR_NOT_OPEN:  // closed or hung up: the device may come back
      lost_ = true;
      return true;
    case VORK_ERROR_NO_ANSWER:
    case VORK_ERROR_BAD_ANSWER:
    case VORK_ERROR_INTERNAL:
      return true;
    default:
      return false;
  }
}

}  // namespace vork::cli::mount
