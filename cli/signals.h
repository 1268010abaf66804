// Ctrl-C and SIGTERM: the first asks the run to stop after the current
// file (which ends cleanly), the second closes the link under the call in
// progress so that the run ends at once.
//
// The signals are blocked in every thread and read by a watcher thread
// from a signalfd, so no work happens in a signal handler. Make the
// Interrupt first thing in main, before the library starts any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace vork::cli {

class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  [[nodiscard]] bool requested() const { return signal_.load() != 0; }
  // The exit status for the signal received (130 for SIGINT).
  [[nodiscard]] int exit_status() const { return 128 + signal_.load(); }
  // Also called, on the watcher thread, when the first signal comes: for a
  // command that waits on something else than the terminal (a mount). Null
  // clears it; a signal that came before is not replayed (see requested()).
  void OnRequest(std::function<void()> callback) const;

 private:
  void Watch();

  std::atomic<int> signal_{0};
  int signals_fd_ = -1;
  int stop_fd_ = -1;
  mutable std::mutex callback_mutex_;
  mutable std::function<void()> callback_;
  std::thread watcher_;
};

}  // namespace vork::cli
