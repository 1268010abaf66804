#include "terminal_service.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "fixtures.h"
#include "frame_codec.h"
#include "serial_port.h"
#include "simulator.h"
#include "wire.h"

namespace vork::termsim {
namespace {

using namespace std::chrono_literals;
using link::SerialPort;

TEST(TerminalService, NamesNeverLeaveTheServedFolder) {
  const TerminalService service("/srv/terminal");
  struct Case {
    const char* path;
    const char* expected;  // "" : refused
  };
  const Case cases[] = {
      {"QMT:\\a.txt", "/srv/terminal/a.txt"},
      {"QMT:\\dir\\b.txt", "/srv/terminal/dir/b.txt"},
      {"QMTc.txt", "/srv/terminal/c.txt"},
      {"QMT", "/srv/terminal"},
      {"QMT:\\..\\etc\\passwd", ""},
      {"QMT:\\a\\..\\..\\x", ""},
      {"/etc/passwd", "/srv/terminal/etc/passwd"},
      {"QMT:\\.\\d/e", "/srv/terminal/d/e"},
  };
  for (const auto& c : cases) EXPECT_EQ(service.Resolve(c.path).string(), c.expected) << c.path;
}

TEST(FaultText, ParsesSelectorsAndRefusesNonsense) {
  const auto by_number = ParseFault("drop@3");
  ASSERT_TRUE(by_number);
  EXPECT_TRUE(by_number->Matches(3, 12, 1));
  EXPECT_FALSE(by_number->Matches(4, 12, 1));
  const auto by_code = ParseFault("late=6000:code=0#2");
  ASSERT_TRUE(by_code);
  EXPECT_EQ(by_code->value, 6000);
  EXPECT_TRUE(by_code->Matches(9, 0, 2));
  EXPECT_FALSE(by_code->Matches(9, 0, 1));
  const auto every = ParseFault("ignore@*");
  ASSERT_TRUE(every);
  EXPECT_TRUE(every->Matches(1, 5, 1));
  for (const char* bad : {"drop", "explode@1", "drop@0", "late=x@1", "drop:code=", "drop@-1"}) {
    EXPECT_FALSE(ParseFault(bad)) << bad;
  }
}

TEST(Simulator, StopsServingWhenItsLineHangsUp) {
  testing::TempDir root;
  std::promise<void> lost;
  Simulator simulator({root.path(), AnswerCompression::kMirror, [&] { lost.set_value(); }});
  tools::PseudoTerminal pty;
  {
    // The far end is the simulator's; the near end is closed under it.
    SerialPort::OpenError error{};
    auto near = SerialPort::Open(pty.device(), error);
    ASSERT_TRUE(near.valid());
    simulator.Start(near.Release());
  }
  { auto gone = pty.TakeFarEnd(); }
  EXPECT_EQ(lost.get_future().wait_for(2s), std::future_status::ready);
  simulator.Stop();
}

// Plays the PC by hand on a simulated terminal's device: sends requests
// and reads the answers in the order they arrive.
class HandDrivenPc final : private link::ByteSource {
 public:
  explicit HandDrivenPc(const std::string& device) {
    SerialPort::OpenError error{};
    port_ = SerialPort::Open(device, error);
  }
  [[nodiscard]] bool valid() const { return port_.valid(); }

  void Request(std::uint16_t code, std::uint16_t sequence) {
    std::array<std::byte, link::kHeaderBytes> message{};
    link::WriteHeader(message, {link::kTypeRequest, code, sequence, 0});
    std::array<std::byte, link::kFrameAreaBytes> frame{};
    const std::size_t n = link::BuildFrame(message, frame);
    ASSERT_EQ(::write(port_.fd(), frame.data(), n), static_cast<ssize_t>(n));
  }
  // Sequence numbers of the answers, as they arrive.
  std::vector<std::uint16_t> Answers(std::size_t count) {
    std::vector<std::uint16_t> sequences;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (sequences.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (frames_.Next()) sequences.push_back(link::ReadHeader(frames_.message()).sequence);
    }
    return sequences;
  }

 private:
  std::size_t ReadMore(std::span<std::byte> into) override {
    pollfd in = {port_.fd(), POLLIN, 0};
    if (::poll(&in, 1, 100) <= 0) return 0;
    const ssize_t n = ::read(port_.fd(), into.data(), into.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  SerialPort port_;
  link::FrameReceiver frames_{*this};
};

// A late answer: by default the request behind it is answered first; in
// order, it holds up the answers behind it.
TEST(Simulator, LateAnswersOvertakenByDefaultHeldUpInOrder) {
  struct Case {
    const char* name;
    bool in_order;
    std::vector<std::uint16_t> expected;
  };
  for (const Case& c : {Case{"default", false, {2, 1}}, Case{"in order", true, {1, 2}}}) {
    SCOPED_TRACE(c.name);
    testing::SimulatedTerminal terminal(7, AnswerCompression::kNever, c.in_order);
    terminal.sim().AddFault(*ParseFault("late=300@1"));
    HandDrivenPc pc(terminal.device());
    ASSERT_TRUE(pc.valid());
    pc.Request(0, 1);
    ASSERT_TRUE(terminal.sim().WaitForRequests(1, 2s));
    pc.Request(1, 2);
    EXPECT_EQ(pc.Answers(2), c.expected);
  }
}

}  // namespace
}  // namespace vork::termsim
