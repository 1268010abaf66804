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
  bool failed = true;
  switch (lib::LastError()) {
    case VORK_ERROR_TERMINAL:
    case VORK_ERROR_ARGUMENT:
    case VORK_ERROR_REFUSED: {
      // Interim, until the library says why a call failed: a link that
      // cannot answer this cannot have refused.
      VorkVersionRecord version{};
      failed = QMT_GetVersion(&version) == 0;
      break;
    }
    default:
      break;
  }
  if (failed) lost_ = true;
  return failed;
}

}  // namespace vork::cli::mount
