/*
 * Tests the terminal simulator's service layer and its line handling: how request paths map into
 * the served folder, case-insensitive name lookup, the root folder, fault text parsing, noticing a
 * hang-up, and the order in which delayed answers return. Service tests call Answer directly with
 * payloads built by AskByPath and read little-endian words out of the answers. Simulator tests run
 * a Simulator over a pseudo-terminal, with HandDrivenPc framing requests and decoding answers
 * through a FrameReceiver that pulls bytes from the PC's own ReadMore.
 */
#include "terminal_service.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "frame_codec.h"
#include "protocol.h"
#include "serial_port.h"
#include "simulator.h"
#include "wire.h"

namespace vork::termsim {
namespace {

using namespace std::chrono_literals;
using link::SerialPort;

// The cases show the rules: the QMT prefix is dropped with or without its colon and separator,
// both slash kinds separate, "." is skipped, an absolute PC path still lands under the folder, and
// any ".." that climbs above the folder is refused, as in "a\..\..\x", whose second ".." leaves
// the root.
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
  // Streaming c.path adds the offending input to any failure message.
  for (const auto& c : cases) EXPECT_EQ(service.Resolve(c.path).string(), c.expected) << c.path;
}

// The service's answer to a request naming path (and a u32 after it).
std::vector<std::byte> AskByPath(TerminalService& service, link::Command code,
                                 const std::string& path, std::optional<std::uint32_t> value = {}) {
  // The payload is one length byte, then the name's characters, then the optional 32-bit
  // little-endian value; a name over 255 characters would wrap the length byte.
  std::vector<std::byte> payload{static_cast<std::byte>(path.size())};
  for (char c : path) payload.push_back(static_cast<std::byte>(c));
  if (value) {
    payload.resize(payload.size() + 4);
    link::put_u32le(std::span(payload).last(4), *value);
  }
  // The sequence number is fixed at 1; only the answer payload is returned.
  return service.Answer(static_cast<std::uint16_t>(code), 1, payload);
}

// The answer must hold at least at + 4 bytes.
std::uint32_t Word(std::span<const std::byte> answer, std::size_t at = 0) {
  return link::get_u32le(answer.subspan(at));
}

std::string RecordName(std::span<const std::byte> answer) {
  // Reads the name as a NUL-terminated string from offset kName, so the answer must carry a
  // terminator after it.
  return reinterpret_cast<const char*>(answer.data() + link::find_record::kName);
}

// The terminal's file system ignores case in exact names as in patterns;
// an exact match comes first, and a new name keeps the case it was given.
TEST(TerminalService, ExactNamesIgnoreCase) {
  using link::Command;
  testing::TempDir root;
  std::filesystem::create_directories(root.path() / "Scans");
  testing::WriteFile(root.path() / "Scans" / "Day1.CSV", testing::Bytes({1, 2}));
  testing::WriteFile(root.path() / "twin.txt", testing::Bytes({1}));
  // twin.txt and TWIN.txt differ only in case, and the sizes 2, 1 and 3 let later checks tell
  // which file an answer came from.
  testing::WriteFile(root.path() / "TWIN.txt", testing::Bytes({1, 2, 3}));
  TerminalService service(root.path());

  EXPECT_EQ(Word(AskByPath(service, Command::kGetFileAttributes, "QMT:\\scans\\day1.csv")),
            link::kAttributeArchive);
  EXPECT_EQ(Word(AskByPath(service, Command::kGetFileAttributes, "QMT:\\SCANS")),
            link::kAttributeDirectory);
  const auto found = AskByPath(service, Command::kFindFirstFile, "QMT:\\sCaNs\\DAY1.csv");
  // The test treats a nonzero word right after the record as a successful find.
  EXPECT_NE(Word(found, link::kFindRecordBytes), 0u);
  EXPECT_EQ(RecordName(found), "Day1.CSV") << "the name as the file system holds it";
  const auto opened = Word(AskByPath(service, Command::kOpenFile, "QMT:\\scans\\DAY1.csv", 2));
  // The answer word is a handle, with kInvalidWord marking failure.
  ASSERT_NE(opened, link::kInvalidWord);
  std::array<std::byte, 4> handle{};
  link::put_u32le(handle, opened);
  // The handle goes back as a 4-byte little-endian payload; 2 is the size written to Day1.CSV.
  EXPECT_EQ(Word(service.Answer(static_cast<std::uint16_t>(Command::kGetFileSize), 2, handle)), 2u);

  // Uppercase ASCII sorts before lowercase, so "TWIN.txt" comes before "twin.txt" in byte order.
  EXPECT_EQ(RecordName(AskByPath(service, Command::kFindFirstFile, "QMT:\\Twin.TXT")), "TWIN.txt")
      << "without an exact match, the first in byte order";
  EXPECT_EQ(RecordName(AskByPath(service, Command::kFindFirstFile, "QMT:\\twin.txt")), "twin.txt");

  EXPECT_NE(Word(AskByPath(service, Command::kCreateFile, "QMT:\\SCANS\\New.Txt", 0)),
            link::kInvalidWord);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "Scans" / "New.Txt"));
  // The name differs from the file just created only in case.
  EXPECT_EQ(Word(AskByPath(service, Command::kCreateFile, "QMT:\\scans\\new.txt", 0)),
            link::kInvalidWord)
      << "create fails when the file exists, whatever the case";
  // Deletion answers 1 on success.
  EXPECT_EQ(Word(AskByPath(service, Command::kDeleteFile, "QMT:\\scans\\NEW.TXT")), 1u);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "Scans" / "New.Txt"));
}

