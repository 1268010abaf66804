/*
 * The cache keeps two maps, folder listings and single-path lookups, each stamped with a
 * steady_clock time and dropped when read once it is no longer younger than ttl_. Lookup tries the
 * path's own entry first, then its folder's listing, matching the name after converting it from
 * the locale. Changed clears a path's subtree in both maps, and also the listing of the folder
 * that holds it.
 */
#include "listing_cache.h"

#include <algorithm>

#include "../text.h"

namespace vork::cli::mount {

namespace {

// Only A to Z fold, so non-ASCII letters of different case stay different.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Erases the key and every key below it ("/a" and "/a/...").
template <typename Map>
void EraseTree(Map& map, const std::string& path) {
  map.erase(path);
  // The prefix for "/a" is "/a/", so "/ab" survives. Keys that share a prefix sit next to each
  // other in the map, starting at lower_bound. For "/" every key below the root goes.
  const std::string below = path == "/" ? "/" : path + "/";
  auto it = map.lower_bound(below);
  while (it != map.end() && it->first.compare(0, below.size(), below) == 0) it = map.erase(it);
}

}  // namespace

bool SameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

std::string FolderOf(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  // "/s/a.csv" gives "/s". "/a.txt" (cut 0) and a path without any slash both give "/".
  return cut == 0 || cut == std::string::npos ? "/" : path.substr(0, cut);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

const Entry* FindName(const std::vector<Entry>& entries, std::u16string_view name) {
  const Entry* folded = nullptr;
  for (const Entry& entry : entries) {
    // An exact name wins even when a case-folded match came earlier in the list.
    if (entry.name == name) return &entry;
    if (folded == nullptr && SameIgnoringCase(entry.name, name)) folded = &entry;
  }
  return folded;
}

bool ListingCache::Fresh(Clock::time_point taken) const { return Clock::now() - taken < ttl_; }

const std::vector<Entry>* ListingCache::Folder(const std::string& folder) {
  const auto found = folders_.find(folder);
  if (found == folders_.end()) return nullptr;
  if (!Fresh(found->second.taken)) {
    folders_.erase(found);
    return nullptr;
  }
  return &found->second.value;
}

void ListingCache::PutFolder(const std::string& folder, std::vector<Entry> entries) {
  // With a ttl of zero or less nothing is stored, so Folder and Lookup always miss.
  if (ttl_ <= Clock::duration::zero()) return;
  folders_[folder] = {Clock::now(), std::move(entries)};
}

ListingCache::Known ListingCache::Lookup(const std::string& path, Entry& entry) {
  if (const auto found = entries_.find(path); found != entries_.end()) {
    if (Fresh(found->second.taken)) {
      // A fresh absence answers kAbsent without consulting the folder's listing.
      if (!found->second.value) return Known::kAbsent;
      entry = *found->second.value;
      return Known::kPresent;
    }
    entries_.erase(found);
  }
  const std::vector<Entry>* listing = Folder(FolderOf(path));
  if (listing == nullptr) return Known::kUnknown;
  const auto name = FromLocale(NameOf(path));
  // A name that cannot be converted from the locale counts as absent.
  const Entry* match = name ? FindName(*listing, *name) : nullptr;
  if (match == nullptr) return Known::kAbsent;
  entry = *match;
  return Known::kPresent;
}

void ListingCache::PutEntry(const std::string& path, std::optional<Entry> entry) {
  if (ttl_ <= Clock::duration::zero()) return;
  entries_[path] = {Clock::now(), std::move(entry)};
}

void ListingCache::Changed(const std::string& path) {
  EraseTree(folders_, path);
  EraseTree(entries_, path);
  folders_.erase(FolderOf(path));
}

}  // namespace vork::cli::mount
