/*
 * Tests the attempt loop of Transact against a terminal that the test drives by hand over a
 * virtual serial pair. ExchangeTest opens COM7 at 115200 with compression off. Call runs Transact
 * on its own thread under the context's call mutex and insists on an exact payload length.
 * Meanwhile ManualTerminal reads the framed requests from the far end through its own
 * FrameReceiver and writes back whatever answer a test chooses. The fixture's context allows 400
 * ms per attempt and 3 retries, so a silent terminal sees four requests. The tests pin sequence
 * numbering, which answers are discarded, how time-outs fall, and how a close or a hang-up ends a
 * call.
 */
#include "exchange.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "fixtures.h"

namespace vork::link {
namespace {

using namespace std::chrono_literals;
using testing::VirtualSerialPair;

// One decoded message as the terminal sees it: the header parsed from the front, and every byte
// after kHeaderBytes as payload.
struct Request {
  MessageHeader header;
  std::vector<std::byte> payload;
};

// The test plays the terminal by hand: reads requests, writes any answer.
class ManualTerminal final : private ByteSource {
 public:
  // Only a reference is kept, so the pair must outlive the terminal; the fixture declares pair_
  // before terminal_ for that reason.
  explicit ManualTerminal(VirtualSerialPair& pair) : pair_(pair) {}

  // Spins on the receiver until a whole frame arrives or the deadline passes. A nullopt result is
  // how tests prove that no request went out within a window.
  std::optional<Request> NextRequest(std::chrono::milliseconds timeout = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (frames_.Next()) {
        const auto message = frames_.message();
        // The message is split at kHeaderBytes: ReadHeader decodes the front, and the rest is
        // copied out as the payload.
        return Request{ReadHeader(message), {message.begin() + kHeaderBytes, message.end()}};
      }
    }
    return std::nullopt;
  }

  // Sends a message with the given header; the body carries `payload`.
  void Answer(MessageHeader header, std::span<const std::byte> payload) {
    // The buffer starts at header size so that WriteHeader fills the front, and the payload is
    // appended after it.
    std::vector<std::byte> message(kHeaderBytes);
    WriteHeader(message, header);
    message.insert(message.end(), payload.begin(), payload.end());
    std::array<std::byte, kFrameAreaBytes> frame{};
    // BuildFrame returns 0 for a body it refuses. The ASSERT then returns from this helper only,
    // not from the calling test.
    const std::size_t n = BuildFrame(message, frame);
    ASSERT_GT(n, 0u);
    // Only the first n bytes of the frame area form the wire frame.
    pair_.Send(std::span(frame).first(n));
  }

  // Builds the answer a waiting attempt accepts: response type, the request's own code and
  // sequence, and a length field equal to the body size. Every payload byte is 0x5A.
  void AnswerRight(const Request& request, std::size_t payload_length) {
    const std::vector<std::byte> payload(payload_length, std::byte{0x5A});
    Answer({kTypeResponse, request.header.code, request.header.sequence,
            static_cast<std::uint16_t>(payload_length)},
           payload);
  }

 private:
  // Waits at most 100 ms for the far end to become readable. On a time-out or an error it returns
  // 0, so the receiver yields without a frame and NextRequest can check its deadline again.
  std::size_t ReadMore(std::span<std::byte> into) override {
    pollfd in = {pair_.far_end(), POLLIN, 0};
    if (::poll(&in, 1, 100) <= 0) return 0;
    const ssize_t n = ::read(pair_.far_end(), into.data(), into.size());
    // A read error or end of file also counts as no bytes.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  VirtualSerialPair& pair_;
  // Declared after pair_, so it is built only once the reference that ReadMore reads through is
  // set.
  FrameReceiver frames_{*this};
};

// True once the event is set, within the time given.
bool WaitUntilSet(const platform::ManualResetEvent& event, std::chrono::milliseconds timeout = 2s) {
  // The event is only inspected through IsSet, so the helper polls every 2 ms up to the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!event.IsSet()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 7 is the number the fixture's pair was built with; if this open fails, the test stops.
    ASSERT_TRUE(ctx_.link().OpenPort(7, 115200));
    // With compression off, requests go out as plain frames.
    ctx_.link().SetCompression(0);
  }

