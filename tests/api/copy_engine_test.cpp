/*
 * Tests the copy engine against a simulated terminal: plain, background and option-driven copies
 * between PC paths and "QMT"-prefixed terminal paths. The CopyEngineTest fixture opens the link in
 * SetUp and maps each Side to a real folder: a temporary folder for the PC and the simulator's
 * root for the terminal. Background copies run through a status probe until a value of 100 or more
 * arrives. Most tests check both the bytes that arrived and the request codes the simulator
 * logged. Faults injected through ParseFault texts make chosen requests fail. CopyOptionsTest adds
 * copies with VorkCopyOptions and records each progress step through a C callback whose context
 * points at the test's Run.
 */
#include "copy_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "fixtures.h"
#include "remote_calls.h"
#include "wire.h"

namespace vork::api {
namespace {

using namespace std::chrono_literals;
using termsim::ParseFault;
using testing::RandomBytes;
using testing::SimulatedTerminal;
using testing::TempDir;

// The side a test file lies on. PathOn turns it into the path the engine is given, and FileOn into
// the real file behind it.
enum class Side { kPc, kTerminal };

class CopyEngineTest : public ::testing::Test {
 protected:
  // The link opens on the simulator's number at 115200 baud without compression. The ASSERT ends
  // the test at once if that open does not return 1.
  void SetUp() override { ASSERT_EQ(VorkInit(ctx_, terminal_.number(), 115200, 0).value, 1); }

  // The 8-bit path of a file on a side, and where it really lies.
  std::string PathOn(Side side, const std::string& name) const {
    // A terminal path is "QMT:\" plus the name, such as "QMT:\a.bin", and its file lies under
    // terminal_.root().
    return side == Side::kPc ? (pc_.path() / name).string() : "QMT:\\" + name;
  }
  std::filesystem::path FileOn(Side side, const std::string& name) const {
    return (side == Side::kPc ? pc_.path() : terminal_.root()) / name;
  }
  void Fault(const char* text) { terminal_.sim().AddFault(*ParseFault(text)); }

  // Runs a background copy to its end; every status value it wrote, in order.
  std::vector<std::int32_t> Background(const std::string& from, const std::string& to,
                                       std::int32_t cancel = 0) {
    std::mutex mutex;
    std::vector<std::int32_t> seen;
    std::promise<void> finished;
    // The probe runs on the copy's own thread, so seen is guarded by the mutex. The first value of
    // 100 or more is the final one and fulfils the promise.
    background_.set_status_probe([&](std::int32_t value) {
      std::lock_guard lock(mutex);
      seen.push_back(value);
      if (value >= 100) finished.set_value();
    });
    // -7 lies outside the 2..105 range these tests expect, so a status that was never written
    // would show in the check at the end.
    status_ = -7;
    cancel_ = cancel;
    // A non-null outcome means the background copy was accepted. A refused call gives nullptr, as
    // the busy test shows.
    EXPECT_NE(CopyFileEx(background_, from.c_str(), to.c_str(), &status_, &cancel_).outcome.get(),
              nullptr);
    // The 30 s bound makes a copy that never ends fail the test instead of hanging it.
    EXPECT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
    // The worker is stopped and waited for before the probe is cleared, because the probe refers
    // to locals of this call.
    background_.AbortAndWait();
    background_.set_status_probe({});
    std::lock_guard lock(mutex);
    // atomic_ref reads status_ as shared with the worker. The last value stored there must equal
    // the last value the probe saw.
    EXPECT_EQ(std::atomic_ref<std::int32_t>(status_).load(), seen.back());
    return seen;
  }

