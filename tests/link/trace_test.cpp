/*
 * Tests the link tracing that the VORK_TRACE environment variable turns on. When it is unset,
 * nothing is formatted or printed. When it holds a file path, each open, frame sent, frame
 * received, dropped frame, time-out and close is appended to that file as a line. When it holds 1,
 * the lines go to standard error. Each test drives real exchanges with a SimulatedTerminal and its
 * parsed faults, then checks the lines against regular expressions that must match in order.
 */
#include "trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "exchange.h"
#include "fixtures.h"

namespace vork::link {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedTerminal;
using testing::TempDir;

// Splits on '\n' only. A trailing newline adds no empty last line, but an empty line between two
// newlines is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Takes the file's bytes unchanged as chars.
std::string ReadText(const std::filesystem::path& path) {
  const auto bytes = testing::ReadFile(path);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each pattern matches a line of its own, in this order (other lines may
// come between them); every line carries the time.
void ExpectLinesInOrder(const std::vector<std::string>& lines,
                        const std::vector<std::string>& patterns) {
  // Counts the patterns found so far. Each line can advance it by one at most, so two patterns
  // never match the same line.
  std::size_t at = 0;
  for (const auto& line : lines) {
    // Every line, matched or not, must begin with "vork ", whole seconds and exactly six
    // fractional digits.
    EXPECT_TRUE(std::regex_search(line, std::regex("^vork [0-9]+\\.[0-9]{6} "))) << line;
    if (at < patterns.size() && std::regex_search(line, std::regex(patterns[at]))) ++at;
  }
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  // On failure, names the first pattern not found and prints the whole trace.
  EXPECT_EQ(at, patterns.size()) << "missing: " << (at < patterns.size() ? patterns[at] : "")
                                 << "\nin:\n"
                                 << all;
}

class TraceTest : public ::testing::Test {
 protected:
  // Unsets the variable so tracing never leaks into the next test.
  void TearDown() override { ::unsetenv("VORK_TRACE"); }

  // Holds the context's call mutex for one get-version exchange that expects exactly 12 bytes
  // back.
  Outcome Version() {
    std::lock_guard lock(ctx_.call_mutex());
    return Transact(ctx_, Command::kGetVersion, {}, ExactLength(12));
  }

  SimulatedTerminal terminal_;
  // The 300 ms time-out is the one the file test expects in its time-out line.
  CallContext ctx_{{.response_timeout = 300ms, .retry_count = 3}};
};

TEST_F(TraceTest, OffUnlessSetNothingIsFormattedOrWritten) {
  ::unsetenv("VORK_TRACE");
  // A snapshot of the count lets the test show that no line was even built, not just that none was
  // printed.
  const auto formatted = Trace::formatted_lines();
  ::testing::internal::CaptureStderr();
  // A corrupted answer sends the exchange down its error path while tracing is off.
  terminal_.sim().AddFault(*termsim::ParseFault("corrupt@1"));
  ASSERT_TRUE(ctx_.link().OpenPort(terminal_.number(), 115200));
  EXPECT_EQ(Version(), Outcome::kAccepted);
  ctx_.link().ClosePort();
  // A failing open would be traced if tracing were on, so it must stay silent here too.
  EXPECT_FALSE(ctx_.link().OpenPort(-1, 115200));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Trace::formatted_lines(), formatted) << "no line was even formatted";
}

// One exchange of each kind, traced to a file: an answer taken, one
// refused by the receiver's check, a time-out, a stale answer discarded.
TEST_F(TraceTest, AKnownExchangeGivesItsLinesInAFile) {
  TempDir dir;
  const auto file = dir.path() / "wire.log";
  ::setenv("VORK_TRACE", file.c_str(), 1);
  terminal_.sim().AddFault(*termsim::ParseFault("corrupt@2"));
  terminal_.sim().AddFault(*termsim::ParseFault("stale@4"));
  // The counter starts at 40, so the first exchange uses seq 41. corrupt@2 damages the answer to
  // 42, which is dropped and times out, and the retry goes out as 43. stale@4 puts the answer to
  // 43 in front of the answer to 44.
  ctx_.set_sequence_counter(40);
  ASSERT_TRUE(ctx_.link().OpenPort(terminal_.number(), 115200));
  ctx_.link().SetCompression(0);
  EXPECT_EQ(Version(), Outcome::kAccepted);  // 41
  EXPECT_EQ(Version(), Outcome::kAccepted);  // 42 damaged, 43 taken
  EXPECT_EQ(Version(), Outcome::kAccepted);  // 44, after a stale one
  ctx_.link().ClosePort();
  ExpectLinesInOrder(
      Lines(ReadText(file)),
      {"open " + terminal_.device() + " at 115200 baud: ok$",
       "-> code 0 seq 41 payload 0 plain: 11 bytes on the wire$",
       "<- code 0 seq 41 payload 12 plain: accepted$",
       "-> code 0 seq 42 payload 0 plain: [0-9]+ bytes on the wire$",
       "<- frame dropped: check byte differs \\(length field 19\\)$",
       "code 0 seq 42: time-out, no answer within 300 ms$",
       "-> code 0 seq 43 payload 0 plain: [0-9]+ bytes on the wire$",
       "<- code 0 seq 43 payload 12 plain: accepted$",
       "-> code 0 seq 44 payload 0 plain: [0-9]+ bytes on the wire$",
       "<- code 0 seq 43 payload 12 plain: not matching \\(the attempt waits for code 0 seq 44\\)$",
       "<- code 0 seq 44 payload 12 plain: accepted$", "close$"});

  // Appended, from the next open on.
  const auto before = Lines(ReadText(file)).size();
  // The same file is appended to, so only the lines after the earlier count are checked.
  // Compression 1 marks frames as compressed, and the counter continues at 45.
  ASSERT_TRUE(ctx_.link().OpenPort(terminal_.number(), 115200));
  ctx_.link().SetCompression(1);
  EXPECT_EQ(Version(), Outcome::kAccepted);
  ctx_.link().ClosePort();
  const auto lines = Lines(ReadText(file));
  ASSERT_GT(lines.size(), before);
  ExpectLinesInOrder({lines.begin() + static_cast<long>(before), lines.end()},
                     {"open ", "-> code 0 seq 45 payload 0 compressed: [0-9]+ bytes on the wire$",
                      "<- code 0 seq 45 payload 12 compressed: accepted$", "close$"});
}

// VORK_COM9 maps port 9 to a device path, so the failed open reports that path together with the
// errno text.
TEST_F(TraceTest, OneGoesToStandardErrorWithOpenFailuresAndTheirErrno) {
  ::setenv("VORK_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  ::setenv("VORK_COM9", "/nonexistent/tty", 1);
  EXPECT_FALSE(ctx_.link().OpenPort(9, 115200));
  ::unsetenv("VORK_COM9");
  // A baud of 0 is refused. The trace then reports the device held half open, and the ClosePort
  // that follows writes the close line.
  EXPECT_FALSE(ctx_.link().OpenPort(terminal_.number(), 0));
  ctx_.link().ClosePort();
  ExpectLinesInOrder(Lines(::testing::internal::GetCapturedStderr()),
                     {"open /nonexistent/tty at 115200 baud: no such device \\(No such file or "
                      "directory\\)$",
                      "open " + terminal_.device() + " at 0 baud: refused, port number or baud",
                      "device held, half open", "close$"});
}

}  // namespace
}  // namespace vork::link