  // Runs one call of the attempt loop that insists on `length` payload bytes.
  std::future<Outcome> Call(std::size_t length, Command code = Command::kGetVersion) {
    // launch::async forces a separate thread, so the test thread can play the terminal at the same
    // time. The lambda captures this, and the future's destructor blocks until the call ends, so
    // the fixture outlives it.
    return std::async(std::launch::async, [this, length, code] {
      // The lock is held for the whole Transact, so calls on this context run one at a time.
      std::lock_guard lock(ctx_.call_mutex());
      return Transact(ctx_, code, {}, ExactLength(length));
    });
  }

  VirtualSerialPair pair_{7};
  // 400 ms per attempt and 3 retries make four attempts in all, as
  // SilentTerminalGetsOneRequestPerAttempt shows.
  CallContext ctx_{{.response_timeout = 400ms, .retry_count = 3}};
  ManualTerminal terminal_{pair_};
};

// Sequence numbers count attempts, not calls. The unanswered first attempt takes 1 and its retry
// takes 2. After the port is closed and reopened, the next call goes on with 3, because the
// counter lives in the context and not in the port.
TEST_F(ExchangeTest, SequenceNumbersCountEveryAttemptAndSurviveReopening) {
  auto call = Call(12);
  for (int expected : {1, 2}) {
    const auto request = terminal_.NextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.sequence, expected);
    EXPECT_EQ(request->header.type, kTypeRequest);
    // Only the retry is answered, which proves that it went out under a new number.
    if (expected == 2) terminal_.AnswerRight(*request, 12);  // the first one goes unanswered
  }
  EXPECT_EQ(call.get(), Outcome::kAccepted);

  ctx_.link().ClosePort();
  ASSERT_TRUE(ctx_.link().OpenPort(7, 115200));
  ctx_.link().SetCompression(0);
  call = Call(12);
  const auto request = terminal_.NextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header.sequence, 3);
  terminal_.AnswerRight(*request, 12);
  EXPECT_EQ(call.get(), Outcome::kAccepted);
}

TEST_F(ExchangeTest, SequenceNumberWrapsAfter65535AndTheAnswerToZeroCounts) {
  // Starting from 65534, the next request carries 65535 and the one after it carries 0 in the
  // 16-bit header field. An answer echoing 0 must still be accepted.
  ctx_.set_sequence_counter(65534);
  for (int expected : {65535, 0}) {
    auto call = Call(12);
    const auto request = terminal_.NextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header.sequence, expected);
    terminal_.AnswerRight(*request, 12);
    EXPECT_EQ(call.get(), Outcome::kAccepted);
  }
  // After two calls the 32-bit counter reads 65536, while the wire shows only its low 16 bits.
  EXPECT_EQ(ctx_.CurrentSequence(), 65536u) << "the counter itself keeps all 32 bits";
}

