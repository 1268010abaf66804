/*
 * Formats what the program prints. JsonObject appends fields to a string one at a time, and Output
 * sends plain lines, JSON lines, errors, verbose notes and one redrawn progress line to standard
 * output or standard error. Every write first clears a drawn progress line, so other text never
 * lands on it. A file's progress goes through BeginFile, then Progress calls that redraw at most
 * every 100 ms, then EndFile. Summary ends a run with counts, bytes, time and rate.
 */
#include "output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <wchar.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "text.h"

namespace vork::cli {

namespace {

using Clock = std::chrono::steady_clock;
// The least time between two progress redraws, and between two JSON progress objects: at most ten
// of each per second.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

void Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Columns of the terminal on standard error, where the progress line is drawn; 80 when the ioctl
// fails or reports a width of 0.
std::size_t TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The columns a text takes, and the text cut from the left to `columns`
// with "..." in front when it is wider.
std::size_t Columns(char32_t cp) {
  // wcwidth returns -1 for characters it cannot print, and those count as one column.
  const int width = ::wcwidth(static_cast<wchar_t>(cp));
  return width < 0 ? 1 : static_cast<std::size_t>(width);
}

// Walks the UTF-16 units as code points, joining a high surrogate with the unit after it, and
// records where each one starts and how wide it is. When the text is too wide, it keeps the
// rightmost cells that fit in columns - 3 and puts "..." in front, so the end of a path stays
// visible. For example, "abcdefgh" in 6 columns keeps "fgh" and gives "...fgh".
std::u16string FitLeft(std::u16string_view text, std::size_t columns) {
  std::vector<std::pair<std::size_t, std::size_t>> cells;  // unit index, columns
  std::size_t total = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    char32_t cp = text[at++];
    if (cp >= 0xD800 && cp <= 0xDBFF && at < text.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[at++] - 0xDC00u);
    }
    cells.emplace_back(start, Columns(cp));
    total += cells.back().second;
  }
  if (total <= columns) return std::u16string(text);
  // With three columns or fewer only dots fit: 2 columns give "..", and 0 gives an empty string.
  if (columns <= 3) return std::u16string(u"...").substr(0, columns);
  std::size_t kept = 0;
  std::size_t from = text.size();
  for (auto cell = cells.rbegin(); cell != cells.rend(); ++cell) {
    if (kept + cell->second > columns - 3) break;
    kept += cell->second;
    from = cell->first;
  }
  return u"..." + std::u16string(text.substr(from));
}

// Rounds to whole bytes per second before HumanBytes formats the number.
std::string Rate(double bytes_per_second) {
  return HumanBytes(static_cast<std::uint64_t>(std::llround(bytes_per_second))) + "/s";
}

