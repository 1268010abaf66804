// Why a call failed, as callers see it through libvork.so: the reason each
// kind of failure leaves, reset by the next call that succeeds; one last
// error per thread; the texts. Each test runs in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "fixtures.h"
#include "unique_fd.h"
#include "vork.h"

namespace {

using namespace std::chrono_literals;
using vork::testing::RandomBytes;
using vork::testing::SimulatedTerminal;
using vork::testing::TempDir;
using vork::testing::VirtualSerialPair;

// Copies the text into a std::string so comparisons are made on contents, not pointers.
std::string Text(std::int32_t code) { return QMT_ErrorText(code); }

class LastErrorTest : public ::testing::Test {
 protected:
  // Every test starts with the link open, t.bin on the terminal, and p.bin plus an empty folder on
  // the PC side, which rows use as sources and targets.
  void SetUp() override {
    ASSERT_EQ(QMT_VorkInit(terminal_.number(), 115200, 1), 1);
    vork::testing::WriteFile(terminal_.root() / "t.bin", RandomBytes(3000, 1));
    vork::testing::WriteFile(pc_.path() / "p.bin", RandomBytes(3000, 2));
    std::filesystem::create_directories(pc_.path() / "folder");
  }

  std::string Pc(const char* name) const { return (pc_.path() / name).string(); }
  void Fault(const char* text) { terminal_.sim().AddFault(*vork::termsim::ParseFault(text)); }

  SimulatedTerminal terminal_;
  TempDir pc_;
};

// One row per kind of failure and family: the call that fails, what it
// returns and why, a word the text must carry; then a call of the same
// family that succeeds.
struct Row {
  const char* name;
  // fail must return failure_value and leave code as the last error; succeed must return something
  // else and leave none.
  std::function<std::int32_t()> fail;
  std::int32_t failure_value;
  std::int32_t code;
  std::string detail;  // in QMT_ErrorText(code); empty: the static sentence
  std::function<std::int32_t()> succeed;
};

// The static sentences, taken while the last error is none.
std::map<std::int32_t, std::string> Sentences() {
  std::map<std::int32_t, std::string> sentences;
  // The loop takes the codes to run without gaps from none to internal.
  for (std::int32_t code = VORK_ERROR_NONE; code <= VORK_ERROR_INTERNAL; ++code) {
    sentences[code] = QMT_ErrorText(code);
  }
  return sentences;
}

TEST_F(LastErrorTest, EachKindOfFailureGivesItsCodeAndTheNextSuccessGivesNone) {
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_NONE);
  const auto sentences = Sentences();
  const int com = terminal_.number();
  // The success half of the link rows; opening the terminal's port again also restores the link
  // for the rows that follow.
  auto reopen = [com] { return QMT_VorkInit(com, 115200, 1); };
  std::uint32_t record[30] = {};
  std::uint32_t count = 0;

  // Ports: missing, held by another open, refusing the settings (a file).
  VirtualSerialPair held(48);
  // An exclusive flock on the held device makes the init on port 48 find it busy.
  vork::platform::UniqueFd holder(::open(held.device().c_str(), O_RDWR | O_NOCTTY));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  // VORK_COM49 and VORK_COM47 point those port numbers at a path that does not exist and at a
  // regular file, which cannot take serial settings.
  const std::string missing = Pc("no-such-tty");
  const std::string plain_file = Pc("p.bin");
  ::setenv("VORK_COM49", missing.c_str(), 1);
  ::setenv("VORK_COM47", plain_file.c_str(), 1);
  // 300 characters is past the 255-character limit the ring text names.
  const std::string long_text(300, 'x');

