/*
 * Turns the library's failure reasons into text and keeps each thread's last error. Report stores
 * a Called's failure in a thread-local record and composes its longer text once. ReportBackground
 * instead points that record at a BackgroundOutcome shared with a copy thread; Set fills that
 * outcome and publishes it with a release store. LastErrorCode and ErrorText read through Current,
 * so while a followed copy is unfinished they see no error, and after it ends they see its reason.
 * ExchangeFailure and LinkOpenFailure turn link outcomes and open failures into Failures whose
 * detail names the attempts, time-outs or device.
 */
#include "last_error.h"

#include <grp.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace vork::api {

namespace {

// Indexed by the Reason value, so the order must match the enum: the entry at position 7 is the
// sentence for Reason::kNoAnswer, and ReasonSentence relies on this.
constexpr const char* kSentences[] = {
    "no error",
    "invalid argument (a null path, a path or text over its limit, or a value out of range)",
    "no such serial device",
    "no permission to open the serial device (join the group that owns it)",
    "the serial device is held by another program or link",
    "the serial device refused the line settings",
    "no link is open (never opened, closed during the call, or the device hung up)",
    "the terminal did not answer (every attempt ran out of time)",
    "the terminal answered with a length the call cannot take",
    "the terminal answered that the operation failed",
    "a PC file could not be opened, read, written or deleted",
    "the copy was refused before anything was touched",
    "a background copy is running",
    "the copy was cancelled",
    "the copy differs from its source (read-back verify)",
    "internal error of the library (out of memory, no thread, or another failure)",
};
// Bounds ReasonSentence: a code equal to this count or above it gets the unknown-code sentence
// instead of reading past the table.
constexpr auto kReasonCount = static_cast<std::int32_t>(std::size(kSentences));

// "<sentence>: <detail>: <errno text>" with the parts that are there; empty
// when the sentence alone says it all.
std::string ComposeText(const Failure& failure) {
  // With neither a detail nor an errno, the sentence alone is the text. Returning empty lets
  // ErrorText fall back to the static sentence instead of a thread-local copy.
  if (failure.detail.empty() && failure.error_number == 0) return {};
  std::string text = ReasonSentence(static_cast<std::int32_t>(failure.reason));
  if (!failure.detail.empty()) text += ": " + failure.detail;
  if (failure.error_number != 0) {
    char buffer[256];
    text += ": ";
    // The result is appended at once, so whatever it points at, buffer or not, is copied into text
    // before buffer goes out of scope.
    text += ::strerror_r(failure.error_number, buffer, sizeof buffer);
  }
  return text;
}

// The group that owns a device, when it has a name: the one to join.
std::string OwningGroup(const std::string& device) {
  struct stat info {};
  // A device that cannot be stat'ed yields no group, so the caller adds nothing to its detail.
  if (::stat(device.c_str(), &info) != 0) return {};
  std::array<char, 4096> buffer;
  struct group entry {};
  struct group* found = nullptr;
  // The reentrant lookup writes the entry's strings into buffer. A gid with no group entry leaves
  // found null, and that case and a lookup error both give an empty name.
  if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return {};
  }
  return found->gr_name;
}

// The calling thread's last error. While it follows a background copy,
// `background` holds that copy's outcome and the rest is unused.
struct ThreadLastError {
  Failure failure;
  std::string text;  // ComposeText(failure) when there is more than the sentence
  // Set only by ReportBackground; Report resets it, which drops this thread's hold and stops it
  // following the copy.
  OutcomeHold background;
};

// Each thread has its own record, so exports on different threads never see each other's errors.
// The text ErrorText returns lives here until the thread's next Report.
thread_local ThreadLastError last_error;

// The thread's last failure and its composed text, or nothing while a
// background copy it follows still runs.
std::pair<const Failure*, const std::string*> Current() {
  // While the thread follows a copy, its own failure field is ignored. Before Set, Get returns
  // null, so there is neither a failure nor a text yet.
  if (const BackgroundOutcome* background = last_error.background.get()) {
    const Failure* failure = background->Get();
    return {failure, failure != nullptr ? &background->text() : nullptr};
  }
  return {&last_error.failure, &last_error.text};
}

}  // namespace

Called TerminalWord(std::int32_t word, std::int32_t failure_value) {
  // A word equal to the failure value is the terminal's refusal: with failure value 0, a word of 0
  // becomes Failed(0, kTerminal). Any other word, even a negative one, counts as success.
  if (word == failure_value) return Failed(failure_value, Because(Reason::kTerminal));
  return Succeeded(word);
}

Failure ExchangeFailure(link::CallContext& ctx, link::Outcome outcome) {
  switch (outcome) {
    case link::Outcome::kAccepted:
      return {};
    case link::Outcome::kWrongLength:
      return Because(Reason::kBadAnswer);
    case link::Outcome::kNotOpen:
      return Because(Reason::kNotOpen);
    case link::Outcome::kNoResponse: {
      const link::ExchangeTiming timing = ctx.timing();
      // Counts the first try plus each retry: retry_count 2 and a 3000 ms time-out give "3
      // attempts of 3000 ms".
      const std::string attempts = std::to_string(timing.retry_count + 1) + " attempts";
      const std::string timeout = std::to_string(timing.response_timeout.count()) + " ms";
      // Fast recovery ends an attempt early, at a damaged answer or after a
      // chunk's line time: the time-out is only its bound.
      return Because(Reason::kNoAnswer, ctx.fast_recovery()
                                            ? attempts + ", each of at most " + timeout +
                                                  " (fast recovery: a damaged answer ends one)"
                                            : attempts + " of " + timeout);
    }
    // kStopped falls through to the generic internal reason below, for callers to replace with
    // their own.
    case link::Outcome::kStopped:
      break;
  }
  // Nothing could be sent: the request itself was out of bounds.
  return Because(Reason::kInternal, "the request could not be sent");
}

