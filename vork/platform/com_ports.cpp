/*
 * Maps a COM number to a device path. VORK_COM<n> wins even when empty; otherwise devices count
 * from zero, so COM1 is /dev/ttyS0.
 */
#include "com_ports.h"

#include <cstdlib>

namespace vork::platform {

std::optional<std::string> ComDevicePath(int number) {
  const std::string variable = "VORK_COM" + std::to_string(number);
  if (const char* path = std::getenv(variable.c_str()); path != nullptr) {
    return std::string(path);
  }
  if (number <= 0) return std::nullopt;
  return "/dev/ttyS" + std::to_string(number - 1);
}

}  // namespace vork::platform
