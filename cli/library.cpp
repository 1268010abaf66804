#include "library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text.h"

namespace vork::cli::lib {

namespace {

// Interim: the reason of the last failure as far as the tool can tell it
// without the library's own.
thread_local std::int32_t last_error = VORK_ERROR_NONE;
thread_local std::string last_detail;
// The probe's short time-out: about a second and one repeat, so that a
// silent terminal is reported within about two seconds.
constexpr int kProbeResponseMs = 1000;
constexpr int kProbeRetries = 1;

// The time-outs of SetTimeouts, restored after a probe.
int response_ms = 5000;
int retries = 3;

void Fail(std::int32_t code, std::string detail = {}) {
  last_error = code;
  last_detail = std::move(detail);
}

}  // namespace

bool Open(const LinkTarget& target) {
  const std::int32_t compress = target.compress ? 1 : 0;
  const bool opened = target.device.empty()
                          ? QMT_VorkInit(target.port, target.baud, compress) != 0
                          : QMT_VorkInitDevice(target.device.c_str(), target.baud, compress) != 0;
  if (opened) {
    Fail(VORK_ERROR_NONE);
    return true;
  }
  // Interim: the reason told from the device itself, until the library
  // gives its own.
  std::string device = target.device;
  if (device.empty()) {
    const char* mapped = std::getenv(("VORK_COM" + std::to_string(target.port)).c_str());
    device = mapped != nullptr && *mapped != '\0' ? mapped
             : target.port > 0                    ? "/dev/ttyS" + std::to_string(target.port - 1)
                                                  : "";
  }
  struct stat info {};
  if (device.empty() || ::stat(device.c_str(), &info) != 0) {
    Fail(VORK_ERROR_NO_DEVICE, device);
  } else if (::access(device.c_str(), R_OK | W_OK) != 0) {
    Fail(VORK_ERROR_PORT_ACCESS, device + ": " + std::strerror(errno));
  } else {
    Fail(VORK_ERROR_PORT_BUSY, device);
  }
  return false;
}

void Close() { QMT_VorkUninit(); }

bool SetTimeouts(int timeout_ms, int attempts_after_first) {
  if (QMT_SetTimeouts(timeout_ms, attempts_after_first) == 0) return false;
  response_ms = timeout_ms;
  retries = attempts_after_first;
  return true;
}

void SetFastRecovery(bool) {}  // interim: not in the library yet

std::optional<Failure> Probe() {
  QMT_SetTimeouts(kProbeResponseMs, kProbeRetries);
  VorkVersionRecord version{};
  const bool answered = QMT_GetVersion(&version) != 0;
  QMT_SetTimeouts(response_ms, retries);
  if (!answered) {
    Fail(VORK_ERROR_NO_ANSWER);
    return Failure{VORK_ERROR_NO_ANSWER, ErrorText(VORK_ERROR_NO_ANSWER)};
  }
  Fail(VORK_ERROR_NONE);
  return std::nullopt;
}

// Interim: a failure the tool cannot explain is taken as the terminal's
// refusal.
std::int32_t LastError() {
  return last_error == VORK_ERROR_NONE ? VORK_ERROR_TERMINAL : last_error;
}

std::string ErrorText(std::int32_t code) {
  std::string text;
  switch (code) {
    case VORK_ERROR_NONE:
      text = "no error";
      break;
    case VORK_ERROR_NO_DEVICE:
      text = "no such device";
      break;
    case VORK_ERROR_PORT_ACCESS:
      text = "permission denied";
      break;
    case VORK_ERROR_PORT_BUSY:
      text = "the device is held by another program";
      break;
    case VORK_ERROR_NO_ANSWER:
      text = "the terminal does not answer";
      break;
    default:
      text = "the terminal refused it or did not answer";
  }
  if (code == last_error && !last_detail.empty()) text += ": " + last_detail;
  return text;
}

std::optional<LinkCounts> Counts() { return std::nullopt; }  // interim

std::string LibraryVersion() { return "unknown"; }  // interim

std::optional<std::u16string> TerminalPath(std::u16string_view typed) {
  // Interim: the library's path rules, until it exports them.
  if (typed.substr(0, 3) == u"QMT") typed.remove_prefix(3);
  if (!typed.empty() && typed.front() == u':') typed.remove_prefix(1);
  std::vector<std::u16string> parts;
  std::u16string part;
  auto end_part = [&] {
    if (part == u"..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    part.clear();
    return true;
  };
  for (const char16_t c : typed) {
    if (c == u'/' || c == u'\\') {
      if (!end_part()) return std::nullopt;
    } else {
      part += c;
    }
  }
  if (!end_part()) return std::nullopt;
  std::u16string out = u"QMT:\\";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? u"\\" : u"") + parts[i];
  return out;
}

std::optional<std::int64_t> TerminalTimeToUnix(std::uint32_t terminal_time) {
  if (terminal_time == 0) return std::nullopt;
  return terminal_time;  // interim
}

std::u16string RecordName(const VorkFindRecord& record) {
  // Interim: the record's bytes are in the system code page, which the tool
  // shares with the library.
  const std::size_t n = strnlen(record.name, sizeof record.name);
  return FromLocaleLossy({record.name, n});
}

CopyResult CopyFile(const std::u16string& source, const std::u16string& target, std::uint32_t flags,
                    const CopyProgress& progress) {
  // Interim: the plain copy, then the rename of a PC temporary; no resume
  // or verify, and times are not carried.
  CopyResult result;
  if ((flags & (VORK_COPY_RESUME | VORK_COPY_VERIFY)) != 0) {
    Fail(VORK_ERROR_ARGUMENT, "resume and verify need the library's copy options");
    return result;
  }
  const bool pc_target = target.substr(0, 3) != u"QMT";
  const std::u16string written =
      pc_target && (flags & VORK_COPY_PC_TEMPORARY) != 0 ? target + u".vork-part" : target;
  if (progress) progress(VORK_COPY_PHASE_COPY, 0, 0);
  result.ok = QMT_CopyFileW(source.c_str(), written.c_str(), 0) != 0;
  if (result.ok && written != target) {
    result.ok = std::rename(ToLocale(written).c_str(), ToLocale(target).c_str()) == 0;
  }
  struct stat info {};
  const std::u16string& pc_side = pc_target ? target : source;
  if (result.ok && ::stat(ToLocale(pc_side).c_str(), &info) == 0) {
    result.total = result.copied = static_cast<std::uint64_t>(info.st_size);
  }
  Fail(result.ok ? VORK_ERROR_NONE : VORK_ERROR_TERMINAL);
  return result;
}

}  // namespace vork::cli::lib
