// vork: the terminal's files from the command line.
//
// main sets up the locale and the Ctrl-C watcher, reads the global options,
// finds the command and turns the ways a run can end into exit statuses.
#include <algorithm>
#include <cstdio>
#include <string>

#include "commands.h"
#include "library.h"
#include "options.h"
#include "signals.h"
#include "text.h"

#ifndef VORK_CLI_VERSION
// Used only when the build gives no version; PrintVersion prints it next to the library's.
#define VORK_CLI_VERSION "0"
#endif

namespace vork::cli {

namespace {

// Each row holds the long name, the short letter (0: none), the value's placeholder (nullptr: the
// option takes no value) and the help text with its own line breaks.
constexpr OptionHelp kGlobalHelp[] = {
    {"device", 'd', "PATH",
     "the serial device, e.g. /dev/ttyUSB0 (default: $VORK_DEVICE,\nelse COM1)"},
    {"port", 'p', "N",
     "COM<N> with the library's mapping: $VORK_COM<N>, else\n/dev/ttyS<N-1> (default 1)"},
    {"baud", 'b', "N", "the baud rate (default 115200)"},
    {"no-compress", 0, nullptr, "send requests uncompressed (default: compressed)"},
    {"timeout", 0, "MS", "how long one attempt waits for the answer (default 5000)"},
    {"retries", 0, "N", "attempts after the first (default 3)"},
    {"strict", 0, nullptr,
     "the protocol's standard timing; default: fast recovery\n(a damaged answer is asked "
     "again at once)"},
    {"quiet", 'q', nullptr, "print nothing but errors"},
    {"verbose", 'v', nullptr, "name each file done, and trace the wire on standard error"},
    {"json", 0, nullptr,
     "JSON Lines on standard output: one object per listing entry,\nprogress step, file done, "
     "error, and one summary"},
    {"help", 'h', nullptr, "show this help (COMMAND --help: the command's)"},
    {"version", 'V', nullptr, "show the tool's and the library's version"},
};

// Given to ParseGlobalOptions as the --version action; the tool's version and the library's share
// one line.
void PrintVersion() {
  std::printf("vork %s (libvork %s)\n", VORK_CLI_VERSION, lib::LibraryVersion().c_str());
}

}  // namespace

// Builds the whole help in one string and writes it with a single fwrite.
void PrintToolHelp() {
  std::string out =
      "Usage: vork [OPTION]... COMMAND [ARGUMENT]...\n"
      "List, copy, remove and sync the files of a handheld terminal over a serial line.\n"
      "\nOptions:\n";
  out += FormatOptions(kGlobalHelp);
  out += "\nCommands:\n";
  for (const Command& command : Commands()) {
    std::string name = "  " + std::string(command.text.name);
    // Pads to at least 10 columns with at least two spaces after the name: "  mount" (7) grows to
    // 10 and "  umount" (8) to 10, while a 10-character "  abcdefgh" grows to 12.
    name.resize(std::max<std::size_t>(name.size() + 2, 10), ' ');
    out += name + std::string(command.text.summary) + "\n";
  }
  out +=
      "\n'vork COMMAND --help' shows a command's options.\n"
      "\nTerminal paths are written as people type them, with / or \\: scans/a.csv.\n"
      "For get and put a terminal path starts with ':' or 'QMT:' (vork get :scans/a.csv .,\n"
      "vork put prices.txt :), so that it cannot be taken for a PC path; ':' alone is the\n"
      "root folder. A PATTERN holds * or ? in its last part. Names are shown in the\n"
      "locale's character set.\n"
      "\nExit status:\n"
      "  0    all done\n"
      "  1    some files failed, or were skipped for an error\n"
      "  2    the command line is wrong\n"
      "  3    the link could not be opened, or the terminal does not answer\n"
      "  130  interrupted (Ctrl-C); the current file was ended cleanly\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace vork::cli

int main(int argc, char** argv) {
  using namespace vork::cli;
  // First: the signals are blocked before any thread starts.
  const Interrupt interrupt;
  // Runs after the Interrupt is in place, so that the signal mask is set before anything else.
  UseEnvironmentLocale();
  GlobalOptions options;
  // Starts as the tool's hint; once a command is found it points to that command's help, so a
  // UsageError from the command's own parsing names it.
  std::string help_hint = "vork --help";
  try {
    const GlobalParse parse = ParseGlobalOptions(argc, argv, options, PrintToolHelp, PrintVersion);
    // The global options ended the run themselves (help or version printed, for example); their
    // status is returned without a command.
    if (parse.handled) return parse.status;
    // command_index is the first argument after the global options; reaching argc means nothing is
    // left.
    if (parse.command_index >= argc) throw UsageError("no command given");
    const std::string name = argv[parse.command_index];
    const Command* command = FindCommand(name);
    if (command == nullptr) throw UsageError("unknown command '" + name + "'");
    help_hint = "vork " + name + " --help";
    // Built only once the command is known; it must outlive the inner try, because the LinkError
    // handler reports through it.
    Session session(options, interrupt);
    try {
      // The span starts at the command's own name, so the command parses its arguments from
      // argv[command_index] on.
      const int status = command->run(
          session, std::span<char* const>(argv + parse.command_index,
                                          static_cast<std::size_t>(argc - parse.command_index)));
      // Standard output is flushed before the status is returned.
      std::fflush(stdout);
      return status;
    } catch (const LinkError& error) {
      session.out().Error("", error.what());
      // A link error that came from Ctrl-C ends with the interrupt's own status rather than
      // kExitLink.
      return interrupt.requested() ? interrupt.exit_status() : kExitLink;
    }
  } catch (const UsageError& error) {
    std::fprintf(stderr, "vork: %s\nTry '%s' for more information.\n", error.what(),
                 help_hint.c_str());
    return kExitUsage;
  }
}
