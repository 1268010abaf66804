/*
 * Turns benchmark outcomes into markdown tables: one row per transfer, a noise table followed by
 * goal lines, and a table of exchange gap percentiles. Rates are the file's bytes over the
 * measured seconds, set against the line rate of ten bit times per byte and against a wire limit
 * computed from the bytes the line carried. Each Vork row looks up a matching ZMODEM run among all
 * outcomes through ZmodemPeer, so rows do not depend on the order of outcomes. All numbers go
 * through Format.
 */
#include "line_bench_report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string_view>

namespace vork::bench {

namespace {

// Fourteen columns; Row must emit exactly this many cells, failed rows included.
constexpr std::string_view kHeader =
    "| Baud | File | Direction | Tool | Seconds | Payload B/s | Of line rate | "
    "Wire bytes out / back | Wire limit s | Of wire limit | Exchanges | Gap per exchange | vs "
    "ZMODEM | "
    "Load |\n"
    "| ---: | --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- | ---: "
    "|\n";

// Prints into a 128-byte stack buffer and copies the result into a string; the format attribute
// lets the compiler check arguments against the format.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Picks the largest unit that divides the size exactly: 1048576 gives "1 MiB", 3072 gives "3 KiB",
// 1536 gives "1536 B", and 0 gives "0 B".
std::string Size(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) {
    return Format("%llu MiB", static_cast<unsigned long long>(bytes >> 20));
  }
  if (bytes >= 1024 && bytes % 1024 == 0) {
    return Format("%llu KiB", static_cast<unsigned long long>(bytes >> 10));
  }
  return Format("%llu B", static_cast<unsigned long long>(bytes));
}

std::string FileLabel(const Case& c) {
  return Size(c.bytes) + (c.content == Content::kRandom ? " random" : " text");
}

std::string DirectionLabel(Direction d) {
  return d == Direction::kToTerminal ? "PC -> terminal" : "terminal -> PC";
}

// Only a retry count other than 3 is named, for example "Vork, compression off, fast recovery, 5
// retries".
std::string ToolLabel(const Case& c) {
  if (c.tool == Tool::kZmodem) {
    return c.zmodem_window > 0 ? Format("ZMODEM (sz -w %d/rz)", c.zmodem_window) : "ZMODEM (sz/rz)";
  }
  std::string label = c.compress ? "Vork, compression on" : "Vork, compression off";
  if (c.fast_recovery) label += ", fast recovery";
  if (c.retries != 3) label += Format(", %d retries", c.retries);
  return label;
}

// Yields 0 when no positive time was measured, rather than dividing by zero.
double PayloadRate(const Outcome& o) {
  return o.seconds > 0 ? static_cast<double>(o.what.bytes) / o.seconds : 0;
}

// The ZMODEM run of the same file on the same line, the same direction
// preferred.
std::optional<Outcome> ZmodemPeer(const Outcome& vork, const std::vector<Outcome>& all,
                                  int window = 0) {
  // A run matches on success, baud, size, content, flip rate and window. A same-direction match
  // returns at once; otherwise the last other-direction match is kept.
  std::optional<Outcome> other_direction;
  for (const Outcome& o : all) {
    if (!o.ok || o.what.tool != Tool::kZmodem || o.what.baud != vork.what.baud ||
        o.what.bytes != vork.what.bytes || o.what.content != vork.what.content ||
        o.what.flips != vork.what.flips || o.what.zmodem_window != window) {
      continue;
    }
    if (o.what.direction == vork.what.direction) return o;
    other_direction = o;
  }
  return other_direction;
}

std::string VersusZmodem(const Outcome& vork, const std::vector<Outcome>& all) {
  const auto peer = ZmodemPeer(vork, all);
  if (!peer) return "-";
  // Worked example: ZMODEM at 10000 B/s and Vork at 8000 gives ratio 1.25, "ZMODEM ahead by 25.0
  // %". Vork at 12000 gives 0.833, and 1/ratio - 1 gives "Vork ahead by 20.0 %". A ratio of
  // exactly 1 reads "Vork ahead by 0.0 %".
  const double ratio = PayloadRate(*peer) / PayloadRate(vork);
  std::string text = ratio > 1 ? Format("ZMODEM ahead by %.1f %%", (ratio - 1) * 100)
                               : Format("Vork ahead by %.1f %%", (1 / ratio - 1) * 100);
  if (peer->what.direction != vork.what.direction) text += " (its other direction)";
  return text;
}

std::string Row(const Outcome& o, const std::vector<Outcome>& all) {
  const Case& c = o.what;
  std::string row = "| " + std::to_string(c.baud) + " | " + FileLabel(c) + " | " +
                    DirectionLabel(c.direction) + " | " + ToolLabel(c) + " | ";
  // The problem fills the Seconds cell, and eight empty cells follow so that the load lands in the
  // last column.
  if (!o.ok) {
    return row + "FAILED: " + o.problem + " | | | | | | | | | " + Format("%.2f", o.load_average) +
           " |\n";
  }
  // "Of wire limit" is this limit over the measured time, so 100 % would mean the line never sat
  // idle.
  const double limit = WireLimitSeconds(o);
  row += Format("%.3f", o.seconds) + " | " + Format("%.0f", PayloadRate(o)) + " | " +
         Format("%.1f %%", 100 * PayloadRate(o) / LineRate(c.baud)) + " | " +
         Format("%llu / %llu", static_cast<unsigned long long>(o.wire_out),
                static_cast<unsigned long long>(o.wire_back)) +
         " | " + Format("%.3f", limit) + " | " + Format("%.1f %%", 100 * limit / o.seconds) + " | ";
  if (c.tool == Tool::kVork) {
    const auto exchanges = static_cast<unsigned long long>(o.exchanges);
    if (o.repeats == 0) {
      // The time beyond the wire limit is spread over the exchanges. For example, 12 s against a
      // 10 s limit with 400 exchanges gives 5.00 ms each.
      const double gap = (o.seconds - limit) / static_cast<double>(o.exchanges);
      row += Format("%llu", exchanges) + " | " + Format("%.2f ms", gap * 1000) + " | ";
    } else {
      // A lost frame costs a response time-out: no turnaround figure then.
      row += Format("%llu, %llu chunks sent again", exchanges,
                    static_cast<unsigned long long>(o.repeats)) +
             " | time-outs | ";
    }
    row += VersusZmodem(o, all) + " | ";
  } else {
    row += "- | - | - | ";
  }
  return row + Format("%.2f", o.load_average) + " |\n";
}

// Nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& sorted, double fraction) {
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string TurnaroundRow(const Turnaround& t) {
  std::string row = "| " + std::to_string(t.baud) + " | " +
                    (t.direction == Direction::kToTerminal ? "write chunk, PC -> terminal"
                                                           : "read chunk, terminal -> PC") +
                    " | " + (t.compress ? "on" : "off") + " | ";
  // An empty gap list counts as a failure, which also keeps Percentile and back() off an empty
  // vector.
  if (!t.ok || t.gap_ms.empty()) {
    return row + "FAILED: " + t.problem + " | | | | | " + Format("%.2f", t.load_average) + " |\n";
  }
  // The gaps are copied before sorting, so the run's own order of gaps stays as recorded.
  std::vector<double> sorted = t.gap_ms;
  std::sort(sorted.begin(), sorted.end());
  row += std::to_string(sorted.size());
  if (t.repeats > 0) {
    row += Format(" (%llu sent again)", static_cast<unsigned long long>(t.repeats));
  }
  row += " | " + Format("%.2f", Percentile(sorted, 0.5)) + " | " +
         Format("%.2f", Percentile(sorted, 0.9)) + " | " +
         Format("%.2f", Percentile(sorted, 0.99)) + " | " + Format("%.2f", sorted.back()) + " | " +
         Format("%.2f", t.load_average) + " |\n";
  return row;
}

}  // namespace

