/*
 * Exercises the file calls of the remote API against a simulated terminal and checks both their
 * results and the requests the simulator logs. Each test gets a fresh terminal and a link opened
 * in SetUp with a 300 ms answer time-out and three retries, so an unanswered request is sent four
 * times in all. Faults parsed from short texts make the simulator drop, ignore, misreport or
 * reshape chosen requests. ClearLog and ClearFaults between steps confine each check to the
 * requests of one call. WithCode and CountField pick the chunk and re-position requests out of the
 * log so tests can compare their count fields and sequence numbers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fixtures.h"
#include "remote_calls.h"
#include "wire.h"

namespace vork::api {
namespace {

using namespace std::chrono_literals;
using termsim::ParseFault;
using testing::Bytes;
using testing::RandomBytes;
using testing::SimulatedTerminal;

// Reads the 32-bit little-endian word that follows the payload's first four bytes; on chunk
// requests it is the byte count, as the expected 1024, 1024, 952 of the chunk test show.
std::uint32_t CountField(const termsim::LoggedRequest& request) {
  return link::get_u32le(std::span(request.payload).subspan(4));
}

// Returns pointers into log, so the result is usable only while that vector lives unchanged;
// matches keep their logged order, which the retry tests rely on.
std::vector<const termsim::LoggedRequest*> WithCode(const std::vector<termsim::LoggedRequest>& log,
                                                    std::uint16_t code) {
  std::vector<const termsim::LoggedRequest*> found;
  for (const auto& r : log) {
    if (r.code == code) found.push_back(&r);
  }
  return found;
}

class FileCallsTest : public ::testing::Test {
 protected:
  // ASSERT inside SetUp stops the test before its body when the link cannot be opened.
  void SetUp() override { ASSERT_EQ(VorkInit(ctx_, terminal_.number(), 115200, 0).value, 1); }

  // EXPECT rather than ASSERT lets the test go on after a refused open; the -1 then becomes
  // 0xFFFFFFFF as a handle.
  std::uint32_t Open(const char16_t* path) {
    const std::int32_t handle = OpenFileW(ctx_, path, 2).value;
    EXPECT_NE(handle, -1);
    return static_cast<std::uint32_t>(handle);
  }
  // Creates the file on the terminal and returns its handle the same way Open does.
  std::uint32_t Create(const char16_t* path) {
    const std::int32_t handle = CreateFileW(ctx_, path, 0xC0000000).value;
    EXPECT_NE(handle, -1);
    return static_cast<std::uint32_t>(handle);
  }
  void Fault(const char* text) { terminal_.sim().AddFault(*ParseFault(text)); }

  SimulatedTerminal terminal_;
  // One first attempt plus retry_count retries: an ignored request appears four times in the log,
  // as the failure tests count.
  link::CallContext ctx_{{.response_timeout = 300ms, .retry_count = 3}};
};

TEST_F(FileCallsTest, CountsAreCutIntoChunksOf1024BothWays) {
  struct Case {
    std::uint32_t count;
    std::vector<std::uint32_t> chunks;
  };
  const std::vector<Case> cases = {
      {0, {}}, {1024, {1024}}, {1025, {1024, 1}}, {3000, {1024, 1024, 952}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto data = RandomBytes(c.count, c.count);
    // Cleared before Create so the log holds only this case's requests; WithCode below then keeps
    // just the chunk codes.
    terminal_.sim().ClearLog();
    const std::uint32_t out = Create(u"QMT:\\chunks.bin");
    // A start value that matches none of the counts shows whether the call really stores the
    // total.
    std::uint32_t written = 99;
    EXPECT_EQ(WriteFile(ctx_, out, data.data(), c.count, &written).value, 1);
    EXPECT_EQ(written, c.count);
    EXPECT_EQ(CloseFile(ctx_, out).value, 1);
    EXPECT_EQ(testing::ReadFile(terminal_.root() / "chunks.bin"), data);

    const std::uint32_t in = Open(u"QMT:\\chunks.bin");
    // Sixteen extra bytes of 0xEE reveal a read that writes past the count it was given.
    std::vector<std::byte> back(c.count + 16, std::byte{0xEE});
    std::uint32_t read = 99;
    EXPECT_EQ(ReadFile(ctx_, in, back.data(), c.count, &read).value, 1);
    EXPECT_EQ(read, c.count);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + c.count, back.end(),
                            [](std::byte b) { return b == std::byte{0xEE}; }));
    EXPECT_EQ(CloseFile(ctx_, in).value, 1);

    const auto log = terminal_.sim().Requests();
    // Code 13 requests come from WriteFile and code 12 from ReadFile, and both directions must
    // split the count the same way.
    for (int code : {12, 13}) {
      std::vector<std::uint32_t> counts;
      for (const auto* r : WithCode(log, static_cast<std::uint16_t>(code)))
        counts.push_back(CountField(*r));
      EXPECT_EQ(counts, c.chunks) << "code " << code;
    }
    // Removing the file lets the next case create it afresh.
    std::filesystem::remove(terminal_.root() / "chunks.bin");
  }
}

// The file holds 1124 bytes but 3000 are asked for: the first chunk brings 1024, the second asks
// 1024 and gets 100, and a chunk shorter than asked ends the read with result 0 and the 1124 bytes
// kept.
TEST_F(FileCallsTest, ShortChunkEndsTheReadWithWhatArrived) {
  testing::WriteFile(terminal_.root() / "short.bin", RandomBytes(1124, 3));
  const std::uint32_t in = Open(u"QMT:\\short.bin");
  // Cleared after Open so only the read's own requests are counted.
  terminal_.sim().ClearLog();
  std::vector<std::byte> buffer(3000);
  std::uint32_t read = 0;
  EXPECT_EQ(ReadFile(ctx_, in, buffer.data(), 3000, &read).value, 0);
  EXPECT_EQ(read, 1124u) << "1024 + the 100 of the short chunk";
  EXPECT_EQ(WithCode(terminal_.sim().Requests(), 12).size(), 2u) << "no chunk after the short one";
}

TEST_F(FileCallsTest, ImplausibleReadAnswersEndTheReadWithoutRepositioning) {
  testing::WriteFile(terminal_.root() / "data.bin", RandomBytes(4096, 4));
  struct Case {
    const char* fault;
    std::uint32_t count;
  };
  const std::vector<Case> cases = {
      {"claim=1025:code=12", 1024},   // more than a chunk
      {"claim=101:code=12", 100},     // more than was asked for
      {"wronglen=20:code=12", 1024},  // length other than m + 8
  };
  // Each case opens the file with no fault active, then arms one fault for the single read request
  // that follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::uint32_t in = Open(u"QMT:\\data.bin");
    terminal_.sim().ClearFaults();
    terminal_.sim().ClearLog();
    Fault(c.fault);
    std::vector<std::byte> buffer(c.count + 64, std::byte{0xEE});
    std::uint32_t read = 77;
    // An answer claiming more than a chunk, more than was asked, or whose length does not match
    // its claim ends the read with nothing counted, no byte stored past the count, no second chunk
    // and no re-position (code 23).
    EXPECT_EQ(ReadFile(ctx_, in, buffer.data(), c.count, &read).value, 0);
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(std::all_of(buffer.begin() + c.count, buffer.end(),
                            [](std::byte b) { return b == std::byte{0xEE}; }));
    const auto log = terminal_.sim().Requests();
    EXPECT_EQ(WithCode(log, 12).size(), 1u);
    EXPECT_TRUE(WithCode(log, 23).empty());
    // Faults are cleared before closing so the close gets a normal answer.
    terminal_.sim().ClearFaults();
    EXPECT_EQ(CloseFile(ctx_, in).value, 1);
  }
}

TEST_F(FileCallsTest, LostChunkIsRepositionedAndSentAgainWithTheSameData) {
  const auto data = RandomBytes(5000, 5);
  // Both faults hit only the second write chunk; in either case the writer re-positions once and
  // sends that chunk again.
  for (const char* fault : {"drop:code=13#2", "ignore:code=13#2"}) {
    SCOPED_TRACE(fault);
    terminal_.sim().ClearFaults();
    terminal_.sim().ClearLog();
    // Removed first so each fault case writes into a new file.
    std::filesystem::remove(terminal_.root() / "w.bin");
    Fault(fault);
    const std::uint32_t out = Create(u"QMT:\\w.bin");
    std::uint32_t written = 0;
    EXPECT_EQ(WriteFile(ctx_, out, data.data(), 5000, &written).value, 1);
    EXPECT_EQ(CloseFile(ctx_, out).value, 1);
    EXPECT_EQ(testing::ReadFile(terminal_.root() / "w.bin"), data) << "no doubled or missing bytes";

    const auto log = terminal_.sim().Requests();
    const auto chunks = WithCode(log, 13);
    const auto repositions = WithCode(log, 23);
    // 5000 bytes make five chunks (4 × 1024 + 904), and the lost one is sent twice, so six in all.
    ASSERT_EQ(chunks.size(), 6u);
    ASSERT_EQ(repositions.size(), 1u);
    // The re-position names the lost chunk by its sequence number, kept in the low 16 bits of the
    // word after the payload's first four bytes.
    EXPECT_EQ(link::get_u32le(std::span(repositions[0]->payload).subspan(4)) & 0xFFFF,
              chunks[1]->sequence)
        << "the lost chunk's sequence number";
    // The resent chunk carries exactly the bytes of the lost one and a sequence number newer than
    // the re-position's, so it went out after it.
    EXPECT_EQ(chunks[2]->payload, chunks[1]->payload) << "the same chunk again";
    EXPECT_GT(chunks[2]->sequence, repositions[0]->sequence);
  }
}

TEST_F(FileCallsTest, LostReadAnswerIsReadAgainFromTheSamePlace) {
  const auto data = RandomBytes(3000, 6);
  testing::WriteFile(terminal_.root() / "r.bin", data);
  // Only the second read answer is lost; one re-position back to where that chunk started lets all
  // 3000 bytes arrive whole.
  Fault("drop:code=12#2");
  const std::uint32_t in = Open(u"QMT:\\r.bin");
  std::vector<std::byte> buffer(3000);
  std::uint32_t read = 0;
  EXPECT_EQ(ReadFile(ctx_, in, buffer.data(), 3000, &read).value, 1);
  EXPECT_EQ(buffer, data);
  EXPECT_EQ(WithCode(terminal_.sim().Requests(), 23).size(), 1u);
}

// Every attempt of a chunk after the first follows a re-position that names
// the attempt before it; the re-position's own attempts all carry that same
// 32-bit value.
TEST_F(FileCallsTest, RetriesOfAChunkAndOfItsRepositionOnTheWire) {
  testing::WriteFile(terminal_.root() / "r.bin", RandomBytes(1024, 8));
  struct Case {
    const char* name;
    std::vector<const char*> faults;
    std::int32_t result;
    std::vector<int> codes;
  };
  // In the first case every chunk goes unanswered: four chunk attempts, each after the first
  // preceded by an answered re-position, then NoAnswer. In the second the first re-position is
  // ignored, so it is sent twice before the chunk succeeds. In the third no re-position is
  // answered: four attempts of it, and the chunk is not sent again.
  const std::vector<Case> cases = {
      {"no chunk answered", {"ignore:code=12"}, 0, {12, 23, 12, 23, 12, 23, 12}},
      {"first re-position unanswered", {"drop:code=12#1", "ignore:code=23#1"}, 1, {12, 23, 23, 12}},
      {"no re-position answered", {"drop:code=12#1", "ignore:code=23"}, 0, {12, 23, 23, 23, 23}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t in = Open(u"QMT:\\r.bin");
    // Past 16 bits: the re-position carries the whole counter.
    ctx_.set_sequence_counter(0x12344);
    terminal_.sim().ClearLog();
    for (const char* fault : c.faults) Fault(fault);
    std::vector<std::byte> buffer(1024);
    std::uint32_t read = 77;
    const Called called = ReadFile(ctx_, in, buffer.data(), 1024, &read);
    EXPECT_EQ(called.value, c.result);
    EXPECT_EQ(called.failure.reason, c.result == 1 ? Reason::kNone : Reason::kNoAnswer);
    EXPECT_EQ(read, c.result == 1 ? 1024u : 0u);
    terminal_.sim().ClearFaults();
    const auto log = terminal_.sim().Requests();
    std::vector<int> codes;
    for (const auto& r : log) codes.push_back(r.code);
    EXPECT_EQ(codes, c.codes);
    // The check takes request i of the log to have gone out with counter value 0x12345 + i: in the
    // first case log[1] must carry 0x12345, naming log[0], and log[3] must carry 0x12347, naming
    // log[2].
    for (std::size_t i = 1; i < log.size(); ++i) {
      if (log[i].code != 23) continue;
      const auto* named = &log[i - 1];
      while (named->code == 23) --named;  // a repeated re-position names the same chunk
      EXPECT_EQ(link::get_u32le(std::span(log[i].payload).subspan(4)),
                0x12345u + static_cast<std::uint32_t>(named - log.data()))
          << "request " << i;
    }
    EXPECT_EQ(CloseFile(ctx_, in).value, 1);
  }
}

TEST_F(FileCallsTest, FailingRepositionEndsTheTransfer) {
  const auto data = RandomBytes(3000, 7);
  // The second write chunk is lost and the re-position's answer has the wrong length, so the write
  // stops with the re-position's BadAnswer and counts only the first 1024 bytes.
  Fault("drop:code=13#2");
  Fault("wronglen=0:code=23");
  const std::uint32_t out = Create(u"QMT:\\f.bin");
  std::uint32_t written = 0;
  const Called called = WriteFile(ctx_, out, data.data(), 3000, &written);
  EXPECT_EQ(called.value, 0);
  EXPECT_EQ(called.failure.reason, Reason::kBadAnswer) << "the re-position's reason";
  EXPECT_EQ(written, 1024u) << "only the chunk before the lost one";
  const auto log = terminal_.sim().Requests();
  EXPECT_EQ(WithCode(log, 13).size(), 2u) << "nothing after the failed re-position";
}

TEST_F(FileCallsTest, PathFieldCountsBytesAndRefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::u16string path;
    std::vector<std::byte> field;  // empty: refused, nothing sent
  };
  // Builds an expected field: one length byte followed by the path's bytes, so a 255-byte path has
  // 255 as its length byte.
  auto field_of = [](const std::string& bytes) {
    std::vector<std::byte> field{static_cast<std::byte>(bytes.size())};
    for (char c : bytes) field.push_back(static_cast<std::byte>(c));
    return field;
  };
  // Each of the two characters in the multi-byte case takes three bytes, so the length byte counts
  // bytes, not characters; 256 bytes, whether 256 ASCII characters or 128 two-byte ones, cannot be
  // counted in one byte and are refused.
  const std::vector<Case> cases = {
      {"empty", u"", Bytes({0})},
      {"255 bytes", std::u16string(255, u'p'), field_of(std::string(255, 'p'))},
      {"multi-byte characters", u"QMT:\\\u6587\u4EF6", field_of("QMT:\\\xE6\x96\x87\xE4\xBB\xB6")},
      {"256 bytes", std::u16string(256, u'p'), {}},
      {"128 two-byte characters", std::u16string(128, u'\u00E9'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminal_.sim().ClearLog();
    // Three calls with a path: the create payload is the field then the access word little-endian,
    // the delete payload the field alone, and the attribute payload the field then the attribute
    // word; results are discarded.
    CreateFileW(ctx_, c.path.c_str(), 0x11223344).value;
    DeleteFileW(ctx_, c.path.c_str()).value;
    SetFileAttributesW(ctx_, c.path.c_str(), 0x01).value;
    if (c.field.empty()) {
      // The pause gives any request sent in error time to reach the simulator before the log is
      // checked to be empty.
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(terminal_.sim().Requests().empty());
      continue;
    }
    const auto log = terminal_.sim().Requests();
    ASSERT_EQ(log.size(), 3u);
    auto with = [&](std::initializer_list<int> tail) {
      auto expected = c.field;
      for (int b : tail) expected.push_back(static_cast<std::byte>(b));
      return expected;
    };
    EXPECT_EQ(log[0].payload, with({0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(log[1].payload, c.field);
    EXPECT_EQ(log[2].payload, with({0x01, 0, 0, 0}));
  }
}

TEST_F(FileCallsTest, EightBitAndWideFormsSendIdenticalPayloads) {
  const std::string narrow = "QMT:\\d\xC3\xA9j\xC3\xA0.txt";
  const std::u16string wide = u"QMT:\\d\u00E9j\u00E0.txt";
  std::array<std::byte, 120> record{};
  // Each entry runs the wide form when given true and the 8-bit form otherwise; the narrow string
  // is the UTF-8 spelling of the wide one, so both must log the same code and payload.
  const std::vector<std::function<void(bool)>> pairs = {
      [&](bool w) {
        w ? CreateFileW(ctx_, wide.c_str(), 7).value : CreateFile(ctx_, narrow.c_str(), 7).value;
      },
      [&](bool w) {
        w ? OpenFileW(ctx_, wide.c_str(), 2).value : OpenFile(ctx_, narrow.c_str(), 2).value;
      },
      [&](bool w) {
        w ? FindFirstFileW(ctx_, wide.c_str(), record.data()).value
          : FindFirstFile(ctx_, narrow.c_str(), record.data()).value;
      },
      [&](bool w) {
        w ? GetFileAttributesW(ctx_, wide.c_str()).value
          : GetFileAttributes(ctx_, narrow.c_str()).value;
      },
      [&](bool w) {
        w ? SetFileAttributesW(ctx_, wide.c_str(), 5).value
          : SetFileAttributes(ctx_, narrow.c_str(), 5).value;
      },
      [&](bool w) {
        w ? CreateDirectoryW(ctx_, wide.c_str()).value
          : CreateDirectory(ctx_, narrow.c_str()).value;
      },
      [&](bool w) {
        w ? RemoveDirectoryW(ctx_, wide.c_str()).value
          : RemoveDirectory(ctx_, narrow.c_str()).value;
      },
      [&](bool w) {
        w ? DeleteFileW(ctx_, wide.c_str()).value : DeleteFile(ctx_, narrow.c_str()).value;
      },
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    terminal_.sim().ClearLog();
    pairs[i](true);
    pairs[i](false);
    const auto log = terminal_.sim().Requests();
    ASSERT_EQ(log.size(), 2u) << "pair " << i;
    EXPECT_EQ(log[0].code, log[1].code);
    EXPECT_EQ(log[0].payload, log[1].payload) << "pair " << i;
  }
  terminal_.sim().ClearLog();
  // 256 narrow characters are refused with -1 and a null path with 0, and neither sends anything,
  // as the empty log after the pause shows.
  EXPECT_EQ(CreateFile(ctx_, std::string(256, 'x').c_str(), 0).value, -1) << "256 characters";
  EXPECT_EQ(DeleteFile(ctx_, nullptr).value, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(terminal_.sim().Requests().empty());
}

TEST_F(FileCallsTest, HandleCallsPassTheTerminalsWordsThrough) {
  testing::WriteFile(terminal_.root() / "h.bin", RandomBytes(5000, 8));
  // The file already exists, and the terminal's -1 for creating it comes back as the result.
  EXPECT_EQ(CreateFileW(ctx_, u"QMT:\\h.bin", 0xC0000000).value, -1) << "the terminal answers -1";
  const std::uint32_t h = Open(u"QMT:\\h.bin");
  EXPECT_EQ(GetFileSize(ctx_, h).value, 5000);
  // Moving -1000 with method 2 in a 5000-byte file lands at 4000, where SetEndOfFile then cuts the
  // file.
  EXPECT_EQ(SetFilePointer(ctx_, h, -1000, 2).value, 4000);
  EXPECT_EQ(SetEndOfFile(ctx_, h).value, 1);
  EXPECT_EQ(GetFileSize(ctx_, h).value, 4000);
  EXPECT_EQ(std::filesystem::file_size(terminal_.root() / "h.bin"), 4000u);

  std::uint32_t creation = 1, access = 2, write = 3;
  const std::uint32_t when = 1700000000;
  terminal_.sim().ClearLog();
  EXPECT_EQ(SetFileTime(ctx_, h, nullptr, nullptr, nullptr).value, 1);
  // With all three times null the payload is sixteen bytes, the handle's low byte then zeros, so
  // each missing time goes out as zero.
  EXPECT_EQ(
      terminal_.sim().Requests().back().payload,
      (std::vector<std::byte>{
          static_cast<std::byte>(h), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(SetFileTime(ctx_, h, &when, &when, &when).value, 1);
  // Only the non-null outputs are filled: creation changes from 1, write equals the time just set,
  // and access keeps its 2.
  EXPECT_EQ(GetFileTime(ctx_, h, &creation, nullptr, &write).value, 1);
  EXPECT_EQ(write, when);
  EXPECT_NE(creation, 1u);
  EXPECT_EQ(access, 2u) << "a null pointer is skipped";

  std::uint32_t answer = 0;
  // The terminal's answer word is stored in answer; here it is 1.
  EXPECT_EQ(SetFilePosToPre(ctx_, h, 12345, &answer).value, 1);
  EXPECT_EQ(answer, 1u);
  EXPECT_EQ(CloseFile(ctx_, h).value, 1);
  EXPECT_EQ(CloseFile(ctx_, h).value, 0) << "the terminal's own 0 for an unknown handle";
}

// A size or a position of 0 is an answer, not a refusal; the terminal
// refuses with 0xFFFFFFFF.
TEST_F(FileCallsTest, SizeAndPositionOfZeroAreAnswers) {
  const std::uint32_t h = Create(u"QMT:\\empty.bin");
  const Called size = GetFileSize(ctx_, h);
  EXPECT_EQ(size.value, 0);
  EXPECT_EQ(size.failure.reason, Reason::kNone);
  const Called start = SetFilePointer(ctx_, h, 0, 0);
  EXPECT_EQ(start.value, 0);
  EXPECT_EQ(start.failure.reason, Reason::kNone);
  const Called refused = SetFilePointer(ctx_, h, 0, 7);  // no such move method
  // A terminal refusal keeps the terminal's -1, and the Terminal reason tells it apart from a link
  // failure.
  EXPECT_EQ(refused.value, -1) << "the terminal's word, unchanged";
  EXPECT_EQ(refused.failure.reason, Reason::kTerminal);
}

TEST_F(FileCallsTest, FailureValuesAndReasonsOfEachCall) {
  const std::uint32_t h = Create(u"QMT:\\x.bin");
  struct Case {
    const char* name;
    std::function<Called()> call;
    std::int32_t failure;
  };
  std::uint32_t t = 0, answer = 0;
  // Each case gives the value its call returns on failure: -1 for create and open, 0 for the rest,
  // including set pointer, although the terminal's own refusal above comes back as -1.
  const std::vector<Case> cases = {
      {"create", [&] { return CreateFileW(ctx_, u"QMT:\\y", 0); }, -1},
      {"open", [&] { return OpenFileW(ctx_, u"QMT:\\x.bin", 0); }, -1},
      {"close", [&] { return CloseFile(ctx_, h); }, 0},
      {"set pointer", [&] { return SetFilePointer(ctx_, h, 0, 0); }, 0},
      {"end of file", [&] { return SetEndOfFile(ctx_, h); }, 0},
      {"size", [&] { return GetFileSize(ctx_, h); }, 0},
      {"get time", [&] { return GetFileTime(ctx_, h, &t, &t, &t); }, 0},
      {"set time", [&] { return SetFileTime(ctx_, h, &t, &t, &t); }, 0},
      {"re-position", [&] { return SetFilePosToPre(ctx_, h, 1, &answer); }, 0},
  };
  // A wrong-length answer fails at once after one request with BadAnswer; an ignored request is
  // retried up to four requests and fails with NoAnswer.
  const std::pair<const char*, Reason> faults[] = {{"wronglen@*", Reason::kBadAnswer},
                                                   {"ignore@*", Reason::kNoAnswer}};
  for (const auto& [fault, reason] : faults) {
    terminal_.sim().ClearFaults();
    terminal_.sim().AddFault(*ParseFault(fault));
    for (const auto& c : cases) {
      terminal_.sim().ClearLog();
      const Called called = c.call();
      EXPECT_EQ(called.value, c.failure) << c.name << " / " << fault;
      EXPECT_EQ(called.failure.reason, reason) << c.name << " / " << fault;
      EXPECT_EQ(terminal_.sim().Requests().size(), fault[0] == 'w' ? 1u : 4u) << c.name;
    }
  }
  // With the link down, every call fails at once for that reason.
  (void)VorkUninit(ctx_);
  for (const auto& c : cases) {
    const Called called = c.call();
    EXPECT_EQ(called.value, c.failure) << c.name;
    EXPECT_EQ(called.failure.reason, Reason::kNotOpen) << c.name;
  }
}

}  // namespace
}  // namespace vork::api