// "QMT:\" alone is the root folder: a folder, found without a name of its
// own, and never removed.
TEST(TerminalService, TheRootAloneNamesTheRootFolder) {
  using link::Command;
  testing::TempDir parent;
  // Serving a subfolder lets the test check that the served folder itself, not a parent, is what
  // stays.
  const auto root = parent.path() / "served";
  std::filesystem::create_directories(root);
  // The served path with and without a trailing slash must behave alike.
  for (const std::string& served : {root.string(), root.string() + "/"}) {
    SCOPED_TRACE(served);
    TerminalService service(served);
    for (const char* path : {"QMT:\\", "QMT:", "QMT:/"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(Word(AskByPath(service, Command::kGetFileAttributes, path)),
                link::kAttributeDirectory);
      const auto found = AskByPath(service, Command::kFindFirstFile, path);
      EXPECT_NE(Word(found, link::kFindRecordBytes), 0u);
      EXPECT_EQ(Word(found, link::find_record::kAttributes), link::kAttributeDirectory);
      EXPECT_EQ(RecordName(found), "") << "not the PC folder's name";
      // An answer of 0 here is the refusal; the next line confirms the folder is still on disk.
      EXPECT_EQ(Word(AskByPath(service, Command::kRemoveDirectory, path)), 0u);
      EXPECT_TRUE(std::filesystem::is_directory(root));
    }
  }
}

TEST(FaultText, ParsesSelectorsAndRefusesNonsense) {
  const auto by_number = ParseFault("drop@3");
  ASSERT_TRUE(by_number);
  EXPECT_TRUE(by_number->Matches(3, 12, 1));
  // Matches(3, 12, 1) holds and Matches(4, 12, 1) does not, so "@3" selects on the first argument
  // alone.
  EXPECT_FALSE(by_number->Matches(4, 12, 1));
  const auto by_code = ParseFault("late=6000:code=0#2");
  ASSERT_TRUE(by_code);
  EXPECT_EQ(by_code->value, 6000);
  EXPECT_TRUE(by_code->Matches(9, 0, 2));
  // "code=0#2" needs the second argument to be 0 and the third to be 2.
  EXPECT_FALSE(by_code->Matches(9, 0, 1));
  const auto every = ParseFault("ignore@*");
  ASSERT_TRUE(every);
  EXPECT_TRUE(every->Matches(1, 5, 1));
  // Refused: no selector, an unknown fault, a zero or negative selector, a non-numeric value and
  // an empty code.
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
    // The simulator runs on the near end's descriptor, taken out of the port before the port goes
    // out of scope.
    simulator.Start(near.Release());
  }
  { auto gone = pty.TakeFarEnd(); }
  // Fails unless the lost-line callback runs within 2 s.
  EXPECT_EQ(lost.get_future().wait_for(2s), std::future_status::ready);
  simulator.Stop();
}

// Plays the PC by hand on a simulated terminal's device: sends requests
// and reads the answers in the order they arrive.
class HandDrivenPc final : private link::ByteSource {
 public:
  explicit HandDrivenPc(const std::string& device) {
    SerialPort::OpenError error{};
    // An open error is not reported here; callers check valid().
    port_ = SerialPort::Open(device, error);
  }
  [[nodiscard]] bool valid() const { return port_.valid(); }

  void Request(std::uint16_t code, std::uint16_t sequence) {
    std::array<std::byte, link::kHeaderBytes> message{};
    link::WriteHeader(message, {link::kTypeRequest, code, sequence, 0});
    std::array<std::byte, link::kFrameAreaBytes> frame{};
    // BuildFrame fills part of the fixed-size area and returns how many bytes form the frame.
    const std::size_t n = link::BuildFrame(message, frame);
    ASSERT_EQ(::write(port_.fd(), frame.data(), n), static_cast<ssize_t>(n));
  }
  // Sequence numbers of the answers, as they arrive.
  std::vector<std::uint16_t> Answers(std::size_t count) {
    std::vector<std::uint16_t> sequences;
    // The 3 s deadline makes a missing answer show up as a short vector instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (sequences.size() < count && std::chrono::steady_clock::now() < deadline) {
      // Next() pulls bytes through ReadMore, whose 100 ms poll keeps this loop from spinning while
      // no frame is complete.
      if (frames_.Next()) sequences.push_back(link::ReadHeader(frames_.message()).sequence);
    }
    return sequences;
  }

 private:
  std::size_t ReadMore(std::span<std::byte> into) override {
    pollfd in = {port_.fd(), POLLIN, 0};
    // Returning 0 on a timeout, read error or hang-up gives the receiver no bytes rather than
    // blocking it.
    if (::poll(&in, 1, 100) <= 0) return 0;
    const ssize_t n = ::read(port_.fd(), into.data(), into.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  SerialPort port_;
  // Declared after port_, so the port exists before the receiver is bound to this object.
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
    // The fault makes the answer selected by "@1" late, which here is the first request, sent with
    // sequence 1.
    terminal.sim().AddFault(*ParseFault("late=300@1"));
    HandDrivenPc pc(terminal.device());
    ASSERT_TRUE(pc.valid());
    pc.Request(0, 1);
    // Waiting until request 1 has arrived ensures request 2 comes after it, so the answer order
    // depends only on the late fault and the in_order setting.
    ASSERT_TRUE(terminal.sim().WaitForRequests(1, 2s));
    pc.Request(1, 2);
    EXPECT_EQ(pc.Answers(2), c.expected);
  }
}

}  // namespace
}  // namespace vork::termsim
