// The link's counters: what crossed the line and what became of it, counted
// since the link was last opened. Each is atomic, so the receiver thread,
// the calling thread and a reader need no common lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vork::link {

enum class Counter : std::size_t {
  kFramesSent,
  kBytesSent,           // on the wire, escapes included
  kFramesReceived,      // frames that passed the receiver's checks
  kBytesReceived,       // raw bytes read from the port
  kAnswersAccepted,     // taken by the attempt in flight and accepted by its call
  kAnswersUnmatched,    // another sequence number or code, or no attempt in flight
  kAnswersWrongLength,  // taken, but the call refused its payload length
  kDroppedCheck,        // check byte, or Adler-32 inside zlib
  kDroppedLength,       // length field 0 or over 2048
  kDroppedDecompress,   // not a zlib stream, or inflates to over 2048 bytes
  kDroppedBodyLength,   // a response whose body is not 7 + its payload length
  kDroppedCut,          // frame cut short (bare start byte, stall)
  kTimeouts,            // attempts that ran out of time (the short chunk wait included)
  kRetries,             // attempts after the first
  kRepositions,         // re-position requests sent before a repeated chunk
  kDamagedAnswers,      // fast recovery: attempts ended at once by a damaged frame
  kEarlyAttempts,       // fast recovery: chunk attempts ended by the short chunk wait
  kCount,
};

inline constexpr std::size_t kCounterCount = static_cast<std::size_t>(Counter::kCount);
using CounterValues = std::array<std::uint64_t, kCounterCount>;

class LinkCounters {
 public:
  void Add(Counter counter, std::uint64_t amount = 1) {
    values_[static_cast<std::size_t>(counter)].fetch_add(amount, std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t Get(Counter counter) const {
    return values_[static_cast<std::size_t>(counter)].load(std::memory_order_relaxed);
  }
  [[nodiscard]] CounterValues Snapshot() const {
    CounterValues out{};
    for (std::size_t i = 0; i < kCounterCount; ++i) {
      out[i] = values_[i].load(std::memory_order_relaxed);
    }
    return out;
  }
  void Reset() {
    for (auto& value : values_) value.store(0, std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::uint64_t>, kCounterCount> values_{};
};

}  // namespace vork::link
