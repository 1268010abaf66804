/*
 * Tests the framing layer. BuildFrame wraps a body in a start byte, two little-endian length
 * bytes, the escaped body and a check byte. EscapeByte writes the two-byte form of a special
 * value. FrameReceiver rebuilds messages from whatever reads a ByteSource hands it. Golden frames
 * pin the exact wire bytes. ScriptedSource plays back prepared reads, so ReceiveAll can drive a
 * receiver the way a receiver thread would: over a random round trip cut at random read
 * boundaries, over edge cases of the line, at the length limit, and with zlib-compressed bodies
 * made by compress2.
 */
#include "frame_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <random>
#include <vector>

#include "fixtures.h"

namespace vork::link {
namespace {

using testing::Bytes;
using testing::RandomBytes;

// An empty result means that BuildFrame refused the body, which the round-trip test asserts
// against.
std::vector<std::byte> Frame(std::span<const std::byte> body) {
  std::array<std::byte, kFrameAreaBytes> frame{};
  const std::size_t n = BuildFrame(body, frame);
  return {frame.begin(), frame.begin() + static_cast<long>(n)};
}

// A body paired with the exact bytes it must become on the wire.
struct GoldenFrame {
  const char* name;
  std::vector<std::byte> body;
  std::vector<std::byte> wire;
};

std::vector<GoldenFrame> GoldenFrames() {
  auto response = Bytes({0x11, 0x00, 0x00, 0x01, 0x00, 0x0C, 0x00});
  // The body is padded with zeros to 19 bytes. Its wire form is built as a start byte, the length
  // 19 as 0x13 0x00, the body, and the check byte.
  response.resize(19);
  auto response_wire = Bytes({0x02, 0x13, 0x00});
  response_wire.insert(response_wire.end(), response.begin(), response.end());
  response_wire.push_back(std::byte{0xF0});
  return {
      {"version request", Bytes({0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}),
       Bytes({0x02, 0x07, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE9})},
      {"empty body", {}, Bytes({0x02, 0x00, 0x00, 0xFF})},
      {"escaped length and body",
       Bytes({0x10, 0x01, 0x00, 0x7E, 0x00, 0x06, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}),
       Bytes({0x02, 0x7E, 0x2D, 0x00, 0x10, 0x01, 0x00, 0x7E, 0x5E, 0x00,
              0x06, 0x00, 0x01, 0x7E, 0x22, 0x03, 0x04, 0x05, 0x06, 0x9C})},
      {"escaped check byte", Bytes({0xF4}), Bytes({0x02, 0x01, 0x00, 0xF4, 0x7E, 0x2A})},
      {"all five escaped values", Bytes({0x02, 0x0A, 0x0D, 0x1B, 0x7E}),
       Bytes({0x02, 0x05, 0x00, 0x7E, 0x22, 0x7E, 0x2A, 0x7E, 0x2D, 0x7E, 0x3B, 0x7E, 0x5E, 0x9A})},
      {"version response", response, response_wire},
  };
}

TEST(BuildFrame, GoldenFrames) {
  for (const auto& golden : GoldenFrames()) {
    EXPECT_EQ(Frame(golden.body), golden.wire) << golden.name;
  }
}

TEST(BuildFrame, RefusesBodiesThatDoNotFit) {
  std::array<std::byte, kFrameAreaBytes> frame{};
  // One byte over kMaxMessageBytes is refused on length alone.
  const std::vector<std::byte> too_long(kMaxMessageBytes + 1);
  EXPECT_EQ(BuildFrame(too_long, frame), 0u);
  // 2048 escaped bytes need 4103 bytes on the wire, more than the area.
  const std::vector<std::byte> all_escaped(kMaxMessageBytes, std::byte{0x7E});
  EXPECT_EQ(BuildFrame(all_escaped, frame), 0u);
  const std::vector<std::byte> plain(kMaxMessageBytes, std::byte{0x41});
  // Plain bytes need no escapes: a start byte, two length bytes, the body and a check byte, which
  // is 2052 bytes for a 2048-byte body.
  EXPECT_EQ(BuildFrame(plain, frame), 1 + 2 + kMaxMessageBytes + 1);
}

TEST(EscapeByte, EscapesExactlyTheFiveValues) {
  // Every byte value is checked. The return value counts the bytes written beyond the first: 1 for
  // the five special values, each sent as 0x7E and value ^ 0x20, and 0 for all others.
  for (int value = 0; value < 256; ++value) {
    std::byte out[2]{};
    const bool special =
        value == 0x02 || value == 0x0A || value == 0x0D || value == 0x1B || value == 0x7E;
    const int wrote = EscapeByte(out, static_cast<std::byte>(value));
    EXPECT_EQ(wrote, special ? 1 : 0) << value;
    if (special) {
      EXPECT_EQ(out[0], std::byte{0x7E});
      EXPECT_EQ(std::to_integer<int>(out[1]), value ^ 0x20);
    } else {
      EXPECT_EQ(std::to_integer<int>(out[0]), value);
    }
  }
}

// Hands out prepared reads one at a time, as a port would; counts the reads
// made inside a frame.
class ScriptedSource final : public ByteSource {
 public:
  // Reads are handed out in order, one prepared entry per call.
  explicit ScriptedSource(std::vector<std::vector<std::byte>> reads)
      : reads_(reads.begin(), reads.end()) {}
  std::size_t ReadFirst(std::span<std::byte> into) override { return Take(into); }
  // Only ReadMore is counted, so calls() counts the reads made after a frame has begun.
  std::size_t ReadMore(std::span<std::byte> into) override {
    ++calls_;
    return Take(into);
  }
  [[nodiscard]] std::size_t calls() const { return calls_; }
  [[nodiscard]] std::size_t left() const { return reads_.size(); }