// Under a minute the time shows tenths, so 12.34 gives "12.3 s".
std::string Seconds(double seconds) {
  if (seconds >= 60) return HumanDuration(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// A count of 1 takes `one`; 0 and anything above 1 take `many`.
std::string Plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

// text_ starts as "{" and str() appends the closing brace, so the object stays open for more
// fields. An empty type gives an object with no fields, as Summary uses for its nested link
// object.
JsonObject::JsonObject(std::string_view type) : text_("{") {
  if (type.empty()) return;
  text_ += "\"type\":\"";
  text_ += type;
  text_ += '"';
}

void JsonObject::Key(std::string_view key) {
  // A size above 1 means some field is already written, so a comma goes before the new key.
  if (text_.size() > 1) text_ += ',';
  text_ += "\"";
  text_ += key;
  text_ += "\":";
}

JsonObject& JsonObject::Text(std::string_view key, std::u16string_view value) {
  Key(key);
  text_ += JsonString(value);
  return *this;
}

// Converts the locale text with FromLocaleLossy and writes the result as a Text field.
JsonObject& JsonObject::Local(std::string_view key, std::string_view value) {
  return Text(key, FromLocaleLossy(value));
}

JsonObject& JsonObject::Number(std::string_view key, std::int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Unsigned(std::string_view key, std::uint64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Real(std::string_view key, double value) {
  Key(key);
  char text[64];
  // JSON has no NaN or infinity, so those values are written as 0.000; finite values get three
  // decimals.
  std::snprintf(text, sizeof text, "%.3f", std::isfinite(value) ? value : 0.0);
  text_ += text;
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

// `json` is inserted as it is, so it must already be a complete JSON value, such as another
// object's str().
JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  text_ += json;
  return *this;
}

// verbose_ is off whenever -q is given, even together with -v.
Output::Output(const GlobalOptions& options)
    : json_(options.json),
      quiet_(options.quiet),
      verbose_(options.verbose && !options.quiet),
      draw_(!options.quiet && ::isatty(STDERR_FILENO) == 1) {}

// Clears a drawn progress line so nothing printed after the Output ends up on top of it.
Output::~Output() { ClearProgress(); }

// Clears the progress line and flushes standard output before writing to standard error, so both
// streams stay in order when they share a terminal. Errors print even under -q. An empty `what`
// leaves just "vork: " and the reason.
void Output::Error(std::string_view what, std::string_view reason) {
  ClearProgress();
  std::string line = "vork: ";
  line += what;
  if (!what.empty()) line += ": ";
  line += reason;
  line += '\n';
  std::fflush(stdout);
  Write(stderr, line);
  std::fflush(stderr);
  if (json_) Emit(JsonObject("error").Local("what", what).Local("reason", reason));
}

// With --json, standard output carries only JSON lines, so plain lines are dropped.
void Output::Line(std::string_view text) {
  if (json_) return;
  ClearProgress();
  Write(stdout, text);
  Write(stdout, "\n");
}

// Each object is flushed at once, so a reader of the JSON Lines gets it as soon as it is written.
void Output::Emit(const JsonObject& object) {
  if (!json_) return;
  ClearProgress();
  const std::string line = object.str() + "\n";
  Write(stdout, line);
  std::fflush(stdout);
}

void Output::Verbose(std::string_view text) {
  if (!verbose_) return;
  ClearProgress();
  Write(stderr, text);
  Write(stderr, "\n");
}

void Output::BeginFile(std::u16string label, std::uint64_t total, std::size_t number,
                       std::size_t count) {
  file_ = File{std::move(label), total, 0, 0, VORK_COPY_PHASE_COPY, number, count, Clock::now()};
  file_.start_done = UINT64_MAX;  // set by the first report
  // Zeroed times make the first Progress of a file draw and emit at once, since the time from the
  // epoch to now exceeds the interval.
  last_draw_ = {};
  last_json_ = {};
}

void Output::Progress(int phase, std::uint64_t done, std::uint64_t total, bool force) {
  const auto now = Clock::now();
  // A change of phase, such as copy to verify, or a file's first report sets the rate's baseline
  // again, so the rate counts only the bytes of the current phase since that phase began.
  if (phase != file_.phase || file_.start_done == UINT64_MAX) {
    file_.phase = phase;
    file_.start_done = done;
    file_.start = now;
  }
  file_.done = done;
  file_.total = total;
  // JSON progress is left out under -q; otherwise it is limited to one object per interval unless
  // `force` is set.
  if (json_ && !quiet_ && (force || now - last_json_ >= kRedrawInterval)) {
    last_json_ = now;
    Emit(JsonObject("progress")
             .Text("file", file_.label)
             .Local("phase", phase == VORK_COPY_PHASE_VERIFY ? "verify" : "copy")
             .Unsigned("done", done)
             .Unsigned("total", total)
             .Unsigned("number", file_.number)
             .Unsigned("count", file_.count));
  }
  if (draw_ && (force || now - last_draw_ >= kRedrawInterval)) {
    last_draw_ = now;
    Draw();
  }
}

// The right part holds the sizes, percent, rate and time left; the left part holds the file count.
// The rate waits until 0.2 s have passed. For example, 3 MB done of 10 MB, 2 s after a baseline of
// 1 MB, gives 1 MB/s and 7 s left. A total of 0 shows as 100%.
void Output::Draw() {
  const double seconds = std::chrono::duration<double>(Clock::now() - file_.start).count();
  const double rate =
      seconds > 0.2 ? static_cast<double>(file_.done - file_.start_done) / seconds : 0.0;
  std::string right = "  " + HumanBytes(file_.done) + " / " + HumanBytes(file_.total);
  const unsigned percent = file_.total == 0
                               ? 100u
                               : static_cast<unsigned>(100.0 * static_cast<double>(file_.done) /
                                                       static_cast<double>(file_.total));
  right += "  " + std::to_string(percent) + "%";
  if (file_.phase == VORK_COPY_PHASE_VERIFY) right += " verified";
  if (rate > 0) {
    right += "  " + Rate(rate);
    right += "  " + HumanDuration(static_cast<double>(file_.total - file_.done) / rate) + " left";
  }
  std::string left;
  if (file_.count > 1) {
    left = "[" + std::to_string(file_.number) + "/" + std::to_string(file_.count) + "] ";
  }
  const std::size_t width = TerminalWidth() - 1;  // the last column would wrap
  std::u16string label = file_.label;
  // When the two parts would leave fewer than 8 columns for the label, the right part shrinks to
  // the percent alone.
  if (left.size() + right.size() + 8 > width) {
    right = "  " + std::to_string(percent) + "%";  // a narrow terminal: the essentials
  }
  const std::size_t room =
      width > left.size() + right.size() ? width - left.size() - right.size() : 0;
  label = FitLeft(label, room);
  // "\r" returns to column 0 and ESC [K erases the rest of the line, so a shorter line fully
  // replaces a longer one.
  std::string line = "\r" + left + ForDisplay(label) + right + "\x1b[K";
  Write(stderr, line);
  std::fflush(stderr);
  drawn_ = true;
}

// Does nothing unless a line is drawn, so every writer can call it first.
void Output::ClearProgress() {
  if (!drawn_) return;
  Write(stderr, "\r\x1b[K");
  std::fflush(stderr);
  drawn_ = false;
}

// Adds `moved` to the bytes of earlier files and clears the file's line.
void Output::EndFile(std::uint64_t moved) {
  moved_before_ += moved;
  ClearProgress();
}

// With --json the summary object is always emitted, even under -q, and the link counts are nested
// in it whenever they are given. The plain line is dropped under -q and names the link counts only
// when one of them is nonzero. For example, 2 done and 1 failed give "2 files done, 0 skipped, 1
// failed; ...".
void Output::Summary(const Tally& tally, const std::optional<lib::LinkCounts>& link) {
  const double seconds = std::chrono::duration<double>(Clock::now() - tally.start).count();
  // With no elapsed time the rate is 0 rather than a division by zero.
  const double rate = seconds > 0 ? static_cast<double>(tally.bytes) / seconds : 0.0;
  const bool link_trouble =
      link && (link->repeats != 0 || link->timeouts != 0 || link->damaged_frames != 0);
  if (json_) {
    JsonObject summary("summary");
    summary.Unsigned("done", tally.done)
        .Unsigned("skipped", tally.skipped)
        .Unsigned("failed", tally.failed)
        .Unsigned("bytes", tally.bytes)
        .Real("seconds", seconds)
        .Real("bytes_per_second", rate);
    if (link) {
      summary.Raw("link", JsonObject("")
                              .Unsigned("repeats", link->repeats)
                              .Unsigned("timeouts", link->timeouts)
                              .Unsigned("damaged_frames", link->damaged_frames)
                              .str());
    }
    Emit(summary);
    return;
  }
  if (quiet_) return;
  std::string line = Plural(tally.done, "file done", "files done") + ", " +
                     std::to_string(tally.skipped) + " skipped, " + std::to_string(tally.failed) +
                     " failed; " + HumanBytes(tally.bytes) + " in " + Seconds(seconds);
  if (tally.bytes > 0) line += ", " + Rate(rate);
  if (link_trouble) {
    line += "; link: " + Plural(link->repeats, "repeat", "repeats") + ", " +
            Plural(link->timeouts, "time-out", "time-outs") + ", " +
            Plural(link->damaged_frames, "damaged frame", "damaged frames");
  }
  Line(line);
}

}  // namespace vork::cli
