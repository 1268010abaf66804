// Why a call failed: the library's error vocabulary, and the calling
// thread's last error that the exports leave behind.
//
// Inside the library a reason travels as a value: every remote call returns
// a Called (the export's result and, when that is its failure value, the
// Failure that made it so), built where the failure is found: a refused
// argument, the outcome of an exchange, a terminal word that is the call's
// failure value, a PC file's errno. The exports turn it into the thread's
// last error in one place, Report(); nothing below them touches the
// thread-local state.
//
// Threads: the last error is thread-local. A background copy runs on a
// thread of its own and hands its reason to the thread that started it
// through a BackgroundOutcome that both hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "exchange.h"

namespace vork::api {

// The VORK_ERROR_* codes of vork.h, same numbers.
enum class Reason : std::int32_t {
  kNone = 0,
  kArgument = 1,
  kNoDevice = 2,
  kPortAccess = 3,
  kPortBusy = 4,
  kPortSetup = 5,
  kNotOpen = 6,
  kNoAnswer = 7,
  kBadAnswer = 8,
  kTerminal = 9,
  kPcFile = 10,
  kRefused = 11,
  kBusy = 12,
  kCancelled = 13,
  kVerify = 14,
  kInternal = 15,
};

// Why something failed; reason kNone when it did not.
struct Failure {
  Reason reason = Reason::kNone;
  int error_number = 0;  // errno of the system call that failed; 0 when none
  std::string detail;    // what the code alone does not say: a device, a path

  [[nodiscard]] bool failed() const { return reason != Reason::kNone; }
};

[[nodiscard]] inline Failure Because(Reason reason, std::string detail = {}, int error_number = 0) {
  return {reason, error_number, std::move(detail)};
}

// What a call gives back inside the library: the export's result, and why
// it is the failure value (reason kNone when the call succeeded).
struct [[nodiscard]] Called {
  std::int32_t value = 0;
  Failure failure;
};

[[nodiscard]] inline Called Succeeded(std::int32_t value) { return {value, {}}; }
[[nodiscard]] inline Called Failed(std::int32_t failure_value, Failure why) {
  return {failure_value, std::move(why)};
}

// A word the terminal answered, as the export returns it: equal to the
// call's failure value, it is the terminal's own refusal.
[[nodiscard]] Called TerminalWord(std::int32_t word, std::int32_t failure_value);

// Why an exchange ended without an accepted answer. kAccepted gives none;
// kStopped, which the retry hook's own reason should replace, an internal one.
[[nodiscard]] Failure ExchangeFailure(link::CallContext& ctx, link::Outcome outcome);

// Why opening the link failed, as the link tells it right after an open
// (OpenPort, OpenDevice, ChangeBaudrate) returned false; baud as given to it.
[[nodiscard]] Failure LinkOpenFailure(link::CallContext& ctx, int baud);

// The reason of a background copy, set once by the copy's thread before it
// publishes its final status, read by the thread that started it. Both
// hold it through an OutcomeHold; the last to let go deletes it.
class BackgroundOutcome {
 public:
  void Set(Failure failure);
  // Nothing until Set; then the failure, unchanged from then on.
  [[nodiscard]] const Failure* Get() const;
  // Its text with the detail (empty when there is none); set with it.
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  friend class OutcomeHold;
  Failure failure_;
  std::string text_;
  std::atomic<bool> set_{false};
  std::atomic<int> holders_{0};
};

// A counted hold on a BackgroundOutcome (no std::shared_ptr: its type
// information would leave the library beside the QMT_ functions).
class OutcomeHold {
 public:
  OutcomeHold() = default;
  // A new outcome, held once; throws std::bad_alloc.
  static OutcomeHold Make();
  OutcomeHold(const OutcomeHold& other) noexcept : outcome_(other.outcome_) { Take(); }
  OutcomeHold(OutcomeHold&& other) noexcept : outcome_(std::exchange(other.outcome_, nullptr)) {}
  OutcomeHold& operator=(OutcomeHold other) noexcept {
    std::swap(outcome_, other.outcome_);
    return *this;
  }
  ~OutcomeHold() { Release(); }

  [[nodiscard]] BackgroundOutcome* get() const { return outcome_; }
  explicit operator bool() const { return outcome_ != nullptr; }

 private:
  void Take() noexcept;
  void Release() noexcept;
  BackgroundOutcome* outcome_ = nullptr;
};

// ---- The calling thread's last error (the exports' side) -------------------

// Records why the call ended as the calling thread's last error and returns
// the export's result. The one place where exports set the last error.
std::int32_t Report(Called called) noexcept;
// As Report, for QMT_CopyFileExW when its copy started: the last error
// follows that copy from now on (none while it runs, its reason once it
// has ended).
std::int32_t ReportBackground(OutcomeHold outcome) noexcept;

// The calling thread's last reason (a VORK_ERROR_* code).
[[nodiscard]] std::int32_t LastErrorCode() noexcept;
// The text for code: "<sentence>: <detail>" from a thread-local buffer when
// code is the thread's last error and it carries a detail (valid until the
// thread's next Report), else the static sentence. Never null.
[[nodiscard]] const char* ErrorText(std::int32_t code) noexcept;
// The static sentence for a code; unknown codes get one too.
[[nodiscard]] const char* ReasonSentence(std::int32_t code) noexcept;

}  // namespace vork::api
