// Fast recovery: how long a chunk exchange waits for its answer when the
// caller has asked for it (QMT_SetFastRecovery).
//
// A read or write chunk, and the re-position before a repeated one, may be
// sent again safely, so their attempts need not wait out the whole response
// time-out: at most the line time of the request, plus the line time of the
// largest answer they can get at the link's baud rate, plus a margin learnt
// from the terminal's turnarounds on this link (four times the slowest of
// the last 32, at least 150 ms), never longer than the response time-out.
// Until a turnaround has been seen there is nothing to learn from, and the
// full time-out holds.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "protocol.h"

namespace vork::link {

inline constexpr std::size_t kTurnaroundsKept = 32;
inline constexpr std::chrono::milliseconds kLeastChunkMargin{150};
inline constexpr int kMarginPerTurnaround = 4;

// The last turnarounds of a link: from the request leaving to its answer
// arriving, less the line time of both. The request side's own.
class Turnarounds {
 public:
  void Add(std::chrono::microseconds turnaround);
  void Clear();
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] std::chrono::microseconds Slowest() const;

 private:
  std::array<std::chrono::microseconds, kTurnaroundsKept> values_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// The time bytes take on the line: 10 bits each (8N1) at baud.
[[nodiscard]] std::chrono::microseconds LineTime(std::size_t bytes, int baud);

// The longest frame a message with this payload can make: compressed (a
// stored deflate block with its zlib wrapping is at most 11 bytes longer)
// and every byte escaped.
[[nodiscard]] std::size_t LargestFrameBytes(std::size_t payload_bytes);

// The largest answer payload of a chunk exchange (read chunk: 8 + the count
// asked; write chunk: 8; re-position: 4); nothing for every other code,
// whose attempts keep the full time-out.
[[nodiscard]] std::optional<std::size_t> LargestChunkAnswer(Command code,
                                                            std::span<const std::byte> payload);

// How long a chunk attempt waits: see above.
[[nodiscard]] std::chrono::milliseconds ChunkWait(std::size_t request_frame_bytes,
                                                  std::size_t answer_payload_bytes, int baud,
                                                  std::chrono::microseconds slowest_turnaround,
                                                  std::chrono::milliseconds response_timeout);

}  // namespace vork::link
