// The command line: global options, command options, help texts.
//
//   vork [GLOBAL OPTION]... COMMAND [OPTION|ARGUMENT]...
//
// Global options come before the command; their long forms (and the short
// ones a command does not use itself) are taken after it too. Every
// problem with the command line is a UsageError (exit status 2).
#pragma once

#include <getopt.h>

#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vork::cli {

enum ExitStatus : int {
  kExitOk = 0,
  kExitSomeFailed = 1,  // some files failed, or were skipped for an error
  kExitUsage = 2,
  kExitLink = 3,  // the link could not be opened, or the terminal does not answer
  kExitInterrupted = 130,
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct GlobalOptions {
  std::string device;  // -d, else $VORK_DEVICE; empty: COM<port>
  int port = 1;
  bool port_given = false;
  int baud = 115200;
  bool compress = true;
  int timeout_ms = 5000;
  int retries = 3;
  bool strict = false;
  bool quiet = false;
  bool verbose = false;
  bool json = false;
};

// One option of a command: getopt_long's long form, and the help line.
struct OptionHelp {
  const char* long_name;  // null: short only
  char short_name;        // 0: long only
  const char* argument;   // null: a flag; else the value's name in help
  const char* help;
};

// A command's text: what --help prints and the man page shows.
struct CommandText {
  std::string_view name;
  std::string_view synopsis;  // after "vork ", e.g. "ls [-l] [-R] [PATH|PATTERN]..."
  std::string_view summary;   // one line
  std::span<const OptionHelp> options;
  std::string_view description;  // paragraphs after the options
};

// Reads the global options up to the command; returns the index of the
// command's name in argv (argc when there is none). Handles --help and
// --version itself: `handled` is set and the exit status returned there.
struct GlobalParse {
  int command_index = 0;
  bool handled = false;
  int status = kExitOk;
};
GlobalParse ParseGlobalOptions(int argc, char** argv, GlobalOptions& options,
                               const std::function<void()>& print_help,
                               const std::function<void()>& print_version);

// Reads a command's options (and the global ones that may follow the
// command). `on_option` gets each of the command's own options by its short
// name (or by the long name's index + 256 for long-only ones) and its value.
// Returns the operands. --help prints the command's help and returns
// nothing with `help_shown` set.
std::vector<std::string> ParseCommandOptions(
    std::span<char* const> args, const CommandText& text, GlobalOptions& globals,
    const std::function<void(int id, const char* value)>& on_option, bool& help_shown);

// The id on_option gets for a long-only option at `index` in text.options.
constexpr int LongOnlyId(std::size_t index) { return 256 + static_cast<int>(index); }

void PrintCommandHelp(const CommandText& text);
// Two-column option lines, as in every --help.
std::string FormatOptions(std::span<const OptionHelp> options);

// A whole number in [low, high] from an option value, or a UsageError.
int ParseNumber(std::string_view option, const char* value, long low, long high);

}  // namespace vork::cli
