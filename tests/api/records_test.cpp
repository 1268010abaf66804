// The typed records of vork.h against what the terminal service writes, and
// their layouts as C and C++ see them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>

#include "fixtures.h"
#include "vork.h"

// Defined in records_c.c and compiled as C; extern "C" keeps its name unmangled so this C++ test
// links to it and compares what a C compiler computed.
extern "C" std::size_t VorkCLayout(int which);

namespace {

using vork::testing::SimulatedTerminal;

// The header asserts the sizes for C++ too; offsets a caller relies on:
static_assert(offsetof(VorkFindRecord, size_high) == 16 &&
              offsetof(VorkFindRecord, size_low) == 20);
static_assert(offsetof(VorkPowerRecord, battery_life_time) == 4);
static_assert(offsetof(VorkSystemInfoRecord, page_size) == 4);
static_assert(offsetof(VorkSystemInfoRecord, rest) == 36);
// The block size must stay exactly two chunks; changing either constant alone breaks the build
// here.
static_assert(VORK_BLOCK_BYTES == 2 * VORK_CHUNK_BYTES);

// Each index of the array must match the same case in VorkCLayout's switch, so index 6 is offsetof
// write_time on both sides. An index past the switch returns 0 from C, which fails against any
// real size.
TEST(Records, CAndCppLayThemOutAlike) {
  const std::size_t cpp[] = {sizeof(VorkVersionRecord),
                             sizeof(VorkMemoryRecord),
                             sizeof(VorkPowerRecord),
                             sizeof(VorkStoreRecord),
                             sizeof(VorkSystemInfoRecord),
                             sizeof(VorkFindRecord),
                             offsetof(VorkFindRecord, write_time),
                             offsetof(VorkFindRecord, name),
                             offsetof(VorkPowerRecord, backup_battery_flag),
                             offsetof(VorkSystemInfoRecord, number_of_processors),
                             offsetof(VorkSystemInfoRecord, rest),
                             sizeof(VorkCopyOptions)};
  for (int which = 0; which < static_cast<int>(std::size(cpp)); ++which) {
    EXPECT_EQ(VorkCLayout(which), cpp[which]) << which;
  }
}

TEST(Records, TheTypedFieldsReadWhatTheTerminalServiceWrote) {
  SimulatedTerminal terminal;
  // Every later call in this test needs the link, hence ASSERT rather than EXPECT.
  ASSERT_EQ(QMT_VorkInit(terminal.number(), 115200, 1), 1);

  VorkVersionRecord version{};
  ASSERT_EQ(QMT_GetVersion(&version), 1);
  // The expected numbers are what SimulatedTerminal reports; a field read at the wrong offset
  // would show a different number.
  EXPECT_EQ(version.major, 1u);
  EXPECT_EQ(version.minor, 2u);
  EXPECT_EQ(version.build, 20261211u);
  VorkMemoryRecord memory{};
  ASSERT_EQ(QMT_GlobalMemoryStatus(&memory), 1);
  EXPECT_EQ(memory.load_percent, 37u);
  EXPECT_EQ(memory.total_bytes, 64u << 20);
  VorkPowerRecord power{};
  ASSERT_EQ(QMT_GetSystemPowerStatus(&power), 1);
  EXPECT_EQ(power.ac_line_status, 1);
  EXPECT_EQ(power.battery_life_percent, 87);
  EXPECT_EQ(power.battery_life_time, 0xFFFFFFFFu);
  EXPECT_EQ(power.backup_battery_life_percent, 100);
  VorkSystemInfoRecord system{};
  ASSERT_EQ(QMT_GetSystemInfo(&system), 1);
  EXPECT_EQ(system.processor_architecture, 5);
  EXPECT_EQ(system.page_size, 4096u);
  EXPECT_EQ(system.number_of_processors, 1u);
  VorkStoreRecord store{};
  ASSERT_EQ(QMT_GetStoreInformation(&store, 0), 1);
  // Only the ordering is checked, so the test holds for any amount of free space.
  EXPECT_GE(store.store_size, store.free_size);

  // A file, a read-only file and a folder, with a known time and size.
  vork::testing::WriteFile(terminal.root() / "a.txt", vork::testing::RandomBytes(5000, 1));
  vork::testing::WriteFile(terminal.root() / "b.txt", vork::testing::RandomBytes(10, 2));
  // Owner read only: the service is expected to report this file as read-only alongside archive.
  std::filesystem::permissions(terminal.root() / "b.txt", std::filesystem::perms::owner_read);
  std::filesystem::create_directory(terminal.root() / "c");
  // Access and modification time are both set to 1500000000 seconds; write_time expects that same
  // number, since terminal time and Unix seconds are equal in this range.
  const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (terminal.root() / "a.txt").c_str(), times, 0), 0);
  VorkFindRecord record{};
  // Searches the root; entries are expected in the order a.txt, b.txt, c. A result of -1 means no
  // search handle.
  const std::int32_t search = QMT_FindFirstFile("QMT:\\*", &record);
  ASSERT_NE(search, -1);
  EXPECT_STREQ(record.name, "a.txt");
  EXPECT_EQ(record.attributes, VORK_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(record.write_time, 1500000000u);
  EXPECT_EQ(record.size_low, 5000u);
  EXPECT_EQ(record.size_high, 0u);
  // The handle goes back as an unsigned 32-bit value; a nonzero result means another entry was
  // filled in.
  ASSERT_NE(QMT_FindNextFile(static_cast<std::uint32_t>(search), &record), 0);
  EXPECT_STREQ(record.name, "b.txt");
  EXPECT_EQ(record.attributes, VORK_ATTRIBUTE_ARCHIVE | VORK_ATTRIBUTE_READONLY);
  ASSERT_NE(QMT_FindNextFile(static_cast<std::uint32_t>(search), &record), 0);
  EXPECT_STREQ(record.name, "c");
  // Only the directory bit is checked; other bits on a folder are not tested.
  EXPECT_EQ(record.attributes & VORK_ATTRIBUTE_DIRECTORY, VORK_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(QMT_FindClose(static_cast<std::uint32_t>(search)), 1);
  // A missing file: the signed result is cast before it is compared with the unsigned
  // VORK_INVALID_ATTRIBUTES.
  EXPECT_EQ(static_cast<std::uint32_t>(QMT_GetFileAttributes("QMT:\\none")),
            VORK_INVALID_ATTRIBUTES);
}

}  // namespace
