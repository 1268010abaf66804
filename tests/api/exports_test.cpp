// The library as callers see it: libvork.so through vork.h, one process-wide
// link. Each test runs in a process of its own, so each starts at load.
#include "vork.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "fixtures.h"
#include "line_speed.h"
#include "unique_fd.h"

namespace {

using namespace std::chrono_literals;
using vork::testing::RandomBytes;
using vork::testing::SimulatedTerminal;
using vork::testing::TempDir;

TEST(Exports, FirstRequestAfterLoadCarriesSequenceOne) {
  SimulatedTerminal terminal;
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 0), 1);
  std::uint32_t version[3] = {};
  ASSERT_EQ(QMT_GetVersion(version), 1);
  ASSERT_EQ(QMT_VorkUninit(), 1);
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 1), 1);
  ASSERT_EQ(QMT_GetVersion(version), 1);
  const auto log = terminal.sim().Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].sequence, 1);
  EXPECT_EQ(log[1].sequence, 2);
  EXPECT_FALSE(log[0].compressed);
  EXPECT_TRUE(log[1].compressed);
  EXPECT_EQ(version[0], 1u);
}

TEST(Exports, SetBaudrateBeforeAnyInitTriesComZero) {
  ::unsetenv("VORK_COM0");
  EXPECT_EQ(QMT_SetBaudrate(9600), 0);
  SimulatedTerminal com0(0);
  EXPECT_EQ(QMT_SetBaudrate(9600), 1);
  std::uint32_t version[3] = {};
  EXPECT_EQ(QMT_GetVersion(version), 1);
  EXPECT_EQ(QMT_VorkUninit(), 1);
}

TEST(Exports, CallsFromSeveralThreadsDoNotMixTheirRequests) {
  SimulatedTerminal terminal;
  TempDir pc;
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 1), 1);
  const auto data = RandomBytes(64 * 1024, 3);
  vork::testing::WriteFile(pc.path() / "a.bin", data);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string target = "QMT:\\t" + std::to_string(t) + "_" + std::to_string(i);
        if (QMT_CopyFile((pc.path() / "a.bin").c_str(), target.c_str(), 0) != 1) ++failures;
        std::uint32_t record[3] = {};
        if (QMT_GetVersion(record) != 1 || record[0] != 1) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(vork::testing::ReadFile(terminal.root() /
                                        ("t" + std::to_string(t) + "_" + std::to_string(i))),
                data);
    }
  }
  EXPECT_EQ(terminal.sim().OpenHandles(), 0u);
}

TEST(Exports, UninitFromAnotherThreadEndsACallInProgressPromptly) {
  SimulatedTerminal terminal;
  TempDir pc;
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 0), 1);
  vork::testing::WriteFile(pc.path() / "big.bin", RandomBytes(512 * 1024, 4));
  // Every chunk answer comes late, so the copy is inside a wait when the
  // link closes under it.
  terminal.sim().AddFault(*vork::termsim::ParseFault("late=50:code=13"));
  auto copy = std::async(std::launch::async, [&] {
    return QMT_CopyFile((pc.path() / "big.bin").c_str(), "QMT:\\big.bin", 0);
  });
  ASSERT_TRUE(terminal.sim().WaitForRequests(5, 5s));
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(QMT_VorkUninit(), 1);
  ASSERT_EQ(copy.wait_for(5s), std::future_status::ready) << "within one response time-out";
  EXPECT_EQ(copy.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
}

TEST(Exports, BackgroundCopyReportsThroughTheCallersVariables) {
  SimulatedTerminal terminal;
  TempDir pc;
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 0), 1);
  const auto data = RandomBytes(20 * 2048 + 5, 5);
  vork::testing::WriteFile(terminal.root() / "src.bin", data);
  std::int32_t status = 0, cancel = 0;
  const auto target = (pc.path() / "dst.bin").string();
  ASSERT_EQ(QMT_CopyFileEx("QMT:\\src.bin", target.c_str(), 0, &status, &cancel, 0), 1);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::atomic_ref<std::int32_t>(status).load() < 100 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(std::atomic_ref<std::int32_t>(status).load(), 100);
  EXPECT_EQ(vork::testing::ReadFile(target), data);
  // Right after the final value, the next background copy may start.
  std::int32_t again = 0;
  EXPECT_EQ(QMT_CopyFileExW(u"QMT:\\src.bin", u"QMT:\\copy.bin", 0, &again, &cancel, 0), 1);
  while (std::atomic_ref<std::int32_t>(again).load() < 100 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(std::atomic_ref<std::int32_t>(again).load(), 100);
}