  SimulatedTerminal terminal_;
  TempDir pc_;
  // The short timeout and three retries keep the runs with injected faults quick.
  link::CallContext ctx_{{.response_timeout = 300ms, .retry_count = 3}};
  // background_ is built on ctx_, so it must be declared after ctx_ for the members to start in
  // the right order.
  BackgroundCopy background_{ctx_};
  std::int32_t status_ = 0;
  std::int32_t cancel_ = 0;
};

TEST_F(CopyEngineTest, EverySizeArrivesIntactInEveryDirection) {
  const std::pair<Side, Side> directions[] = {{Side::kPc, Side::kTerminal},
                                              {Side::kTerminal, Side::kPc},
                                              {Side::kTerminal, Side::kTerminal},
                                              {Side::kPc, Side::kPc}};
  // The sizes sit around the 2048-byte block: empty, one byte, one below a block, exactly one
  // block, one above, several blocks with a remainder, and 300 KiB.
  for (std::size_t size : {0u, 1u, 2047u, 2048u, 2049u, 5000u, 300u * 1024u}) {
    for (const auto& [from, to] : directions) {
      SCOPED_TRACE(std::to_string(size) + (from == Side::kPc ? " from PC" : " from terminal") +
                   (to == Side::kPc ? " to PC" : " to terminal"));
      // Seeding with the size gives each size its own content, so the same bytes can be produced
      // again for the comparison.
      const auto data = RandomBytes(size, static_cast<unsigned>(size));
      testing::WriteFile(FileOn(from, "source.bin"), data);
      // The target is removed first, so a file left from the previous size cannot hide a write
      // that never happened.
      std::filesystem::remove(FileOn(to, "target.bin"));
      EXPECT_EQ(CopyFile(ctx_, PathOn(from, "source.bin").c_str(), PathOn(to, "target.bin").c_str())
                    .value,
                1);
      EXPECT_EQ(testing::ReadFile(FileOn(to, "target.bin")), data);
    }
  }
}

TEST_F(CopyEngineTest, ExchangesOfA5000ByteFileEachWay) {
  const auto data = RandomBytes(5000, 1);
  testing::WriteFile(pc_.path() / "up.bin", data);
  ASSERT_EQ(CopyFile(ctx_, PathOn(Side::kPc, "up.bin").c_str(), "QMT:\\down.bin").value, 1);
  auto log = terminal_.sim().Requests();
  // The upload creates the target (10), sends five write requests (13) and closes it (14).
  EXPECT_EQ(terminal_.Codes(), (std::vector<int>{10, 13, 13, 13, 13, 13, 14}));
  EXPECT_EQ(link::get_u32le(std::span(log[0].payload).last(4)), 0xC0000000u) << "create access";
  // The chunk length sits at payload offset 4, as ChunkBytes also reads it. 904 is what five
  // requests leave after four full 1024-byte chunks: 5000 − 4096.
  EXPECT_EQ(link::get_u32le(std::span(log[5].payload).subspan(4)), 904u);

  terminal_.sim().ClearLog();
  ASSERT_EQ(CopyFile(ctx_, "QMT:\\down.bin", PathOn(Side::kPc, "back.bin").c_str()).value, 1);
  log = terminal_.sim().Requests();
  // The download opens the file (11), asks its size (20), reads in five requests (12) and closes
  // it (14).
  EXPECT_EQ(terminal_.Codes(), (std::vector<int>{11, 20, 12, 12, 12, 12, 12, 14}));
  EXPECT_EQ(link::get_u32le(std::span(log[6].payload).subspan(4)), 904u);
  EXPECT_EQ(link::get_u32le(std::span(log[0].payload).last(4)), 2u) << "open mode";
}

TEST_F(CopyEngineTest, AnExistingTargetIsReplaced) {
  testing::WriteFile(pc_.path() / "new.bin", RandomBytes(100, 2));
  testing::WriteFile(terminal_.root() / "old.bin", RandomBytes(5000, 3));
  ASSERT_EQ(CopyFile(ctx_, PathOn(Side::kPc, "new.bin").c_str(), "QMT:\\old.bin").value, 1);
  // The first create meets the existing file, so 19 deletes it and the create is repeated. The 100
  // bytes then go in one write.
  EXPECT_EQ(terminal_.Codes(), (std::vector<int>{10, 19, 10, 13, 14}));
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "old.bin"), RandomBytes(100, 2));

  testing::WriteFile(pc_.path() / "old.bin", RandomBytes(5000, 4));
  ASSERT_EQ(CopyFile(ctx_, "QMT:\\old.bin", PathOn(Side::kPc, "old.bin").c_str()).value, 1);
  // Reading back the 100-byte content shows the 5000-byte PC file was replaced as a whole rather
  // than written over in place.
  EXPECT_EQ(testing::ReadFile(pc_.path() / "old.bin"), RandomBytes(100, 2));
}

TEST_F(CopyEngineTest, AnUndeletableTargetFailsAndTheSourceIsClosed) {
  testing::WriteFile(terminal_.root() / "src.bin", RandomBytes(3000, 5));
  testing::WriteFile(pc_.path() / "src.bin", RandomBytes(3000, 5));
  // A folder of that name cannot be replaced by a file, on either side.
  std::filesystem::create_directories(pc_.path() / "dir" / "keep");
  std::filesystem::create_directories(terminal_.root() / "dir" / "keep");
  // The count is taken beforehand, so a PC file left open by a failed copy would show at the end.
  const std::size_t descriptors = testing::OpenDescriptorCount();

  // The PC target is a folder holding another folder, so it cannot be deleted. The copy fails
  // after the terminal source was opened (11), and that source is closed again (14).
  EXPECT_EQ(CopyFile(ctx_, "QMT:\\src.bin", PathOn(Side::kPc, "dir").c_str()).value, 0);
  EXPECT_EQ(terminal_.Codes(), (std::vector<int>{11, 14})) << "the source is closed";
  terminal_.sim().ClearLog();
  EXPECT_EQ(CopyFile(ctx_, PathOn(Side::kPc, "src.bin").c_str(), "QMT:\\dir").value, 0);
  // Uploading onto a terminal folder sends only the create that meets it and the delete that
  // cannot remove it.
  EXPECT_EQ(terminal_.Codes(), (std::vector<int>{10, 19}));
  EXPECT_EQ(Background(PathOn(Side::kPc, "src.bin"), "QMT:\\dir"),
            (std::vector<std::int32_t>{105}));
  EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
  // The four requests are the two of the plain upload above, logged after ClearLog, and the two of
  // the background one.
  EXPECT_EQ(terminal_.sim().Requests().size(), 4u);
}

TEST_F(CopyEngineTest, BackgroundStatusFollowsTheBlocks) {
  struct Case {
    std::size_t size;
    std::vector<std::int32_t> statuses;
  };
  // With 100 full blocks, the value before block k is k percent with a floor of 2. Blocks 0, 1 and
  // 2 therefore all give 2, and then 3 up to 99 follow.
  std::vector<std::int32_t> hundred_blocks = {2, 2, 2};
  for (std::int32_t k = 3; k < 100; ++k) hundred_blocks.push_back(k);
  hundred_blocks.push_back(100);
  // For example, 5000 bytes is two full blocks and a remainder. The values are 0·100/2 raised to
  // 2, then 1·100/2 = 50, then 100 at the end. Sizes with no full block, 0 and 2047, report only
  // 100.
  const std::vector<Case> cases = {
      {0, {100}},
      {2047, {100}},
      {2048, {2, 100}},
      {5000, {2, 50, 100}},
      {3 * 2048, {2, 33, 66, 100}},
      {100 * 2048, hundred_blocks},
  };
  for (const auto& c : cases) {
    testing::WriteFile(pc_.path() / "b.bin", RandomBytes(c.size, 6));
    EXPECT_EQ(Background(PathOn(Side::kPc, "b.bin"), "QMT:\\b.bin"), c.statuses) << c.size;
    EXPECT_EQ(testing::ReadFile(terminal_.root() / "b.bin"), RandomBytes(c.size, 6));
  }
}

