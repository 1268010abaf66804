/*
 * Runs the session that every command shares, and gathers the command table. Session builds its
 * Output on first use, Connect resolves the device, opens the library, applies the time-outs and
 * probes the terminal, LinkAlive decides after a failed call whether the run may go on, and Status
 * turns the outcome into the exit code. Commands() collects every command once, and the help
 * command lives here.
 */
#include "commands.h"

#include <cstdio>
#include <cstdlib>

#include "library.h"
#include "text.h"

namespace vork::cli {

namespace {

// Declared first so AddHelpCommand can point at it.
int RunHelp(Session& session, std::span<char* const> args);

constexpr OptionHelp kHelpOptions[] = {
    {"commands", 0, nullptr, "the command names, one a line"},
};

void AddHelpCommand(std::vector<Command>& commands) {
  // needs_terminal is false: help runs without connecting.
  commands.push_back(
      {{"help", "help [COMMAND]", "Show the help of the tool or of a command.", kHelpOptions, ""},
       false,
       RunHelp});
}

}  // namespace

Session::~Session() {
  // Only a link that Open accepted is closed; this still happens when a later step of Connect
  // threw.
  if (connected_) lib::Close();
}

Output& Session::out() {
  // Built once; options changed after this call no longer reach it.
  if (!out_) out_ = std::make_unique<Output>(options_);
  return *out_;
}

std::string Session::LinkName() const {
  const std::string device =
      options_.device.empty() ? "COM" + std::to_string(options_.port) : options_.device;
  return device + " at " + std::to_string(options_.baud) + " baud";
}

void Session::Connect() {
  if (!options_.device.empty() && options_.port_given) {
    throw UsageError("give --device or --port, not both");
  }
  // VORK_DEVICE applies only when neither --device nor --port was given; an empty value is
  // ignored.
  if (options_.device.empty() && !options_.port_given) {
    if (const char* device = std::getenv("VORK_DEVICE"); device != nullptr && *device != '\0') {
      options_.device = device;
    }
  }
  // A VORK_TRACE the user already set is kept as it is.
  if (options_.verbose && std::getenv("VORK_TRACE") == nullptr) ::setenv("VORK_TRACE", "1", 1);
  out();  // the output follows the options from here on

  if (!lib::Open({options_.device, options_.port, options_.baud, options_.compress})) {
    // The library's text names the device; a COM port is named as given.
    const std::int32_t code = lib::LastError();
    std::string message = lib::ErrorText(code);
    // Only a COM port gets this prefix; a device path is already named in the library's text.
    if (options_.device.empty()) message = "COM" + std::to_string(options_.port) + ": " + message;
    if (code == VORK_ERROR_NO_DEVICE) {
      message += "; check the device (-d PATH or -p N) and that the adapter is plugged in";
    } else if (code == VORK_ERROR_PORT_BUSY) {
      message += "; close the program that holds it";
    }
    throw LinkError(message);
  }
  // Set before anything else can throw, so the destructor closes the open link.
  connected_ = true;
  if (!lib::SetTimeouts(options_.timeout_ms, options_.retries)) {
    throw UsageError("--timeout or --retries out of range");
  }
  lib::SetFastRecovery(!options_.strict);
  // Probe returns nothing when the terminal answered.
  if (const auto failure = lib::Probe()) {
    if (failure->code == VORK_ERROR_NO_ANSWER) {
      throw LinkError("no answer from the terminal on " + LinkName() +
                      ": check the cable, that the terminal's service is running, and the baud "
                      "rate (-b)");
    }
    throw LinkError(LinkName() + ": " + failure->text);
  }
}

bool Session::LinkAlive() {
  if (link_lost_) return false;
  const std::int32_t code = lib::LastError();
  // Any other error belongs to the call itself; the link is taken as still good.
  if (code != VORK_ERROR_NOT_OPEN && code != VORK_ERROR_NO_ANSWER) return true;
  // One call may have met a bad moment; a terminal that misses a short
  // probe too has gone.
  if (code == VORK_ERROR_NO_ANSWER && !lib::Probe()) return true;
  // Sticky: every later LinkAlive returns false and Status reports kExitLink.
  link_lost_ = true;
  out().Error(LinkName(), code == VORK_ERROR_NO_ANSWER
                              ? "the terminal stopped answering; the run ends here"
                              : "the link is gone (the device hung up or was closed); the run "
                                "ends here");
  return false;
}

int Session::Status(bool any_failed) const {
  // Precedence: an interrupt wins over link loss, and link loss over failed items.
  if (interrupted()) return interrupt_status();
  if (link_lost_) return kExitLink;
  return any_failed ? kExitSomeFailed : kExitOk;
}

const std::vector<Command>& Commands() {
  // Built once on first call; the order of the Add calls is the order --help lists.
  static const std::vector<Command> commands = [] {
    std::vector<Command> all;
    AddFileCommands(all);
    AddTransferCommands(all);
    AddMountCommands(all);
    AddHelpCommand(all);
    return all;
  }();
  return commands;
}

const Command* FindCommand(std::string_view name) {
  for (const Command& command : Commands()) {
    if (command.text.name == name) return &command;
  }
  return nullptr;
}

std::optional<std::vector<std::string>> ParseArguments(
    Session& session, std::span<char* const> args, const CommandText& text,
    const std::function<void(int id, const char* value)>& on_option) {
  bool help_shown = false;
  auto operands = ParseCommandOptions(args, text, session.options(), on_option, help_shown);
  if (help_shown) return std::nullopt;
  return operands;
}

namespace {

int RunHelp(Session& session, std::span<char* const> args) {
  bool names = false;
  // Any option sets names, since the only option help has is "commands".
  const auto operands = ParseArguments(session, args, FindCommand("help")->text,
                                       [&](int, const char*) { names = true; });
  if (!operands) return kExitOk;
  if (names) {
    for (const Command& command : Commands())
      std::printf("%.*s\n", static_cast<int>(command.text.name.size()), command.text.name.data());
    return kExitOk;
  }
  if (operands->empty()) {
    PrintToolHelp();
    return kExitOk;
  }
  // More than one operand, or an unknown name, is a usage error.
  if (operands->size() > 1) throw UsageError("help takes one command");
  const Command* command = FindCommand((*operands)[0]);
  if (command == nullptr) throw UsageError("no command '" + (*operands)[0] + "'");
  PrintCommandHelp(command->text);
  return kExitOk;
}

}  // namespace

}  // namespace vork::cli
