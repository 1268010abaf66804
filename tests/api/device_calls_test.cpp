/*
 * Tests the device-information, ring and link-control calls against a simulated terminal, through
 * a call context opened in SetUp. A table pairs each record call with its request code, expected
 * payload and record size. The table-driven tests check three things for every entry: the request
 * log, that the answer is copied byte for byte into the caller's buffer, and that an answer of the
 * wrong length fails without touching the buffer. The other tests cover retries to a silent
 * terminal, ring text conversion and its length limit, and how init, uninit and baud changes move
 * or keep the link.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fixtures.h"
#include "remote_calls.h"
#include "terminal_service.h"

namespace vork::api {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::SimulatedTerminal;

// With retry_count 3, a call to a silent terminal sends four requests: the first attempt plus
// three retries.
constexpr auto kShort = link::ExchangeTiming{.response_timeout = 300ms, .retry_count = 3};

class DeviceCallsTest : public ::testing::Test {
 protected:
  // Every test relies on ctx_ already being open on this terminal's port, with compression flag 0.
  void SetUp() override { ASSERT_EQ(VorkInit(ctx_, terminal_.number(), 115200, 0).value, 1); }

  // What the simulated terminal answers to a request, for comparison.
  std::vector<std::byte> Expected(std::uint16_t code, std::span<const std::byte> payload) {
    return termsim::TerminalService(terminal_.root()).Answer(code, 0, payload);
  }

  // Members are initialised in declaration order, so terminal_ exists before ctx_ opens it and is
  // destroyed after ctx_.
  SimulatedTerminal terminal_;
  link::CallContext ctx_{kShort};
};

struct RecordCall {
  const char* name;
  std::uint16_t code;
  std::vector<std::byte> payload;
  // The exact answer length the call accepts, which is also the number of bytes it writes into the
  // caller's record.
  std::size_t record_bytes;
  std::function<std::int32_t(link::CallContext&, void*)> call;
};

// The store-information entry sends its argument 0xDEADBEEF as four little-endian bytes, EF BE AD
// DE.
std::vector<RecordCall> RecordCalls() {
  return {
      {"version", 0, {}, 12, [](auto& c, void* r) { return GetVersion(c, r).value; }},
      {"memory status", 1, {}, 12, [](auto& c, void* r) { return GlobalMemoryStatus(c, r).value; }},
      {"power status",
       2,
       {},
       24,
       [](auto& c, void* r) { return GetSystemPowerStatus(c, r).value; }},
      {"store information", 3, Bytes({0xEF, 0xBE, 0xAD, 0xDE}), 8,
       [](auto& c, void* r) { return GetStoreInformation(c, r, 0xDEADBEEF).value; }},
      {"system information", 4, {}, 80, [](auto& c, void* r) { return GetSystemInfo(c, r).value; }},
  };
}

TEST_F(DeviceCallsTest, EachCallSendsItsPayloadAndCopiesTheWholeAnswer) {
  for (const auto& call : RecordCalls()) {
    SCOPED_TRACE(call.name);
    terminal_.sim().ClearLog();
    // Eight 0xCC guard bytes follow the record, so any write past record_bytes shows up in the
    // last check.
    std::vector<std::byte> record(call.record_bytes + 8, std::byte{0xCC});
    ASSERT_EQ(call.call(ctx_, record.data()), 1);
    const auto requests = terminal_.sim().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, call.code);
    EXPECT_EQ(requests[0].payload, call.payload);
    const auto expected = Expected(call.code, call.payload);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), record.begin()));
    EXPECT_TRUE(std::all_of(record.begin() + static_cast<long>(call.record_bytes), record.end(),
                            [](std::byte b) { return b == std::byte{0xCC}; }))
        << "nothing written past the record";
  }
}

TEST_F(DeviceCallsTest, AnAnswerOfAnyOtherLengthFailsAtOnceAndLeavesTheRecord) {
  for (const auto& call : RecordCalls()) {
    for (int delta : {-1, +1}) {
      SCOPED_TRACE(std::string(call.name) + (delta < 0 ? " short" : " long"));
      terminal_.sim().ClearFaults();
      terminal_.sim().ClearLog();
      // The terminal answers one byte short or one byte long; for the version call that is 11 or
      // 13 bytes against 12.
      termsim::Fault fault{termsim::Fault::Kind::kWrongLength,
                           static_cast<int>(call.record_bytes) + delta};
      terminal_.sim().AddFault(fault);
      std::vector<std::byte> record(call.record_bytes, std::byte{0xCC});
      EXPECT_EQ(call.call(ctx_, record.data()), 0);
      // One request only: a wrong length is not retried.
      EXPECT_EQ(terminal_.sim().Requests().size(), 1u);
      EXPECT_TRUE(std::all_of(record.begin(), record.end(),
                              [](std::byte b) { return b == std::byte{0xCC}; }));
    }
  }
}

TEST_F(DeviceCallsTest, SilentTerminalGetsRetryCountPlusOneRequests) {
  // The pattern makes the terminal ignore every request.
  terminal_.sim().AddFault(*termsim::ParseFault("ignore@*"));
  std::array<std::byte, 12> record{};
  EXPECT_EQ(GetVersion(ctx_, record.data()).value, 0);
  const auto requests = terminal_.sim().Requests();
  // Four requests: the first attempt plus kShort's three retries.
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].sequence, requests[i - 1].sequence + 1) << "each attempt its own number";
  }
}

TEST_F(DeviceCallsTest, RingSendsTheConvertedTextAndReturnsTheResultWord) {
  struct Case {
    const char* name;
    std::function<std::int32_t()> call;
    std::vector<std::byte> payload;
  };
  // The payload is a four-byte little-endian byte count followed by the UTF-8 text, with no
  // terminator. "hi é" is 5 bytes because é encodes as C3 A9, and the wide form is converted to
  // the same bytes.
  const std::vector<Case> cases = {
      {"empty wide text", [&] { return RingW(ctx_, u"").value; }, Bytes({0, 0, 0, 0})},
      {"wide text", [&] { return RingW(ctx_, u"hi \u00E9").value; },
       Bytes({5, 0, 0, 0, 'h', 'i', ' ', 0xC3, 0xA9})},
      {"8-bit text", [&] { return Ring(ctx_, "hi \xC3\xA9").value; },
       Bytes({5, 0, 0, 0, 'h', 'i', ' ', 0xC3, 0xA9})},
  };
  for (const auto& c : cases) {
    terminal_.sim().ClearLog();
    EXPECT_EQ(c.call(), 1) << c.name;
    const auto requests = terminal_.sim().Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].code, 24);
    EXPECT_EQ(requests[0].payload, c.payload) << c.name;
  }
  EXPECT_EQ(terminal_.sim().Rings().back(), "hi \xC3\xA9");
}

TEST_F(DeviceCallsTest, TooLongRingTextIsRefusedWithNothingSent) {
  // The limit applies to the converted bytes. 259 'r' units are accepted and 260 are refused, and
  // 130 copies of é are also refused because they make 260 UTF-8 bytes.
  const std::u16string fits(259, u'r');
  const std::u16string too_long(260, u'r');
  EXPECT_EQ(RingW(ctx_, fits.c_str()).value, 1);
  terminal_.sim().ClearLog();
  EXPECT_EQ(RingW(ctx_, too_long.c_str()).value, 0);
  EXPECT_EQ(Ring(ctx_, std::string(256, 'r').c_str()).value, 0);
  EXPECT_EQ(RingW(ctx_, std::u16string(130, u'\u00E9').c_str()).value, 0) << "260 bytes in UTF-8";
  EXPECT_EQ(RingW(ctx_, nullptr).value, 0);
  // The simulator logs requests on its own thread, so the pause gives any stray request time to
  // appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(terminal_.sim().Requests().empty());
}

TEST_F(DeviceCallsTest, LinkControlKeepsItsSettingsOnFailure) {
  link::CallContext fresh(kShort);
  EXPECT_EQ(fresh.link().compression(), 1) << "compression is on after load";
  ::setenv("VORK_COM9", "/nonexistent", 1);
  EXPECT_EQ(VorkInit(fresh, 9, 115200, 0).value, 0);
  ::unsetenv("VORK_COM9");
  EXPECT_EQ(fresh.link().compression(), 1) << "a failed init keeps the flag";
  ::unsetenv("VORK_COM0");
  EXPECT_EQ(SetBaudrate(fresh, 9600).value, 0) << "COM0 has no device";
  // Uninit on a closed link still reports success, even when repeated.
  EXPECT_EQ(VorkUninit(fresh).value, 1);
  EXPECT_EQ(VorkUninit(fresh).value, 1);

  // The open context answers at the new rate, compressed, then closes.
  EXPECT_EQ(SetBaudrate(ctx_, 57600).value, 1);
  EXPECT_EQ(ctx_.link().baud_rate(), 57600);
  // The nonzero flag 7 turns compression on, as the next request shows.
  EXPECT_EQ(VorkInit(ctx_, terminal_.number(), 115200, 7).value, 1);
  std::array<std::byte, 12> record{};
  EXPECT_EQ(GetVersion(ctx_, record.data()).value, 1);
  EXPECT_TRUE(terminal_.sim().Requests().back().compressed);
  EXPECT_EQ(VorkUninit(ctx_).value, 1);
  EXPECT_EQ(GetVersion(ctx_, record.data()).value, 0) << "no link, no answer";
}

// Init on an open link moves it: the old device is let go (another program
// may take it) and the requests go to the new one.
TEST_F(DeviceCallsTest, InitOnAnOpenLinkMovesItToTheNewPort) {
  SimulatedTerminal other(8);
  std::array<std::byte, 12> record{};
  ASSERT_EQ(GetVersion(ctx_, record.data()).value, 1);
  ASSERT_EQ(VorkInit(ctx_, other.number(), 115200, 0).value, 1);
  ASSERT_EQ(GetVersion(ctx_, record.data()).value, 1);
  // Each terminal saw exactly one request, code 0, so the second call went only to the new port.
  EXPECT_EQ(terminal_.Codes(), std::vector<int>{0});
  EXPECT_EQ(other.Codes(), std::vector<int>{0});
  link::CallContext second(kShort);
  EXPECT_EQ(VorkInit(second, terminal_.number(), 115200, 0).value, 1) << "the first device is free";
}

}  // namespace
}  // namespace vork::api