TEST_F(CopyEngineTest, FinalStatusComesAfterBothFilesAreClosed) {
  testing::WriteFile(terminal_.root() / "c.bin", RandomBytes(4096, 7));
  std::vector<int> codes_at_final;
  std::promise<void> finished;
  background_.set_status_probe([&](std::int32_t value) {
    if (value < 100) return;
    codes_at_final = terminal_.Codes();
    finished.set_value();
  });
  ASSERT_NE(CopyFileEx(background_, "QMT:\\c.bin", "QMT:\\d.bin", &status_, &cancel_).outcome.get(),
            nullptr);
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  background_.AbortAndWait();
  // Source and target are both on the terminal, so the last two requests before the final status
  // must be the closes (14) of both files.
  const std::vector<int> closes(codes_at_final.end() - 2, codes_at_final.end());
  EXPECT_EQ(closes, (std::vector<int>{14, 14}));
}

TEST_F(CopyEngineTest, CancelStopsAfterTheCurrentBlockOnlyForTheValueOne) {
  const auto data = RandomBytes(5 * 2048 + 10, 8);
  testing::WriteFile(pc_.path() / "big.bin", data);
  EXPECT_EQ(Background(PathOn(Side::kPc, "big.bin"), "QMT:\\part.bin", 1),
            (std::vector<std::int32_t>{104}));
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "part.bin"),
            std::vector<std::byte>(data.begin(), data.begin() + 2048))
      << "one block, then stopped; the partial target stays";
  // A cancel value of 2 does not stop the copy. It runs to 100 and the whole file arrives.
  EXPECT_EQ(Background(PathOn(Side::kPc, "big.bin"), "QMT:\\whole.bin", 2).back(), 100);
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "whole.bin"), data);
  // A file shorter than a block cannot be cancelled.
  testing::WriteFile(pc_.path() / "small.bin", RandomBytes(2000, 9));
  EXPECT_EQ(Background(PathOn(Side::kPc, "small.bin"), "QMT:\\small.bin", 1),
            (std::vector<std::int32_t>{100}));
}

TEST_F(CopyEngineTest, FailuresAreReportedByKind) {
  testing::WriteFile(terminal_.root() / "t.bin", RandomBytes(5000, 10));
  testing::WriteFile(pc_.path() / "p.bin", RandomBytes(5000, 10));
  struct Case {
    const char* name;
    const char* fault;  // nullptr: none
    std::string from, to;
    std::int32_t status;
  };
  // For these 5000-byte files the fifth read (12#5) and the fifth write (13#5) are the 904-byte
  // remainders the case names speak of. Read-side failures end with 102 and write-side ones with
  // 103.
  const std::vector<Case> cases = {
      {"missing source", nullptr, "QMT:\\none.bin", PathOn(Side::kPc, "x.bin"), 102},
      {"missing PC source", nullptr, PathOn(Side::kPc, "none.bin"), "QMT:\\x.bin", 102},
      {"read chunk fails", "wronglen:code=12#3", "QMT:\\t.bin", PathOn(Side::kPc, "y.bin"), 102},
      {"size query fails", "wronglen:code=20", "QMT:\\t.bin", PathOn(Side::kPc, "z.bin"), 102},
      {"remainder read fails", "wronglen:code=12#5", "QMT:\\t.bin", PathOn(Side::kPc, "r.bin"),
       102},
      {"write chunk fails", "wronglen:code=13#2", PathOn(Side::kPc, "p.bin"), "QMT:\\w.bin", 103},
      {"remainder write fails", "wronglen:code=13#5", PathOn(Side::kPc, "p.bin"), "QMT:\\v.bin",
       103},
  };
  const std::size_t descriptors = testing::OpenDescriptorCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice: once as a plain copy, which returns 0, and once in the background,
    // which ends with the case's status.
    for (bool background : {false, true}) {
      terminal_.sim().ClearFaults();
      terminal_.sim().ClearLog();
      if (c.fault != nullptr) Fault(c.fault);
      if (background) {
        const auto statuses = Background(c.from, c.to);
        EXPECT_EQ(statuses.back(), c.status);
        // Every status before the final one must be a progress value from 2 to 99.
        EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end() - 1,
                                [](std::int32_t s) { return s >= 2 && s < 100; }));
      } else {
        EXPECT_EQ(CopyFile(ctx_, c.from.c_str(), c.to.c_str()).value, 0);
      }
      // Even a failed copy must leave no terminal file open.
      EXPECT_EQ(terminal_.sim().OpenHandles(), 0u) << "every remote file closed again";
    }
  }
  // No PC descriptor may be left open over all fourteen runs, seven cases each run two ways.
  EXPECT_EQ(testing::OpenDescriptorCount(), descriptors);
}

