#include "fast_recovery.h"

#include <gtest/gtest.h>

#include <array>

#include "wire.h"

namespace vork::link {
namespace {

using namespace std::chrono_literals;

std::array<std::byte, 8> ReadRequest(std::uint32_t count) {
  std::array<std::byte, 8> payload{};
  put_u32le(std::span(payload).subspan(4), count);
  return payload;
}

TEST(FastRecovery, OnlyChunksHaveALargestAnswer) {
  EXPECT_EQ(LargestChunkAnswer(Command::kReadChunk, ReadRequest(1024)), 1032u);
  EXPECT_EQ(LargestChunkAnswer(Command::kReadChunk, ReadRequest(100)), 108u);
  EXPECT_EQ(LargestChunkAnswer(Command::kReadChunk, ReadRequest(70000)), 1032u);
  EXPECT_EQ(LargestChunkAnswer(Command::kWriteChunk, {}), 8u);
  EXPECT_EQ(LargestChunkAnswer(Command::kSetFilePosToPre, {}), 4u);
  for (Command other : {Command::kCreateFile, Command::kDeleteFile, Command::kGetVersion,
                        Command::kCloseFile, Command::kSetFilePointer}) {
    EXPECT_FALSE(LargestChunkAnswer(other, {})) << static_cast<int>(other);
  }
}

// The wait: request and largest answer on the line, and the margin; never
// over the response time-out.
TEST(FastRecovery, ChunkWaitIsLineTimeAndMargin) {
  struct Case {
    std::size_t request_frame;
    std::size_t answer_payload;
    int baud;
    std::chrono::microseconds slowest;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds expected;
  };
  // A 1032-byte read answer: a body of 7 + 1032 + 11, every byte escaped,
  // 2107 bytes: 182.9 ms at 115200 baud; the 26-byte request 2.3 ms.
  const Case cases[] = {
      {26, 1032, 115200, 0us, 5000ms, 336ms},    // the least margin, 150 ms
      {26, 1032, 115200, 20ms, 5000ms, 336ms},   // 4 x 20 ms is less than 150
      {26, 1032, 115200, 100ms, 5000ms, 586ms},  // 4 x 100 ms
      {26, 1032, 115200, 100ms, 500ms, 500ms},   // never over the time-out
      {1076, 8, 115200, 0us, 5000ms, 249ms},     // a write chunk: its request dominates
      {26, 1032, 9600, 0us, 5000ms, 2372ms},     // a slow line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChunkWait(c.request_frame, c.answer_payload, c.baud, c.slowest, c.timeout),
              c.expected)
        << c.request_frame << " " << c.answer_payload << " " << c.baud << " " << c.slowest.count();
  }
}

TEST(FastRecovery, TheSlowestOfTheLast32Turnarounds) {
  Turnarounds kept;
  EXPECT_TRUE(kept.empty());
  kept.Add(900ms);
  for (int i = 0; i < 31; ++i) kept.Add(std::chrono::milliseconds(10 + i));
  EXPECT_EQ(kept.Slowest(), 900ms);
  kept.Add(5ms);  // the 900 ms one is 33rd from the end now
  EXPECT_EQ(kept.Slowest(), 40ms);
  kept.Add(-3ms);  // faster than the line allows: counts as none
  EXPECT_EQ(kept.Slowest(), 40ms);
  kept.Clear();
  EXPECT_TRUE(kept.empty());
}

}  // namespace
}  // namespace vork::link
