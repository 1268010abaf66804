// The commands that copy files: get, put, mv.
#include "commands.h"

namespace vork::cli {

void AddTransferCommands(std::vector<Command>&) {}

}  // namespace vork::cli
