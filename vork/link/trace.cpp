/*
 * Writes the wire trace. Start() picks the destination from VORK_TRACE under the mutex. Line()
 * formats outside the lock, then stamps and writes under it. Stop() closes only a file it opened.
 * on_ is atomic, so Line() can return early without locking.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vork::link {

namespace {

// A single count for the whole process, bumped whenever a line is formatted, even if the write is
// then skipped.
std::atomic<std::uint64_t> formatted{0};

}  // namespace

void Trace::Start() {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) return;
  const char* where = std::getenv("VORK_TRACE");
  if (where == nullptr || *where == '\0') return;
  if (std::strcmp(where, "1") == 0) {
    file_ = stderr;
    owns_file_ = false;
  } else {
    // "ae" appends and sets close-on-exec. owns_file_ tells Stop() to close this file but never
    // stderr.
    file_ = std::fopen(where, "ae");
    owns_file_ = file_ != nullptr;
  }
  on_ = file_ != nullptr;
}

void Trace::Stop() {
  std::lock_guard lock(mutex_);
  on_ = false;
  if (owns_file_ && file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  owns_file_ = false;
}

void Trace::Line(const char* format, ...) {
  if (!on()) return;
  char text[480];
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf cuts a line longer than 479 characters.
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  formatted.fetch_add(1, std::memory_order_relaxed);
  // The time is taken under the lock, so the lines of the receiver thread
  // and the caller's keep their order in time.
  std::lock_guard lock(mutex_);
  // Stop() may have run between on() and taking the lock, so file_ is checked again.
  if (file_ == nullptr) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(file_, "vork %lld.%06ld %s\n", static_cast<long long>(now.tv_sec),
               now.tv_nsec / 1000, text);
  std::fflush(file_);
}

std::uint64_t Trace::formatted_lines() { return formatted.load(std::memory_order_relaxed); }

}  // namespace vork::link
