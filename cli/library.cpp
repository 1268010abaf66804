/*
 * Thin wrappers over the vork.h exports, which return nonzero on success: each one turns that into
 * a bool or std::optional, and the reason for a failure stays in the library's last error for
 * LastError and ErrorText. Two file-level variables hold the time-outs last accepted through
 * SetTimeouts, so Probe can switch to its short ones and put those back afterwards. The path, name
 * and time conversions write into fixed buffers and build the result from the length the library
 * returns. CopyFile fills a VorkCopyOptions and passes the tool's std::function progress callback
 * through a plain function pointer and a context pointer.
 */
#include "library.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace vork::cli::lib {

namespace {

// The probe's short time-out: about a second and one repeat, so that a
// silent terminal is reported within about two seconds.
constexpr int kProbeResponseMs = 1000;
constexpr int kProbeRetries = 1;

// The time-outs of SetTimeouts, restored after a probe.
int response_ms = 5000;
// Until SetTimeouts succeeds, Probe restores 5000 ms and 3 repeats.
int retries = 3;

// Reads the code first, then asks for that code's text.
Failure Current() {
  const std::int32_t code = QMT_GetLastError();
  return {code, QMT_ErrorText(code)};
}

}  // namespace

bool Open(const LinkTarget& target) {
  const std::int32_t compress = target.compress ? 1 : 0;
  // An empty device selects the numbered port; otherwise the device path is opened and the port is
  // ignored.
  if (target.device.empty()) return QMT_VorkInit(target.port, target.baud, compress) != 0;
  return QMT_VorkInitDevice(target.device.c_str(), target.baud, compress) != 0;
}

void Close() { QMT_VorkUninit(); }

bool SetTimeouts(int timeout_ms, int attempts_after_first) {
  // The values are stored only when the library accepts them, so a refused call leaves Probe
  // restoring the previous pair.
  if (QMT_SetTimeouts(timeout_ms, attempts_after_first) == 0) return false;
  response_ms = timeout_ms;
  retries = attempts_after_first;
  return true;
}

void SetFastRecovery(bool on) { QMT_SetFastRecovery(on ? 1 : 0); }

std::optional<Failure> Probe() {
  // The return value is not checked, so the probe runs even if the short time-outs were refused.
  QMT_SetTimeouts(kProbeResponseMs, kProbeRetries);
  VorkVersionRecord version{};
  const bool answered = QMT_GetVersion(&version) != 0;
  // The reason is taken before the next call replaces it.
  std::optional<Failure> failure;
  if (!answered) failure = Current();
  // The saved time-outs are put back whether or not the terminal answered.
  QMT_SetTimeouts(response_ms, retries);
  return failure;
}

std::int32_t LastError() { return QMT_GetLastError(); }

std::string ErrorText(std::int32_t code) { return QMT_ErrorText(code); }

std::optional<LinkCounts> Counts() {
  VorkLinkStatistics statistics{};
  // The record's size is passed along with its address.
  if (QMT_GetLinkStatistics(&statistics, sizeof statistics) == 0) return std::nullopt;
  LinkCounts counts;
  counts.repeats = statistics.retries;
  counts.timeouts = statistics.timeouts;
  // Six separate drop and wrong-length counters are summed into one number.
  counts.damaged_frames = statistics.dropped_check + statistics.dropped_length +
                          statistics.dropped_decompress + statistics.dropped_body_length +
                          statistics.dropped_cut + statistics.answers_wrong_length;
  return counts;
}

std::string LibraryVersion() { return QMT_LibraryVersion(); }

std::optional<std::u16string> TerminalPath(std::u16string_view typed) {
  const std::u16string terminated(typed);
  // Holds up to 512 UTF-16 units; a negative return means the path was refused.
  std::array<char16_t, 512> out{};
  const std::int32_t n =
      QMT_TerminalPathW(terminated.c_str(), out.data(), static_cast<std::uint32_t>(out.size()));
  if (n < 0) return std::nullopt;
  return std::u16string(out.data(), static_cast<std::size_t>(n));
}

std::optional<std::int64_t> TerminalTimeToUnix(std::uint32_t terminal_time) {
  std::int64_t unix_seconds = 0;
  if (QMT_TerminalTimeToUnix(terminal_time, &unix_seconds) == 0) return std::nullopt;
  return unix_seconds;
}

std::optional<std::uint32_t> UnixToTerminalTime(std::int64_t unix_seconds) {
  std::uint32_t terminal_time = 0;
  if (QMT_UnixToTerminalTime(unix_seconds, &terminal_time) == 0) return std::nullopt;
  return terminal_time;
}

std::u16string RecordName(const VorkFindRecord& record) {
  // One unit more than VORK_FIND_NAME_BYTES; a negative return gives an empty name rather than a
  // failure.
  std::array<char16_t, VORK_FIND_NAME_BYTES + 1> out{};
  const std::int32_t n =
      QMT_FindRecordNameW(&record, out.data(), static_cast<std::uint32_t>(out.size()));
  return n < 0 ? std::u16string() : std::u16string(out.data(), static_cast<std::size_t>(n));
}

namespace {

// The copy engine calls back on this thread; the tool's progress function
// rides in the context pointer.
std::int32_t ForwardProgress(void* context, std::int32_t phase, std::uint64_t done,
                             std::uint64_t total) {
  const auto& progress = *static_cast<const CopyProgress*>(context);
  // A true result from the tool's callback is returned as 1, which asks the copy engine to cancel.
  return progress(phase, done, total) ? 1 : 0;
}

}  // namespace

CopyResult CopyFile(const std::u16string& source, const std::u16string& target, std::uint32_t flags,
                    const CopyProgress& progress) {
  VorkCopyOptions options{};
  options.size = sizeof options;
  options.flags = flags;
  // With an empty std::function, no callback is installed and the copy runs without progress
  // reports.
  if (progress) {
    options.progress = ForwardProgress;
    // The context field is a plain void pointer; ForwardProgress only reads it through a const
    // reference.
    options.context = const_cast<CopyProgress*>(&progress);
  }
  CopyResult result;
  result.ok = QMT_CopyFileWithOptionsW(source.c_str(), target.c_str(), &options) != 0;
  // The counts are read back whether or not the copy succeeded.
  result.total = options.total;
  result.resumed_from = options.resumed_from;
  result.copied = options.copied;
  return result;
}

}  // namespace vork::cli::lib