// The time-out and retry count a caller sets govern every call from the
// next one on, open or not; values out of range change nothing.
TEST(Exports, SetTimeoutsGovernsTheAttemptsOfTheNextCalls) {
  SimulatedTerminal terminal;
  terminal.sim().AddFault(*vork::termsim::ParseFault("ignore@*"));
  ASSERT_EQ(QMT_SetTimeouts(200, 1), 1);
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 0), 1) << "and leaves them alone";
  std::uint32_t version[3] = {};
  auto silent_call = [&](std::size_t requests) {
    terminal.sim().ClearLog();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(QMT_GetVersion(version), 0);
    const auto took = std::chrono::steady_clock::now() - started;
    // The simulator logs a request on its own thread, maybe after the call
    // has given up on it.
    terminal.sim().WaitForRequests(requests, 2s);
    EXPECT_EQ(terminal.sim().Requests().size(), requests);
    return took;
  };
  {
    SCOPED_TRACE("200 ms, one retry");
    const auto took = silent_call(2);
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 2s);
  }
  struct Refused {
    std::int32_t response_ms;
    std::int32_t retries;
  };
  for (const Refused r :
       {Refused{0, 3}, Refused{-5, 3}, Refused{600001, 3}, Refused{5000, -1}, Refused{5000, 101}}) {
    SCOPED_TRACE(std::to_string(r.response_ms) + " ms, " + std::to_string(r.retries));
    EXPECT_EQ(QMT_SetTimeouts(r.response_ms, r.retries), 0);
  }
  {
    SCOPED_TRACE("the refused values changed nothing");
    EXPECT_LT(silent_call(2), 2s);
  }
  EXPECT_EQ(QMT_SetTimeouts(600000, 100), 1) << "the largest values";
  ASSERT_EQ(QMT_SetTimeouts(1, 0), 1) << "the smallest values";
  {
    SCOPED_TRACE("1 ms, no retry");
    EXPECT_LT(silent_call(1), 1s);
  }
  ASSERT_EQ(QMT_VorkUninit(), 1);
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 0), 1);
  {
    SCOPED_TRACE("reopening kept them");
    EXPECT_LT(silent_call(1), 1s);
  }
}

// A terminal that serves its requests in order, 30 ms each, and once
// answers after the time-out (here 530 ms against 500, in the proportions
// of 5.3 s against the default 5 s): its late answer is discarded, the call
// takes the answer to its own second request, and the link is not left one
// answer behind.
TEST(Exports, ALateAnswerFromAnInOrderTerminalCostsOneAttemptAndNothingMore) {
  SimulatedTerminal terminal(7, vork::termsim::AnswerCompression::kMirror, /*in_order=*/true, 30ms);
  terminal.sim().AddFault(*vork::termsim::ParseFault("late=530@1"));
  ASSERT_EQ(QMT_SetTimeouts(500, 3), 1);
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 1), 1);
  std::uint32_t version[3] = {};
  ASSERT_EQ(QMT_GetVersion(version), 1);
  EXPECT_EQ(version[0], 1u);
  EXPECT_EQ(terminal.sim().Requests().size(), 2u) << "the first request's answer came late";
  for (int call = 0; call < 10; ++call) {
    SCOPED_TRACE("call " + std::to_string(call + 2));
    const std::size_t before = terminal.sim().Requests().size();
    std::uint32_t memory[3] = {};
    EXPECT_EQ(call % 2 == 0 ? QMT_GetVersion(version) : QMT_GlobalMemoryStatus(memory), 1);
    EXPECT_EQ(terminal.sim().Requests().size(), before + 1);
  }
  ASSERT_EQ(QMT_VorkUninit(), 1);
}