TEST(CopyPath, OnlyTheThreeUpperCaseLettersMarkATerminalPath) {
  const std::pair<const char*, bool> cases[] = {
      {"QMT:\\a.txt", true}, {"QMT", true},       {"QMTa.txt", true}, {"qmt:\\x", false},
      {"QM", false},         {"/tmp/QMT", false}, {"", false},        {"Qmt:\\x", false}};
  // Only the exact upper-case prefix "QMT" marks a terminal path; no colon or backslash is needed
  // after it. Any other text, the empty one included, parses as a PC path.
  for (const auto& [path, on_terminal] : cases) {
    const auto parsed = CopyPath::FromNarrow(path);
    ASSERT_TRUE(parsed) << path;
    EXPECT_EQ(parsed->on_terminal(), on_terminal) << path;
  }
  // A path of 259 bytes is accepted and one of 260 is refused.
  EXPECT_FALSE(CopyPath::FromNarrow(std::string(260, 'p').c_str())) << "260 bytes";
  EXPECT_TRUE(CopyPath::FromNarrow(std::string(259, 'p').c_str()));
  // A terminal path is refused already at 256 bytes: "QMT" plus 253 characters.
  EXPECT_FALSE(CopyPath::FromNarrow(("QMT" + std::string(253, 'p')).c_str()))
      << "a terminal path of 256 bytes";
}

TEST_F(CopyEngineTest, MoveDeletesTheSourceOnlyAfterACopy) {
  testing::WriteFile(terminal_.root() / "m.bin", RandomBytes(3000, 11));
  EXPECT_EQ(MoveFile(ctx_, "QMT:\\m.bin", PathOn(Side::kPc, "m.bin").c_str()).value, 1);
  // The move copies the file (open, size, three reads, close) and only then deletes the terminal
  // source with 19.
  EXPECT_EQ(terminal_.Codes(), (std::vector<int>{11, 20, 12, 12, 12, 14, 19}));
  EXPECT_FALSE(std::filesystem::exists(terminal_.root() / "m.bin"));
  EXPECT_EQ(testing::ReadFile(pc_.path() / "m.bin"), RandomBytes(3000, 11));

  EXPECT_EQ(MoveFile(ctx_, PathOn(Side::kPc, "m.bin").c_str(), "QMT:\\n.bin").value, 1);
  EXPECT_FALSE(std::filesystem::exists(pc_.path() / "m.bin"));

  // Once the size query or the second read fails, no delete (19) is sent and the source stays
  // where it was.
  for (const char* fault : {"wronglen:code=20", "wronglen:code=12#2"}) {
    terminal_.sim().ClearLog();
    terminal_.sim().ClearFaults();
    Fault(fault);
    EXPECT_EQ(MoveFile(ctx_, "QMT:\\n.bin", PathOn(Side::kPc, "o.bin").c_str()).value, 0) << fault;
    const auto codes = terminal_.Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 19), 0) << fault;
    EXPECT_TRUE(std::filesystem::exists(terminal_.root() / "n.bin")) << fault;
  }
}

TEST_F(CopyEngineTest, SourceAndTargetNamingOneFileAreRefused) {
  testing::WriteFile(pc_.path() / "same.bin", RandomBytes(3000, 12));
  testing::WriteFile(terminal_.root() / "same.bin", RandomBytes(3000, 12));
  std::filesystem::create_hard_link(pc_.path() / "same.bin", pc_.path() / "alias.bin");
  // Each pair names one file, through a hard link on the PC or through case on the terminal
  // ("SAME.bin"). Both the copy and the move must refuse it.
  const std::pair<std::string, std::string> cases[] = {
      {PathOn(Side::kPc, "same.bin"), PathOn(Side::kPc, "same.bin")},
      {PathOn(Side::kPc, "same.bin"), PathOn(Side::kPc, "alias.bin")},
      {"QMT:\\same.bin", "QMT:\\SAME.bin"},
      // Other spellings of one terminal file: the terminal takes "/" for
      // "\\" and skips empty and "." parts.
      {"QMT:\\same.bin", "QMT:/same.bin"},
      {"QMT:\\same.bin", "QMTsame.bin"},
      {"QMT:\\same.bin", "QMT:\\.\\same.bin"},
      {"QMT:\\same.bin", "QMT:\\sub\\..\\same.bin"},
  };
  for (const auto& [from, to] : cases) {
    EXPECT_EQ(CopyFile(ctx_, from.c_str(), to.c_str()).value, 0) << to;
    EXPECT_EQ(MoveFile(ctx_, from.c_str(), to.c_str()).value, 0) << to;
  }
  EXPECT_EQ(testing::ReadFile(pc_.path() / "same.bin"), RandomBytes(3000, 12));
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "same.bin"), RandomBytes(3000, 12));
  // The refusal comes before any request reaches the terminal.
  EXPECT_TRUE(terminal_.sim().Requests().empty());
}

// Only a regular file is a PC source: a folder reads as nothing and a FIFO
// would hold the call; either would have replaced the target first.
TEST_F(CopyEngineTest, APcSourceThatIsNoRegularFileIsRefusedBeforeTheTarget) {
  std::filesystem::create_directories(pc_.path() / "folder");
  // A FIFO with no writer would block an open for reading, which is why the test expects it
  // refused before any open.
  ASSERT_EQ(::mkfifo((pc_.path() / "fifo").c_str(), 0644), 0);
  testing::WriteFile(terminal_.root() / "keep.bin", RandomBytes(5000, 15));
  testing::WriteFile(pc_.path() / "keep.bin", RandomBytes(300, 16));
  for (const char* source : {"folder", "fifo"}) {
    EXPECT_EQ(CopyFile(ctx_, PathOn(Side::kPc, source).c_str(), "QMT:\\keep.bin").value, 0)
        << source;
    EXPECT_EQ(
        CopyFile(ctx_, PathOn(Side::kPc, source).c_str(), PathOn(Side::kPc, "keep.bin").c_str())
            .value,
        0)
        << source;
    // The background copy reports such a source with 102, the status of a source it cannot read.
    EXPECT_EQ(Background(PathOn(Side::kPc, source), "QMT:\\keep.bin"),
              (std::vector<std::int32_t>{102}))
        << source;
  }
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "keep.bin"), RandomBytes(5000, 15));
  EXPECT_EQ(testing::ReadFile(pc_.path() / "keep.bin"), RandomBytes(300, 16));
  // Both refusals happen before the line is used.
  EXPECT_TRUE(terminal_.sim().Requests().empty());
}