  const std::vector<Row> rows = {
      // Link control and device information.
      {"negative port", [] { return QMT_VorkInit(-1, 115200, 1); }, 0, VORK_ERROR_ARGUMENT,
       "port number below 0", reopen},
      {"baud 0", [com] { return QMT_VorkInit(com, 0, 1); }, 0, VORK_ERROR_ARGUMENT, "baud rate 0",
       reopen},
      {"missing device", [] { return QMT_VorkInit(49, 115200, 1); }, 0, VORK_ERROR_NO_DEVICE,
       missing, reopen},
      {"device held", [] { return QMT_VorkInit(48, 115200, 1); }, 0, VORK_ERROR_PORT_BUSY,
       held.device(), reopen},
      {"not a serial device", [] { return QMT_VorkInit(47, 115200, 1); }, 0, VORK_ERROR_PORT_SETUP,
       plain_file, reopen},
      {"device path null", [] { return QMT_VorkInitDevice(nullptr, 115200, 1); }, 0,
       VORK_ERROR_ARGUMENT, "null", reopen},
      {"device path missing", [&] { return QMT_VorkInitDevice(missing.c_str(), 115200, 1); }, 0,
       VORK_ERROR_NO_DEVICE, missing, reopen},
      {"time-out 0", [] { return QMT_SetTimeouts(0, 3); }, 0, VORK_ERROR_ARGUMENT, "0 ms",
       [] { return QMT_SetTimeouts(100, 3); }},
      {"silent terminal",
       [&] {
         // Faults are armed inside the call because the loop clears them before each row; the
         // time-out row just before set 100 ms and 3 retries, hence "4 attempts of 100 ms" in the
         // text.
         Fault("ignore@*");
         return QMT_GetVersion(record);
       },
       0, VORK_ERROR_NO_ANSWER, "4 attempts of 100 ms",
       [&] {
         terminal_.sim().ClearFaults();
         return QMT_GetVersion(record);
       }},
      {"damaged answers, fast recovery",
       [&] {
         // Fast recovery is on only for this row; its success half turns it off again.
         QMT_SetFastRecovery(1);
         Fault("corrupt@*");
         return QMT_GetVersion(record);
       },
       0, VORK_ERROR_NO_ANSWER, "4 attempts, each of at most 100 ms (fast recovery",
       [&] {
         terminal_.sim().ClearFaults();
         QMT_SetFastRecovery(0);
         return QMT_GetVersion(record);
       }},
      {"wrong length",
       [&] {
         // Only the first code-0 request gets a wrong length, so the success call right after is
         // answered normally.
         Fault("wronglen:code=0#1");
         return QMT_GetVersion(record);
       },
       0, VORK_ERROR_BAD_ANSWER, "", [&] { return QMT_GetVersion(record); }},
      {"text too long", [&] { return QMT_Ring(long_text.c_str()); }, 0, VORK_ERROR_ARGUMENT,
       "255 characters", [] { return QMT_Ring("hello"); }},
      // File handles.
      {"no such file", [] { return QMT_OpenFile("QMT:\\none.bin", 2); }, -1, VORK_ERROR_TERMINAL,
       "", [] { return QMT_OpenFile("QMT:\\t.bin", 2); }},
      {"null buffer", [&] { return QMT_ReadFile(1, nullptr, 5, &count); }, 0, VORK_ERROR_ARGUMENT,
       "buffer", [&] { return QMT_ReadFile(1, nullptr, 0, &count); }},
      {"handle -1", [] { return QMT_CloseFile(0xFFFFFFFF); }, 0, VORK_ERROR_ARGUMENT, "-1",
       [] { return QMT_CloseFile(static_cast<std::uint32_t>(QMT_OpenFile("QMT:\\t.bin", 2))); }},
      // File system.
      {"null path", [&] { return QMT_FindFirstFile(nullptr, record); }, -1, VORK_ERROR_ARGUMENT,
       "null", [&] { return QMT_FindFirstFile("QMT:\\*", record); }},
      {"path too long", [&] { return QMT_GetFileAttributesW(std::u16string(256, u'a').c_str()); },
       -1, VORK_ERROR_ARGUMENT, "255 bytes", [] { return QMT_GetFileAttributes("QMT:\\t.bin"); }},
      {"nothing to delete", [] { return QMT_DeleteFile("QMT:\\none.bin"); }, 0, VORK_ERROR_TERMINAL,
       "", [] { return QMT_CreateDirectory("QMT:\\made"); }},
      // Copy and move.
      {"missing PC source", [&] { return QMT_CopyFile(Pc("none").c_str(), "QMT:\\n.bin", 0); }, 0,
       VORK_ERROR_PC_FILE, Pc("none") + ": " + std::strerror(ENOENT),
       [&] { return QMT_CopyFile(Pc("p.bin").c_str(), "QMT:\\n.bin", 0); }},
      {"PC target in no folder",
       [&] { return QMT_CopyFile("QMT:\\t.bin", Pc("no/such/t.bin").c_str(), 0); }, 0,
       VORK_ERROR_PC_FILE, Pc("no/such/t.bin"),
       [&] { return QMT_CopyFile("QMT:\\t.bin", Pc("t.bin").c_str(), 0); }},
      {"folder as source", [&] { return QMT_CopyFile(Pc("folder").c_str(), "QMT:\\f", 0); }, 0,
       VORK_ERROR_REFUSED, "regular file",
       [&] { return QMT_CopyFile(Pc("p.bin").c_str(), "QMT:\\f", 0); }},
      {"one file", [] { return QMT_CopyFile("QMT:\\t.bin", "QMT:/T.BIN", 0); }, 0,
       VORK_ERROR_REFUSED, "one file", [] { return QMT_CopyFile("QMT:\\t.bin", "QMT:\\u", 0); }},
      {"move of a missing file", [&] { return QMT_MoveFile("QMT:\\none", Pc("x").c_str()); }, 0,
       VORK_ERROR_TERMINAL, "open QMT:\\none",
       [&] { return QMT_MoveFile("QMT:\\t.bin", Pc("moved").c_str()); }},
      // A link that is down.
      {"closed link",
       [&] {
         // Closing the link makes the next call fail with NotOpen; the success half opens it
         // again.
         QMT_VorkUninit();
         return QMT_GetVersion(record);
       },
       0, VORK_ERROR_NOT_OPEN, "",
       [&] {
         reopen();
         return QMT_GetVersion(record);
       }},
  };
  // Rows run in order on one link, so each success half must leave the link, time-outs and faults
  // as the next row needs them.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    terminal_.sim().ClearFaults();
    terminal_.sim().ClearLog();
    EXPECT_EQ(row.fail(), row.failure_value);
    EXPECT_EQ(QMT_GetLastError(), row.code);
    const std::string text = Text(row.code);
    if (row.detail.empty()) {
      EXPECT_EQ(text, sentences.at(row.code));
    } else {
      // rfind from position 0 is a starts-with test: the detail follows the static sentence and a
      // colon.
      EXPECT_EQ(text.rfind(sentences.at(row.code) + ": ", 0), 0u) << text;
      EXPECT_NE(text.find(row.detail), std::string::npos) << text;
    }
    EXPECT_NE(row.succeed(), row.failure_value);
    EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_NONE);
    // After a success the detail is gone and the code's text is the bare sentence again.
    EXPECT_EQ(Text(row.code), sentences.at(row.code));
  }
}

