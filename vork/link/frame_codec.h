// Frames: start byte 0x02, u16 little-endian body length (at most 2048), the
// body, and a check byte = NOT(length low) XOR length high XOR every body
// byte. After the start byte, 0x02, 0x0A, 0x0D, 0x1B and 0x7E travel as 0x7E
// followed by the value with bit 0x20 inverted, so a bare 0x02 always starts
// a frame. A body whose first byte is 0x78 is a zlib stream of the message.
//
// Sending is a pure function (BuildFrame); receiving is FrameReceiver, which
// pulls bytes from a ByteSource and treats every one of them as hostile:
// lengths are checked before anything is stored, nothing is written past its
// area, and a bad frame leaves no message behind. Its owner loops on Next().
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "compression.h"
#include "wire.h"

namespace vork::link {

inline constexpr std::byte kStartByte{0x02};
inline constexpr std::byte kEscapePrefix{0x7E};
inline constexpr std::size_t kFrameAreaBytes = 4096;
inline constexpr std::size_t kRawReceiveBytes = 4096;
inline constexpr std::size_t kReadLimitBytes = 4095;  // bytes taken by one read

// Whether value travels escaped after the start byte.
[[nodiscard]] bool MustEscape(std::byte value);

// Writes value at destination, escaped when it must be. Returns 1 when it
// wrote two bytes, 0 when it wrote one; the caller advances by 1 + result.
int EscapeByte(std::byte* destination, std::byte value);

// Frames body into frame and returns the frame length, or 0 when the body is
// longer than kMaxMessageBytes or the escaped frame does not fit.
[[nodiscard]] std::size_t BuildFrame(std::span<const std::byte> body, std::span<std::byte> frame);

// Where a receiver gets its bytes from; each read returns how many bytes it
// put into `into` (at most into.size(), which is at most kReadLimitBytes).
class ByteSource {
 public:
  // The read when the receiver holds no unread byte: waits for the first
  // byte as the owner decides (a receiver thread without bound, until it is
  // told to stop). 0: nothing came. By default the same as ReadMore.
  virtual std::size_t ReadFirst(std::span<std::byte> into) { return ReadMore(into); }
  // Inside a frame: waits a bounded time for more bytes; 0 means the frame
  // has stalled or the source stopped.
  virtual std::size_t ReadMore(std::span<std::byte> into) = 0;

 protected:
  ~ByteSource() = default;
};

// Why the receiver refused a frame.
enum class FrameDrop {
  kNone,        // no frame was refused (a good frame, or bytes without a start byte)
  kCut,         // cut short: a bare start byte, or no more bytes within the gap budget
  kLength,      // length field 0 or above 2048
  kCheck,       // check byte differs
  kDecompress,  // a 0x78 body that is not a zlib stream, or inflates to over 2048 bytes
};

class FrameReceiver {
 public:
  explicit FrameReceiver(ByteSource& source) : source_(source) {}

  // The next frame: reads from the source first when no byte is buffered
  // (ReadFirst), then takes one frame from the first unread byte on: skips
  // bytes before a start byte, reads more (ReadMore) while the frame goes
  // on, checks and, for a body starting 0x78, decompresses it. True when
  // message() holds a good non-empty message; false when nothing came, the
  // bytes at hand held no start byte, or the frame was bad (message() is
  // empty then). Bytes after the frame stay buffered for the next call.
  [[nodiscard]] bool Next();
  [[nodiscard]] std::span<const std::byte> message() const { return {message_.data(), length_}; }
  // Whether the last good frame carried a compressed body.
  [[nodiscard]] bool was_compressed() const { return compressed_; }
  // Why the last Next() refused a frame (kNone after a good one), and how
  // many body bytes that frame's length field announced.
  [[nodiscard]] FrameDrop last_drop() const { return drop_; }
  [[nodiscard]] std::size_t dropped_body_length() const { return dropped_length_; }

  [[nodiscard]] bool HasBufferedBytes() const { return index_ < count_; }
  // Forgets the buffered bytes (a new line, or bytes read past the receiver).
  void Discard() { index_ = count_ = 0; }

 private:
  // One frame from the bytes at hand, reading more inside it.
  [[nodiscard]] bool ReceiveFrame();
  // One unescaped byte of the frame; false when a bare start byte comes or
  // no more bytes arrive.
  [[nodiscard]] bool NextFrameByte(std::byte& out);
  [[nodiscard]] bool TakeRaw(std::byte& out);
  [[nodiscard]] bool Refuse(FrameDrop why, std::size_t body_length);

  ByteSource& source_;
  std::array<std::byte, kRawReceiveBytes> raw_{};
  std::size_t index_ = 0;
  std::size_t count_ = 0;
  std::array<std::byte, kMaxMessageBytes> message_{};
  std::size_t length_ = 0;
  bool compressed_ = false;
  FrameDrop drop_ = FrameDrop::kNone;
  std::size_t dropped_length_ = 0;
  std::array<std::byte, kMaxMessageBytes> inflated_{};
  Decompressor decompressor_;
};

}  // namespace vork::link