// A read-only PC file is not deleted, by root neither: as a target the copy
// fails with the source closed, as a move's source it stays where it is.
TEST_F(CopyEngineTest, AReadOnlyPcFileIsNeitherReplacedNorMovedAway) {
  testing::WriteFile(terminal_.root() / "src.bin", RandomBytes(3000, 17));
  const auto locked = pc_.path() / "locked.bin";
  testing::WriteFile(locked, RandomBytes(100, 18));
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  // The download fails after only opening and closing the terminal source, and the locked file
  // keeps its bytes.
  EXPECT_EQ(CopyFile(ctx_, "QMT:\\src.bin", locked.c_str()).value, 0);
  EXPECT_EQ(terminal_.Codes(), (std::vector<int>{11, 14})) << "the source is closed";
  EXPECT_EQ(Background("QMT:\\src.bin", locked), (std::vector<std::int32_t>{105}));
  EXPECT_EQ(testing::ReadFile(locked), RandomBytes(100, 18));

  // The move returns 0: the copy reaches the terminal, as the next check shows, but the read-only
  // source is not deleted.
  EXPECT_EQ(MoveFile(ctx_, locked.c_str(), "QMT:\\moved.bin").value, 0);
  EXPECT_EQ(testing::ReadFile(locked), RandomBytes(100, 18));
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "moved.bin"), RandomBytes(100, 18));
}

TEST_F(CopyEngineTest, FilesOf4GiBOrMoreAreRefusedBeforeTheTargetIsTouched) {
  const auto huge = pc_.path() / "huge.bin";
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 4 << 30 is 4294967296, one more than the largest 32-bit length.
    ASSERT_EQ(::ftruncate(fd, 4LL << 30), 0);  // sparse: no disk space used
    ::close(fd);
  }
  testing::WriteFile(terminal_.root() / "keep.bin", RandomBytes(10, 13));
  EXPECT_EQ(CopyFile(ctx_, huge.c_str(), "QMT:\\keep.bin").value, 0);
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "keep.bin"), RandomBytes(10, 13));
  // The size is checked before any request, so the terminal file is left untouched.
  EXPECT_TRUE(terminal_.sim().Requests().empty());
}

TEST_F(CopyEngineTest, ASecondBackgroundCopyIsRefusedWhileOneRuns) {
  testing::WriteFile(pc_.path() / "slow.bin", RandomBytes(4 * 2048, 14));
  // A fault on the write requests keeps the first copy running long enough for the second call to
  // meet it.
  Fault("late=100:code=13");
  std::promise<void> finished;
  background_.set_status_probe([&](std::int32_t value) {
    if (value >= 100) finished.set_value();
  });
  ASSERT_NE(CopyFileEx(background_, PathOn(Side::kPc, "slow.bin").c_str(), "QMT:\\slow.bin",
                       &status_, &cancel_)
                .outcome.get(),
            nullptr);
  // -5 is a sentinel, and finding it unchanged later shows the refused call never wrote its
  // status.
  std::int32_t other_status = -5, other_cancel = 0;
  const auto refused = CopyFileEx(background_, PathOn(Side::kPc, "slow.bin").c_str(),
                                  "QMT:\\other.bin", &other_status, &other_cancel);
  EXPECT_EQ(refused.outcome.get(), nullptr);
  EXPECT_EQ(refused.failure.reason, Reason::kBusy);
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  background_.AbortAndWait();
  // The first copy still ends normally with 100, and the refused one created no file.
  EXPECT_EQ(status_, 100);
  EXPECT_EQ(other_status, -5);
  EXPECT_FALSE(std::filesystem::exists(terminal_.root() / "other.bin"));
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "slow.bin"), RandomBytes(4 * 2048, 14));
}

// ---- The copy with options ----------------------------------------------------

struct Step {
  // The progress values one callback call received: the phase, and the bytes done out of the
  // total.
  std::int32_t phase;
  std::uint64_t done;
  std::uint64_t total;
};

// Copies through CopyFileWithOptions and records every progress step in a Run.
class CopyOptionsTest : public CopyEngineTest {
 protected:
  struct Run {
    Called called;
    VorkCopyOptions options{};
    std::vector<Step> steps;
  };

  // A copy with flags; on_step sees every progress step and may cancel.
  Run CopyWith(const std::string& from, const std::string& to, std::uint32_t flags,
               std::function<int(const Step&)> on_step = {}) {
    Run run;
    // run and on_step are bundled so a single void* can carry both through the C callback.
    struct Context {
      Run& run;
      std::function<int(const Step&)>& on_step;
    } context{run, on_step};
    // size must match the struct: a size of 8 is refused with kArgument in the last test.
    run.options.size = sizeof(VorkCopyOptions);
    run.options.flags = flags;
    run.options.context = &context;
    // The lambda captures nothing, so it converts to the plain function pointer the options hold.
    run.options.progress = [](void* c, std::int32_t phase, std::uint64_t done,
                              std::uint64_t total) -> std::int32_t {
      auto& told = *static_cast<Context*>(c);
      told.run.steps.push_back({phase, done, total});
      // The callback's return goes back to the copy. A non-zero value cancels it after this step,
      // as the cancel test shows.
      return told.on_step ? told.on_step(told.run.steps.back()) : 0;
    };
    run.called = CopyFileWithOptions(ctx_, from.c_str(), to.c_str(), &run.options);
    return run;
  }

