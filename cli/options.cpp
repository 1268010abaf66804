/*
 * Parses the command line with getopt_long in two passes: global options up to the command, then
 * the command's own options with the global ones mixed in. Both passes build getopt_long's
 * short-option string and long-option array through OptionTables from the same kGlobals table, and
 * ApplyGlobal writes each recognized global into GlobalOptions. Every getopt error becomes a
 * UsageError through ThrowGetoptError, and numeric values pass ParseNumber's range check. Each
 * pass resets getopt's global state before it starts. The file also formats and prints a command's
 * help.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace vork::cli {

namespace {

// Short options use their letter as id, so getopt_long returns the same value for the letter and
// for the long form. Long-only ids start at 1000, above any letter.
enum GlobalId : int {
  kHelp = 'h',
  kVersion = 'V',
  kDevice = 'd',
  kPort = 'p',
  kBaud = 'b',
  kQuiet = 'q',
  kVerbose = 'v',
  kNoCompress = 1000,
  kTimeout,
  kRetries,
  kStrict,
  kJson,
};

struct GlobalOption {
  const char* long_name;
  int id;
  bool takes_value;
};

// Each entry becomes a long option, and entries whose id is below 256 also become a short letter.
constexpr GlobalOption kGlobals[] = {
    {"device", kDevice, true},    {"port", kPort, true},
    {"baud", kBaud, true},        {"no-compress", kNoCompress, false},
    {"timeout", kTimeout, true},  {"retries", kRetries, true},
    {"strict", kStrict, false},   {"quiet", kQuiet, false},
    {"verbose", kVerbose, false}, {"json", kJson, false},
    {"help", kHelp, false},       {"version", kVersion, false},
};

// Ids below 256 are letters that double as short options; kNoCompress and the ids after it are
// long-only.
bool IsShort(int id) { return id < 256; }

// Writes one global option into `options`. `value` is optarg, which is null for flags, and only
// the cases that take a value read it. Ids with no case, kHelp and kVersion among them, fall to
// default and change nothing, so callers handle those two first.
void ApplyGlobal(int id, const char* value, GlobalOptions& options) {
  switch (id) {
    case kDevice:
      // getopt accepts an empty argument such as --device= as a given value, so it is refused
      // here.
      if (*value == '\0') throw UsageError("--device needs a path");
      options.device = value;
      break;
    case kPort:
      // port_given records an explicit --port even when it repeats the default value.
      options.port = ParseNumber("--port", value, 0, 255);
      options.port_given = true;
      break;
    case kBaud:
      options.baud = ParseNumber("--baud", value, 1, 4000000);
      break;
    case kNoCompress:
      options.compress = false;
      break;
    case kTimeout:
      options.timeout_ms = ParseNumber("--timeout", value, 1, 600000);
      break;
    case kRetries:
      options.retries = ParseNumber("--retries", value, 0, 100);
      break;
    case kStrict:
      options.strict = true;
      break;
    case kQuiet:
      options.quiet = true;
      break;
    case kVerbose:
      options.verbose = true;
      break;
    case kJson:
      options.json = true;
      break;
    default:
      break;
  }
}

// getopt_long's tables for a set of options, kept alive together.
struct OptionTables {
  std::string short_options = ":";  // leading ':' tells a missing value from an unknown option
  std::vector<option> long_options;

  // Adds the short letter, followed by ':' when it takes a value, and the long entry with a null
  // flag pointer, so getopt_long returns `id` for the long form. A short_name of 0 or a null
  // long_name leaves that half out.
  void Add(const char* long_name, int short_name, bool takes_value, int id) {
    if (short_name != 0) {
      short_options += static_cast<char>(short_name);
      if (takes_value) short_options += ':';
    }
    if (long_name != nullptr) {
      long_options.push_back(
          {long_name, takes_value ? required_argument : no_argument, nullptr, id});
    }
  }
  // getopt_long needs a terminating entry whose name is null. It is appended on the first call
  // only, and the returned pointer stays valid as long as nothing is added afterwards.
  option* longs() {
    if (long_options.empty() || long_options.back().name != nullptr) {
      long_options.push_back({nullptr, 0, nullptr, 0});
    }
    return long_options.data();
  }
};

// Turns a '?' or ':' from getopt_long into a UsageError. When optopt is set, the message names it
// as a letter; otherwise it quotes argv[at - 1], the argument getopt had just read.
[[noreturn]] void ThrowGetoptError(int result, char** argv, int at) {
  const std::string given = at > 0 ? argv[at - 1] : "";
  if (result == ':') {
    throw UsageError("option '" +
                     (optopt != 0 ? std::string("-") + static_cast<char>(optopt) : given) +
                     "' needs a value");
  }
  if (optopt != 0 && optopt < 256) {
    throw UsageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
  }
  throw UsageError("unknown option '" + given + "'");
}

}  // namespace

// strtol in base 10 accepts leading blanks and a sign. errno catches overflow of long, end ==
// value catches a value with no digits, and *end catches trailing text. For example, --retries 5x
// stops at 'x' and fails, while --port 256 parses but lies above 255.
int ParseNumber(std::string_view option, const char* value, long low, long high) {
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || number < low || number > high) {
    throw UsageError(std::string(option) + " takes a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", not '" + value + "'");
  }
  // The range check runs first, so the cast keeps the value whenever `high` fits in an int.
  return static_cast<int>(number);
}

GlobalParse ParseGlobalOptions(int argc, char** argv, GlobalOptions& options,
                               const std::function<void()>& print_help,
                               const std::function<void()>& print_version) {
  OptionTables tables;
  // '+' makes getopt stop at the first non-option instead of permuting, which leaves the command
  // name and everything after it for ParseCommandOptions. The ':' after it keeps missing values
  // reported as ':'.
  tables.short_options = "+:";  // stop at the command
  for (const GlobalOption& entry : kGlobals) {
    tables.Add(entry.long_name, IsShort(entry.id) ? entry.id : 0, entry.takes_value, entry.id);
  }
  GlobalParse parse;
  // optind 0 makes glibc reinitialize getopt, which is needed because ParseCommandOptions reuses
  // the same globals. opterr 0 silences getopt's own messages, so every error comes out as a
  // UsageError.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int id = getopt_long(argc, argv, tables.short_options.c_str(), tables.longs(), nullptr);
    if (id == -1) break;
    if (id == '?' || id == ':') ThrowGetoptError(id, argv, optind);
    // Help or version runs its printer and returns at once with handled set; options after it are
    // not read.
    if (id == kHelp || id == kVersion) {
      (id == kHelp ? print_help : print_version)();
      parse.handled = true;
      return parse;
    }
    ApplyGlobal(id, optarg, options);
  }
  // Once getopt_long returns -1, optind is the command's name, or argc when nothing is left.
  parse.command_index = optind;
  return parse;
}

// getopt treats args[0], the command name, as the program name and skips it. Command letters map
// to themselves and long-only options to LongOnlyId. Globals are added afterwards, leaving out any
// letter the command claims.
std::vector<std::string> ParseCommandOptions(
    std::span<char* const> args, const CommandText& text, GlobalOptions& globals,
    const std::function<void(int id, const char* value)>& on_option, bool& help_shown) {
  help_shown = false;
  OptionTables tables;
  std::string own_shorts;
  for (std::size_t i = 0; i < text.options.size(); ++i) {
    const OptionHelp& entry = text.options[i];
    // For example, a long-only option third in text.options gets id 258, which no letter can
    // equal.
    const int id = entry.short_name != 0 ? entry.short_name : LongOnlyId(i);
    tables.Add(entry.long_name, entry.short_name, entry.argument != nullptr, id);
    if (entry.short_name != 0) own_shorts += entry.short_name;
  }
  // Global options after the command, unless the command uses the letter.
  for (const GlobalOption& entry : kGlobals) {
    const bool short_free =
        IsShort(entry.id) && own_shorts.find(static_cast<char>(entry.id)) == std::string::npos;
    // Long forms of globals return -id, so a negative id always means a global. A free letter
    // returns the letter itself, which is why the loop checks own_shorts again.
    tables.Add(entry.long_name, short_free ? entry.id : 0, entry.takes_value, -entry.id);
  }
  // getopt_long reorders the argv it gets, so it works on a null-terminated copy and leaves the
  // caller's span as it is.
  std::vector<char*> argv(args.begin(), args.end());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  optind = 0;
  opterr = 0;
  for (;;) {
    const int id =
        getopt_long(argc, argv.data(), tables.short_options.c_str(), tables.longs(), nullptr);
    if (id == -1) break;
    if (id == '?' || id == ':') ThrowGetoptError(id, argv.data(), optind);
    // A global option: by its long form (a negative id) or by a letter the
    // command leaves free.
    int global = 0;
    if (id < 0) {
      global = -id;
    } else if (IsShort(id) && own_shorts.find(static_cast<char>(id)) == std::string::npos) {
      global = id;
    }
    if (global == kHelp) {
      PrintCommandHelp(text);
      help_shown = true;
      return {};
    }
    // --version is accepted only before the command.
    if (global == kVersion) throw UsageError("--version goes before the command");
    if (global != 0) {
      ApplyGlobal(global, optarg, globals);
    } else {
      on_option(id, optarg);
    }
  }
  // Without '+', glibc moves operands behind the options, so all operands sit from optind to argc
  // in their typed order.
  return {argv.begin() + optind, argv.begin() + argc};
}

// Each line holds two spaces, then '-x' or two blanks, then ', --long' or '  --long', then the
// argument name, padded to column 24. For example, '  -l, --long' is 12 columns wide and gets 12
// spaces.
std::string FormatOptions(std::span<const OptionHelp> options) {
  std::string out;
  for (const OptionHelp& entry : options) {
    std::string left = "  ";
    left += entry.short_name != 0 ? std::string("-") + entry.short_name : "  ";
    if (entry.long_name != nullptr) {
      left += entry.short_name != 0 ? ", --" : "  --";
      left += entry.long_name;
    }
    if (entry.argument != nullptr) {
      left += ' ';
      left += entry.argument;
    }
    constexpr std::size_t kColumn = 24;
    // A left part of 23 or more columns would leave fewer than two spaces before the help, so the
    // help starts on the next line at column 24 instead.
    if (left.size() + 2 > kColumn) {
      out += left + "\n" + std::string(kColumn, ' ');
    } else {
      out += left + std::string(kColumn - left.size(), ' ');
    }
    // Continuation lines of the help text line up with its first line.
    for (const char c : std::string_view(entry.help)) {
      out += c;
      if (c == '\n') out += std::string(kColumn, ' ');
    }
    out += '\n';
  }
  return out;
}

// Builds the whole text first and writes it to standard output with one fwrite.
void PrintCommandHelp(const CommandText& text) {
  std::string out = "Usage: vork [GLOBAL OPTION]... ";
  out += text.synopsis;
  out += "\n";
  out += text.summary;
  out += "\n";
  if (!text.options.empty()) out += "\nOptions:\n" + FormatOptions(text.options);
  if (!text.description.empty()) {
    out += "\n";
    out += text.description;
    // Makes sure the description ends with a newline before the closing line.
    if (text.description.back() != '\n') out += '\n';
  }
  out += "\nGlobal options (vork --help) may follow the command too.\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace vork::cli
