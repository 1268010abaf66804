// A simulated serial line with the terminal simulator on its far end: what
// every benchmark transfer runs on, each on a fresh one.
#pragma once

#include <filesystem>
#include <string>

#include "relay.h"
#include "simulator.h"

namespace vork::bench {

// The seed of every noisy line: each tool meets the same bit flips for the
// same bytes in the same places.
inline constexpr std::uint64_t kNoiseSeed = 20261213;

// A line at `baud` that flips bits at `flips` per byte in each direction,
// from kNoiseSeed: ZMODEM's line (which needs no terminal simulator).
[[nodiscard]] linesim::RelayConfig LineConfig(int baud, double flips);

// The line simulator at `baud`, flipping bits at `flips` per byte each way
// (seeded with kNoiseSeed), and the terminal simulator serving `root` on its
// device B, answering compressed when asked compressed as the terminal
// does. The PC end is device A. Throws std::runtime_error when the
// terminal's end cannot be opened.
class SimulatedLine {
 public:
  SimulatedLine(const std::filesystem::path& root, int baud, double flips = 0);

  [[nodiscard]] const std::string& pc_device() const { return relay_.path_a(); }
  [[nodiscard]] const linesim::Relay& relay() const { return relay_; }
  [[nodiscard]] termsim::Simulator& terminal() { return terminal_; }
  [[nodiscard]] const termsim::Simulator& terminal() const { return terminal_; }

 private:
  linesim::Relay relay_;
  termsim::Simulator terminal_;
};

}  // namespace vork::bench
