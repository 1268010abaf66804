// The wire trace: one line per frame sent or received (with what became of
// it), per time-out and per open or close of the port, written to standard
// error or appended to a file when the environment variable VORK_TRACE is
// set as the link opens ("1": standard error; anything else: a file path).
//
// Callers test on() before they build a line, so an untraced link formats
// nothing. Line() may come from any thread (the caller's, the receiver's);
// each line is written whole, under a lock, and flushed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace vork::link {

class Trace {
 public:
  Trace() = default;
  ~Trace() { Stop(); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Reads VORK_TRACE and starts writing where it says (nothing when unset,
  // empty, or the file cannot be opened); a trace already running goes on.
  void Start();
  // Stops writing; a file is closed.
  void Stop();
  [[nodiscard]] bool on() const { return on_.load(std::memory_order_relaxed); }

  // One line, prefixed with the monotonic time in seconds. Does nothing
  // when the trace is off; callers check on() first so as not to compute
  // the arguments.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // How many lines were formatted since the process started, over every
  // trace: an untraced process keeps it at 0.
  [[nodiscard]] static std::uint64_t formatted_lines();

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool owns_file_ = false;
  std::atomic<bool> on_{false};
};

}  // namespace vork::link
