// Baud rates. A rate that has a B<rate> constant is set with it
// (cfsetispeed/cfsetospeed), so every other tool reads the port's settings
// back as that rate; only other rates go through the kernel's arbitrary-rate
// interface (termios2, BOTHER). The arbitrary-rate code lives in a
// translation unit of its own: the kernel's termbits header clashes with
// the C library's termios.h.
#pragma once

#include <optional>

namespace vork::link {

// The B<rate> constant (a speed_t value) for baud bits per second, or
// nothing when there is none.
[[nodiscard]] std::optional<unsigned> StandardSpeed(int baud);

// Sets input and output speed of the terminal on fd to baud bits per second
// through the arbitrary-rate interface.
[[nodiscard]] bool SetArbitraryLineSpeed(int fd, int baud);

// The output speed of the terminal on fd in bits per second, as the kernel
// holds it (for a standard rate and an arbitrary one alike); nothing when
// it cannot be read.
[[nodiscard]] std::optional<int> OutputLineSpeed(int fd);

}  // namespace vork::link
