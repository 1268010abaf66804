/*
 * Works with paths and listings on the terminal through the library's find, attribute and
 * create-directory calls. RemotePath keeps the wire form, "QMT:\" followed by names separated by
 * backslashes, and gives a shown form with slashes. Stat, List and MakeFolder turn find records
 * into Entry values. When the last error is VORK_ERROR_TERMINAL, they treat the path as missing or
 * look further instead of failing. Search closes every find handle it opens.
 */
#include "terminal.h"

#include <algorithm>
#include <cstring>

#include "text.h"

namespace vork::cli {

namespace {

constexpr std::u16string_view kRoot = u"QMT:\\";

Entry FromRecord(const VorkFindRecord& record) {
  Entry entry;
  entry.name = lib::RecordName(record);
  entry.attributes = record.attributes;
  // The size is built from two 32-bit halves: a high half of 1 and a low half of 5 give
  // 4294967301.
  entry.size = (static_cast<std::uint64_t>(record.size_high) << 32) | record.size_low;
  entry.creation_time = record.creation_time;
  entry.access_time = record.access_time;
  entry.write_time = record.write_time;
  return entry;
}

// The terminal's file system ignores case; so does the order of listings.
bool NameBefore(const Entry& a, const Entry& b) {
  // Only ASCII A to Z fold to lower case; every other unit compares as it is.
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                      [&](char16_t x, char16_t y) { return fold(x) < fold(y); });
}

// A search handle, closed when it goes.
class Search {
 public:
  explicit Search(std::int32_t handle) : handle_(handle) {}
  // Closing in the destructor covers every return once a handle is open.
  ~Search() { QMT_FindClose(static_cast<std::uint32_t>(handle_)); }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  // False at the end; `failed` tells a failure from the end.
  bool Next(VorkFindRecord& record, bool& failed) {
    if (QMT_FindNextFile(static_cast<std::uint32_t>(handle_), &record) != 0) return true;
    // The end of a listing shows as VORK_ERROR_TERMINAL; any other code counts as a failure.
    failed = lib::LastError() != VORK_ERROR_TERMINAL;
    return false;
  }

 private:
  std::int32_t handle_;
};

}  // namespace

// Null when the typed text does not convert from the locale or TerminalPath rejects it.
std::optional<RemotePath> RemotePath::FromTyped(std::string_view typed) {
  const auto wide = FromLocale(typed);
  if (!wide) return std::nullopt;
  auto wire = lib::TerminalPath(*wide);
  if (!wire) return std::nullopt;
  return RemotePath(std::move(*wire));
}

RemotePath RemotePath::Root() { return RemotePath(std::u16string(kRoot)); }

bool RemotePath::is_root() const { return wire_ == kRoot; }

// "QMT:\a\b.txt" shows as "a/b.txt", and the root shows as "/".
std::u16string RemotePath::shown() const {
  if (is_root()) return u"/";
  std::u16string shown = wire_.substr(kRoot.size());
  std::replace(shown.begin(), shown.end(), u'\\', u'/');
  return shown;
}

std::u16string RemotePath::name() const {
  if (is_root()) return {};
  return wire_.substr(wire_.rfind(u'\\') + 1);
}

RemotePath RemotePath::Child(std::u16string_view child) const {
  std::u16string wire = wire_;
  // The root already ends with a backslash, so no second one is added.
  if (!is_root()) wire += u'\\';
  wire += child;
  return RemotePath(std::move(wire));
}

RemotePath RemotePath::Parent() const {
  const std::size_t cut = wire_.rfind(u'\\');
  // A last backslash inside the root prefix means the path is one level deep, so its parent is the
  // root.
  if (is_root() || cut < kRoot.size()) return Root();
  return RemotePath(wire_.substr(0, cut));
}

// Only the last name is checked, so wildcards in folders above it do not make a pattern.
bool RemotePath::is_pattern() const { return name().find_first_of(u"*?") != std::u16string::npos; }

std::optional<std::int64_t> Entry::modified() const { return lib::TerminalTimeToUnix(write_time); }

std::string LastReason() { return lib::ErrorText(lib::LastError()); }

// The root has no find record, so it is reported as a directory with every other field zero. For
// any other path, the first find record is the entry, and the Search closes the handle right after
// it.
Found Stat(const RemotePath& path, Entry& entry) {
  if (path.is_root()) {
    entry = Entry{};
    entry.attributes = VORK_ATTRIBUTE_DIRECTORY;
    return Found::kYes;
  }
  VorkFindRecord record{};
  const std::int32_t handle = QMT_FindFirstFileW(path.wire().c_str(), &record);
  if (handle == -1) return lib::LastError() == VORK_ERROR_TERMINAL ? Found::kNo : Found::kFailed;
  Search search(handle);
  entry = FromRecord(record);
  return Found::kYes;
}

