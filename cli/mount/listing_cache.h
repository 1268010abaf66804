// What the mount remembers of the terminal's folders, for a while.
//
// Listing a folder costs one find exchange per entry, and the records it
// brings hold everything a stat needs; so a folder is listed once and
// every entry's attributes are answered from that listing until it ages
// out. A path looked up alone (its folder not listed) is remembered too,
// and so is its absence. Every change made through the mount forgets what
// it touched. Keys are the mount's paths ("/", "/scans/a.csv").
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../terminal.h"

namespace vork::cli::mount {

using Clock = std::chrono::steady_clock;

class ListingCache {
 public:
  // ttl zero: nothing is remembered.
  explicit ListingCache(Clock::duration ttl) : ttl_(ttl) {}

  // A folder's entries as its last listing gave them, while fresh.
  [[nodiscard]] const std::vector<Entry>* Folder(const std::string& folder);
  void PutFolder(const std::string& folder, std::vector<Entry> entries);

  enum class Known { kUnknown, kPresent, kAbsent };
  // What is known of one path (not the root), from its own lookup or from
  // its folder's listing; `entry` is set when present.
  Known Lookup(const std::string& path, Entry& entry);
  // The result of looking the path up alone: its entry, or nothing when the
  // terminal has no such file.
  void PutEntry(const std::string& path, std::optional<Entry> entry);

  // A change made at path: forgets the path, everything under it, and the
  // listing of the folder that holds it.
  void Changed(const std::string& path);

 private:
  template <typename T>
  struct Aged {
    Clock::time_point taken;
    T value;
  };
  [[nodiscard]] bool Fresh(Clock::time_point taken) const;

  Clock::duration ttl_;
  std::map<std::string, Aged<std::vector<Entry>>> folders_;
  std::map<std::string, Aged<std::optional<Entry>>> entries_;
};

// The folder part of a mount path ("/" for "/a.txt") and the last part.
[[nodiscard]] std::string FolderOf(const std::string& path);
[[nodiscard]] std::string NameOf(const std::string& path);

// The entry of `name` among a folder's entries: the exact name, else one
// that differs only in the case of ASCII letters (the terminal's file
// system ignores case). Null when there is none.
// Whether two names differ at most in the case of ASCII letters.
[[nodiscard]] bool SameIgnoringCase(std::u16string_view a, std::u16string_view b);

[[nodiscard]] const Entry* FindName(const std::vector<Entry>& entries, std::u16string_view name);

}  // namespace vork::cli::mount
