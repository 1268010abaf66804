/*
 * Turns the program's argument list into ProgramOptions or an error message. ParseCommandLine
 * builds a fresh Parser whose two tables map option names to handlers: flags_ for options without
 * a value and valued_ for those that take one. Run walks the arguments once, lets each handler
 * parse and store into options_, and stops at the first error. It then checks what no single
 * handler can see: --baud together with --unlimited, and the whole relay configuration through
 * RelayConfig::Problem. A handler that runs again overwrites the value it stored before, so a
 * later option wins.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace vork::linesim {

namespace {

constexpr std::string_view kUsage =
    "Usage: vork-linesim [options]\n"
    "\n"
    "Two virtual serial devices, A and B, joined by a simulated RS-232 cable.\n"
    "Prints \"ready <A> <B>\" on stdout once it relays; runs until SIGINT or SIGTERM\n"
    "(or 'quit' / end of input with --control), then prints its counters.\n"
    "\n"
    "  --a PATH              publish device A as a symbolic link at PATH\n"
    "  --b PATH              publish device B as a symbolic link at PATH\n"
    "  --baud N              line speed in bits per second, 8N1 (default 115200)\n"
    "  --unlimited           no pacing: bytes pass as fast as the devices take them\n"
    "  --latency-ms [D:]MS   one-way delay added to every byte (default 0)\n"
    "  --seed N              seed of the fault generator (default 1)\n"
    "  --flip [D:]P          probability per byte that one bit of it is inverted\n"
    "  --drop [D:]P          probability per byte that it is lost\n"
    "  --noise [D:]P         probability per byte that a burst of random bytes precedes it\n"
    "  --noise-burst [D:]N   a burst is 1..N bytes long (default 8)\n"
    "  --tx-queue BYTES      sender's transmit queue (default 4096)\n"
    "  --rx-buffer BYTES     receiver's buffer before overrun (default 4096)\n"
    "  --counters FILE       write counters to FILE instead of stderr\n"
    "  --control             read commands from stdin: counters, release, quit\n"
    "  --help                show this text\n"
    "  --version             show the version\n"
    "\n"
    "D is ab (written on A, read on B) or ba; without it both directions.\n"
    "SIGUSR1 prints the counters, SIGUSR2 ends exclusive holds on both devices.\n";

using Args = std::span<const std::string_view>;

struct Split {
  std::optional<Direction> direction;  // nothing: both
  std::string_view value;
};

// Only the exact lowercase prefixes count: "ab:0.5" gives kAToB and "0.5", while "AB:0.5" stays
// whole and later fails to parse as a number.
Split SplitDirection(std::string_view value) {
  if (value.starts_with("ab:")) return {Direction::kAToB, value.substr(3)};
  if (value.starts_with("ba:")) return {Direction::kBToA, value.substr(3)};
  return {std::nullopt, value};
}

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // std::from_chars takes no leading blanks or '+', so " 12" and "+12" fail. The stop != end test
  // rejects trailing text such as "9600x", and for unsigned types a leading '-' fails.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

class Parser {
 public:
  ParseResult Run(Args args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string_view name = args[i];
      std::optional<std::string_view> inline_value;
      // Only arguments starting with "--" are split, at the first '='. So "--baud=9600" gives name
      // "--baud" and value "9600", "--a=x=y" gives value "x=y", and "-h=1" stays whole and is
      // reported as unknown.
      if (const auto equals = name.find('='); name.starts_with("--") && equals != name.npos) {
        inline_value = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
      if (const auto flag = flags_.find(name); flag != flags_.end()) {
        // A flag written with '=' is refused even when the value is empty, as in "--help=".
        if (inline_value) return Fail(std::string(name) + " takes no value");
        flag->second();
        continue;
      }
      const auto option = valued_.find(name);
      if (option == valued_.end()) return Fail("unknown option " + std::string(args[i]));
      std::string_view value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value whatever it looks like, so "--a --b" publishes
        // device A at the path "--b".
        value = args[++i];
      } else {
        return Fail(std::string(name) + " needs a value");
      }
      if (!option->second(value)) {
        return Fail("bad value '" + std::string(value) + "' for " + std::string(name));
      }
    }
    // Checked after the loop, so the order of the two options does not matter; baud 0 is how
    // RelayConfig marks an unpaced line.
    if (unlimited_ && baud_given_) return Fail("--baud and --unlimited exclude each other");
    if (unlimited_) options_.relay.baud = 0;
    // With --help or --version the combined configuration is not checked, so the same path given
    // to --a and --b does not stop the help text.
    if (!options_.help && !options_.version) {
      if (auto problem = options_.relay.Problem()) return Fail(*problem);
    }
    return {options_, {}};
  }

 private:
  static ParseResult Fail(std::string error) { return {std::nullopt, std::move(error)}; }

  // Applies `apply` to the direction(s) the value names.
  bool PerDirection(std::string_view value,
                    const std::function<bool(DirectionConfig&, std::string_view)>& apply) {
    const Split split = SplitDirection(value);
    bool ok = true;
    // An absent direction compares unequal to both enumerators, so both branches run; "ba:3" runs
    // only the second. apply is called before "&& ok", so a failure in one direction does not skip
    // the other.
    if (split.direction != Direction::kBToA) ok = apply(options_.relay.a_to_b, split.value) && ok;
    if (split.direction != Direction::kAToB) ok = apply(options_.relay.b_to_a, split.value) && ok;
    return ok;
  }

  // field points to one FaultRates member, so --flip, --drop and --noise share this parser.
  bool Rate(std::string_view value, double FaultRates::*field) {
    return PerDirection(value, [field](DirectionConfig& d, std::string_view text) {
      const auto rate = ParseNumber<double>(text);
      // from_chars accepts "nan" and "inf", hence the finiteness test; rates outside 0..1 are
      // refused.
      if (!rate || !std::isfinite(*rate) || *rate < 0.0 || *rate > 1.0) return false;
      d.faults.*field = *rate;
      return true;
    });
  }

  // Zero is refused here; the upper limit is left to RelayConfig::Problem in Run.
  bool Bytes(std::string_view value, std::size_t& field) {
    const auto bytes = ParseNumber<std::size_t>(value);
    if (!bytes || *bytes == 0) return false;
    field = *bytes;
    return true;
  }

  ProgramOptions options_;
  bool baud_given_ = false;
  bool unlimited_ = false;

  const std::map<std::string_view, std::function<void()>> flags_ = {
      {"--help", [this] { options_.help = true; }},
      {"-h", [this] { options_.help = true; }},
      {"--version", [this] { options_.version = true; }},
      {"--control", [this] { options_.control = true; }},
      {"--unlimited", [this] { unlimited_ = true; }},
  };

  const std::map<std::string_view, std::function<bool(std::string_view)>> valued_ = {
      {"--a", [this](std::string_view v) { return Path(v, options_.relay.a_link); }},
      {"--b", [this](std::string_view v) { return Path(v, options_.relay.b_link); }},
      {"--counters", [this](std::string_view v) { return Path(v, options_.counters_file); }},
      {"--baud",
       [this](std::string_view v) {
         const auto baud = ParseNumber<int>(v);
         // Zero is refused here, so only --unlimited can make the baud 0.
         if (!baud || *baud < 1 || *baud > kMaxBaud) return false;
         options_.relay.baud = *baud;
         baud_given_ = true;
         return true;
       }},
      {"--seed",
       [this](std::string_view v) {
         const auto seed = ParseNumber<std::uint64_t>(v);
         if (!seed) return false;
         options_.relay.seed = *seed;
         return true;
       }},
      {"--latency-ms",
       [this](std::string_view v) {
         return PerDirection(v, [](DirectionConfig& d, std::string_view text) {
           const auto ms = ParseNumber<double>(text);
           // The bound is kMaxLatency in milliseconds: 60000 for the 60 s limit.
           if (!ms || !std::isfinite(*ms) || *ms < 0.0 ||
               *ms > std::chrono::duration<double, std::milli>(kMaxLatency).count()) {
             return false;
           }
           // Milliseconds become whole nanoseconds by rounding: 2.5 gives 2500000 ns, and
           // 0.0000004 gives 0.
           d.latency = std::chrono::nanoseconds(std::llround(*ms * 1e6));
           return true;
         });
       }},
      {"--flip", [this](std::string_view v) { return Rate(v, &FaultRates::flip); }},
      {"--drop", [this](std::string_view v) { return Rate(v, &FaultRates::drop); }},
      {"--noise", [this](std::string_view v) { return Rate(v, &FaultRates::noise); }},
      {"--noise-burst",
       [this](std::string_view v) {
         return PerDirection(v, [](DirectionConfig& d, std::string_view text) {
           const auto length = ParseNumber<unsigned>(text);
           if (!length || *length < 1 || *length > kMaxNoiseBurst) return false;
           d.faults.noise_burst = *length;
           return true;
         });
       }},
      {"--tx-queue",
       [this](std::string_view v) { return Bytes(v, options_.relay.transmit_queue_bytes); }},
      {"--rx-buffer",
       [this](std::string_view v) { return Bytes(v, options_.relay.receive_buffer_bytes); }},
  };

  // An empty path is refused, since an empty link field means the device is not published.
  static bool Path(std::string_view value, std::string& field) {
    if (value.empty()) return false;
    field = std::string(value);
    return true;
  }
};

}  // namespace

// A fresh Parser per call, so no flag or value carries over from one parse to the next.
ParseResult ParseCommandLine(Args args) { return Parser().Run(args); }

std::string_view UsageText() { return kUsage; }

}  // namespace vork::linesim