TEST(Exports, InitDeviceOpensByPathAndBaudChangesFollowIt) {
  SimulatedTerminal terminal(7);
  ::unsetenv("VORK_COM7");  // reachable by its path only
  SimulatedTerminal com3(3);
  std::uint32_t version[3] = {};
  EXPECT_EQ(QMT_VorkInitDevice(nullptr, 115200, 0), 0);
  EXPECT_EQ(QMT_VorkInitDevice("/nonexistent/tty", 115200, 0), 0);
  ASSERT_EQ(QMT_VorkInitDevice(terminal.device().c_str(), 115200, 1), 1);
  ASSERT_EQ(QMT_GetVersion(version), 1);
  ASSERT_EQ(QMT_SetBaudrate(57600), 1);
  ASSERT_EQ(QMT_GetVersion(version), 1);
  const auto log = terminal.sim().Requests();
  ASSERT_EQ(log.size(), 2u) << "both requests went to the device named by path";
  EXPECT_TRUE(log[0].compressed);
  ASSERT_EQ(QMT_VorkInit(com3.number(), 115200, 0), 1);
  ASSERT_EQ(QMT_SetBaudrate(9600), 1);
  ASSERT_EQ(QMT_GetVersion(version), 1);
  EXPECT_EQ(com3.sim().Requests().size(), 1u) << "back on COM3";
  EXPECT_EQ(terminal.sim().Requests().size(), 2u);
  ASSERT_EQ(QMT_VorkUninit(), 1);
}

// A copy to the terminal whose write-chunk answers the simulator loses,
// damages, precedes with a stale one or sends with a body that disagrees
// with its length: the counters say exactly that.
TEST(Exports, LinkStatisticsCountWhatTheLineDid) {
  SimulatedTerminal terminal;
  TempDir pc;
  for (const char* fault :
       {"drop:code=13#2", "corrupt:code=13#4", "stale:code=13#6", "bodylen=3:code=13#8"}) {
    terminal.sim().AddFault(*vork::termsim::ParseFault(fault));
  }
  ASSERT_EQ(QMT_SetTimeouts(300, 3), 1);
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 1), 1);
  const auto data = RandomBytes(8 * 1024, 21);
  vork::testing::WriteFile(pc.path() / "a.bin", data);
  ASSERT_EQ(QMT_CopyFile((pc.path() / "a.bin").c_str(), "QMT:\\a.bin", 0), 1);
  EXPECT_EQ(vork::testing::ReadFile(terminal.root() / "a.bin"), data);
  ASSERT_EQ(QMT_VorkUninit(), 1);

  VorkLinkStatistics s{};
  ASSERT_EQ(QMT_GetLinkStatistics(&s, sizeof s), 1) << "the last link's counts, closed";
  EXPECT_EQ(s.size, sizeof s);
  const auto requests = terminal.sim().Requests().size();
  EXPECT_EQ(s.frames_sent, requests);
  EXPECT_EQ(s.bytes_sent, terminal.sim().bytes_received());
  EXPECT_EQ(s.bytes_received, terminal.sim().bytes_sent());
  // Every request got one answer frame but the dropped one, plus the stale
  // one; the damaged frame fails the receiver's check.
  EXPECT_EQ(s.frames_received, requests - 1);
  EXPECT_EQ(s.dropped_check, 1u);
  EXPECT_EQ(s.dropped_body_length, 1u);
  EXPECT_EQ(s.answers_unmatched, 1u);
  EXPECT_EQ(s.timeouts, 3u) << "dropped, damaged, body refused";
  EXPECT_EQ(s.retries, 3u);
  EXPECT_EQ(s.repositions, 3u);
  EXPECT_EQ(s.answers_accepted, requests - 3);
  EXPECT_EQ(s.answers_wrong_length + s.dropped_length + s.dropped_decompress + s.dropped_cut +
                s.damaged_answers + s.early_attempts,
            0u);
  EXPECT_EQ(s.reserved, 0u);

  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 1), 1);
  ASSERT_EQ(QMT_GetLinkStatistics(&s, sizeof s), 1);
  EXPECT_EQ(s.frames_sent + s.timeouts, 0u) << "counted from the open on";
  ASSERT_EQ(QMT_VorkUninit(), 1);
}

