// The library's version and the terminal's conventions every caller
// converts through: paths as people type them, file times, find record
// names. Through libvork.so, as callers use them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "vork.h"

namespace {

// Keeps each UTF-16 unit below 0x80 as its byte and turns any other unit into '#', so traces and
// comparisons stay ASCII; u"ü.txt" compares as "#.txt".
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '#';
  return out;
}

TEST(LibraryVersion, IsMajorMinorPatch) {
  const char* version = QMT_LibraryVersion();
  ASSERT_NE(version, nullptr);
  int parts = 0;
  // Splits on dots, reading at most four numbers; parts counts the dots seen. For "1.2.3" the
  // third number has no dot and the loop breaks with parts 2; "1.2" breaks at 1, and "1.2.3.4.5"
  // stops at 4.
  for (std::string_view rest = version; parts < 4; ++parts) {
    const std::size_t dot = rest.find('.');
    const std::string_view number = rest.substr(0, dot);
    ASSERT_FALSE(number.empty()) << version;
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string_view::npos) << version;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  EXPECT_EQ(parts, 2) << version << ": MAJOR.MINOR.PATCH";
  // Compares pointers: a second call must return the same address.
  EXPECT_EQ(QMT_LibraryVersion(), version) << "one static string";
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_NONE);
}

TEST(TerminalPath, TypedPathsBecomeTheTerminalsForm) {
  struct Case {
    std::u16string typed;
    std::optional<std::string> expected;  // nothing: refused
  };
  // Covers either slash, a leading slash, the QMT prefix with or without its colon and backslash,
  // empty input, repeated slashes, and '.' and '..' segments. A '..' that climbs above the root is
  // refused.
  const Case cases[] = {
      {u"scans/a.csv", "QMT:\\scans\\a.csv"},
      {u"scans\\a.csv", "QMT:\\scans\\a.csv"},
      {u"/scans/a.csv", "QMT:\\scans\\a.csv"},
      {u"QMT:\\scans\\a.csv", "QMT:\\scans\\a.csv"},
      {u"QMT:scans/a.csv", "QMT:\\scans\\a.csv"},
      {u"QMTscans/a.csv", "QMT:\\scans\\a.csv"},
      {u"QMT", "QMT:\\"},
      {u"", "QMT:\\"},
      {u"/", "QMT:\\"},
      {u"QMT:\\", "QMT:\\"},
      {u"a//b/./c/", "QMT:\\a\\b\\c"},
      {u"a/b/../c", "QMT:\\a\\c"},
      {u"a/..", "QMT:\\"},
      {u"qmt:x", "QMT:\\qmt:x"},  // only the upper-case prefix is the terminal's
      {u"d\u00e9j\u00e0 vu/\u00fc.txt", "QMT:\\d#j# vu\\#.txt"},
      {std::u16string(250, u'a'), "QMT:\\" + std::string(250, 'a')},  // 255 bytes
      {u"..", std::nullopt},
      {u"a/../../x", std::nullopt},
      {u"QMT:..\\x", std::nullopt},
      {u"x/" + std::u16string(250, u'a'), std::nullopt},  // 257 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.typed));
    // 300 units leave room for the longest accepted case: 255 units plus the terminator.
    char16_t out[300] = {};
    const std::int32_t units = QMT_TerminalPathW(c.typed.c_str(), out, 300);
    if (!c.expected) {
      EXPECT_EQ(units, -1);
      EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_ARGUMENT);
      continue;
    }
    ASSERT_GE(units, 0);
    EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_NONE);
    // Compared after Narrow, so non-ASCII units in the result appear as '#'.
    EXPECT_EQ(Narrow(std::u16string(out, static_cast<std::size_t>(units))), *c.expected);
    // The returned count leaves out the terminator, which sits just after the counted units.
    EXPECT_EQ(out[units], u'\0');
  }
}

TEST(TerminalPath, OutputLimitsAndTheEightBitForm) {
  ::setenv("LC_ALL", "C.UTF-8", 1);
  char16_t wide[16];
  EXPECT_EQ(QMT_TerminalPathW(u"ab/c", wide, 10), 9);  // "QMT:\ab\c" and its terminator
  // The path needs nine units plus a terminator, ten in all; with a capacity of nine the call
  // fails.
  EXPECT_EQ(QMT_TerminalPathW(u"ab/c", wide, 9), -1);
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_ARGUMENT);
  // A null input or a null output fails the same way.
  EXPECT_EQ(QMT_TerminalPathW(nullptr, wide, 16), -1);
  EXPECT_EQ(QMT_TerminalPathW(u"a", nullptr, 16), -1);

  // LC_ALL was just set to C.UTF-8, so the eight-bit form takes its input as UTF-8 bytes.
  char narrow[32];
  // 17 bytes: "QMT:\" is 5, "scans\" is 6, then the two input bytes unchanged and ".csv" at 4. A
  // 17-byte buffer leaves no room for the terminator; 18 is enough.
  EXPECT_EQ(QMT_TerminalPath("scans/\xc3\xa9.csv", narrow, sizeof narrow), 17);
  EXPECT_STREQ(narrow, "QMT:\\scans\\\xc3\xa9.csv") << "bytes in the code page";
  EXPECT_EQ(QMT_TerminalPath("scans/\xc3\xa9.csv", narrow, 17), -1) << "no room for the end";
  EXPECT_EQ(QMT_TerminalPath("scans/\xc3\xa9.csv", narrow, 18), 17);
  EXPECT_EQ(QMT_TerminalPath("../x", narrow, sizeof narrow), -1);
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_ARGUMENT);
  // A 256-byte name is refused, whether by the path length or by the 32-byte buffer.
  EXPECT_EQ(QMT_TerminalPath(std::string(256, 'a').c_str(), narrow, sizeof narrow), -1);
}