Failure LinkOpenFailure(link::CallContext& ctx, int baud) {
  using Kind = link::OpenFailure::Kind;
  const link::OpenFailure failure = ctx.link().last_open_failure();
  std::string device = failure.device;
  // With no device path from the link, the port number names it instead. Port 2 becomes "COM2 (set
  // VORK_COM2 to its device)", naming the VORK_ setting for it.
  if (device.empty()) {
    const std::string com = "COM" + std::to_string(ctx.link().port_number());
    device = com + " (set VORK_" + com + " to its device)";
  }
  switch (failure.kind) {
    case Kind::kArgument:
      // An argument failure is blamed on the baud rate when it is 0 or below, and otherwise on the
      // port number.
      return Because(Reason::kArgument, baud <= 0 ? "baud rate " + std::to_string(baud)
                                                  : std::string("port number below 0"));
    case Kind::kNoDevice:
      return Because(Reason::kNoDevice, device, failure.error_number);
    case Kind::kAccess: {
      // Looks up failure.device, not the text built above, so a port with no device path gets no
      // group added.
      const std::string group = OwningGroup(failure.device);
      if (!group.empty()) device += " (group " + group + ")";
      return Because(Reason::kPortAccess, device, failure.error_number);
    }
    case Kind::kBusy:
      return Because(Reason::kPortBusy, device, failure.error_number);
    case Kind::kSetup:
      return Because(Reason::kPortSetup, device, failure.error_number);
    // kNone and kInternal both end as the internal reason, still carrying the device and errno.
    case Kind::kNone:
    case Kind::kInternal:
      break;
  }
  return Because(Reason::kInternal, device, failure.error_number);
}

void BackgroundOutcome::Set(Failure failure) {
  try {
    // If composing the text runs out of memory, the detail and errno are dropped. The stored
    // failure then matches its empty text, and ErrorText shows the static sentence.
    text_ = ComposeText(failure);
  } catch (const std::bad_alloc&) {
    failure.detail.clear();
    failure.error_number = 0;
  }
  failure_ = std::move(failure);
  // The release store comes after failure_ and text_ are written. A reader whose acquire load in
  // Get sees true therefore also sees both.
  set_.store(true, std::memory_order_release);
}

const Failure* BackgroundOutcome::Get() const {
  return set_.load(std::memory_order_acquire) ? &failure_ : nullptr;
}

OutcomeHold OutcomeHold::Make() {
  OutcomeHold hold;
  // The new outcome starts with no holders, and Take makes it one for the returned hold. If new
  // throws, bad_alloc leaves Make with nothing allocated.
  hold.outcome_ = new BackgroundOutcome;
  hold.Take();
  return hold;
}

void OutcomeHold::Take() noexcept {
  // A relaxed add is enough, because the caller already holds a reference, so the object cannot be
  // deleted in the meantime.
  if (outcome_ != nullptr) outcome_->holders_.fetch_add(1, std::memory_order_relaxed);
}

void OutcomeHold::Release() noexcept {
  // acq_rel on the decrement orders every holder's earlier writes before the delete. The delete is
  // done by the holder that sees the count drop from 1.
  if (outcome_ != nullptr && outcome_->holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete outcome_;
  }
  // Cleared in every case, so a second Release on the same hold does nothing.
  outcome_ = nullptr;
}

std::int32_t Report(Called called) noexcept {
  // Dropping any followed copy first makes the thread's error describe this call. This may delete
  // the outcome if the copy thread has already let go.
  last_error.background = {};
  last_error.failure = std::move(called.failure);
  try {
    last_error.text = ComposeText(last_error.failure);
  } catch (const std::bad_alloc&) {
    // Reached only when composing fails for lack of memory. The failure itself is kept, so the
    // code stays right.
    last_error.text.clear();  // the static sentence will do
  }
  return called.value;
}

std::int32_t ReportBackground(OutcomeHold outcome) noexcept {
  // Clears the thread's own failure so that only the copy's outcome counts. It returns 1, the
  // export's result for a copy that has started.
  last_error.failure = {};
  last_error.text.clear();
  last_error.background = std::move(outcome);
  return 1;
}

std::int32_t LastErrorCode() noexcept {
  const auto [failure, text] = Current();
  // 0 while a followed copy still runs, because Current gives no failure then.
  return failure != nullptr ? static_cast<std::int32_t>(failure->reason) : 0;
}

const char* ErrorText(std::int32_t code) noexcept {
  const auto [failure, text] = Current();
  // The detailed text is returned only for the code that is the current last error. Any other
  // code, or a last error with empty text, gets the static sentence.
  if (failure != nullptr && static_cast<std::int32_t>(failure->reason) == code && !text->empty()) {
    return text->c_str();
  }
  return ReasonSentence(code);
}

const char* ReasonSentence(std::int32_t code) noexcept {
  // Negative codes and codes from kReasonCount up get a fixed sentence, so the result is never
  // null.
  if (code < 0 || code >= kReasonCount) return "unknown error code";
  return kSentences[code];
}

}  // namespace vork::api