  std::vector<int> Codes() const { return terminal_.Codes(); }

  // The bytes the chunk requests (12, 13) of the log asked to move.
  std::uint64_t ChunkBytes() {
    std::uint64_t bytes = 0;
    for (const auto& r : terminal_.sim().Requests()) {
      // The length is read at payload offset 4 and summed over reads and writes, giving the bytes
      // that crossed the line.
      if (r.code == 12 || r.code == 13) bytes += link::get_u32le(std::span(r.payload).subspan(4));
    }
    return bytes;
  }
};

// The first n bytes of data. The caller keeps n at most data.size().
std::vector<std::byte> Prefix(const std::vector<std::byte>& data, std::size_t n) {
  return {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Changes one byte of a file in place, as another program would.
void Plant(const std::filesystem::path& path, std::size_t at) {
  // The file is opened for reading and writing, so it keeps its length. Flipping all bits with ~
  // makes sure the byte differs.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(at));
  const char old = static_cast<char>(file.get());
  file.seekp(static_cast<std::streamoff>(at));
  file.put(static_cast<char>(~old));
}

// 5 · 2048 + 100 = 10340 bytes.
constexpr std::size_t kSize = 5 * 2048 + 100;  // blocks and a remainder

TEST_F(CopyOptionsTest, ResumeSendsOnlyTheRestEachWay) {
  const auto data = RandomBytes(kSize, 21);
  struct Case {
    const char* name;
    Side from, to;
    std::size_t kept;  // bytes of the target before the copy
    std::vector<int> codes;
    std::uint64_t resumed, copied;
  };
  // A resumed upload opens the existing target (11), asks its size (20) and seeks (15). Six writes
  // then carry the 5340 bytes left: 5 · 1024 + 220.
  const std::vector<int> rest_up = {11, 20, 15, 13, 13, 13, 13, 13, 13, 14};
  const std::vector<int> rest_down = {11, 20, 15, 12, 12, 12, 12, 12, 12, 14};
  const Case cases[] = {
      {"put the rest", Side::kPc, Side::kTerminal, 5000, rest_up, 5000, kSize - 5000},
      {"get the rest", Side::kTerminal, Side::kPc, 5000, rest_down, 5000, kSize - 5000},
      {"put, already whole", Side::kPc, Side::kTerminal, kSize, {11, 20, 15, 14}, kSize, 0},
      {"get, nothing there", Side::kTerminal, Side::kPc, 0, {}, 0, kSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(FileOn(c.from, "r.bin"), data);
    std::filesystem::remove(FileOn(c.to, "r.bin"));
    if (c.kept > 0) testing::WriteFile(FileOn(c.to, "r.bin"), Prefix(data, c.kept));
    terminal_.sim().ClearLog();
    const Run run = CopyWith(PathOn(c.from, "r.bin"), PathOn(c.to, "r.bin"), VORK_COPY_RESUME);
    EXPECT_EQ(run.called.value, 1);
    EXPECT_EQ(testing::ReadFile(FileOn(c.to, "r.bin")), data);
    EXPECT_EQ(run.options.total, kSize);
    EXPECT_EQ(run.options.resumed_from, c.resumed);
    EXPECT_EQ(run.options.copied, c.copied);
    EXPECT_EQ(ChunkBytes(), c.copied) << "only the rest went over the line";
    if (!c.codes.empty()) {
      EXPECT_EQ(Codes(), c.codes);
    }
    for (const auto& r : terminal_.sim().Requests()) {
      if (r.code != 15) continue;
      // The seek moves by the kept length and counts from the start of the file.
      EXPECT_EQ(link::get_u32le(std::span(r.payload).subspan(4)), c.kept) << "seek distance";
      EXPECT_EQ(link::get_u32le(std::span(r.payload).subspan(8)), 0u) << "from the start";
    }
  }
  // A longer target is replaced.
  testing::WriteFile(terminal_.root() / "r.bin", RandomBytes(kSize + 10, 22));
  const Run run = CopyWith(PathOn(Side::kPc, "r.bin"), "QMT:\\r.bin", VORK_COPY_RESUME);
  EXPECT_EQ(run.called.value, 1);
  EXPECT_EQ(run.options.resumed_from, 0u);
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "r.bin"), data);
}

TEST_F(CopyOptionsTest, VerifyCatchesADifferencePlantedEachWay) {
  const auto data = RandomBytes(kSize, 23);
  for (const auto& [from, to] :
       {std::pair{Side::kPc, Side::kTerminal}, std::pair{Side::kTerminal, Side::kPc}}) {
    SCOPED_TRACE(to == Side::kTerminal ? "put" : "get");
    testing::WriteFile(FileOn(from, "v.bin"), data);
    std::filesystem::remove(FileOn(to, "v.bin"));
    // Whole and unchanged: the verify reads both sides through.
    Run run = CopyWith(PathOn(from, "v.bin"), PathOn(to, "v.bin"), VORK_COPY_VERIFY);
    EXPECT_EQ(run.called.value, 1);
    ASSERT_FALSE(run.steps.empty());
    // A whole, unchanged copy ends with a verify step covering all kSize bytes.
    EXPECT_EQ(run.steps.back().phase, VORK_COPY_PHASE_VERIFY);
    EXPECT_EQ(run.steps.back().done, kSize);
    // Changed once the copy is whole, before the verify reads it.
    run = CopyWith(PathOn(from, "v.bin"), PathOn(to, "v.bin"), VORK_COPY_VERIFY,
                   [&, to = to](const Step& step) {
                     // This fires at the last copy step, when done equals total, after the copy
                     // and before the verify. The flipped byte 3000 must be named in the failure
                     // text.
                     if (step.phase == VORK_COPY_PHASE_COPY && step.done == step.total) {
                       Plant(FileOn(to, "v.bin"), 3000);
                     }
                     return 0;
                   });
    EXPECT_EQ(run.called.value, 0);
    EXPECT_EQ(run.called.failure.reason, Reason::kVerify);
    EXPECT_NE(run.called.failure.detail.find("byte 3000"), std::string::npos)
        << run.called.failure.detail;
    EXPECT_TRUE(std::filesystem::exists(FileOn(to, "v.bin"))) << "the target is kept";
  }
  // With a resume, a kept part that differs is replaced from the start.
  testing::WriteFile(pc_.path() / "v.bin", data);
  testing::WriteFile(terminal_.root() / "v.bin", Prefix(data, 5000));
  // A kept part whose byte 100 differs cannot be resumed. With verify set, the whole kSize bytes
  // are copied again from 0.
  Plant(terminal_.root() / "v.bin", 100);
  const Run run =
      CopyWith(PathOn(Side::kPc, "v.bin"), "QMT:\\v.bin", VORK_COPY_RESUME | VORK_COPY_VERIFY);
  EXPECT_EQ(run.called.value, 1);
  EXPECT_EQ(run.options.resumed_from, 0u);
  EXPECT_EQ(run.options.copied, kSize);
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "v.bin"), data);
}

