// Request/response exchange and the call context.
//
// Every remote operation is one exchange: a request message (type 0x10, the
// command code, the next sequence number, the payload) and the terminal's
// response (type 0x11, code and sequence number echoed). The CallContext is
// the process-wide state of those exchanges: the link, the two events the
// receiver sets, the sequence counter, the request being sent and the last
// accepted payload.
//
// Transact() is the attempt loop that every call goes through: up to
// 1 + retry count attempts, each a fresh request with the next sequence
// number. Only the attempt in flight can take a response, and only one that
// echoes its code and sequence number with a body of exactly 7 + its
// payload length: anything else (a late answer to an earlier attempt or
// call, say) is discarded on arrival, and the attempt goes on waiting for
// its own answer until its time-out. A terminal that serves its requests in
// order and once answers too late therefore costs one attempt, never the
// calls after it. A time-out leads to the next attempt; a taken response
// whose payload the call does not accept ends the call at once.
//
// Threads: the request side (BuildRequest, WaitResponse, Transact) belongs to
// whoever holds call_mutex(). The receiver thread matches each response
// against the attempt in flight (under the exchange lock), copies a match
// into the response payload area and wakes the waiter; the attempt is no
// longer in flight from then on, so the area stays as the caller found it.
// A closing link interrupts a wait at once: no response can come on a
// closed link.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>

#include "events.h"
#include "fast_recovery.h"
#include "function_ref.h"
#include "link.h"
#include "protocol.h"
#include "wire.h"

namespace vork::link {

struct ExchangeTiming {
  std::chrono::milliseconds response_timeout{5000};
  int retry_count = 3;
};

// The request payload: pieces sent one after the other, unchanged on every
// attempt (the write chunk's header and its data, say).
using PayloadPieces = std::initializer_list<std::span<const std::byte>>;

class CallContext final : public LinkOwner {
 public:
  explicit CallContext(ExchangeTiming timing = {});
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  [[nodiscard]] Link& link() { return link_; }
  [[nodiscard]] const Link& link() const { return link_; }
  // The time-out and retry count every call from the next one on uses. Any
  // thread; never blocks beyond a short lock.
  [[nodiscard]] ExchangeTiming timing() const;
  void set_timing(ExchangeTiming timing);
  // Fast recovery (off until set): a damaged answer ends its attempt at
  // once, and chunk attempts wait only as long as the line needs (see
  // fast_recovery.h). Returns the previous setting. Any thread.
  bool SetFastRecovery(bool on) { return fast_recovery_.exchange(on); }
  [[nodiscard]] bool fast_recovery() const { return fast_recovery_.load(); }
  // Held by every exported call for its whole run; recursive so that a call
  // may use another (an 8-bit form its wide form, a copy the file calls).
  [[nodiscard]] std::recursive_mutex& call_mutex() { return call_mutex_; }

  // Builds the request for code in the context's own area: type, code, the
  // next sequence number, the payload pieces one after the other and their
  // length, and puts the attempt in flight: from now on a response that
  // echoes this code and sequence number is taken. The pieces must add up
  // to at most kMaxPayloadBytes. The message stays valid until the next
  // BuildRequest.
  [[nodiscard]] std::span<const std::byte> BuildRequest(Command code, PayloadPieces payload);
  enum class Wait { kTaken, kTimeout, kDamaged, kNotOpen };
  // Waits until the attempt in flight has taken its response (kTaken; the
  // payload is in response_payload()) or the deadline passes (kTimeout).
  // kNotOpen at once when the link is Closed or stops receiving (closed
  // under the call, or its device hung up): no answer can come. With
  // end_on_damage, kDamaged as soon as a frame arrives whole but damaged
  // (check byte, decompression, body length): the answer was lost on the
  // way. Responses that do not match are discarded meanwhile. The attempt
  // is over when this returns: a response that comes later is never taken.
  [[nodiscard]] Wait WaitResponse(std::chrono::steady_clock::time_point deadline,
                                  bool end_on_damage = false);
  // What the attempt just taken says about the terminal's turnaround: the
  // time from sent_at (its request written) to its answer's arrival, less
  // the line time of both. Kept for the chunk waits of fast recovery.
  void LearnTurnaround(std::chrono::steady_clock::time_point sent_at,
                       std::size_t request_frame_bytes);
  // The slowest turnaround learnt on the link as it is now open; nothing
  // before the first.
  [[nodiscard]] std::optional<std::chrono::microseconds> SlowestTurnaround();
  // The sequence counter as it stands: the value whose low 16 bits the most
  // recent request carried.
  [[nodiscard]] std::uint32_t CurrentSequence() const { return sequence_counter_; }
  [[nodiscard]] std::span<const std::byte> response_payload() const {
    return {response_payload_.data(), response_payload_length_};
  }

