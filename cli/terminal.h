// The terminal's side: paths as people type them, find records, folders.
//
// A RemotePath holds the library's form of a terminal path ("QMT:\a\b")
// and shows itself as people write it ("a/b", "/" for the root). Searches
// are the terminal's find calls; each one is closed when it goes out of
// scope. Every function here makes its exchanges on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library.h"

namespace vork::cli {

class RemotePath {
 public:
  // From what a person typed (locale bytes), with or without ":" or "QMT:"
  // in front; nothing when the library refuses it.
  static std::optional<RemotePath> FromTyped(std::string_view typed);
  static RemotePath Root();

  [[nodiscard]] const std::u16string& wire() const { return wire_; }
  [[nodiscard]] std::u16string shown() const;  // "scans/a.csv", "/" for the root
  [[nodiscard]] bool is_root() const;
  [[nodiscard]] std::u16string name() const;  // the last part
  [[nodiscard]] RemotePath Child(std::u16string_view name) const;
  [[nodiscard]] RemotePath Parent() const;
  // Whether the last part holds '*' or '?'.
  [[nodiscard]] bool is_pattern() const;

 private:
  explicit RemotePath(std::u16string wire) : wire_(std::move(wire)) {}
  std::u16string wire_;
};

// One find record.
struct Entry {
  std::u16string name;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::uint32_t creation_time = 0;  // the terminal's times
  std::uint32_t access_time = 0;
  std::uint32_t write_time = 0;

  [[nodiscard]] bool folder() const { return (attributes & VORK_ATTRIBUTE_DIRECTORY) != 0; }
  // The write time in Unix seconds; nothing when the terminal has none.
  [[nodiscard]] std::optional<std::int64_t> modified() const;
};

// Why a terminal call failed, in words (the library's reason).
[[nodiscard]] std::string LastReason();

enum class Found { kYes, kNo, kFailed };

// The record of one path (no pattern). kNo: the terminal has no such file
// or folder. The root has no record: it is given as a folder.
Found Stat(const RemotePath& path, Entry& entry);

// The entries a pattern matches ("folder\*" lists a folder), sorted by
// name, without "." and "..". An empty result is not a failure.
bool List(const RemotePath& pattern, std::vector<Entry>& entries);
// The entries of a folder.
bool ListFolder(const RemotePath& folder, std::vector<Entry>& entries);

// After a failed call on path: the library's reason; when that is only
// the terminal's refusal, `missing` if the path does not exist, else
// `refused`.
[[nodiscard]] std::string ReasonFor(const RemotePath& path,
                                    std::string_view missing = "no such file on the terminal",
                                    std::string_view refused = "the terminal refused it");

// Makes a folder and, with `parents`, the folders above it; an existing
// folder is fine with `parents` only. False with the reason set. `made`
// (when given) tells whether the folder is new.
bool MakeFolder(const RemotePath& folder, bool parents, std::string& reason, bool* made = nullptr);

// Unix seconds from a terminal time, for listings ("-" for none).
[[nodiscard]] std::string ShownTime(std::uint32_t terminal_time);
// Attribute letters: "d" folder, "r" read-only, "h" hidden, "s" system, "a" archive.
[[nodiscard]] std::string AttributeLetters(std::uint32_t attributes);

}  // namespace vork::cli