bool List(const RemotePath& pattern, std::vector<Entry>& entries) {
  entries.clear();
  VorkFindRecord record{};
  const std::int32_t handle = QMT_FindFirstFileW(pattern.wire().c_str(), &record);
  // A pattern that matches nothing is a success with an empty list.
  if (handle == -1) return lib::LastError() == VORK_ERROR_TERMINAL;  // nothing found
  Search search(handle);
  bool failed = false;
  do {
    Entry entry = FromRecord(record);
    if (entry.name != u"." && entry.name != u"..") entries.push_back(std::move(entry));
  } while (search.Next(record, failed));
  // On a failure, entries keeps what was read, unsorted.
  if (failed) return false;
  std::sort(entries.begin(), entries.end(), NameBefore);
  return true;
}

bool ListFolder(const RemotePath& folder, std::vector<Entry>& entries) {
  return List(folder.Child(u"*"), entries);
}

// Another library code is reported as it is. A bare VORK_ERROR_TERMINAL is checked against the
// path's attributes: `missing` if the path cannot be found, `refused` if it exists.
std::string ReasonFor(const RemotePath& path, std::string_view missing, std::string_view refused) {
  const std::int32_t code = lib::LastError();
  if (code != VORK_ERROR_TERMINAL) return lib::ErrorText(code);
  if (QMT_GetFileAttributesW(path.wire().c_str()) == -1) {
    if (lib::LastError() == VORK_ERROR_TERMINAL) return std::string(missing);
    return LastReason();
  }
  return std::string(refused);
}

// Tries the create first. On a bare refusal it looks at what is there: an existing folder counts
// as success with `parents`, a missing parent is created recursively with `parents`, and any other
// case sets a reason. `made` reports whether this call created `folder`.
bool MakeFolder(const RemotePath& folder, bool parents, std::string& reason, bool* made) {
  if (made != nullptr) *made = false;
  if (folder.is_root()) {
    if (parents) return true;
    reason = "the root folder exists";
    return false;
  }
  if (QMT_CreateDirectoryW(folder.wire().c_str()) != 0) {
    if (made != nullptr) *made = true;
    return true;
  }
  if (lib::LastError() != VORK_ERROR_TERMINAL) {
    reason = LastReason();
    return false;
  }
  // The terminal gives no reason: look at the path and the folder above it.
  Entry entry;
  switch (Stat(folder, entry)) {
    case Found::kYes:
      if (entry.folder() && parents) return true;
      reason = entry.folder() ? "the folder exists" : "a file of that name exists";
      return false;
    case Found::kFailed:
      reason = LastReason();
      return false;
    case Found::kNo:
      break;
  }
  Entry above;
  const RemotePath parent = folder.Parent();
  const Found parent_found = Stat(parent, above);
  if (parent_found == Found::kFailed) {
    reason = LastReason();
    return false;
  }
  if (parent_found == Found::kYes) {
    reason = above.folder() ? "the terminal refused it" : "a file is in the way";
    return false;
  }
  if (!parents) {
    reason = "no such folder on the terminal: " + ToLocale(parent.shown());
    return false;
  }
  // The recursion climbs until a parent exists or the root is reached, which counts as existing
  // with `parents`.
  if (!MakeFolder(parent, true, reason)) return false;
  if (QMT_CreateDirectoryW(folder.wire().c_str()) != 0) {
    if (made != nullptr) *made = true;
    return true;
  }
  reason = ReasonFor(folder, "the terminal refused it");
  return false;
}

std::string ShownTime(std::uint32_t terminal_time) {
  const auto unix_seconds = lib::TerminalTimeToUnix(terminal_time);
  return unix_seconds ? LocalTime(*unix_seconds) : "-";
}

// One letter per attribute in fixed places, so a directory with the archive bit gives "d---a".
std::string AttributeLetters(std::uint32_t attributes) {
  std::string letters = "-----";
  if (attributes & VORK_ATTRIBUTE_DIRECTORY) letters[0] = 'd';
  if (attributes & VORK_ATTRIBUTE_READONLY) letters[1] = 'r';
  if (attributes & VORK_ATTRIBUTE_HIDDEN) letters[2] = 'h';
  if (attributes & VORK_ATTRIBUTE_SYSTEM) letters[3] = 's';
  if (attributes & VORK_ATTRIBUTE_ARCHIVE) letters[4] = 'a';
  return letters;
}

}  // namespace vork::cli