  [[nodiscard]] platform::ManualResetEvent& request_event() { return request_event_; }
  [[nodiscard]] platform::ManualResetEvent& response_event() { return response_event_; }

  // Test seam: where the counter stands before the next request.
  void set_sequence_counter(std::uint32_t value) { sequence_counter_ = value; }

  // Whether the request side is inside a retry hook (the re-position before
  // a repeated chunk); the request side's own.
  [[nodiscard]] bool in_retry_hook() const { return retry_hook_depth_ > 0; }
  class RetryHookScope {
   public:
    explicit RetryHookScope(CallContext& ctx) : ctx_(ctx) { ++ctx_.retry_hook_depth_; }
    ~RetryHookScope() { --ctx_.retry_hook_depth_; }
    RetryHookScope(const RetryHookScope&) = delete;
    RetryHookScope& operator=(const RetryHookScope&) = delete;

   private:
    CallContext& ctx_;
  };

 private:
  void SignalMessage() override;
  void FrameDropped(FrameDrop why) override;
  void LinkStopped() override;
  // On the receiver thread: a frame arrived whole but damaged.
  void AnswerDamaged();
  [[nodiscard]] bool LinkCanAnswer() const;
  // On the receiver thread: takes a response for the attempt in flight, or
  // says why not.
  enum class Taking { kTaken, kNotMatching, kBodyLength };
  Taking TakeResponse(std::span<const std::byte> message);
  // One trace line for a message received; taking: what became of an
  // answer (nothing for other types).
  void TraceReceived(std::span<const std::byte> message, bool compressed,
                     std::optional<Taking> taking);
  // Ends the attempt in flight; true when it had taken its response.
  bool EndAttempt();

  // Declared before the link so that they outlive its receiver thread.
  platform::ManualResetEvent request_event_;
  platform::ManualResetEvent response_event_;
  std::recursive_mutex call_mutex_;
  mutable std::mutex timing_mutex_;
  ExchangeTiming timing_;
  Link link_{*this};
  std::uint32_t sequence_counter_ = 0;  // the request side's own
  int retry_hook_depth_ = 0;            // likewise
  Turnarounds turnarounds_;             // likewise
  std::uint64_t turnarounds_generation_ = 0;
  std::atomic<bool> fast_recovery_{false};
  std::array<std::byte, kMaxMessageBytes> request_{};

  // The attempt in flight, shared with the receiver thread.
  std::mutex exchange_mutex_;
  bool in_flight_ = false;
  bool taken_ = false;    // the attempt in flight took its response
  bool damaged_ = false;  // a damaged frame arrived while it was in flight
  std::chrono::steady_clock::time_point taken_at_;
  std::size_t taken_body_bytes_ = 0;
  std::uint16_t expected_code_ = 0;
  std::uint16_t expected_sequence_ = 0;
  // Written by the receiver only while an attempt is in flight, read by the
  // request side only once its attempt is over.
  std::size_t response_payload_length_ = 0;
  std::array<std::byte, kMaxMessageBytes> response_payload_{};
};

enum class Outcome {
  kAccepted,     // a matching response that the call accepts
  kWrongLength,  // a matching response that the call refuses: failed at once
  kNoResponse,   // every attempt timed out or was answered by a mismatch
  kNotOpen,      // the link is Closed, was closed under the call, or its device hung up
  kStopped,      // the retry hook refused to go on, or nothing could be sent
};

// The attempt loop. `accepts` judges the payload of a matching response;
// `before_retry`, when given, runs before every attempt after the first and
// ends the loop with kStopped when it returns false. On kAccepted the
// payload is in ctx.response_payload().
[[nodiscard]] Outcome Transact(CallContext& ctx, Command code, PayloadPieces payload,
                               FunctionRef<bool(std::span<const std::byte>)> accepts,
                               FunctionRef<bool()> before_retry);
[[nodiscard]] Outcome Transact(CallContext& ctx, Command code, PayloadPieces payload,
                               FunctionRef<bool(std::span<const std::byte>)> accepts);

// An acceptance rule for responses of one exact payload length.
[[nodiscard]] inline auto ExactLength(std::size_t length) {
  return [length](std::span<const std::byte> payload) { return payload.size() == length; };
}

}  // namespace vork::link
