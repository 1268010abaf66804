#include "library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "text.h"

namespace vork::cli::lib {

namespace {

// Interim: the reason of the last failure as far as the tool can tell it
// without the library's own.
thread_local std::int32_t last_error = VORK_ERROR_NONE;
thread_local std::string last_detail;
std::string opened_device;
int response_ms = 5000;

void Fail(std::int32_t code, std::string detail = {}) {
  last_error = code;
  last_detail = std::move(detail);
}

}  // namespace

bool Open(const LinkTarget& target) {
  // Interim: a device path reaches the library through its COM<n> mapping.
  std::string device = target.device;
  int port = target.port;
  if (!device.empty()) {
    port = 1;
    ::setenv("VORK_COM1", device.c_str(), 1);
  } else if (const char* mapped = std::getenv(("VORK_COM" + std::to_string(port)).c_str());
             mapped != nullptr && *mapped != '\0') {
    device = mapped;
  } else if (port > 0) {
    device = "/dev/ttyS" + std::to_string(port - 1);
  }
  opened_device = device;
  if (QMT_VorkInit(port, target.baud, target.compress ? 1 : 0) != 0) {
    Fail(VORK_ERROR_NONE);
    return true;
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

bool SetTimeouts(int timeout_ms, int retries) {
  if (timeout_ms < 1 || timeout_ms > 600000 || retries < 0 || retries > 100) return false;
  response_ms = timeout_ms;  // interim: the library keeps its own
  return true;
}

void SetFastRecovery(bool) {}  // interim: not in the library yet

std::optional<Failure> Probe() {
  // Interim: a watchdog closes the link under a probe that waits too long.
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool expired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_changed.wait_for(lock, std::chrono::milliseconds(1500), [&] { return done; })) {
      expired = true;
      QMT_VorkUninit();
    }
  });
  VorkVersionRecord version{};
  const bool answered = QMT_GetVersion(&version) != 0;
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  watchdog.join();
  if (!answered || expired) {
    Fail(VORK_ERROR_NO_ANSWER, opened_device);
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