TEST_F(CopyOptionsTest, PreserveTimeCarriesTheModificationTimeEachWay) {
  const std::pair<Side, Side> directions[] = {{Side::kPc, Side::kTerminal},
                                              {Side::kTerminal, Side::kPc},
                                              {Side::kTerminal, Side::kTerminal},
                                              {Side::kPc, Side::kPc}};
  // Each direction adds 1000 seconds, so every target must carry its own expected time.
  std::int64_t when = 1500000000;
  for (const auto& [from, to] : directions) {
    when += 1000;
    testing::WriteFile(FileOn(from, "t.bin"), RandomBytes(3000, 24));
    // The access time and the modification time are both set to when.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, FileOn(from, "t.bin").c_str(), times, 0), 0);
    // A copy within one side needs a second name.
    const std::string target = from == to ? "u.bin" : "t.bin";
    std::filesystem::remove(FileOn(to, target));
    EXPECT_EQ(
        CopyWith(PathOn(from, "t.bin"), PathOn(to, target), VORK_COPY_PRESERVE_TIME).called.value,
        1);
    struct stat info {};
    ASSERT_EQ(::stat(FileOn(to, target).c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, when);
  }
  // Without the flag the target's time is its own.
  EXPECT_EQ(CopyWith(PathOn(Side::kPc, "t.bin"), "QMT:\\w.bin", 0).called.value, 1);
  struct stat info {};
  ASSERT_EQ(::stat((terminal_.root() / "w.bin").c_str(), &info), 0);
  // Without the flag, the new file's time comes from its own writing, not from the source.
  EXPECT_NE(info.st_mtime, when);
}

TEST_F(CopyOptionsTest, ATemporaryPcTargetIsRenamedOnlyWhenWhole) {
  const auto data = RandomBytes(kSize, 25);
  testing::WriteFile(terminal_.root() / "s.bin", data);
  const auto target = pc_.path() / "s.bin";
  // The temporary file is the target's name plus ".vork-part".
  const auto part = pc_.path() / "s.bin.vork-part";
  const std::string from = "QMT:\\s.bin";
  // An older target stays as it was until the new one is whole.
  testing::WriteFile(target, RandomBytes(10, 26));
  bool old_target_seen = false;
  Run run = CopyWith(from, target, VORK_COPY_PC_TEMPORARY, [&](const Step& step) {
    // After the first block, the old target must be unchanged and the part must hold exactly those
    // 2048 bytes.
    if (step.done == 2048) {
      old_target_seen = testing::ReadFile(target) == RandomBytes(10, 26) &&
                        testing::ReadFile(part) == Prefix(data, 2048);
    }
    return 0;
  });
  EXPECT_EQ(run.called.value, 1);
  EXPECT_TRUE(old_target_seen);
  EXPECT_EQ(testing::ReadFile(target), data);
  EXPECT_FALSE(std::filesystem::exists(part));

  // Broken in the second block: no target, a part of the first block.
  std::filesystem::remove(target);
  terminal_.sim().ClearLog();
  // The fourth read lies in the second block, so the part keeps only the first block of 2048
  // bytes.
  Fault("wronglen:code=12#4");
  run = CopyWith(from, target, VORK_COPY_PC_TEMPORARY);
  EXPECT_EQ(run.called.value, 0);
  EXPECT_EQ(run.called.failure.reason, Reason::kBadAnswer);
  EXPECT_FALSE(std::filesystem::exists(target)) << "never a target that looks whole";
  EXPECT_EQ(testing::ReadFile(part), Prefix(data, 2048));
  // A resume continues the part with the rest, then renames it.
  terminal_.sim().ClearFaults();
  terminal_.sim().ClearLog();
  run = CopyWith(from, target, VORK_COPY_PC_TEMPORARY | VORK_COPY_RESUME);
  EXPECT_EQ(run.called.value, 1);
  // The resume continues the part from 2048, so only kSize − 2048 bytes cross the line.
  EXPECT_EQ(run.options.resumed_from, 2048u);
  EXPECT_EQ(ChunkBytes(), kSize - 2048);
  EXPECT_EQ(testing::ReadFile(target), data);
  EXPECT_FALSE(std::filesystem::exists(part));

  // A shorter target becomes the part that is continued.
  testing::WriteFile(target, Prefix(data, 3000));
  run = CopyWith(from, target, VORK_COPY_PC_TEMPORARY | VORK_COPY_RESUME);
  EXPECT_EQ(run.options.resumed_from, 3000u);
  EXPECT_EQ(testing::ReadFile(target), data);
  EXPECT_FALSE(std::filesystem::exists(part));

  // A read-only target is kept, as the plain copy keeps it; nothing is left.
  std::filesystem::permissions(target, std::filesystem::perms::owner_read);
  run = CopyWith(from, target, VORK_COPY_PC_TEMPORARY);
  EXPECT_EQ(run.called.value, 0);
  EXPECT_EQ(run.called.failure.reason, Reason::kPcFile);
  EXPECT_EQ(run.called.failure.error_number, EACCES);
  EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(CopyOptionsTest, TheCallbackCancelsAfterItsStepAndProgressRisesToTheTotal) {
  const auto data = RandomBytes(kSize, 27);
  testing::WriteFile(pc_.path() / "c.bin", data);
  Run run = CopyWith(PathOn(Side::kPc, "c.bin"), "QMT:\\c.bin", 0,
                     [](const Step& step) { return step.done >= 4096 ? 1 : 0; });
  EXPECT_EQ(run.called.value, 0);
  EXPECT_EQ(run.called.failure.reason, Reason::kCancelled);
  EXPECT_EQ(run.steps.back().done, 4096u);
  EXPECT_EQ(testing::ReadFile(terminal_.root() / "c.bin"), Prefix(data, 4096));
  EXPECT_EQ(run.options.copied, 4096u);

  for (const std::size_t size : {std::size_t{0}, std::size_t{2048}, std::size_t{5000}, kSize}) {
    SCOPED_TRACE(size);
    testing::WriteFile(pc_.path() / "p.bin", RandomBytes(size, 28));
    run = CopyWith(PathOn(Side::kPc, "p.bin"), "QMT:\\p.bin", VORK_COPY_VERIFY);
    ASSERT_EQ(run.called.value, 1);
    std::vector<std::uint64_t> copy, verify;
    for (const Step& step : run.steps) {
      EXPECT_EQ(step.total, size);
      (step.phase == VORK_COPY_PHASE_COPY ? copy : verify).push_back(step.done);
    }
    // For kSize = 10340 there are five blocks and one remainder: seven copy steps (the start, five
    // blocks, the remainder) and six verify steps. Size 0 gives one copy step and no verify step.
    const std::size_t blocks = size / 2048, rest = size % 2048 > 0 ? 1 : 0;
    ASSERT_EQ(copy.size(), 1 + blocks + rest) << "the start, each block, the remainder";
    EXPECT_EQ(copy.front(), 0u);
    EXPECT_EQ(copy.back(), size);
    EXPECT_TRUE(std::is_sorted(copy.begin(), copy.end()));
    EXPECT_EQ(verify.size(), blocks + rest);
    EXPECT_TRUE(std::is_sorted(verify.begin(), verify.end()));
    if (size > 0) {
      EXPECT_EQ(verify.back(), size);
    }
  }
}

TEST_F(CopyOptionsTest, WithoutFlagsTheLineSeesThePlainCopy) {
  testing::WriteFile(pc_.path() / "up.bin", RandomBytes(5000, 29));
  EXPECT_EQ(CopyWith(PathOn(Side::kPc, "up.bin"), "QMT:\\down.bin", 0).called.value, 1);
  EXPECT_EQ(Codes(), (std::vector<int>{10, 13, 13, 13, 13, 13, 14}));
  terminal_.sim().ClearLog();
  // Null options give the same requests as the plain copy.
  EXPECT_EQ(CopyFileWithOptions(ctx_, "QMT:\\down.bin", PathOn(Side::kPc, "b.bin").c_str(), nullptr)
                .value,
            1);
  EXPECT_EQ(Codes(), (std::vector<int>{11, 20, 12, 12, 12, 12, 12, 14}));
  EXPECT_EQ(testing::ReadFile(pc_.path() / "b.bin"), RandomBytes(5000, 29));

  // Options a caller got wrong are refused before anything is touched.
  terminal_.sim().ClearLog();
  VorkCopyOptions options{};
  options.size = sizeof options;
  // A flags value of 0x100 and a size of 8 are both refused with kArgument before any request is
  // sent.
  options.flags = 0x100;
  EXPECT_EQ(CopyFileWithOptions(ctx_, "QMT:\\down.bin", "QMT:\\x", &options).failure.reason,
            Reason::kArgument);
  options.flags = 0;
  options.size = 8;
  EXPECT_EQ(CopyFileWithOptions(ctx_, "QMT:\\down.bin", "QMT:\\x", &options).failure.reason,
            Reason::kArgument);
  EXPECT_TRUE(terminal_.sim().Requests().empty());
  // The results are filled also when the copy fails.
  std::filesystem::create_directories(pc_.path() / "dir");
  options.size = sizeof options;
  // Presetting 77 shows that both fields are written, here with 0, even when the copy fails.
  options.total = options.copied = 77;
  EXPECT_EQ(
      CopyFileWithOptions(ctx_, "QMT:\\down.bin", PathOn(Side::kPc, "dir").c_str(), &options).value,
      0);
  EXPECT_EQ(options.copied, 0u);
  EXPECT_EQ(options.total, 0u) << "the terminal source's size comes after the target";
}

}  // namespace
}  // namespace vork::api
