// What the tool prints, and where.
//
//   standard output: listings and records, the summary line, and with
//                    --json everything as JSON Lines (one object a line,
//                    each with a "type": entry, info, progress, file,
//                    summary, error)
//   standard error:  one line per failure ("vork: get a.csv: reason"),
//                    the progress line (only when standard error is a
//                    terminal, at most ten redraws a second), -v notes
//
// -q leaves errors only. Used from the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library.h"
#include "options.h"

namespace vork::cli {

// One JSON object, built field by field; texts are UTF-16 or in the locale.
class JsonObject {
 public:
  // An object that starts with "type": type (none when type is empty).
  explicit JsonObject(std::string_view type);
  JsonObject& Text(std::string_view key, std::u16string_view value);
  JsonObject& Local(std::string_view key, std::string_view value);
  JsonObject& Number(std::string_view key, std::int64_t value);
  JsonObject& Unsigned(std::string_view key, std::uint64_t value);
  JsonObject& Real(std::string_view key, double value);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Raw(std::string_view key, std::string_view json);
  [[nodiscard]] std::string str() const { return text_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string text_;
};

// Counts of a run, for the summary.
struct Tally {
  std::uint64_t done = 0;
  std::uint64_t skipped = 0;  // by the overwrite policy
  std::uint64_t failed = 0;   // failed, or skipped for an error
  std::uint64_t bytes = 0;    // moved by this run
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

class Output {
 public:
  explicit Output(const GlobalOptions& options);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  [[nodiscard]] bool json() const { return json_; }
  [[nodiscard]] bool quiet() const { return quiet_; }
  [[nodiscard]] bool verbose() const { return verbose_; }

  // "vork: <what>: <reason>" on standard error (and an error object with
  // --json).
  void Error(std::string_view what, std::string_view reason);
  // A plain line of a command's result on standard output (not with --json).
  void Line(std::string_view text);
  // An object on standard output (only with --json).
  void Emit(const JsonObject& object);
  // A note on standard error for -v.
  void Verbose(std::string_view text);

  // Progress of one file: label (a path as shown), its size, its
  // number among `count` files (count 1: no file count shown).
  void BeginFile(std::u16string label, std::uint64_t total, std::size_t number, std::size_t count);
  // done bytes of total in phase (VORK_COPY_PHASE_*); at most ten
  // redraws a second unless `force`.
  void Progress(int phase, std::uint64_t done, std::uint64_t total, bool force = false);
  // Ends the file's progress line; `moved` counts towards the rate.
  void EndFile(std::uint64_t moved);

  // The last line of a transfer: counts, bytes, time, mean rate, and the
  // link's repeats, time-outs and damaged frames when there were any.
  void Summary(const Tally& tally, const std::optional<lib::LinkCounts>& link);

 private:
  void ClearProgress();
  void Draw();

  bool json_;
  bool quiet_;
  bool verbose_;
  bool draw_;  // standard error is a terminal and not -q
  bool drawn_ = false;
  struct File {
    std::u16string label;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t start_done = 0;  // where this run began in the file
    int phase = 0;
    std::size_t number = 0;
    std::size_t count = 0;
    std::chrono::steady_clock::time_point start;
  } file_;
  std::uint64_t moved_before_ = 0;  // bytes of earlier files this run
  std::chrono::steady_clock::time_point run_start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_draw_{};
  std::chrono::steady_clock::time_point last_json_{};
};

}  // namespace vork::cli
