// The one place where the tool meets libvork.so (through vork.h only).
//
// Everything the tool asks of the library goes through these functions:
// opening the link, the reason of a failure, the link statistics, the
// terminal's path, name and time conventions, and the copy engine. They
// forward to the library's exports, in the forms the tool uses them
// (strings, optional results).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vork.h"

namespace vork::cli::lib {

// ---- Opening the link --------------------------------------------------

struct LinkTarget {
  std::string device;  // a device path; empty: COM<port>
  int port = 1;
  int baud = 115200;
  bool compress = true;
};

// Opens the link; false with the reason in LastError().
[[nodiscard]] bool Open(const LinkTarget& target);
void Close();

// The time-out of one attempt and the attempts after the first, from the
// next call on. False when the values are out of range.
[[nodiscard]] bool SetTimeouts(int response_ms, int retries);
void SetFastRecovery(bool on);

// ---- Why a call failed ---------------------------------------------------

// The calling thread's last reason (VORK_ERROR_*), and its text with the
// detail the library keeps (device, errno text).
[[nodiscard]] std::int32_t LastError();
[[nodiscard]] std::string ErrorText(std::int32_t code);

struct Failure {
  std::int32_t code = VORK_ERROR_NONE;
  std::string text;
};

// Asks the terminal for its version with a short time-out (one second, one
// repeat), then goes back to the time-outs of SetTimeouts. Nothing when it
// answered, else why not.
[[nodiscard]] std::optional<Failure> Probe();

// ---- What the link went through ------------------------------------------

struct LinkCounts {
  std::uint64_t repeats = 0;         // attempts after the first
  std::uint64_t timeouts = 0;        // attempts that ran out of time
  std::uint64_t damaged_frames = 0;  // frames refused by the receiver, answers of a wrong length
};
[[nodiscard]] std::optional<LinkCounts> Counts();

[[nodiscard]] std::string LibraryVersion();

// ---- The terminal's conventions ------------------------------------------

// A path as a person types it ("scans/a.csv", ":scans\a.csv",
// "QMT:scans/a.csv") in the library's form "QMT:\scans\a.csv"; nothing when
// it is refused (".." above the root, too long).
[[nodiscard]] std::optional<std::u16string> TerminalPath(std::u16string_view typed);
// The terminal's 32-bit file time in Unix seconds; nothing for "no time".
[[nodiscard]] std::optional<std::int64_t> TerminalTimeToUnix(std::uint32_t terminal_time);
// Unix seconds as the terminal's time; nothing outside its range.
[[nodiscard]] std::optional<std::uint32_t> UnixToTerminalTime(std::int64_t unix_seconds);
// The name in a find record.
[[nodiscard]] std::u16string RecordName(const VorkFindRecord& record);

// ---- The copy engine --------------------------------------------------------

// Told where a copy stands (phase VORK_COPY_PHASE_*); returns true to cancel.
using CopyProgress = std::function<bool(int phase, std::uint64_t done, std::uint64_t total)>;

struct CopyResult {
  bool ok = false;
  std::uint64_t total = 0;         // the source's size
  std::uint64_t resumed_from = 0;  // bytes of the target kept from an earlier run
  std::uint64_t copied = 0;        // bytes this copy moved
};

// One file with VORK_COPY_* flags; the reason of a failure in LastError().
[[nodiscard]] CopyResult CopyFile(const std::u16string& source, const std::u16string& target,
                                  std::uint32_t flags, const CopyProgress& progress);

}  // namespace vork::cli::lib
