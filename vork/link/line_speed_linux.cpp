/*
 * Sets and reads a terminal's baud rate through termios2 ioctls, taking any positive rate in bits
 * per second.
 */
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "line_speed.h"

namespace vork::link {

bool SetArbitraryLineSpeed(int fd, int baud) {
  if (baud <= 0) return false;
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
  // Clears the standard speed codes of output and input (shifted by IBSHIFT).
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  // BOTHER makes the kernel take c_ispeed and c_ospeed as the rate.
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  return ::ioctl(fd, TCSETS2, &tio) == 0;
}

std::optional<int> OutputLineSpeed(int fd) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return std::nullopt;
  return static_cast<int>(tio.c_ospeed);
}

}  // namespace vork::link