 private:
  std::size_t Take(std::span<std::byte> into) {
    if (reads_.empty()) return 0;
    auto next = std::move(reads_.front());
    reads_.pop_front();
    // Anything in an entry beyond the span's size is dropped, not kept for the next read.
    const std::size_t n = std::min(next.size(), into.size());
    std::copy_n(next.begin(), n, into.begin());
    return n;
  }

  std::deque<std::vector<std::byte>> reads_;
  std::size_t calls_ = 0;
};

// Receives every frame in the reads, as a receiver thread loops.
std::vector<std::vector<std::byte>> ReceiveAll(std::vector<std::vector<std::byte>> reads) {
  std::vector<std::vector<std::byte>> messages;
  ScriptedSource source(std::move(reads));
  FrameReceiver receiver(source);
  // The loop ends once neither the source nor the receiver holds a byte. A Next that returns false
  // with bytes left just goes round again.
  while (receiver.HasBufferedBytes() || source.left() > 0) {
    if (receiver.Next()) {
      // The message is copied out, so the result does not depend on the receiver's buffer.
      messages.emplace_back(receiver.message().begin(), receiver.message().end());
    }
  }
  return messages;
}

std::vector<std::byte> Concat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ReceiveFrame, RoundTripOfRandomMessagesCoversEveryByteValue) {
  // A fixed seed makes the bodies and the read cuts the same on every run.
  std::mt19937 random(42);
  std::vector<std::vector<std::byte>> sent;
  std::vector<std::byte> stream;
  std::array<bool, 256> seen{};
  for (int i = 0; i < 300; ++i) {
    // Body lengths range from 1 to kMaxMessageBytes, with content seeded by the loop index.
    auto body = RandomBytes(1 + random() % kMaxMessageBytes, static_cast<unsigned>(i));
    // The receiver treats a body that begins with 0x78 as a zlib stream, as CompressedBodies
    // shows, so such a first byte is replaced.
    if (body[0] == std::byte{0x78}) body[0] = std::byte{0x11};  // plain, not a zlib stream
    for (auto b : body) seen[std::to_integer<std::size_t>(b)] = true;
    const auto wire = Frame(body);
    ASSERT_FALSE(wire.empty());
    stream.insert(stream.end(), wire.begin(), wire.end());
    sent.push_back(std::move(body));
  }
  // This confirms that the random bodies did cover all 256 values, so every escaped value has made
  // the trip.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
  // Cut the stream at random read boundaries of up to 4095 bytes.
  std::vector<std::vector<std::byte>> reads;
  for (std::size_t at = 0; at < stream.size();) {
    // Each read is 1 to kReadLimitBytes long, and the last one is clipped to what remains.
    const std::size_t n = std::min<std::size_t>(1 + random() % kReadLimitBytes, stream.size() - at);
    reads.emplace_back(stream.begin() + static_cast<long>(at),
                       stream.begin() + static_cast<long>(at + n));
    at += n;
  }
  EXPECT_EQ(ReceiveAll(reads), sent);
}

TEST(ReceiveFrame, EdgeCasesOfTheLine) {
  const auto message = Bytes({0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
  const auto wire = Frame(message);
  const auto escaped_body = Bytes({0x11, 0x02, 0x00, 0x7E, 0x00, 0x00, 0x00});
  const auto escaped = Frame(escaped_body);  // 02 07 00 11 7E 22 00 7E 5E 00 00 00 check
  auto bad_check = wire;
  // Only the check byte changes, so the frame ends where it should but fails its check.
  bad_check.back() ^= std::byte{0x01};
  struct Case {
    const char* name;
    std::vector<std::vector<std::byte>> reads;
    std::vector<std::vector<std::byte>> expected;
  };
  const std::vector<Case> cases = {
      {"noise before the start byte", {Concat({Bytes({0x0D, 0x0A, 0x41, 0xFF}), wire})}, {message}},
      {"start byte last in one read",
       {Bytes({0x33, 0x02}), {wire.begin() + 1, wire.end()}},
       {message}},
      {"split between escape and partner",
       {{escaped.begin(), escaped.begin() + 5}, {escaped.begin() + 5, escaped.end()}},
       {escaped_body}},
      {"two frames in one read", {Concat({wire, escaped})}, {message, escaped_body}},
      {"a bad frame does not hide the next one in the same read",
       {Concat({bad_check, wire})},
       {message}},
      {"frame with an empty body carries nothing", {Concat({Frame({}), wire})}, {message}},
      {"frame that stops early", {{wire.begin(), wire.end() - 2}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReceiveAll(c.reads), c.expected) << c.name;
}

TEST(ReceiveFrame, EscapeBytePartnerIsDataEvenWhenItIsTheStartByte) {
  // 0x7E 0x02 inside a frame is 0x22, and the frame goes on.
  const auto body = Bytes({0x11, 0x22, 0x00});
  // The length is 3, and the body byte 0x22 travels as 0x7E 0x02.
  auto wire = Bytes({0x02, 0x03, 0x00, 0x11, 0x7E, 0x02, 0x00});
  // The check byte is the complement of the low length byte, XORed with the high length byte and
  // every body byte.
  wire.push_back(std::byte{static_cast<unsigned char>(~0x03 ^ 0x00 ^ 0x11 ^ 0x22)});
  EXPECT_EQ(ReceiveAll({wire}), std::vector<std::vector<std::byte>>{body});
}

TEST(ReceiveFrame, BareStartByteEndsTheFrameAndTheFrameItBeginsIsLost) {
  const auto message = Bytes({0x11, 0x05, 0x00, 0x09, 0x00, 0x00, 0x00});
  const auto wire = Frame(message);
  // A frame cut short by the start of another: neither is taken, but a third
  // one after them still is.
  auto cut = std::vector<std::byte>(wire.begin(), wire.begin() + 6);
  EXPECT_EQ(ReceiveAll({Concat({cut, wire})}), std::vector<std::vector<std::byte>>{});
  EXPECT_EQ(ReceiveAll({Concat({cut, wire, wire})}), std::vector<std::vector<std::byte>>{message});
}

TEST(ReceiveFrame, LengthAbove2048IsRefusedBeforeAnyBodyByte) {
  // 2049 = 0x0801: the frame is refused without asking the line for a body.
  ScriptedSource source({Bytes({0x02, 0x01, 0x08}), RandomBytes(3000, 1)});
  FrameReceiver receiver(source);
  EXPECT_FALSE(receiver.Next());
  // The refusal came from the bytes of the first read alone; ReadMore was never asked for the
  // body.
  EXPECT_EQ(source.calls(), 0u);
  // 2048 itself is a valid length.
  std::vector<std::byte> body(kMaxMessageBytes, std::byte{0x41});
  body[0] = std::byte{0x11};
  EXPECT_EQ(ReceiveAll({Frame(body)}), std::vector<std::vector<std::byte>>{body});
}

std::vector<std::byte> Deflate(std::span<const std::byte> input) {
  // compressBound gives the worst-case size; compress2 at level 6 then sets length to the real
  // size, and the vector is cut to it.
  uLongf length = compressBound(input.size());
  std::vector<std::byte> out(length);
  compress2(reinterpret_cast<Bytef*>(out.data()), &length,
            reinterpret_cast<const Bytef*>(input.data()), input.size(), 6);
  out.resize(length);
  return out;
}

TEST(ReceiveFrame, CompressedBodies) {
  auto message = Bytes({0x11, 0x00, 0x00, 0x01, 0x00, 0x0C, 0x00});
  message.resize(19);
  auto bad_adler = Deflate(message);
  // Flipping the last byte of the zlib stream spoils its Adler-32 trailer. Frame then computes the
  // check byte over the spoiled body, so only decompression can reject it.
  bad_adler.back() ^= std::byte{0xFF};
  // 2049 bytes inflate past the 2048-byte limit, even though their compressed form fits.
  std::vector<std::byte> big(2049, std::byte{0x11});
  struct Case {
    const char* name;
    std::vector<std::byte> body;
    std::vector<std::vector<std::byte>> expected;
  };
  const std::vector<Case> cases = {
      {"zlib stream of a response", Deflate(message), {message}},
      {"wrong Adler-32 with a right check byte", bad_adler, {}},
      {"0x78 but not a zlib stream", Bytes({0x78, 0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}), {}},
      {"inflates past 2048 bytes", Deflate(big), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReceiveAll({Frame(c.body)}), c.expected) << c.name;
}

}  // namespace
}  // namespace vork::link
