/*
 * Works out how long a chunk attempt waits under fast recovery. Turnarounds keeps the last 32
 * turnarounds in a ring. LineTime turns bytes into line time at a baud rate, and LargestFrameBytes
 * gives a message's worst-case frame. LargestChunkAnswer picks the largest answer payload for each
 * chunk code. ChunkWait adds these two line times to a margin from the slowest turnaround, capped
 * at the response time-out.
 */
#include "fast_recovery.h"

#include <algorithm>

#include "wire.h"

namespace vork::link {

namespace {

constexpr std::size_t kBitsPerByte = 10;           // start, 8 data, stop
constexpr std::size_t kDeflateOverheadBytes = 11;  // zlib header, stored block, Adler-32
constexpr std::size_t kFrameOverheadBytes = 7;  // start, length and check, the last three escaped

}  // namespace

void Turnarounds::Add(std::chrono::microseconds turnaround) {
  // Values below zero are kept as zero. Once 32 are kept, each new one overwrites the oldest.
  values_[next_] = std::max(turnaround, std::chrono::microseconds(0));
  next_ = (next_ + 1) % values_.size();
  count_ = std::min(count_ + 1, values_.size());
}

// The old values stay in place; count_ of 0 hides them, since Slowest scans only count_ slots.
void Turnarounds::Clear() {
  count_ = 0;
  next_ = 0;
}

std::chrono::microseconds Turnarounds::Slowest() const {
  std::chrono::microseconds slowest{0};
  for (std::size_t i = 0; i < count_; ++i) slowest = std::max(slowest, values_[i]);
  return slowest;
}

std::chrono::microseconds LineTime(std::size_t bytes, int baud) {
  if (baud <= 0) return std::chrono::microseconds(0);
  const auto bits = static_cast<long long>(bytes * kBitsPerByte);
  // A baud rate of zero or below gives zero line time. Otherwise the result is rounded up: 10
  // bytes at 9600 baud is 100 bits, 10417 µs.
  return std::chrono::microseconds((bits * 1'000'000 + baud - 1) / baud);
}

std::size_t LargestFrameBytes(std::size_t payload_bytes) {
  const std::size_t body = kHeaderBytes + payload_bytes + kDeflateOverheadBytes;
  // The body is doubled because every byte may be escaped. A 100-byte payload gives 7 + 2 ×
  // (kHeaderBytes + 111) bytes.
  return kFrameOverheadBytes + 2 * body;
}

std::optional<std::size_t> LargestChunkAnswer(Command code, std::span<const std::byte> payload) {
  switch (code) {
    case Command::kReadChunk: {
      // A payload too short to hold a count is assumed to ask for a full chunk.
      if (payload.size() < kChunkHeadBytes) return kChunkHeadBytes + kChunkBytes;
      // The count is read little-endian at offset 4 and capped at kChunkBytes.
      const std::size_t count = get_u32le(payload.subspan(4));
      return kChunkHeadBytes + std::min(count, kChunkBytes);
    }
    case Command::kWriteChunk:
      return kChunkHeadBytes;
    case Command::kSetFilePosToPre:
      return kWordBytes;
    default:
      return std::nullopt;
  }
}

std::chrono::milliseconds ChunkWait(std::size_t request_frame_bytes,
                                    std::size_t answer_payload_bytes, int baud,
                                    std::chrono::microseconds slowest_turnaround,
                                    std::chrono::milliseconds response_timeout) {
  // The margin is 4 times the slowest turnaround but at least 150 ms: a slowest of 20 ms gives 150
  // ms, one of 50 ms gives 200 ms.
  const auto margin = std::max<std::chrono::microseconds>(
      kLeastChunkMargin, kMarginPerTurnaround * slowest_turnaround);
  const auto wait = LineTime(request_frame_bytes, baud) +
                    LineTime(LargestFrameBytes(answer_payload_bytes), baud) + margin;
  // The wait is rounded up to whole milliseconds, then capped at the response time-out.
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(wait), response_timeout);
}

}  // namespace vork::link