namespace {

// "%.0e" prints one significant digit, so 0.00001 prints as "1e-05".
std::string FlipsLabel(double flips) { return flips == 0 ? "none" : Format("%.0e", flips); }

// Success takes precedence; otherwise a silent run, one that finished with a damaged file, is
// marked apart from a run that failed outright.
std::string Result(const Outcome& o) {
  if (o.ok) return "intact";
  return (o.silent ? "SILENT: " : "FAILED: ") + o.problem;
}

// ZMODEM's rate over Vork's, or nothing without a peer.
std::string Versus(const Outcome& vork, const std::vector<Outcome>& all, int window) {
  if (!vork.ok) return "-";
  const auto peer = ZmodemPeer(vork, all, window);
  if (!peer || peer->what.direction != vork.what.direction) return "-";
  return Format("%.2f", PayloadRate(vork) / PayloadRate(*peer));
}

std::string NoiseRow(const Outcome& o, const std::vector<Outcome>& all) {
  const Case& c = o.what;
  std::string row = "| " + FlipsLabel(c.flips) + " | " + DirectionLabel(c.direction) + " | " +
                    ToolLabel(c) + " | ";
  // Only loud failures leave the timing cells empty; silent runs still finished, so their times
  // and rates are shown.
  if (!o.ok && !o.silent) return row + "| | | | | " + Result(o) + " | | | | | |\n";
  const double limit = WireLimitSeconds(o);
  row += Format("%.1f", o.seconds) + " | " + Format("%.0f", PayloadRate(o)) + " | " +
         Format("%.1f %%", 100 * PayloadRate(o) / LineRate(c.baud)) + " | ";
  if (c.tool == Tool::kVork) {
    row += Versus(o, all, 0) + " | " + Versus(o, all, 4096) + " | ";
  } else {
    row += "- | - | ";
  }
  row += Result(o) + " | " + Format("%llu", static_cast<unsigned long long>(o.flips)) + " | ";
  if (c.tool == Tool::kVork) {
    row += Format("%llu (%llu short)", static_cast<unsigned long long>(o.timeouts),
                  static_cast<unsigned long long>(o.early_attempts)) +
           " | " + Format("%llu", static_cast<unsigned long long>(o.damaged_answers)) + " | " +
           Format("%llu", static_cast<unsigned long long>(o.repeats)) + " | ";
  } else {
    row += "- | - | - | ";
  }
  // The last column is time spent beyond the wire limit: the measured seconds minus the time the
  // bytes alone need.
  return row + Format("%.1f", o.seconds - limit) + " |\n";
}

// Whether fast recovery (compression off and on) met the goals on each
// noisy line and direction.
std::string Goals(const std::vector<Outcome>& all) {
  std::string text;
  for (const Outcome& o : all) {
    const Case& c = o.what;
    // Only Vork runs with fast recovery on a noisy line are graded here.
    if (c.tool != Tool::kVork || !c.fast_recovery || c.flips == 0) continue;
    const auto zmodem = ZmodemPeer(o, all, 0);
    const auto windowed = ZmodemPeer(o, all, 4096);
    text += "- " + FlipsLabel(c.flips) + ", " + DirectionLabel(c.direction) + ", " +
            (c.compress ? "compression on" : "compression off") +
            (c.retries != 3 ? ", " + std::to_string(c.retries) + " retries" : "") + ": ";
    // There is no grade without a same-direction plain ZMODEM run or when the run failed loudly. A
    // silent failure without a peer shows its result instead of "no ZMODEM run".
    if ((!o.ok && !o.silent) || !zmodem || zmodem->what.direction != c.direction) {
      text += "no figure (" + (o.ok ? std::string("no ZMODEM run") : Result(o)) + ")\n";
      continue;
    }
    const std::string damaged = o.silent ? " (but the file arrived damaged)" : "";
    const double over_zmodem = PayloadRate(o) / PayloadRate(*zmodem);
    // Below 5e-5 flips per byte, the goal is to match plain ZMODEM. From there up, the run needs
    // 1.5 × plain ZMODEM and at least sz -w 4096's rate; for example, 1.6 and 0.95 is NOT met. A
    // silent run can meet a goal but is flagged as damaged.
    if (c.flips < 5e-5) {
      text += Format("%.2f x ZMODEM's rate (goal: at least 1): ", over_zmodem) +
              (over_zmodem >= 1 ? "met" : "NOT met") + damaged + "\n";
      continue;
    }
    const bool window_ok = windowed && windowed->what.direction == c.direction;
    const double over_window = window_ok ? PayloadRate(o) / PayloadRate(*windowed) : 0;
    text += Format("%.2f x ZMODEM's rate (goal: at least 1.5), ", over_zmodem) +
            (window_ok ? Format("%.2f x sz -w 4096 (goal: at least 1): ", over_window)
                       : std::string("no sz -w 4096 figure: ")) +
            (over_zmodem >= 1.5 && window_ok && over_window >= 1 ? "met" : "NOT met") + damaged +
            "\n";
  }
  // A clean line: fast recovery against the standard timing.
  for (const Outcome& o : all) {
    const Case& c = o.what;
    // Each clean fast-recovery run is paired with every clean standard-timing run of the same
    // direction, compression and size; each pair gives one line.
    if (c.tool != Tool::kVork || !c.fast_recovery || c.flips != 0 || !o.ok) continue;
    for (const Outcome& p : all) {
      const Case& q = p.what;
      if (q.tool != Tool::kVork || q.fast_recovery || q.flips != 0 || !p.ok ||
          q.direction != c.direction || q.compress != c.compress || q.bytes != c.bytes) {
        continue;
      }
      text += "- clean line, " + DirectionLabel(c.direction) + ", " +
              (c.compress ? "compression on" : "compression off") +
              Format(
                  ": fast recovery %.1f %% of its wire limit, standard timing %.1f %%; "
                  "%.2f x its rate\n",
                  100 * WireLimitSeconds(o) / o.seconds, 100 * WireLimitSeconds(p) / p.seconds,
                  PayloadRate(o) / PayloadRate(p));
    }
  }
  return text;
}

}  // namespace

