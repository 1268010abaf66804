/*
 * Runs the request/response exchanges of one link. BuildRequest puts an attempt in flight under
 * exchange_mutex_. On the receiver thread, SignalMessage hands each response to TakeResponse,
 * which copies a match and marks it taken, then sets response_event_. WaitResponse loops on that
 * event until the attempt is taken, damaged, unanswerable or past its deadline. Transact drives
 * the attempts, choosing each wait through WaitOfAttempt and feeding turnarounds back through
 * LearnTurnaround.
 */
#include "exchange.h"

#include <cstring>

namespace vork::link {

CallContext::CallContext(ExchangeTiming timing) : timing_(timing) {}

CallContext::~CallContext() {
  // The receiver must be gone before the events it sets.
  link_.ClosePort();
}

ExchangeTiming CallContext::timing() const {
  // The lock lets set_timing run on any thread; Transact copies the timing once per call, so a
  // change applies from the next call on.
  std::lock_guard lock(timing_mutex_);
  return timing_;
}

void CallContext::set_timing(ExchangeTiming timing) {
  std::lock_guard lock(timing_mutex_);
  timing_ = timing;
}

std::span<const std::byte> CallContext::BuildRequest(Command code, PayloadPieces payload) {
  // Clearing the whole area leaves nothing of an earlier, longer request past the new payload.
  std::memset(request_.data(), 0, request_.size());
  // The counter advances for every attempt, sent or not. Only its low 16 bits go on the wire, so a
  // counter of 0x10000 sends sequence 0.
  ++sequence_counter_;
  const auto code_value = static_cast<std::uint16_t>(code);
  const auto sequence = static_cast<std::uint16_t>(sequence_counter_ & 0xFFFF);
  std::size_t at = kHeaderBytes;
  // Empty pieces are skipped. Staying within the area relies on the caller's bound on the total;
  // Transact checks it before building.
  for (auto piece : payload) {
    if (piece.empty()) continue;
    std::memcpy(request_.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  // The header comes last because the payload length is known only once the pieces are copied: at
  // - kHeaderBytes.
  WriteHeader(request_,
              {kTypeRequest, code_value, sequence, static_cast<std::uint16_t>(at - kHeaderBytes)});
  {
    // The flags are cleared and the new code and sequence are set under one lock, so the receiver
    // never pairs the new expectation with the old taken_ or damaged_.
    std::lock_guard lock(exchange_mutex_);
    in_flight_ = true;
    taken_ = false;
    damaged_ = false;
    expected_code_ = code_value;
    expected_sequence_ = sequence;
  }
  return {request_.data(), at};
}

bool CallContext::LinkCanAnswer() const { return link_.receiving() || link_.half_open(); }

// Clearing in_flight_ under the lock makes TakeResponse refuse anything later. The returned taken_
// catches a response that came after the last check.
bool CallContext::EndAttempt() {
  std::lock_guard lock(exchange_mutex_);
  in_flight_ = false;
  return taken_;
}

CallContext::Wait CallContext::WaitResponse(std::chrono::steady_clock::time_point deadline,
                                            bool end_on_damage) {
  for (;;) {
    // Taken before the checks: a close or a response that comes between a
    // check and the wait still ends the wait.
    const auto ticket = response_event_.InterruptTicket();
    {
      std::lock_guard lock(exchange_mutex_);
      // in_flight_ is cleared under the same lock that saw taken_, so nothing more is taken for
      // this attempt.
      if (taken_) {
        in_flight_ = false;
        return Wait::kTaken;
      }
      if (end_on_damage && damaged_) {
        in_flight_ = false;
        return Wait::kDamaged;
      }
    }
    // EndAttempt runs before kNotOpen or kTimeout is reported, so a response taken at the last
    // moment still wins as kTaken.
    if (!LinkCanAnswer()) return EndAttempt() ? Wait::kTaken : Wait::kNotOpen;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return EndAttempt() ? Wait::kTaken : Wait::kTimeout;
    // Rounding up keeps the wait from ending before the deadline: 0.4 ms left waits 1 ms, not 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (response_event_.WaitFor(left, ticket) ==
        platform::ManualResetEvent::WaitResult::kSignalled) {
      // Every response sets the event; whether it was this attempt's is
      // looked at above.
      response_event_.Reset();
    }
  }
}

CallContext::Taking CallContext::TakeResponse(std::span<const std::byte> message) {
  // The length checks need no shared state, so they run before the lock.
  if (message.size() < kHeaderBytes) return Taking::kBodyLength;
  const MessageHeader header = ReadHeader(message);
  // The payload length field must describe the body that carried it.
  if (header.payload_length > kMaxPayloadBytes) return Taking::kBodyLength;
  // A body one byte longer or shorter than the header plus its stated payload counts as damage
  // (kBodyLength), not as a mismatch.
  if (message.size() != kHeaderBytes + header.payload_length) return Taking::kBodyLength;
  std::lock_guard lock(exchange_mutex_);
  // A late answer, or a second copy of one already taken, never overwrites the payload the caller
  // may be reading.
  if (!in_flight_ || taken_) return Taking::kNotMatching;
  if (header.code != expected_code_ || header.sequence != expected_sequence_) {
    return Taking::kNotMatching;
  }
  // The whole area is zeroed, so bytes past the new payload are never left from an earlier answer.
  std::memset(response_payload_.data(), 0, response_payload_.size());
  std::memcpy(response_payload_.data(), message.data() + kHeaderBytes, header.payload_length);
  response_payload_length_ = header.payload_length;
  taken_ = true;
  // Arrival time and body size are kept for LearnTurnaround, which reads them under this lock.
  taken_at_ = std::chrono::steady_clock::now();
  taken_body_bytes_ = message.size();
  return Taking::kTaken;
}

void CallContext::AnswerDamaged() {
  {
    std::lock_guard lock(exchange_mutex_);
    // Damage counts only while an attempt still waits for its answer.
    if (!in_flight_ || taken_) return;
    damaged_ = true;
  }
  // Wakes a waiter that ends attempts on damage; any other waits on.
  if (fast_recovery()) response_event_.Interrupt();
}

void CallContext::FrameDropped(FrameDrop why) {
  // Only check-byte and decompression drops count as a damaged answer; any other reason leaves the
  // attempt waiting.
  if (why == FrameDrop::kCheck || why == FrameDrop::kDecompress) AnswerDamaged();
}

void CallContext::LearnTurnaround(std::chrono::steady_clock::time_point sent_at,
                                  std::size_t request_frame_bytes) {
  std::chrono::steady_clock::time_point arrived;
  std::size_t answer_body = 0;
  {
    std::lock_guard lock(exchange_mutex_);
    arrived = taken_at_;
    answer_body = taken_body_bytes_;
  }
  const int baud = link_.baud_rate();
  // The answer's frame: its body and four bytes around it, escapes aside.
  const auto lines = LineTime(request_frame_bytes, baud) + LineTime(answer_body + 4, baud);
  // The generation changes when the link is opened again, so turnarounds from the earlier opening
  // are dropped before the new one is added.
  if (turnarounds_generation_ != link_.generation()) {
    turnarounds_.Clear();
    turnarounds_generation_ = link_.generation();
  }
  // A result below zero, from line time over-estimated by escapes, is kept as zero by
  // Turnarounds::Add.
  turnarounds_.Add(std::chrono::duration_cast<std::chrono::microseconds>(arrived - sent_at) -
                   lines);
}

std::optional<std::chrono::microseconds> CallContext::SlowestTurnaround() {
  // Turnarounds from an older generation are ignored even before LearnTurnaround clears them.
  if (turnarounds_generation_ != link_.generation() || turnarounds_.empty()) return std::nullopt;
  return turnarounds_.Slowest();
}

void CallContext::SignalMessage() {
  const std::byte type =
      link_.WithReceivedFrame([&](std::span<const std::byte> message, bool compressed) {
        // An empty message yields type 0, so neither event is set.
        if (message.empty()) return std::byte{0};
        if (message[0] == kTypeResponse) {
          const Taking taking = TakeResponse(message);
          if (taking == Taking::kNotMatching) link_.counters().Add(Counter::kAnswersUnmatched);
          // A response whose body length is wrong is both counted and treated as a damaged answer.
          if (taking == Taking::kBodyLength) {
            link_.counters().Add(Counter::kDroppedBodyLength);
            AnswerDamaged();
          }
          if (link_.trace().on()) TraceReceived(message, compressed, taking);
        } else if (link_.trace().on()) {
          TraceReceived(message, compressed, std::nullopt);
        }
        return message[0];
      });
  // The events are set after the callback returns, so TakeResponse has released its lock. Every
  // response sets response_event_, matching or not.
  if (type == kTypeRequest) request_event_.Set();
  if (type == kTypeResponse) response_event_.Set();
}

void CallContext::TraceReceived(std::span<const std::byte> message, bool compressed,
                                std::optional<Taking> taking) {
  Trace& trace = link_.trace();
  const char* body = compressed ? "compressed" : "plain";
  // TraceReceived is reached only for non-empty messages, so message[0] exists here.
  if (message.size() < kHeaderBytes) {
    trace.Line("<- %zu-byte %s message, type 0x%02X: dropped, shorter than its header",
               message.size(), body, std::to_integer<unsigned>(message[0]));
    return;
  }
  const MessageHeader header = ReadHeader(message);
  if (!taking) {
    trace.Line("<- type 0x%02X code %u seq %u payload %u %s: ignored, not an answer",
               std::to_integer<unsigned>(header.type), header.code, header.sequence,
               header.payload_length, body);
    return;
  }
  switch (*taking) {
    case Taking::kTaken:
      trace.Line("<- code %u seq %u payload %u %s: accepted", header.code, header.sequence,
                 header.payload_length, body);
      return;
    case Taking::kBodyLength:
      trace.Line("<- code %u seq %u payload %u %s: dropped, a body of %zu bytes is not 7 + %u",
                 header.code, header.sequence, header.payload_length, body, message.size(),
                 header.payload_length);
      return;
    case Taking::kNotMatching:
      break;
  }
  // The lock is taken so the expected code and sequence shown belong to one attempt.
  std::lock_guard lock(exchange_mutex_);
  if (in_flight_ && !taken_) {
    trace.Line(
        "<- code %u seq %u payload %u %s: not matching (the attempt waits for code %u seq %u)",
        header.code, header.sequence, header.payload_length, body, expected_code_,
        expected_sequence_);
  } else {
    trace.Line("<- code %u seq %u payload %u %s: not matching (no attempt waits)", header.code,
               header.sequence, header.payload_length, body);
  }
}

// Interrupting makes WaitResponse wake and re-check LinkCanAnswer at once.
void CallContext::LinkStopped() { response_event_.Interrupt(); }

namespace {

// How long one attempt waits for its answer, and whether that is the short
// wait of a chunk under fast recovery.
struct AttemptWait {
  std::chrono::milliseconds wait;
  bool short_chunk_wait = false;
};

AttemptWait WaitOfAttempt(CallContext& ctx, Command code, std::span<const std::byte> request,
                          const ExchangeTiming& timing, bool fast) {
  if (fast) {
    // The chunk answer size is read from the request's payload, past its header.
    const auto answer = LargestChunkAnswer(code, request.subspan(kHeaderBytes));
    const auto slowest = ctx.SlowestTurnaround();
    // A code that is not a chunk exchange, or no turnaround learnt yet, keeps the full time-out.
    if (answer && slowest) {
      const auto wait = ChunkWait(ctx.link().last_frame_bytes(), *answer, ctx.link().baud_rate(),
                                  *slowest, timing.response_timeout);
      // ChunkWait is capped at the time-out, so the wait is marked short only when it is strictly
      // less.
      return {wait, wait < timing.response_timeout};
    }
  }
  return {timing.response_timeout};
}

}  // namespace

Outcome Transact(CallContext& ctx, Command code, PayloadPieces payload,
                 FunctionRef<bool(std::span<const std::byte>)> accepts,
                 FunctionRef<bool()> before_retry) {
  const ExchangeTiming timing = ctx.timing();
  const int retry_count = timing.retry_count;
  // A negative retry count stops the call before any request is built, so the sequence counter is
  // unchanged.
  if (retry_count < 0) return Outcome::kStopped;
  std::size_t payload_length = 0;
  for (auto piece : payload) payload_length += piece.size();
  // An oversized payload stops the call here, which keeps BuildRequest's precondition.
  if (payload_length > kMaxPayloadBytes) return Outcome::kStopped;

  LinkCounters& counters = ctx.link().counters();
  Trace& trace = ctx.link().trace();
  const bool fast = ctx.fast_recovery();
  // Set-position requests issued from inside a retry hook are counted as re-positions.
  const bool reposition = code == Command::kSetFilePosToPre && ctx.in_retry_hook();
  const auto number = static_cast<unsigned>(code);
  // A link that cannot answer still runs every attempt, without sending or
  // waiting: each one takes its sequence number, so the numbers later
  // requests carry do not depend on whether the link was open.
  bool not_open = false;
  // A retry count of 3 runs attempts 0 to 3: four requests.
  for (int attempt = 0; attempt <= retry_count; ++attempt) {
    if (attempt > 0) {
      // The scope makes in_retry_hook() true while before_retry runs, so a set-position call made
      // inside it counts as a re-position.
      CallContext::RetryHookScope hook(ctx);
      if (!before_retry()) return Outcome::kStopped;
    }
    const auto request = ctx.BuildRequest(code, payload);
    const unsigned sequence = ctx.CurrentSequence() & 0xFFFF;
    // A lost request shows up as a missing response.
    const bool sent = !not_open && ctx.link().SendFrame(request);
    // Only what reached the line counts: a link that cannot answer repeats
    // nothing.
    if (sent && attempt > 0) counters.Add(Counter::kRetries);
    if (sent && reposition) counters.Add(Counter::kRepositions);
    // The deadline counts from after SendFrame returns.
    const auto sent_at = std::chrono::steady_clock::now();
    const AttemptWait wait = WaitOfAttempt(ctx, code, request, timing, fast);
    // Fast recovery also decides whether a damaged answer ends the attempt.
    switch (ctx.WaitResponse(sent_at + wait.wait, fast)) {
      case CallContext::Wait::kTaken:
        // Only an answer to a request that actually went out teaches a turnaround.
        if (sent) ctx.LearnTurnaround(sent_at, ctx.link().last_frame_bytes());
        // A refused payload ends the call at once, with no further attempt.
        if (!accepts(ctx.response_payload())) {
          counters.Add(Counter::kAnswersWrongLength);
          if (trace.on()) {
            trace.Line("code %u seq %u: the call refuses a payload of %zu bytes", number, sequence,
                       ctx.response_payload().size());
          }
          return Outcome::kWrongLength;
        }
        counters.Add(Counter::kAnswersAccepted);
        return Outcome::kAccepted;
      case CallContext::Wait::kNotOpen:
        if (!not_open && trace.on()) {
          trace.Line("code %u seq %u: the link is not open, no answer can come", number, sequence);
        }
        // Once set, this stays for the rest of the call: later attempts build requests but send
        // none.
        not_open = true;
        break;
      case CallContext::Wait::kDamaged:
        counters.Add(Counter::kDamagedAnswers);
        if (trace.on()) {
          trace.Line("code %u seq %u: its answer arrived damaged, the attempt ends", number,
                     sequence);
        }
        break;
      case CallContext::Wait::kTimeout:
        counters.Add(Counter::kTimeouts);
        // A time-out of the short chunk wait is counted as an early attempt as well as a time-out.
        if (wait.short_chunk_wait) counters.Add(Counter::kEarlyAttempts);
        if (trace.on()) {
          trace.Line("code %u seq %u: time-out, no answer within %lld ms%s", number, sequence,
                     static_cast<long long>(wait.wait.count()),
                     wait.short_chunk_wait ? " (the short chunk wait)" : "");
        }
        break;
    }
  }
  // After the last attempt: kNotOpen if any attempt found the link unable to answer, else
  // kNoResponse.
  return not_open ? Outcome::kNotOpen : Outcome::kNoResponse;
}

Outcome Transact(CallContext& ctx, Command code, PayloadPieces payload,
                 FunctionRef<bool(std::span<const std::byte>)> accepts) {
  // With no hook, every retry goes ahead.
  return Transact(ctx, code, payload, accepts, [] { return true; });
}

}  // namespace vork::link