// A device that exists but may not be opened. Root opens anything, so as
// root the call runs in a child that has given up root.
TEST(LastError, ADeviceWithoutPermissionIsPortAccess) {
  TempDir folder;
  // The folder is left open to everyone so that only the device file's empty permissions stop the
  // open.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  const auto device = folder.path() / "ttyLOCKED";
  vork::testing::WriteFile(device, {});
  std::filesystem::permissions(device, std::filesystem::perms::none);
  ::setenv("VORK_COM46", device.c_str(), 1);
  auto check = [&] {
    return QMT_VorkInit(46, 115200, 1) == 0 && QMT_GetLastError() == VORK_ERROR_PORT_ACCESS &&
           Text(VORK_ERROR_PORT_ACCESS).find(device.string()) != std::string::npos;
  };
  // Without root the check runs directly in this process.
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is dropped before the user, since after setuid the process could no longer change
  // its group; _exit ends the child without the test framework's exit handling, and the exit
  // status carries the result.
  if (child == 0) _exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && check() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LastErrorTest, TwoThreadsKeepTheirOwnLastErrors) {
  std::promise<void> failed, other_done;
  // The other thread waits until this one has failed and then succeeds; its success must not clear
  // this thread's error or detail.
  std::thread other([&] {
    failed.get_future().wait();
    std::uint32_t version[3] = {};
    EXPECT_EQ(QMT_GetVersion(version), 1);
    EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_NONE);
    EXPECT_EQ(Text(VORK_ERROR_PC_FILE), QMT_ErrorText(VORK_ERROR_PC_FILE)) << "no detail here";
    other_done.set_value();
  });
  EXPECT_EQ(QMT_CopyFile(Pc("none").c_str(), "QMT:\\x", 0), 0);
  failed.set_value();
  other_done.get_future().wait();
  other.join();
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_PC_FILE);
  EXPECT_NE(Text(VORK_ERROR_PC_FILE).find(Pc("none")), std::string::npos);
}

