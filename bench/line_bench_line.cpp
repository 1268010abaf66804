/*
 * Builds the seeded line configuration for a benchmark and brings up a simulated line with the
 * terminal simulator answering on its device B end.
 */
#include "line_bench_line.h"

#include <stdexcept>

#include "serial_port.h"

namespace vork::bench {

linesim::RelayConfig LineConfig(int baud, double flips) {
  linesim::RelayConfig config;
  config.baud = baud;
  config.seed = kNoiseSeed;
  config.a_to_b.faults.flip = flips;
  config.b_to_a.faults.flip = flips;
  return config;
}

SimulatedLine::SimulatedLine(const std::filesystem::path& root, int baud, double flips)
    : relay_(LineConfig(baud, flips)), terminal_({root, termsim::AnswerCompression::kMirror}) {
  link::SerialPort::OpenError open_error{};
  link::SerialPort port = link::SerialPort::Open(relay_.path_b(), open_error);
  // The terminal's end must open and take the baud rate before the simulator starts on it.
  if (!port.valid() || !port.Configure(baud)) {
    throw std::runtime_error("cannot open the terminal's end of the line");
  }
  // Release hands the open port over to the simulator.
  terminal_.Start(port.Release());
}

}  // namespace vork::bench