// Whatever does not match the attempt in flight is discarded on arrival;
// the attempt keeps waiting, takes its own answer when it comes, and no
// second request goes out.
TEST_F(ExchangeTest, AnswersThatDoNotMatchAreDiscardedAndTheAttemptWaitsOn) {
  // Each case builds a header from the live request, plus a body whose size may differ from that
  // header's length field.
  struct Case {
    const char* name;
    std::function<MessageHeader(const Request&)> header;
    std::size_t body_payload;  // payload bytes the body carries
  };
  const auto right = [](const Request& r) {
    return MessageHeader{kTypeResponse, r.header.code, r.header.sequence, 12};
  };
  const std::vector<Case> cases = {
      {"stale sequence number",
       [](const Request& r) {
         // The cast keeps the value 16 bits wide; a sequence of 0 would wrap to 65535.
         return MessageHeader{kTypeResponse, r.header.code,
                              static_cast<std::uint16_t>(r.header.sequence - 1), 12};
       },
       12},
      {"other command code",
       [](const Request& r) {
         return MessageHeader{kTypeResponse, 4, r.header.sequence, 12};
       },
       12},
      {"payload length above 2041",
       [](const Request& r) {
         // The length field claims 2042, one above the limit, while the body carries 2041 bytes.
         return MessageHeader{kTypeResponse, r.header.code, r.header.sequence, 2042};
       },
       2041},
      {"body one byte short of its length field", right, 11},
      {"body one byte over its length field", right, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Call(12);
    const auto request = terminal_.NextRequest();
    ASSERT_TRUE(request);
    const std::vector<std::byte> payload(c.body_payload, std::byte{1});
    terminal_.Answer(c.header(*request), payload);
    // 150 ms is well under the 400 ms time-out. A request seen here would mean the mismatch had
    // ended the attempt early.
    EXPECT_FALSE(terminal_.NextRequest(150ms)) << "the attempt still waits";
    terminal_.AnswerRight(*request, 12);
    EXPECT_EQ(call.get(), Outcome::kAccepted);
    // After the accepted answer, nothing more may be sent.
    EXPECT_FALSE(terminal_.NextRequest(50ms)) << "one request only";
  }
}

// An answer that does not match ends nothing: without its own answer the
// attempt runs to its time-out, and the next one is a fresh request.
TEST_F(ExchangeTest, ADiscardedAnswerNeitherShortensNorStretchesTheAttempt) {
  using Clock = std::chrono::steady_clock;
  auto call = Call(12);
  const auto first = terminal_.NextRequest();
  ASSERT_TRUE(first);
  // Timing starts at the mismatched answer, so waited covers the span from the mismatch to the
  // retry.
  const auto sent = Clock::now();
  terminal_.Answer({kTypeResponse, first->header.code,
                    static_cast<std::uint16_t>(first->header.sequence + 7), 12},
                   std::vector<std::byte>(12));
  const auto second = terminal_.NextRequest();
  ASSERT_TRUE(second);
  const auto waited = Clock::now() - sent;
  // 50 ms of slack below 400 ms covers the delay between the send and reading the clock. The upper
  // bound catches an attempt whose timer was restarted by the mismatch.
  EXPECT_GE(waited, 350ms) << "the 400 ms time-out, not the mismatch, ended the attempt";
  EXPECT_LT(waited, 1500ms);
  // The retry takes the next number; the cast matches the 16-bit header field.
  EXPECT_EQ(second->header.sequence, static_cast<std::uint16_t>(first->header.sequence + 1));
  terminal_.AnswerRight(*second, 12);
  EXPECT_EQ(call.get(), Outcome::kAccepted);
}

TEST_F(ExchangeTest, WrongLengthEndsTheCallAfterOneRequest) {
  // Against ExactLength(12), answers of 11 and 13 bytes match in type, code and sequence. The call
  // must end with kWrongLength and not retry. 600 ms is longer than a 400 ms attempt, so a retry
  // would show up.
  for (std::size_t length : {11u, 13u}) {
    auto call = Call(12);
    const auto request = terminal_.NextRequest();
    ASSERT_TRUE(request);
    terminal_.AnswerRight(*request, length);
    EXPECT_EQ(call.get(), Outcome::kWrongLength);
    EXPECT_FALSE(terminal_.NextRequest(600ms)) << "no second request";
  }
}

TEST_F(ExchangeTest, LargestPayloadIsAcceptedWhole) {
  // 2041 is the largest payload, the same limit that the mismatch cases exceed by one.
  auto call = Call(2041);
  const auto request = terminal_.NextRequest();
  ASSERT_TRUE(request);
  terminal_.AnswerRight(*request, 2041);
  EXPECT_EQ(call.get(), Outcome::kAccepted);
  // The accepted payload is kept whole in the context.
  EXPECT_EQ(ctx_.response_payload().size(), 2041u);
}

TEST_F(ExchangeTest, SilentTerminalGetsOneRequestPerAttempt) {
  // A 1 s window is longer than one 400 ms attempt, so the loop ends only after the fourth and
  // last request.
  auto call = Call(12);
  std::vector<std::uint16_t> sequences;
  while (auto request = terminal_.NextRequest(1s)) sequences.push_back(request->header.sequence);
  EXPECT_EQ(call.get(), Outcome::kNoResponse);
  EXPECT_EQ(sequences, (std::vector<std::uint16_t>{1, 2, 3, 4}));
}

// An answer that comes after its attempt gave up is never taken: not by the
// next attempt of the same call, whose wait goes on, nor by the next call,
// even when it arrived while no one waited.
TEST_F(ExchangeTest, ALateAnswerIsNeverTaken) {
  {
    // A second request arrives only after the first attempt times out. Answering the first request
    // at that point shows that a late answer does not end the attempt now running.
    SCOPED_TRACE("during the next attempt");
    auto call = Call(12);
    const auto first = terminal_.NextRequest();
    ASSERT_TRUE(first);
    const auto second = terminal_.NextRequest();
    ASSERT_TRUE(second) << "the first attempt timed out";
    terminal_.AnswerRight(*first, 12);
    EXPECT_FALSE(terminal_.NextRequest(150ms)) << "the second attempt goes on waiting";
    terminal_.AnswerRight(*second, 12);
    EXPECT_EQ(call.get(), Outcome::kAccepted);
  }
  {
    // The call has already given up. The answer to its last request still sets the response event,
    // which WaitUntilSet confirms, but the next call sends its own request and waits for its own
    // answer.
    SCOPED_TRACE("after the call gave up");
    auto call = Call(12);
    std::optional<Request> last;
    while (auto request = terminal_.NextRequest(1s)) last = request;
    EXPECT_EQ(call.get(), Outcome::kNoResponse);
    ASSERT_TRUE(last);
    terminal_.AnswerRight(*last, 12);
    ASSERT_TRUE(WaitUntilSet(ctx_.response_event())) << "it arrived";
    auto next = Call(12);
    const auto own = terminal_.NextRequest();
    ASSERT_TRUE(own);
    EXPECT_FALSE(terminal_.NextRequest(150ms)) << "the old answer ended nothing";
    terminal_.AnswerRight(*own, 12);
    EXPECT_EQ(next.get(), Outcome::kAccepted);
  }
  {
    SCOPED_TRACE("unanswered, the next call runs out of time rather than take it");
    auto call = Call(12);
    std::optional<Request> last;
    while (auto request = terminal_.NextRequest(1s)) last = request;
    EXPECT_EQ(call.get(), Outcome::kNoResponse);
    ASSERT_TRUE(last);
    terminal_.AnswerRight(*last, 12);
    ASSERT_TRUE(WaitUntilSet(ctx_.response_event()));
    // A single 200 ms attempt with no retries, and nobody answers. kNoResponse shows that the late
    // answer already in place was not taken.
    ctx_.set_timing({.response_timeout = 200ms, .retry_count = 0});
    EXPECT_EQ(Call(12).get(), Outcome::kNoResponse);
  }
}

// Held but not configured, the link still sends, and no attempt ends
// before its time-out: a terminal that hears the requests gets them spaced
// as from a silent line, not in a burst.
TEST_F(ExchangeTest, HalfOpenLinkSendsEveryAttemptAndWaitsOutEach) {
  // The fixture's port is closed first so that a baud of 0 can be tried. The settings are refused,
  // but the device stays held.
  ctx_.link().ClosePort();
  ASSERT_FALSE(ctx_.link().OpenPort(7, 0));
  ASSERT_TRUE(ctx_.link().port_held());
  auto call = Call(12);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  while (terminal_.NextRequest(1s)) arrivals.push_back(std::chrono::steady_clock::now());
  EXPECT_EQ(call.get(), Outcome::kNoResponse);
  ASSERT_EQ(arrivals.size(), 4u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    // 300 ms sits under the 400 ms time-out, so each gap shows an attempt that waited rather than
    // one that failed at once.
    EXPECT_GE(arrivals[i] - arrivals[i - 1], 300ms) << "attempt " << i;
  }
}

TEST_F(ExchangeTest, NegativeRetryCountSendsNothing) {
  // The fixture's link gives up COM7, so the new context can hold the device.
  ctx_.link().ClosePort();
  CallContext never({.response_timeout = 100ms, .retry_count = -1});
  ASSERT_TRUE(never.link().OpenPort(7, 115200));
  // A retry count of -1 means no attempt at all; the call ends with kStopped.
  EXPECT_EQ(Transact(never, Command::kGetVersion, {}, ExactLength(12)), Outcome::kStopped);
  // Nothing reached the line.
  EXPECT_FALSE(terminal_.NextRequest(300ms));
}

TEST_F(ExchangeTest, RequestFromTheTerminalNeverEndsAWait) {
  auto call = Call(12);
  const auto first = terminal_.NextRequest();
  ASSERT_TRUE(first);
  const std::vector<std::byte> payload(12);
  // A message typed as a request, echoing the live request's code and sequence, sets
  // request_event. It does not end the wait, so the attempt runs until its time-out.
  terminal_.Answer({kTypeRequest, first->header.code, first->header.sequence, 12}, payload);
  const auto second = terminal_.NextRequest();
  ASSERT_TRUE(second) << "the first attempt ran into its time-out";
  EXPECT_TRUE(ctx_.request_event().IsSet());
  terminal_.AnswerRight(*second, 12);
  EXPECT_EQ(call.get(), Outcome::kAccepted);
}

TEST_F(ExchangeTest, CloseFromAnotherThreadEndsAWaitPromptly) {
  ctx_.link().ClosePort();
  // With a 30 s time-out, only the close can end the call within the 2 s checked below.
  CallContext patient({.response_timeout = 30s, .retry_count = 3});
  ASSERT_TRUE(patient.link().OpenPort(7, 115200));
  auto call = std::async(std::launch::async, [&] {
    return Transact(patient, Command::kGetVersion, {}, ExactLength(12));
  });
  // The test waits until the first request is on the line, so the close lands on an attempt that
  // is waiting.
  ASSERT_TRUE(terminal_.NextRequest());
  patient.link().ClosePort();
  ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(call.get(), Outcome::kNotOpen);
  EXPECT_FALSE(terminal_.NextRequest(300ms)) << "no attempt after the close";
}

// No answer can come on a Closed link or from a device that hung up: the
// call ends at once, without waiting out its attempts.
TEST_F(ExchangeTest, ClosedOrHungUpLinkEndsTheCallAtOnce) {
  ctx_.link().ClosePort();
  CallContext patient({.response_timeout = 30s, .retry_count = 3});
  const auto started = std::chrono::steady_clock::now();
  // patient was never opened, so Transact returns kNotOpen without waiting out 30 s attempts.
  EXPECT_EQ(Transact(patient, Command::kGetVersion, {}, ExactLength(12)), Outcome::kNotOpen);
  // Four attempts took the numbers 1 through 4, even though nothing was sent.
  EXPECT_EQ(patient.CurrentSequence(), 4u) << "every attempt takes its sequence number";
  EXPECT_EQ(patient.link().counters().Get(Counter::kRetries), 0u) << "nothing went out again";
  ASSERT_TRUE(patient.link().OpenPort(7, 115200));
  { auto pulled = pair_.pty().TakeFarEnd(); }  // the cable is pulled
  // With the far end gone, the same call also ends with kNotOpen rather than waiting out its
  // attempts.
  auto call = std::async(std::launch::async, [&] {
    return Transact(patient, Command::kGetVersion, {}, ExactLength(12));
  });
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(call.get(), Outcome::kNotOpen);
  // started was taken before the first call, so both calls together stayed under 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace vork::link