TEST_F(LastErrorTest, TheDetailIsTheThreadsOwnAndLastsUntilItsNextCall) {
  // Every code has a sentence of its own.
  std::set<std::string> distinct;
  for (const auto& [code, sentence] : Sentences()) distinct.insert(sentence);
  // Sentences holds one entry per code, and no two of them may share a text.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(VORK_ERROR_INTERNAL + 1));
  // This pointer is the static sentence; the last check of the test compares against the pointer
  // itself.
  const char* sentence = QMT_ErrorText(VORK_ERROR_PC_FILE);
  EXPECT_EQ(std::string(sentence), "a PC file could not be opened, read, written or deleted");
  EXPECT_EQ(QMT_CopyFile(Pc("none").c_str(), "QMT:\\x", 0), 0);
  // After the failed copy the code's text is the sentence, the PC path and the system's message
  // for a missing file, joined by ": ".
  const char* detailed = QMT_ErrorText(VORK_ERROR_PC_FILE);
  const std::string expected =
      std::string(sentence) + ": " + Pc("none") + ": " + std::strerror(ENOENT);
  EXPECT_EQ(std::string(detailed), expected);
  // Other codes, unknown codes, and asking again leave the text alone.
  EXPECT_EQ(QMT_ErrorText(VORK_ERROR_TERMINAL), QMT_ErrorText(VORK_ERROR_TERMINAL));
  EXPECT_EQ(std::string(QMT_ErrorText(99)), "unknown error code");
  EXPECT_EQ(std::string(QMT_ErrorText(-1)), "unknown error code");
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_PC_FILE);
  // Neither the unknown codes nor the other queries change the last error or the detailed text
  // read earlier.
  EXPECT_EQ(std::string(detailed), expected);
  std::uint32_t version[3] = {};
  EXPECT_EQ(QMT_GetVersion(version), 1);
  // A pointer comparison: after a success the code's text is again the very buffer returned at the
  // start.
  EXPECT_EQ(QMT_ErrorText(VORK_ERROR_PC_FILE), sentence) << "static again";
}

// Waits for a background copy's final status; polling the caller's
// variable is how a caller learns it.
std::int32_t FinalStatus(std::int32_t& status) {
  // Statuses below 100 mean the copy is still running; after 30 s the loop gives up and returns
  // whatever is there, which then fails the caller's comparison.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // atomic_ref because the copy's own thread writes the status while this thread reads it.
  while (std::atomic_ref<std::int32_t>(status).load() < 100 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return std::atomic_ref<std::int32_t>(status).load();
}

TEST_F(LastErrorTest, ABackgroundCopyLeavesWhyItEndedToTheThreadThatStartedIt) {
  const auto sentences = Sentences();
  vork::testing::WriteFile(terminal_.root() / "big.bin", RandomBytes(3 * 2048, 3));
  // While a copy runs: none for it, busy for a second one.
  Fault("late=100:code=13");
  std::int32_t status = -1, cancel = 0;
  // QMT_CopyFileEx returns 1 once the copy has started; its outcome arrives later through status.
  ASSERT_EQ(QMT_CopyFileEx(Pc("p.bin").c_str(), "QMT:\\slow.bin", 0, &status, &cancel, 0), 1);
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_NONE);
  std::int32_t other_status = -1;
  EXPECT_EQ(QMT_CopyFileEx(Pc("p.bin").c_str(), "QMT:\\x.bin", 0, &other_status, &cancel, 0), 0);
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_BUSY);
  EXPECT_EQ(FinalStatus(status), 100);
  terminal_.sim().ClearFaults();

  struct Case {
    const char* name;
    std::string from, to;
    std::int32_t cancel, status, code;
    std::string detail;  // in the text; empty: the static sentence
  };
  // A cancel of 1 is set before the copy starts; each outcome ends with its own final status and
  // leaves its reason to the starting thread.
  const Case cases[] = {
      {"done", "QMT:\\big.bin", Pc("big.bin"), 0, 100, VORK_ERROR_NONE, ""},
      {"cancelled", "QMT:\\big.bin", Pc("c.bin"), 1, 104, VORK_ERROR_CANCELLED, ""},
      {"no source", "QMT:\\none.bin", Pc("n.bin"), 0, 102, VORK_ERROR_TERMINAL,
       "open QMT:\\none.bin"},
      {"target not made", Pc("p.bin"), Pc("folder"), 0, 105, VORK_ERROR_PC_FILE, Pc("folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = -1;
    cancel = c.cancel;
    ASSERT_EQ(QMT_CopyFileEx(c.from.c_str(), c.to.c_str(), 0, &status, &cancel, 0), 1);
    EXPECT_EQ(FinalStatus(status), c.status);
    EXPECT_EQ(QMT_GetLastError(), c.code);
    const std::string text = QMT_ErrorText(c.code);
    if (c.detail.empty()) {
      EXPECT_EQ(text, sentences.at(c.code));
    } else {
      EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    }
    // A fresh thread sees none, so the reason belongs to this thread alone; the wait keeps the
    // check inside this case.
    std::async(std::launch::async, [] {
      EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_NONE) << "another thread's own";
    }).wait();
    EXPECT_EQ(QMT_GetLastError(), c.code) << "asking leaves it";
  }
  // The thread's next call takes over.
  std::uint32_t version[3] = {};
  EXPECT_EQ(QMT_GetVersion(version), 1);
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_NONE);
}

}  // namespace