TEST(TerminalTime, SecondsSince1970BothWays) {
  struct Case {
    std::uint32_t terminal;
    std::int64_t unix_seconds;
  };
  // Values map unchanged in both directions from 1 up to the top of the unsigned 32-bit range,
  // including values above INT32_MAX.
  const Case cases[] = {
      {1, 1}, {1500000000, 1500000000}, {0x80000000u, 2147483648LL}, {0xFFFFFFFFu, 4294967295LL}};
  for (const auto& c : cases) {
    // Outputs are preset to -7 and 7 so that a call which fails to write them is caught.
    std::int64_t unix_seconds = -7;
    EXPECT_EQ(QMT_TerminalTimeToUnix(c.terminal, &unix_seconds), 1);
    EXPECT_EQ(unix_seconds, c.unix_seconds);
    std::uint32_t terminal = 7;
    EXPECT_EQ(QMT_UnixToTerminalTime(c.unix_seconds, &terminal), 1);
    EXPECT_EQ(terminal, c.terminal);
    EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_NONE);
  }
  std::int64_t untouched = -7;
  // Terminal time 0 is refused: the call returns 0, sets VORK_ERROR_ARGUMENT and leaves the output
  // as it was.
  EXPECT_EQ(QMT_TerminalTimeToUnix(0, &untouched), 0) << "no time";
  EXPECT_EQ(untouched, -7);
  EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_ARGUMENT);
  EXPECT_EQ(QMT_TerminalTimeToUnix(5, nullptr), 0);
  // Unix 0 is refused like terminal 0. Negative values, and values from 4294967296 upward, have no
  // 32-bit terminal time.
  for (const std::int64_t out_of_range :
       std::initializer_list<std::int64_t>{0, -1, 4294967296LL, INT64_MIN, INT64_MAX}) {
    std::uint32_t terminal = 7;
    EXPECT_EQ(QMT_UnixToTerminalTime(out_of_range, &terminal), 0) << out_of_range;
    EXPECT_EQ(terminal, 7u);
    EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_ARGUMENT);
  }
  EXPECT_EQ(QMT_UnixToTerminalTime(5, nullptr), 0);
}

TEST(FindRecordName, DecodedFromTheCodePage) {
  struct Case {
    const char* locale;
    std::string bytes;  // the name field as the terminal wrote it
    std::u16string name;
  };
  // The ISO-8859-1 case uses one byte per accented letter where UTF-8 uses two, yet both decode to
  // the same name, so decoding follows LC_ALL.
  const Case cases[] = {
      {"C.UTF-8", "a.txt", u"a.txt"},
      {"C.UTF-8", "\xc3\xa9t\xc3\xa9.csv", u"\u00e9t\u00e9.csv"},
      {"en_US.ISO-8859-1", "\xe9t\xe9.csv", u"\u00e9t\u00e9.csv"},
      {"C.UTF-8", "", u""},
      {"C.UTF-8", std::string(96, 'n'), std::u16string(96, u'n')},  // fills the field
  };
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.locale, 1);
    unsigned char record[120];
    // Everything is 0xEE except the 96-byte name field at offset 24, which is zeroed before the
    // name is copied in. A 96-byte name has no terminator, so decoding must stop at the field's
    // end, which is also the end of the buffer.
    std::memset(record, 0xEE, sizeof record);
    std::memset(record + 24, 0, 96);
    std::memcpy(record + 24, c.bytes.data(), c.bytes.size());
    char16_t out[100];
    const std::int32_t units = QMT_FindRecordNameW(record, out, 100);
    ASSERT_EQ(units, static_cast<std::int32_t>(c.name.size())) << c.locale;
    EXPECT_EQ(std::u16string(out, c.name.size()), c.name);
    EXPECT_EQ(out[units], u'\0');
    // A capacity equal to the name's length leaves no unit for the terminator, so the call fails;
    // for the empty name that capacity is 0.
    EXPECT_EQ(QMT_FindRecordNameW(record, out, static_cast<std::uint32_t>(c.name.size())), -1)
        << "one unit short";
    EXPECT_EQ(QMT_GetLastError(), VORK_ERROR_ARGUMENT);
  }
  ::unsetenv("LC_ALL");
  char16_t out[4];
  EXPECT_EQ(QMT_FindRecordNameW(nullptr, out, 4), -1);
}

}  // namespace
