/*
 * Tests Link over virtual serial pairs and real files: which way an open fails and what the link
 * keeps afterwards; reopening by path or by number; baud changes; sending plain or compressed
 * frames; receiving, with the drop counters; the frame gap budget; closing from another thread; a
 * hang-up; and being built while out of descriptors. VORK_COM<n> environment variables point a
 * port number at a device path. RecordingOwner counts SignalMessage calls under a mutex and wakes
 * any waiter, and LastMessage copies the current message out through WithReceivedMessage.
 */
#include "link.h"

#include "exchange.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "unique_fd.h"

namespace vork::link {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RandomBytes;
using testing::VirtualSerialPair;

class RecordingOwner final : public LinkOwner {
 public:
  // Each signal is counted under the mutex and wakes every waiter, so the test thread can wait for
  // a total.
  void SignalMessage() override {
    std::lock_guard lock(mutex_);
    ++signals_;
    changed_.notify_all();
  }
  void LinkStopped() override {
    std::lock_guard lock(mutex_);
    ++stops_;
  }
  bool WaitForSignals(int count, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mutex_);
    // The predicate form returns false if the count is not reached within the timeout.
    return changed_.wait_for(lock, timeout, [&] { return signals_ >= count; });
  }
  int signals() {
    std::lock_guard lock(mutex_);
    return signals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int signals_ = 0;
  int stops_ = 0;
};

// Returns an empty vector when BuildFrame refuses the body.
std::vector<std::byte> Framed(std::span<const std::byte> body) {
  std::array<std::byte, kFrameAreaBytes> frame{};
  const std::size_t n = BuildFrame(body, frame);
  return {frame.begin(), frame.begin() + static_cast<long>(n)};
}

std::vector<std::byte> LastMessage(Link& link) {
  // The bytes are copied inside the callback, so they outlive the access the link grants.
  return link.WithReceivedMessage(
      [](std::span<const std::byte> m) { return std::vector<std::byte>(m.begin(), m.end()); });
}

class LinkTest : public ::testing::Test {
 protected:
  VirtualSerialPair pair_{7};
  RecordingOwner owner_;
  // Built after owner_ and destroyed before it, so the owner outlives every callback.
  Link link_{owner_};
};

// Each way an open can fail, on real devices: what the link reports and
// whether it keeps the device (Half open) or stays Closed.
TEST_F(LinkTest, OpenFailuresSayWhy) {
  using Kind = OpenFailure::Kind;
  testing::TempDir dir;
  // A plain file stands as a device that is not a terminal.
  const std::string plain_file = (dir.path() / "not-a-terminal").string();
  testing::WriteFile(plain_file, Bytes({1, 2, 3}));
  SerialPort::OpenError error{};
  SerialPort holder;
  struct Case {
    const char* name;
    std::function<bool()> open;
    Kind kind;
    int error_number;
    std::string device;
    bool held;  // Half open
  };
  // Each case attempts an open, then checks what the link reports: the kind, errno, device path,
  // and whether the device is still held.
  const std::vector<Case> cases = {
      {"missing path",
       [&] {
         ::setenv("VORK_COM9", "/nonexistent/device", 1);
         // The variable points port 9 at a missing path and is removed straight away, so later
         // cases never see it.
         const bool opened = link_.OpenPort(9, 115200);
         ::unsetenv("VORK_COM9");
         return opened;
       },
       Kind::kNoDevice, ENOENT, "/nonexistent/device", false},
      {"COM0 has no default device",
       [&] {
         ::unsetenv("VORK_COM0");
         // Without VORK_COM0, port 0 has no device: no errno and no device name.
         return link_.OpenPort(0, 115200);
       },
       Kind::kNoDevice, 0, "", false},
      {"negative port number", [&] { return link_.OpenPort(-1, 115200); }, Kind::kArgument, 0, "",
       false},
      {"missing path by name", [&] { return link_.OpenDevice("/nonexistent/tty", 115200); },
       Kind::kNoDevice, ENOENT, "/nonexistent/tty", false},
      {"held by another open",
       [&] {
         // holder keeps the device open, so the link's open is refused as busy. It is closed
         // afterwards so that later cases can open the device.
         holder = SerialPort::Open(pair_.device(), error);
         const bool opened = link_.OpenPort(7, 115200);
         holder.Close();
         return opened;
       },
       Kind::kBusy, EWOULDBLOCK, pair_.device(), false},
      {"not a terminal: settings refused", [&] { return link_.OpenDevice(plain_file, 115200); },
       Kind::kSetup, ENOTTY, plain_file, true},
      {"baud rate 0", [&] { return link_.OpenPort(7, 0); }, Kind::kArgument, 0, pair_.device(),
       true},
      {"opened", [&] { return link_.OpenPort(7, 115200); }, Kind::kNone, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool opened = c.open();
    // The open returns true only for kNone.
    EXPECT_EQ(opened, c.kind == Kind::kNone);
    const OpenFailure failure = link_.last_open_failure();
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.error_number, c.error_number);
    EXPECT_EQ(failure.device, c.device);
    EXPECT_EQ(link_.port_held(), c.held);
    // The receiver runs only after a full open; a Half-open link holds the device without
    // receiving.
    EXPECT_EQ(link_.receiving(), opened);
    // Closing after every case means each case starts Closed.
    link_.ClosePort();
  }
}

// Root opens any device, so the permission case runs in a child that has
// given its privileges up. The child reports through its exit status.
TEST_F(LinkTest, OpenWithoutPermissionSaysAccess) {
  // A distinct exit code tells "could not drop privileges" apart from a pass or a fail.
  constexpr int kNoPrivilegeDrop = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Supplementary groups and the gid are dropped before the uid, because after setuid the
    // process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(kNoPrivilegeDrop);
    }
    // The child works on its own copy of the fixture's link.
    const bool opened = link_.OpenDevice(pair_.device(), 115200);
    const OpenFailure failure = link_.last_open_failure();
    const bool access = !opened && failure.kind == OpenFailure::Kind::kAccess &&
                        failure.error_number == EACCES && failure.device == pair_.device() &&
                        !link_.port_held();
    ::_exit(access ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Skips the test when the child could not drop its privileges.
  if (WEXITSTATUS(status) == kNoPrivilegeDrop) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the pty is root's, mode 0620: nobody may not open it";
}

// A link opened by path follows that device through baud changes, until an
// open by number takes it back to COM<n>.
TEST_F(LinkTest, OpenedByPathItReopensThatDevice) {
  VirtualSerialPair other(8);
  ::unsetenv("VORK_COM8");  // reachable by its path only
  SerialPort::OpenError error{};
  ASSERT_TRUE(link_.OpenDevice(other.device(), 115200));
  // While the link holds the device, any other open of it fails.
  EXPECT_FALSE(SerialPort::Open(other.device(), error).valid());
  // The baud change reopens the same path: the other device stays held and COM7 remains free.
  ASSERT_TRUE(link_.ChangeBaudrate(9600));
  EXPECT_EQ(link_.baud_rate(), 9600);
  EXPECT_FALSE(SerialPort::Open(other.device(), error).valid()) << "the same device again";
  EXPECT_TRUE(SerialPort::Open(pair_.device(), error).valid());
  // An open by number releases the path-opened device and takes COM7; the later baud change keeps
  // COM7.
  ASSERT_TRUE(link_.OpenPort(7, 115200));
  EXPECT_TRUE(SerialPort::Open(other.device(), error).valid()) << "back on COM7";
  ASSERT_TRUE(link_.ChangeBaudrate(57600));
  EXPECT_FALSE(SerialPort::Open(pair_.device(), error).valid());
}

TEST_F(LinkTest, NegativePortNumberKeepsTheRememberedOne) {
  ASSERT_TRUE(link_.OpenPort(7, 115200));
  // A port number of -1 closes the open port and then fails. The remembered number and baud stay,
  // so ChangeBaudrate can reopen port 7 and the receiver runs again.
  EXPECT_FALSE(link_.OpenPort(-1, 9600));
  EXPECT_FALSE(link_.port_held()) << "an open port is closed first";
  EXPECT_EQ(link_.port_number(), 7);
  EXPECT_EQ(link_.baud_rate(), 115200);
  EXPECT_TRUE(link_.ChangeBaudrate(9600));
  EXPECT_EQ(link_.port_number(), 7);
  EXPECT_TRUE(link_.receiving());
}

TEST_F(LinkTest, ChangeBaudrateBeforeAnyOpenTriesComZero) {
  ::unsetenv("VORK_COM0");
  // With no open before it, the baud change tries port 0. It fails for want of a device, yet 9600
  // stays stored; once a pair exists on port 0, the next change opens it.
  EXPECT_FALSE(link_.ChangeBaudrate(9600));
  EXPECT_EQ(link_.baud_rate(), 9600) << "the new rate stays stored";
  VirtualSerialPair com0(0);
  EXPECT_TRUE(link_.ChangeBaudrate(57600));
  EXPECT_EQ(link_.port_number(), 0);
}

TEST_F(LinkTest, RefusedSettingsLeaveTheDeviceHeldUntilClose) {
  // The refused settings leave the device held but not receiving, and nobody else can open it
  // until ClosePort.
  EXPECT_FALSE(link_.OpenPort(7, 0));
  EXPECT_TRUE(link_.port_held());
  EXPECT_FALSE(link_.receiving());
  SerialPort::OpenError error{};
  EXPECT_FALSE(SerialPort::Open(pair_.device(), error).valid());
  link_.ClosePort();
  EXPECT_TRUE(SerialPort::Open(pair_.device(), error).valid());
}

TEST_F(LinkTest, ClosingTwiceOrNeverOpenedIsHarmless) {
  link_.ClosePort();
  ASSERT_TRUE(link_.OpenPort(7, 115200));
  link_.ClosePort();
  link_.ClosePort();
  EXPECT_FALSE(link_.port_held());
  // Once closed, SendFrame refuses.
  EXPECT_FALSE(link_.SendFrame(Bytes({0x10})));
}

TEST_F(LinkTest, SendsTheFramedMessagePlainOrCompressed) {
  ASSERT_TRUE(link_.OpenPort(7, 115200));
  const auto message = Bytes({0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
  // SetCompression returns the previous setting, so 1 here shows compression starts out on.
  EXPECT_EQ(link_.SetCompression(0), 1) << "compression is on until told otherwise";
  ASSERT_TRUE(link_.SendFrame(message));
  // These are the same wire bytes as the version request among the codec test's golden frames.
  EXPECT_EQ(pair_.Receive(),
            Bytes({0x02, 0x07, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE9}));

  link_.SetCompression(5);
  ASSERT_TRUE(link_.SendFrame(message));
  const auto wire = pair_.Receive();
  ASSERT_GT(wire.size(), 6u);
  // wire[3] and wire[4] are the first two body bytes, after the start byte and the two length
  // bytes, where the zlib stream begins.
  EXPECT_EQ(wire[3], std::byte{0x78});
  EXPECT_EQ(wire[4], std::byte{0x9C});
}

// What SendFrame refuses leaves nothing on the line, not part of a frame.
TEST_F(LinkTest, RefusedFramesWriteNothing) {
  ASSERT_TRUE(link_.OpenPort(7, 115200));
  struct Case {
    const char* name;
    int compression;
    std::vector<std::byte> message;
    std::vector<std::byte> wire;  // empty: refused
  };
  // Random bytes do not shrink, so 2048 of them compressed exceed the limit. Compressing an empty
  // message gives no result. An empty plain message is still framed.
  const std::vector<Case> cases = {
      {"longer than 2048", 0, RandomBytes(2049, 1), {}},
      {"compressed form longer than 2048", 1, RandomBytes(2048, 2), {}},
      {"empty, compressed: no result", 1, {}, {}},
      {"empty, plain", 0, {}, Bytes({0x02, 0x00, 0x00, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_.SetCompression(c.compression);
    EXPECT_EQ(link_.SendFrame(c.message), !c.wire.empty());
    // An empty receive after 300 ms means that not even part of a frame was written.
    EXPECT_EQ(pair_.Receive(300ms), c.wire);
  }
}

TEST_F(LinkTest, ReceivesFramesAndKeepsWhatFollowsThem) {
  ASSERT_TRUE(link_.OpenPort(7, 115200));
  const auto request = Bytes({0x10, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00});
  const auto response = Bytes({0x11, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00});
  auto both = Framed(request);
  const auto second = Framed(response);
  both.insert(both.end(), second.begin(), second.end());
  // Both frames go out in one write. Two signals, the last message being the response, show that
  // the bytes after the first frame were kept.
  pair_.Send(both);
  ASSERT_TRUE(owner_.WaitForSignals(2));
  EXPECT_EQ(LastMessage(link_), response);
}

std::vector<std::byte> Deflated(std::span<const std::byte> message) {
  Compressor compressor;
  std::array<std::byte, kCompressionWindowBytes> out{};
  // The output area is kCompressionWindowBytes; n is the compressed length.
  const std::size_t n = compressor.CompressBody(message, out);
  return {out.begin(), out.begin() + static_cast<long>(n)};
}

std::vector<std::byte> Join(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Each case goes over the line as one or two writes, followed by a good
// frame; the messages that arrive before that one are the case's result.
TEST(LinkReceive, EdgeCasesOfTheLineOverAVirtualPair) {
  VirtualSerialPair pair(7);
  struct Owner final : LinkOwner {
    Link* link = nullptr;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<std::byte>> messages;
    // The message is read before the owner's mutex is taken, then stored for the test thread.
    void SignalMessage() override {
      auto message = LastMessage(*link);
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
      arrived.notify_all();
    }
    void LinkStopped() override {}
  } owner;
  Link link(owner);
  // Set before the open, so the first signal finds a link.
  owner.link = &link;
  ASSERT_TRUE(link.OpenPort(7, 115200));
  // A result of 1 shows compression was on; from here the link sends plain frames.
  ASSERT_EQ(link.SetCompression(0), 1);

  const auto message = Bytes({0x11, 0x03, 0x00, 0x09, 0x00, 0x00, 0x00});
  const auto wire = Framed(message);
  const auto escaped_message = Bytes({0x11, 0x02, 0x00, 0x7E, 0x00, 0x00, 0x00});
  const auto escaped = Framed(escaped_message);
  auto bad_adler = Deflated(message);
  bad_adler.back() ^= std::byte{0x55};
  const auto sentinel = Bytes({0x11, 0x18, 0x00, 0xFF, 0xFF, 0x00, 0x00});
  const auto tail_of = [](const std::vector<std::byte>& v, std::size_t from) {
    return std::vector<std::byte>(v.begin() + static_cast<long>(from), v.end());
  };
  const auto head_of = [](const std::vector<std::byte>& v, std::size_t n) {
    return std::vector<std::byte>(v.begin(), v.begin() + static_cast<long>(n));
  };
  // The first five bytes of a frame, followed by a bare start byte.
  auto bare_start_inside = head_of(wire, 5);
  bare_start_inside.push_back(std::byte{0x02});
  // 0x7E 0x02 decodes to 0x22. The check byte follows the same rule as BuildFrame's, masked to a
  // byte.
  const auto escape_then_start =
      Bytes({0x02, 0x03, 0x00, 0x11, 0x7E, 0x02, 0x00,
             static_cast<int>((~0x03 ^ 0x00 ^ 0x11 ^ 0x22 ^ 0x00) & 0xFF)});
  // Control bytes a terminal driver would act on, sent bare (BuildFrame
  // escapes some of them; the far end need not): all plain data.
  const auto controls = Bytes({0x11, 0x0A, 0x0D, 0x1B, 0x11, 0x13, 0x03, 0x04, 0x08, 0x0F,
                               0x12, 0x15, 0x16, 0x17, 0x19, 0x1A, 0x1C, 0x7F, 0xFF, 0x00});
  // Built by hand, without BuildFrame's escaping. The 20-byte length fits its low byte, so the
  // high byte is 0.
  std::vector<std::byte> bare_controls = {std::byte{0x02}, static_cast<std::byte>(controls.size()),
                                          std::byte{0}};
  // The check byte starts as the complement of the low length byte XORed with the high length
  // byte, then takes in every body byte.
  std::byte check = ~bare_controls[1] ^ bare_controls[2];
  for (const std::byte b : controls) {
    bare_controls.push_back(b);
    check ^= b;
  }
  bare_controls.push_back(check);
  auto bad_check = wire;
  bad_check[5] ^= std::byte{0x40};  // a body byte that travels bare either way
  struct Case {
    const char* name;
    std::vector<std::vector<std::byte>> writes;
    std::vector<std::vector<std::byte>> expected;
    std::optional<Counter> dropped = std::nullopt;  // the drop counter that counts it
  };
  const std::vector<Case> cases = {
      {"bare control bytes are data", {bare_controls}, {controls}},
      {"noise before the start byte", {Join({Bytes({0x0D, 0x0A, 0x33}), wire})}, {message}},
      {"split between two reads", {head_of(wire, 1), tail_of(wire, 1)}, {message}},
      {"split between escape and partner",
       {head_of(escaped, 5), tail_of(escaped, 5)},
       {escaped_message}},
      {"escape followed by 0x02 is 0x22", {escape_then_start}, {Bytes({0x11, 0x22, 0x00})}},
      {"bare 0x02 inside a frame", {bare_start_inside}, {}, Counter::kDroppedCut},
      {"length 2049", {Bytes({0x02, 0x01, 0x08, 0x11, 0x00})}, {}, Counter::kDroppedLength},
      {"check byte differs", {bad_check}, {}, Counter::kDroppedCheck},
      {"compressed answer, own flag off", {Framed(Deflated(message))}, {message}},
      {"wrong Adler-32", {Framed(bad_adler)}, {}, Counter::kDroppedDecompress},
      {"0x78 but not zlib",
       {Framed(Bytes({0x78, 0x11, 0x00, 0x00}))},
       {},
       Counter::kDroppedDecompress},
      {"empty body", {Framed({})}, {}, Counter::kDroppedLength},
      {"two frames in one read", {Join({wire, escaped})}, {message, escaped_message}},
  };
  // The four drop counters. Each case expects exactly one increment in the counter it names and
  // none in the others.
  const Counter drops[] = {Counter::kDroppedCut, Counter::kDroppedLength, Counter::kDroppedCheck,
                           Counter::kDroppedDecompress};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(owner.mutex);
      // Cleared under the lock, because SignalMessage appends from the link's side.
      owner.messages.clear();
    }
    const CounterValues before = link.counters().Snapshot();
    for (const auto& w : c.writes) {
      pair.Send(w);
      // The pause keeps the writes apart, so they arrive as separate reads.
      std::this_thread::sleep_for(20ms);
    }
    // The sentinel is a good frame. Once it arrives, every byte written before it has been
    // handled.
    pair.Send(Framed(sentinel));
    std::unique_lock lock(owner.mutex);
    ASSERT_TRUE(owner.arrived.wait_for(
        lock, 2s, [&] { return !owner.messages.empty() && owner.messages.back() == sentinel; }));
    // With the sentinel removed, what remains is the case's own result.
    owner.messages.pop_back();
    EXPECT_EQ(owner.messages, c.expected);
    const CounterValues after = link.counters().Snapshot();
    for (const Counter counter : drops) {
      const auto i = static_cast<std::size_t>(counter);
      EXPECT_EQ(after[i] - before[i], c.dropped == counter ? 1u : 0u) << "counter " << i;
    }
    const auto received = static_cast<std::size_t>(Counter::kFramesReceived);
    // Dropped frames are not counted as received: only the case's messages and the sentinel are.
    EXPECT_EQ(after[received] - before[received], c.expected.size() + 1) << "and the sentinel";
  }
}

TEST(LinkReceive, RequestFromTheTerminalSetsOnlyTheRequestEvent) {
  VirtualSerialPair pair(7);
  CallContext ctx;
  ASSERT_TRUE(ctx.link().OpenPort(7, 115200));
  // A body beginning 0x10 sets the request event and leaves the response event unset; the next
  // frame, differing in its first byte, sets the response event. Both waits share one deadline.
  pair.Send(Framed(Bytes({0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!ctx.request_event().IsSet() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ctx.request_event().IsSet());
  EXPECT_FALSE(ctx.response_event().IsSet());
  pair.Send(Framed(Bytes({0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})));
  while (!ctx.response_event().IsSet() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ctx.response_event().IsSet());
}

TEST_F(LinkTest, AFrameMayPauseWithinItsGapBudgetButNotLonger) {
  ASSERT_TRUE(link_.OpenPort(7, 115200));
  // At 115200 baud the budget comes to 260 ms.
  ASSERT_EQ(link_.FrameGapBudget(), 10ms + 5 * 50ms);
  const auto message = Bytes({0x11, 0x07, 0x00, 0x02, 0x00, 0x00, 0x00});
  const auto wire = Framed(message);
  const std::span<const std::byte> bytes(wire);

  pair_.Send(bytes.first(4));
  // A 100 ms pause inside the frame stays within the budget, so the message arrives.
  std::this_thread::sleep_for(100ms);
  pair_.Send(bytes.subspan(4));
  ASSERT_TRUE(owner_.WaitForSignals(1));
  EXPECT_EQ(LastMessage(link_), message);

  pair_.Send(bytes.first(4));
  // A 460 ms pause is past the budget: the frame is dropped, and its tail alone does not form a
  // message. A whole frame sent afterwards gets through.
  std::this_thread::sleep_for(link_.FrameGapBudget() + 200ms);
  pair_.Send(bytes.subspan(4));
  EXPECT_FALSE(owner_.WaitForSignals(2, 300ms)) << "a stalled frame is dropped";
  pair_.Send(wire);
  EXPECT_TRUE(owner_.WaitForSignals(2));
}

TEST_F(LinkTest, CloseFromAnotherThreadEndsTheReceiverAndABlockedSend) {
  ASSERT_TRUE(link_.OpenPort(7, 115200));
  link_.SetCompression(0);
  // A far end that reads nothing fills the line's buffer: the next send
  // blocks in its write until the close.
  std::vector<std::byte> message(2000, std::byte{0x7E});
  message[0] = std::byte{0x10};
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      if (!link_.SendFrame(message)) return i;
    }
    return -1;
  });
  std::this_thread::sleep_for(300ms);
  // The sender must still be blocked after 300 ms, or the close below would prove nothing.
  ASSERT_EQ(sending.wait_for(0ms), std::future_status::timeout) << "the send should block";
  std::thread closer([&] { link_.ClosePort(); });
  ASSERT_EQ(sending.wait_for(2s), std::future_status::ready);
  // A positive index means at least one frame went out before the write blocked, and the close
  // then made SendFrame fail.
  EXPECT_GT(sending.get(), 0);
  closer.join();
  EXPECT_FALSE(link_.port_held());
  EXPECT_FALSE(link_.receiving());
}

TEST_F(LinkTest, ADeviceThatHangsUpStopsTheReceiver) {
  ASSERT_TRUE(link_.OpenPort(7, 115200));
  { auto pulled = pair_.pty().TakeFarEnd(); }  // the cable is pulled
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (link_.receiving() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The receiver stops on its own, without a ClosePort.
  EXPECT_FALSE(link_.receiving()) << "no more answers can come: waits end at once";
  link_.ClosePort();
  EXPECT_FALSE(link_.port_held());
}

TEST_F(LinkTest, ReopensAfterCloseOnTheSameDevice) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(link_.OpenPort(7, 115200));
    // Each round sends a frame that differs in one body byte and waits for the running total, so
    // every reopen is shown to receive.
    pair_.Send(Framed(Bytes({0x11, 0x00, 0x00, static_cast<int>(round), 0x00, 0x00, 0x00})));
    ASSERT_TRUE(owner_.WaitForSignals(round + 1));
    link_.ClosePort();
  }
}

// A process out of descriptors when the library loads must not die of it:
// the link is built without its wake-up and opens once descriptors are free.
TEST(LinkResources, BuiltWithoutDescriptorsItOpensOnceSomeAreFree) {
  VirtualSerialPair pair(7);
  RecordingOwner owner;
  // A first one while descriptors are plenty: a sanitizer runtime's first
  // check of a type needs descriptors of its own.
  { Link warm(owner); }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<platform::UniqueFd> filler;
  std::optional<Link> link;
  {
    rlimit tight = saved;
    // The soft limit drops to 256, then /dev/null is opened until open fails, which leaves no
    // descriptor free.
    tight.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (;;) {
      platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) break;
      filler.push_back(std::move(fd));
    }
    // Building the link with no descriptor free must not throw, but an open cannot succeed.
    ASSERT_NO_THROW(link.emplace(owner));
    EXPECT_FALSE(link->OpenPort(7, 115200));
    // The filler descriptors are freed and the old limit restored before the next open.
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  // With descriptors free again, the same link opens and receives.
  ASSERT_TRUE(link->OpenPort(7, 115200));
  pair.Send(Framed(Bytes({0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})));
  EXPECT_TRUE(owner.WaitForSignals(1));
  // The wake-up made at open is what ends the receiver here.
  link->ClosePort();
}

}  // namespace
}  // namespace vork::link