TEST(Exports, LinkStatisticsFillWhatTheCallerHasRoomFor) {
  struct Padded {
    VorkLinkStatistics record;
    unsigned char after[16];
  };
  Padded p{};
  std::memset(&p, 0xEE, sizeof p);
  EXPECT_EQ(QMT_GetLinkStatistics(nullptr, sizeof p.record), 0);
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_ARGUMENT);
  EXPECT_EQ(QMT_GetLinkStatistics(&p, 7), 0);
  EXPECT_EQ(p.record.size, 0xEEEEEEEEu) << "nothing written";
  ASSERT_EQ(QMT_GetLinkStatistics(&p, 16), 1);
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_NONE);
  EXPECT_EQ(p.record.size, 16u);
  EXPECT_EQ(p.record.frames_sent, 0u);
  EXPECT_EQ(p.record.bytes_sent, 0xEEEEEEEEEEEEEEEEu) << "past the room given";
  ASSERT_EQ(QMT_GetLinkStatistics(&p, sizeof p), 1);
  EXPECT_EQ(p.record.size, sizeof p.record) << "a newer caller's larger record";
  EXPECT_EQ(p.after[0], 0xEE);
}

// A rate with a B<rate> constant is set with it, so other tools read the
// port back as that rate; another rate goes through the arbitrary-rate
// interface, which a pseudo-terminal keeps as it was given.
TEST(Exports, StandardRatesReadBackAsTheirConstants) {
  vork::testing::VirtualSerialPair pair(7);
  struct Speeds {
    speed_t output;
    speed_t input;
    std::optional<int> bits_per_second;
  };
  const auto read_back = [&] {
    vork::platform::UniqueFd fd(::open(pair.device().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK));
    termios tio{};
    EXPECT_EQ(::tcgetattr(fd.get(), &tio), 0);
    return Speeds{::cfgetospeed(&tio), ::cfgetispeed(&tio), vork::link::OutputLineSpeed(fd.get())};
  };
  ASSERT_EQ(QMT_VorkInit(7, 115200, 0), 1);
  Speeds s = read_back();
  EXPECT_EQ(s.output, B115200);
  EXPECT_EQ(s.input, B115200);
  EXPECT_EQ(s.bits_per_second, 115200);

  ASSERT_EQ(QMT_SetBaudrate(100000), 1);
  s = read_back();
  EXPECT_EQ(s.output, static_cast<speed_t>(CBAUDEX)) << "the arbitrary rate's mark (BOTHER)";
  EXPECT_EQ(s.bits_per_second, 100000);

  for (const auto& [rate, code] : {std::pair{9600, B9600}, std::pair{230400, B230400}}) {
    ASSERT_EQ(QMT_SetBaudrate(rate), 1);
    s = read_back();
    EXPECT_EQ(s.output, code) << rate;
    EXPECT_EQ(s.input, code) << rate;
    EXPECT_EQ(s.bits_per_second, rate);
  }
  ASSERT_EQ(QMT_VorkUninit(), 1);
}

TEST(LineSpeed, OnlyRatesWithAConstantAreStandard) {
  EXPECT_EQ(vork::link::StandardSpeed(9600), B9600);
  EXPECT_EQ(vork::link::StandardSpeed(115200), B115200);
  EXPECT_EQ(vork::link::StandardSpeed(4000000), B4000000);
  for (int rate : {0, -9600, 100000, 115201, 250000}) {
    EXPECT_FALSE(vork::link::StandardSpeed(rate)) << rate;
  }
}

VorkLinkStatistics Statistics() {
  VorkLinkStatistics s{};
  EXPECT_EQ(QMT_GetLinkStatistics(&s, sizeof s), 1);
  return s;
}

