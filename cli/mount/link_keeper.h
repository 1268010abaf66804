// The mount's hold on the link, and why a terminal call failed.
//
// A mount lives for hours: the terminal may be switched off, the cable
// pulled, a USB adapter unplugged and plugged in again. The keeper opens the
// link again before the next operation once it was lost, and sorts each
// failure into the link's (the program gets EIO) or the terminal's refusal
// (the caller then finds out what the terminal had against it).
//
// Interim, until the library bounds each call by the time-outs it is given
// and says why a call failed: a watchdog closes the link under a call that
// has outlasted its attempts (the call then ends at once), and a failure
// that looks like a refusal is checked with a version request, which a
// closed or hung-up link cannot answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "../library.h"

namespace vork::cli::mount {

class LinkKeeper {
 public:
  // The link is already open (the command opened and probed it).
  LinkKeeper(lib::LinkTarget target, int timeout_ms, int retries, bool fast_recovery);
  ~LinkKeeper();
  LinkKeeper(const LinkKeeper&) = delete;
  LinkKeeper& operator=(const LinkKeeper&) = delete;

  // Before an operation: the link open again if it was lost. False when it
  // cannot be opened.
  [[nodiscard]] bool Ready();

  // Covers the terminal calls made while it lives: a call may take its
  // attempts' time (`calls` times that for one library call that makes
  // several exchanges). Rearm() starts the time again for the next call.
  class Watch {
   public:
    explicit Watch(LinkKeeper& keeper, int calls = 1);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    void Rearm(int calls = 1);

   private:
    LinkKeeper& keeper_;
    std::optional<std::chrono::steady_clock::time_point> outer_;  // restored at the end
  };

  // After a failed call: true when the link failed (no answer, closed, hung
  // up); the link is then opened again before the next operation. False:
  // the terminal answered and refused.
  [[nodiscard]] bool LinkFailed();

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  Deadline Arm(int calls);  // returns the deadline it replaced
  void Restore(Deadline deadline);
  void Run();

  const lib::LinkTarget target_;
  const int timeout_ms_;
  const int retries_;
  const bool fast_recovery_;
  bool lost_ = false;  // the operation thread's view: reopen before the next operation

  std::mutex mutex_;
  std::condition_variable changed_;
  Deadline deadline_;
  bool expired_ = false;  // the watchdog closed the link under a call
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace vork::cli::mount