std::string NoiseTable(const std::vector<Outcome>& outcomes) {
  std::string table =
      "| Flips per byte | Direction | Tool | Seconds | Payload B/s | Of line rate | vs ZMODEM | "
      "vs sz -w 4096 | Result | Flips made | Time-outs (short) | Damaged answers | Repeats | "
      "Not moving bytes s |\n"
      "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: | "
      "---: |\n";
  // Each row searches all outcomes for its ZMODEM peers, and the goal lines follow after a blank
  // line.
  for (const Outcome& o : outcomes) table += NoiseRow(o, outcomes);
  return table + "\n" + Goals(outcomes);
}

std::string TurnaroundTable(const std::vector<Turnaround>& runs) {
  std::string table =
      "| Baud | Exchange | Compression | Exchanges | Gap median ms | p90 ms | p99 ms | Largest ms "
      "| Load |\n"
      "| ---: | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |\n";
  for (const Turnaround& t : runs) table += TurnaroundRow(t);
  return table;
}

// Ten bit times per byte: 115200 baud carries 11520 B/s.
double LineRate(int baud) { return baud / 10.0; }

// Vork's bytes out and back are added together, while ZMODEM's counts only the busier direction.
// For example, 100000 bytes out and 15200 back at 115200 baud gives 10 s for Vork and about 8.68 s
// for ZMODEM.
double WireLimitSeconds(const Outcome& outcome) {
  const std::uint64_t bytes = outcome.what.tool == Tool::kVork
                                  ? outcome.wire_out + outcome.wire_back
                                  : std::max(outcome.wire_out, outcome.wire_back);
  return static_cast<double>(bytes) * 10.0 / outcome.what.baud;
}

// Every row is given all outcomes, so ZMODEM peers may appear anywhere in the list.
std::string MarkdownTable(const std::vector<Outcome>& outcomes) {
  std::string table(kHeader);
  for (const Outcome& o : outcomes) table += Row(o, outcomes);
  return table;
}

}  // namespace vork::bench