// A damaged answer: off, the attempt waits out its whole time-out;
// on, it ends at once and the next request goes out. The terminal's checks
// that make an answer damaged: its check byte, and a body that disagrees
// with its payload length.
TEST(Exports, FastRecoveryEndsAnAttemptOnADamagedAnswer) {
  using Clock = std::chrono::steady_clock;
  for (const char* fault : {"corrupt:code=0#2", "bodylen=2:code=0#2"}) {
    for (const bool fast : {false, true}) {
      SCOPED_TRACE(std::string(fault) + (fast ? ", fast recovery" : ", standard timing"));
      SimulatedTerminal terminal;
      terminal.sim().AddFault(*vork::termsim::ParseFault(fault));
      ASSERT_EQ(QMT_SetTimeouts(fast ? 5000 : 600, 3), 1);
      EXPECT_EQ(QMT_SetFastRecovery(fast ? 1 : 0), fast ? 0 : 0);
      ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 1), 1);
      std::uint32_t version[3] = {};
      ASSERT_EQ(QMT_GetVersion(version), 1);
      const auto started = Clock::now();
      ASSERT_EQ(QMT_GetVersion(version), 1);
      const auto took = Clock::now() - started;
      EXPECT_EQ(terminal.sim().Requests().size(), 3u);
      const VorkLinkStatistics s = Statistics();
      if (fast) {
        EXPECT_LT(took, 1s);
        EXPECT_EQ(s.damaged_answers, 1u);
        EXPECT_EQ(s.timeouts, 0u);
      } else {
        EXPECT_GE(took, 600ms);
        EXPECT_EQ(s.damaged_answers, 0u);
        EXPECT_EQ(s.timeouts, 1u);
      }
      EXPECT_EQ(QMT_SetFastRecovery(0), fast ? 1 : 0);
      ASSERT_EQ(QMT_VorkUninit(), 1);
    }
  }
}

// Chunks (and their re-positions) wait only as long as the line needs once
// a turnaround has been seen; every other call keeps the full time-out.
TEST(Exports, FastRecoveryShortensOnlyTheWaitsOfChunks) {
  using Clock = std::chrono::steady_clock;
  SimulatedTerminal terminal;
  TempDir pc;
  terminal.sim().AddFault(*vork::termsim::ParseFault("drop:code=13#3"));
  terminal.sim().AddFault(*vork::termsim::ParseFault("drop:code=23#1"));
  terminal.sim().AddFault(*vork::termsim::ParseFault("drop:code=1#1"));
  ASSERT_EQ(QMT_SetTimeouts(1500, 3), 1);
  EXPECT_EQ(QMT_SetFastRecovery(1), 0);
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 1), 1);
  const auto data = RandomBytes(8 * 1024, 31);
  vork::testing::WriteFile(pc.path() / "a.bin", data);
  auto started = Clock::now();
  ASSERT_EQ(QMT_CopyFile((pc.path() / "a.bin").c_str(), "QMT:\\a.bin", 0), 1);
  EXPECT_LT(Clock::now() - started, 1500ms) << "two short waits instead of two time-outs";
  EXPECT_EQ(vork::testing::ReadFile(terminal.root() / "a.bin"), data);
  VorkLinkStatistics s = Statistics();
  EXPECT_EQ(s.early_attempts, 2u) << "the lost chunk answer and the lost re-position answer";
  EXPECT_EQ(s.timeouts, 2u);
  EXPECT_EQ(s.repositions, 2u);

  started = Clock::now();
  std::uint32_t memory[3] = {};
  ASSERT_EQ(QMT_GlobalMemoryStatus(memory), 1);
  EXPECT_GE(Clock::now() - started, 1500ms) << "not a chunk: the full time-out";
  s = Statistics();
  EXPECT_EQ(s.early_attempts, 2u);
  EXPECT_EQ(s.timeouts, 3u);
  ASSERT_EQ(QMT_VorkUninit(), 1);
}

// A terminal slower than the least margin plus the line time (400 ms per
// request against about 250 ms): what it showed in its first exchange
// widens the chunk wait, so no healthy chunk is cut short.
TEST(Exports, FastRecoveryLearnsTheTerminalsTurnaround) {
  SimulatedTerminal terminal(7, vork::termsim::AnswerCompression::kMirror, /*in_order=*/true,
                             400ms);
  TempDir pc;
  ASSERT_EQ(QMT_SetTimeouts(3000, 3), 1);
  QMT_SetFastRecovery(1);
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 1), 1);
  const auto data = RandomBytes(3 * 1024, 32);
  vork::testing::WriteFile(pc.path() / "a.bin", data);
  ASSERT_EQ(QMT_CopyFile((pc.path() / "a.bin").c_str(), "QMT:\\a.bin", 0), 1);
  EXPECT_EQ(vork::testing::ReadFile(terminal.root() / "a.bin"), data);
  const VorkLinkStatistics s = Statistics();
  EXPECT_EQ(s.early_attempts, 0u);
  EXPECT_EQ(s.retries, 0u);
  ASSERT_EQ(QMT_VorkUninit(), 1);
}

}  // namespace
