/*
 * Turns a message body into an escaped, checked frame (BuildFrame) and back (FrameReceiver).
 * Sending writes the start byte, the two length bytes, the body and the check byte through
 * MustEscape and EscapeByte. Receiving pulls raw bytes from a ByteSource into raw_. It hunts for a
 * start byte, unescapes each following byte, recomputes the check and, for a body starting 0x78,
 * inflates it into message_. index_ and count_ carry unread bytes from one Next() to the next.
 * Each refused frame is recorded through Refuse.
 */
#include "frame_codec.h"

#include <algorithm>
#include <cstring>

namespace vork::link {

namespace {

// First body byte that marks a compressed body.
constexpr std::byte kCompressedMark{0x78};
// Bit inverted in an escaped byte, e.g. 0x0A travels as 0x7E 0x2A.
constexpr std::byte kEscapeFlip{0x20};

}  // namespace

// The set includes the start byte 0x02 and the escape prefix 0x7E themselves, so neither appears
// bare inside a frame.
bool MustEscape(std::byte value) {
  switch (std::to_integer<unsigned>(value)) {
    case 0x02:
    case 0x0A:
    case 0x0D:
    case 0x1B:
    case 0x7E:
      return true;
    default:
      return false;
  }
}

int EscapeByte(std::byte* destination, std::byte value) {
  if (MustEscape(value)) {
    destination[0] = kEscapePrefix;
    destination[1] = value ^ kEscapeFlip;
    return 1;
  }
  destination[0] = value;
  return 0;
}

std::size_t BuildFrame(std::span<const std::byte> body, std::span<std::byte> frame) {
  // The start byte at the next step is written without a room check, so an empty frame is refused
  // here.
  if (body.size() > kMaxMessageBytes || frame.empty()) return 0;
  std::size_t at = 0;
  auto put = [&](std::byte value) {
    const std::size_t need = MustEscape(value) ? 2 : 1;
    // Room is checked before writing, so an escaped byte is never split across the end of frame.
    if (frame.size() - at < need) return false;
    at += 1 + static_cast<std::size_t>(EscapeByte(frame.data() + at, value));
    return true;
  };
  frame[at++] = kStartByte;
  const auto lo = static_cast<std::byte>(body.size() & 0xFF);
  const auto hi = static_cast<std::byte>(body.size() >> 8);
  // Example: a body {0x01, 0x02, 0x03} gives lo 0x03, hi 0x00 and seed 0xFC. XOR of the body gives
  // check 0xFC, and the frame is 02 03 00 01 7E 22 03 FC, 8 bytes.
  std::byte check = ~lo ^ hi;
  if (!put(lo) || !put(hi)) return 0;
  for (std::byte value : body) {
    check ^= value;
    if (!put(value)) return 0;
  }
  return put(check) ? at : 0;
}

bool FrameReceiver::TakeRaw(std::byte& out) {
  if (index_ >= count_) {
    index_ = count_ = 0;
    // Each refill starts at raw_[0]. min keeps count_ inside raw_ even when a source reports more
    // than it was given.
    const std::size_t got = source_.ReadMore({raw_.data(), kReadLimitBytes});
    if (got == 0) return false;
    count_ = std::min(got, kReadLimitBytes);
  }
  out = raw_[index_++];
  return true;
}

bool FrameReceiver::NextFrameByte(std::byte& out) {
  std::byte value{};
  // A bare start byte inside a frame ends it as cut.
  if (!TakeRaw(value) || value == kStartByte) return false;
  if (value == kEscapePrefix) {
    // Whatever follows the escape byte is data, even a 0x02.
    if (!TakeRaw(value)) return false;
    value ^= kEscapeFlip;
  }
  out = value;
  return true;
}

bool FrameReceiver::Next() {
  drop_ = FrameDrop::kNone;
  // Bytes left from an earlier read are kept, so a second frame in the same read is taken without
  // reading again.
  if (!HasBufferedBytes()) {
    length_ = 0;
    compressed_ = false;
    index_ = 0;
    count_ = std::min(source_.ReadFirst({raw_.data(), kReadLimitBytes}), kReadLimitBytes);
    if (count_ == 0) return false;
  }
  return ReceiveFrame();
}

bool FrameReceiver::Refuse(FrameDrop why, std::size_t body_length) {
  drop_ = why;
  dropped_length_ = body_length;
  return false;
}

bool FrameReceiver::ReceiveFrame() {
  length_ = 0;
  compressed_ = false;
  // Hunt for the start byte among the bytes at hand only.
  for (;;) {
    if (index_ >= count_) {
      // No start byte among the buffered bytes: they are dropped and drop_ stays kNone.
      Discard();
      return false;
    }
    if (raw_[index_++] == kStartByte) break;
  }
  std::byte lo{}, hi{};
  // The length bytes travel escaped like body bytes.
  if (!NextFrameByte(lo) || !NextFrameByte(hi)) return Refuse(FrameDrop::kCut, 0);
  const std::size_t body_length =
      std::to_integer<std::size_t>(lo) | (std::to_integer<std::size_t>(hi) << 8);
  // Refused before any body byte is read.
  if (body_length > kMaxMessageBytes) return Refuse(FrameDrop::kLength, body_length);
  std::byte check = ~lo ^ hi;
  for (std::size_t i = 0; i < body_length; ++i) {
    std::byte value{};
    if (!NextFrameByte(value)) return Refuse(FrameDrop::kCut, body_length);
    check ^= value;
    message_[i] = value;
  }
  std::byte sent_check{};
  if (!NextFrameByte(sent_check)) return Refuse(FrameDrop::kCut, body_length);
  if (sent_check != check) return Refuse(FrameDrop::kCheck, body_length);
  // An empty body carries no message.
  if (body_length == 0) return Refuse(FrameDrop::kLength, 0);
  if (message_[0] == kCompressedMark) {
    const std::size_t inflated =
        decompressor_.DecompressBody({message_.data(), body_length}, inflated_);
    if (inflated == 0) return Refuse(FrameDrop::kDecompress, body_length);
    // inflated_ is the same size as message_, so the copy fits.
    std::memcpy(message_.data(), inflated_.data(), inflated);
    length_ = inflated;
    compressed_ = true;
    return true;
  }
  length_ = body_length;
  return true;
}

}  // namespace vork::link
