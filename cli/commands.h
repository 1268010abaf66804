// The commands of the tool and what they share.
//
// A command reads its own options, then (if it needs the terminal) asks the
// session to connect, does its work and returns the exit status. Commands
// live in files by concern and are gathered in Commands(); a new command
// (say, a mount) is one more Add...Commands function.
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"
#include "output.h"
#include "signals.h"

namespace vork::cli {

// The link could not be opened, or the terminal does not answer (exit 3).
struct LinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Session {
 public:
  Session(GlobalOptions& options, const Interrupt& interrupt)
      : options_(options), interrupt_(interrupt) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] GlobalOptions& options() { return options_; }
  [[nodiscard]] bool interrupted() const { return interrupt_.requested(); }
  [[nodiscard]] int interrupt_status() const { return interrupt_.exit_status(); }
  [[nodiscard]] const Interrupt& interrupt() const { return interrupt_; }

  // The output, made on first use from the options as they then stand (a
  // command's options may still change them).
  Output& out();

  // Opens the link and probes the terminal; throws LinkError when either
  // fails. The user's time-outs apply from then on.
  void Connect();

  // After a failed call: whether the link is still worth using. A link that
  // is closed, or a terminal that does not answer a short probe either,
  // ends the run; the status then becomes kExitLink.
  [[nodiscard]] bool LinkAlive();
  [[nodiscard]] bool link_lost() const { return link_lost_; }

  // How the run ended: interrupted, link lost, failures, or all done.
  [[nodiscard]] int Status(bool any_failed) const;

  // What the link is, for messages: "/dev/ttyUSB0 at 115200 baud".
  [[nodiscard]] std::string LinkName() const;

 private:
  GlobalOptions& options_;
  const Interrupt& interrupt_;
  std::unique_ptr<Output> out_;
  bool connected_ = false;
  bool link_lost_ = false;
};

struct Command {
  CommandText text;
  bool needs_terminal = true;
  int (*run)(Session& session, std::span<char* const> args) = nullptr;  // args[0]: the name
};

// Every command, in the order --help lists them.
const std::vector<Command>& Commands();
const Command* FindCommand(std::string_view name);

void AddFileCommands(std::vector<Command>& commands);      // info, ls, stat, rm, mkdir, rmdir, ring
void AddTransferCommands(std::vector<Command>& commands);  // get, put, mv
void AddMountCommands(std::vector<Command>& commands);     // mount, umount (mount/)

// The tool's --help (main.cpp).
void PrintToolHelp();

// Parses a command's options with the session's globals; nothing when --help
// was shown (the command then returns kExitOk).
std::optional<std::vector<std::string>> ParseArguments(
    Session& session, std::span<char* const> args, const CommandText& text,
    const std::function<void(int id, const char* value)>& on_option);

}  // namespace vork::cli
