// The commands that look at and change the terminal's file system, and its
// system information: info, ls, stat, rm, mkdir, rmdir, ring.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "library.h"
#include "terminal.h"
#include "text.h"

namespace vork::cli {

namespace {

// ---- Common --------------------------------------------------------------------

// The typed paths of a command as terminal paths; a refused one is reported
// and left out.
std::vector<RemotePath> TerminalPaths(Session& session, std::string_view command,
                                      const std::vector<std::string>& typed, bool& any_failed) {
  // Typed paths are converted in order. A path that RemotePath::FromTyped refuses gets an error
  // naming the command and the typed text, sets any_failed (which is never cleared here) and is
  // skipped. The result can therefore be shorter than typed, or even empty, while the command
  // still runs on the rest.
  std::vector<RemotePath> paths;
  for (const std::string& text : typed) {
    auto path = RemotePath::FromTyped(text);
    if (!path) {
      session.out().Error(std::string(command) + " " + ForDisplay(text),
                          "not a terminal path (too long, or '..' above the root)");
      any_failed = true;
      continue;
    }
    paths.push_back(std::move(*path));
  }
  return paths;
}

// Builds the label that starts each error line: the command, a space, and the path's shown form
// passed through ForDisplay.
std::string What(std::string_view command, const RemotePath& path) {
  return std::string(command) + " " + ForDisplay(path.shown());
}

// ls passes times=false and stat passes true, so only stat's objects carry "accessed" and
// "created"; "modified" is always present.
JsonObject EntryJson(std::u16string_view path, const Entry& entry, bool times) {
  JsonObject json("entry");
  json.Text("path", path)
      .Text("name", entry.name)
      .Bool("folder", entry.folder())
      .Unsigned("size", entry.size)
      .Unsigned("attributes", entry.attributes);
  // A terminal time that TerminalTimeToUnix cannot convert is written as JSON null, not a number,
  // so the key is never missing.
  auto add_time = [&](std::string_view key, std::uint32_t terminal_time) {
    const auto unix_seconds = lib::TerminalTimeToUnix(terminal_time);
    if (unix_seconds) {
      json.Number(key, *unix_seconds);
    } else {
      json.Raw(key, "null");
    }
  };
  add_time("modified", entry.write_time);
  if (times) {
    add_time("accessed", entry.access_time);
    add_time("created", entry.creation_time);
  }
  return json;
}

// The root, shown as "" by Lister::Shown or as "/", adds no separator. For example, folder "scans"
// and name "a.csv" give "scans/a.csv", while folder "" and name "a.csv" give "a.csv".
std::u16string JoinShown(std::u16string_view folder, std::u16string_view name) {
  if (folder.empty() || folder == u"/") return std::u16string(name);
  return std::u16string(folder) + u"/" + std::u16string(name);
}

// ---- info ------------------------------------------------------------------------

std::string Percent(std::uint32_t value) {
  // For example, 87 gives "87%"; only 255 gives "unknown".
  return value == 255 ? "unknown" : std::to_string(value) + "%";
}

std::string ArchitectureName(std::uint16_t architecture) {
  switch (architecture) {
    case 0:
      return "x86";
    case 1:
      return "MIPS";
    case 4:
      return "SH";
    case 5:
      return "ARM";
    case 9:
      return "x64";
    case 12:
      return "ARM64";
    default:
      // Codes missing from the table keep their number; for example, 7 gives "architecture 7".
      return "architecture " + std::to_string(architecture);
  }
}

std::string BatteryState(std::uint8_t flag) {
  // 255 adds nothing at all, and bit 128 overrides every other bit.
  if (flag == 255) return "";
  if (flag & 128) return " (no battery)";
  std::string state;
  if (flag & 8) state = ", charging";
  // Only the first level bit found is named, checked in the order 4, 2, 1. For example, flag 10
  // (8|2) gives " (low, charging)".
  if (flag & 4) return " (critical" + state + ")";
  if (flag & 2) return " (low" + state + ")";
  if (flag & 1) return " (high" + state + ")";
  // With no level bit set, substr(2) drops the leading ", ". For example, flag 8 gives "
  // (charging)" and flag 0 gives "".
  return state.empty() ? "" : " (" + state.substr(2) + ")";
}

int RunInfo(Session& session, std::span<char* const> args) {
  const auto operands =
      ParseArguments(session, args, FindCommand("info")->text, [](int, const char*) {});
  // When ParseArguments yields nothing, the command ends with kExitOk before any connection is
  // made.
  if (!operands) return kExitOk;
  if (!operands->empty()) throw UsageError("info takes no arguments");
  session.Connect();
  Output& out = session.out();
  bool any_failed = false;
  JsonObject json("info");
  std::vector<std::pair<std::string, std::string>> rows;
  // A failed query still gets a text row ("unavailable: reason"), an error line and a failure
  // status, but it adds no key to the JSON object.
  auto failed = [&](const std::string& what) {
    rows.emplace_back(what, "unavailable: " + LastReason());
    out.Error("info " + what, LastReason());
    any_failed = true;
  };

  // The five queries do not depend on each other, so one failing does not stop the ones after it.
  VorkVersionRecord version{};
  if (QMT_GetVersion(&version) != 0) {
    const std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) +
                             "." + std::to_string(version.build);
    rows.emplace_back("Version", text);
    json.Local("version", text);
  } else {
    failed("version");
  }
  VorkMemoryRecord memory{};
  if (QMT_GlobalMemoryStatus(&memory) != 0) {
    rows.emplace_back("Memory", HumanBytes(memory.total_bytes) + ", " +
                                    HumanBytes(memory.available_bytes) + " available (" +
                                    std::to_string(memory.load_percent) + "% in use)");
    json.Raw("memory", JsonObject("")
                           .Unsigned("total_bytes", memory.total_bytes)
                           .Unsigned("available_bytes", memory.available_bytes)
                           .Unsigned("load_percent", memory.load_percent)
                           .str());
  } else {
    failed("memory");
  }
  VorkPowerRecord power{};
  if (QMT_GetSystemPowerStatus(&power) != 0) {
    // Status 1 means mains and 0 means battery; any other value is reported as unknown.
    std::string text = power.ac_line_status == 1   ? "on mains power"
                       : power.ac_line_status == 0 ? "on battery"
                                                   : "power source unknown";
    text += "; battery " + Percent(power.battery_life_percent) + BatteryState(power.battery_flag);
    // The backup battery is mentioned only when its flag is not 255 and bit 128 is clear, the same
    // bits BatteryState checks for the main battery.
    if (power.backup_battery_flag != 255 && (power.backup_battery_flag & 128) == 0) {
      text += "; backup battery " + Percent(power.backup_battery_life_percent);
    }
    rows.emplace_back("Power", text);
    // JSON keeps the raw power numbers, while the text row shows the interpreted form.
    json.Raw("power",
             JsonObject("")
                 .Unsigned("ac_line_status", power.ac_line_status)
                 .Unsigned("battery_flag", power.battery_flag)
                 .Unsigned("battery_life_percent", power.battery_life_percent)
                 .Unsigned("backup_battery_flag", power.backup_battery_flag)
                 .Unsigned("backup_battery_life_percent", power.backup_battery_life_percent)
                 .str());
  } else {
    failed("power");
  }
  VorkStoreRecord store{};
  if (QMT_GetStoreInformation(&store, 0) != 0) {
    rows.emplace_back("Store",
                      HumanBytes(store.store_size) + ", " + HumanBytes(store.free_size) + " free");
    json.Raw("store", JsonObject("")
                          .Unsigned("store_size", store.store_size)
                          .Unsigned("free_size", store.free_size)
                          .str());
  } else {
    failed("store");
  }
  VorkSystemInfoRecord system{};
  if (QMT_GetSystemInfo(&system) != 0) {
    rows.emplace_back("Processor",
                      ArchitectureName(system.processor_architecture) + ", type " +
                          std::to_string(system.processor_type) + ", " +
                          std::to_string(system.number_of_processors) +
                          (system.number_of_processors == 1 ? " processor" : " processors") +
                          ", page size " + std::to_string(system.page_size) + " bytes");
    json.Raw("system", JsonObject("")
                           .Unsigned("processor_architecture", system.processor_architecture)
                           .Unsigned("processor_type", system.processor_type)
                           .Unsigned("number_of_processors", system.number_of_processors)
                           .Unsigned("page_size", system.page_size)
                           .Unsigned("processor_level", system.processor_level)
                           .Unsigned("processor_revision", system.processor_revision)
                           .str());
  } else {
    failed("system");
  }
  // This row comes from the session alone, with no terminal call, so it is present even when every
  // query failed.
  const std::string link =
      session.LinkName() + ", compression " + (session.options().compress ? "on" : "off");
  rows.emplace_back("Link", link);
  json.Local("link", link);

  if (out.json()) {
    out.Emit(json);
  } else {
    for (const auto& [name, value] : rows) {
      std::string line = name + ":";
      // Pads the name and colon to at least 12 characters, with at least one space. For example,
      // "Power:" (6 characters) is padded to 12, so the value starts at column 13; a name of 11 or
      // more characters plus its colon gets exactly one space.
      line.resize(std::max<std::size_t>(line.size() + 1, 12), ' ');
      out.Line(line + value);
    }
  }
  return session.Status(any_failed);
}

// ---- ls ------------------------------------------------------------------------

class Lister {
 public:
  Lister(Session& session, bool long_form, bool recursive)
      : session_(session), out_(session.out()), long_form_(long_form), recursive_(recursive) {}

  bool failed() const { return failed_; }

  // Lists what the paths and patterns name, as ls does: files first (as
  // their paths), then each folder's entries under a "folder:" line when
  // there is more than one thing to list.
  void Paths(const std::vector<RemotePath>& paths) {
    // Files are gathered first and folders afterwards, so all single files print before any folder
    // listing.
    std::vector<std::pair<std::u16string, Entry>> files;
    std::vector<RemotePath> folders;
    for (const RemotePath& path : paths) {
      if (Stopped()) return;
      if (path.is_pattern()) {
        std::vector<Entry> entries;
        // A pattern that cannot be listed is reported and skipped; one that matches nothing is
        // reported but adds nothing.
        if (!List(path, entries)) {
          Fail(path);
          continue;
        }
        if (entries.empty()) {
          out_.Error(What("ls", path), "nothing matches on the terminal");
          failed_ = true;
        }
        for (Entry& entry : entries) {
          // Without -R, a matched folder is shown as one line like a file; only with -R is it
          // listed as a folder.
          if (recursive_ && entry.folder()) {
            folders.push_back(path.Parent().Child(entry.name));
          } else {
            files.emplace_back(Shown(path.Parent().Child(entry.name)), std::move(entry));
          }
        }
        continue;
      }
      Entry entry;
      // A plain path is classified by Stat: missing, failed to query, or found as a file or
      // folder.
      switch (Stat(path, entry)) {
        case Found::kNo:
          out_.Error(What("ls", path), "no such file on the terminal");
          failed_ = true;
          break;
        case Found::kFailed:
          Fail(path);
          break;
        case Found::kYes:
          if (entry.folder()) {
            folders.push_back(path);
          } else {
            files.emplace_back(Shown(path), std::move(entry));
          }
      }
    }
    for (const auto& [shown, entry] : files) Show(shown, entry);
    // Printing files counts as the first block, so the first folder header after them is preceded
    // by a blank line.
    if (!files.empty()) first_block_ = false;
    // For example, "ls scans" lists its entries with no header, "ls scans logs" puts a header
    // before each folder, and -R always adds headers.
    const bool headers = files.size() + folders.size() > 1 || recursive_;
    for (const RemotePath& folder : folders) Folder(folder, headers);
  }

 private:
  // The root is shown as "", so its entries appear as bare names.
  static std::u16string Shown(const RemotePath& path) {
    return path.is_root() ? u"" : path.shown();
  }
  bool Stopped() const { return session_.interrupted() || session_.link_lost(); }

  void Fail(const RemotePath& path) {
    out_.Error(What("ls", path), ReasonFor(path));
    failed_ = true;
    (void)session_.LinkAlive();
  }

  void Folder(const RemotePath& folder, bool header) {
    if (Stopped()) return;
    std::vector<Entry> entries;
    // A folder that cannot be listed is reported before any header, so no empty header is printed
    // for it.
    if (!ListFolder(folder, entries)) return Fail(folder);
    if (header) {
      // A blank line separates blocks and is never placed before the first one.
      if (!first_block_) out_.Line("");
      out_.Line(ForDisplay(folder.shown()) + ":");
    }
    first_block_ = false;
    for (const Entry& entry : entries) {
      // JSON paths are full paths built with JoinShown, whereas text lines show only the entry
      // name under the folder's header.
      if (out_.json()) {
        Show(JoinShown(Shown(folder), entry.name), entry);
      } else {
        Show(entry.name, entry);
      }
    }
    // Subfolders are visited depth-first, in listing order, after all of this folder's entries
    // have printed, each with its own header.
    if (!recursive_) return;
    for (const Entry& entry : entries) {
      if (entry.folder()) Folder(folder.Child(entry.name), true);
    }
  }

  // One entry; `shown` is its path in JSON and what the line shows.
  void Show(const std::u16string& shown, const Entry& entry) {
    if (out_.json()) {
      out_.Emit(EntryJson(shown, entry, false));
    } else if (long_form_) {
      char size[32];
      // The size is right-aligned in 10 columns (1234 becomes six spaces then "1234"); wider
      // numbers simply widen the column, and 32 bytes holds any 64-bit value.
      std::snprintf(size, sizeof size, "%10llu", static_cast<unsigned long long>(entry.size));
      out_.Line(AttributeLetters(entry.attributes) + " " + size + "  " +
                ShownTime(entry.write_time) + "  " + ForDisplay(shown));
    } else {
      out_.Line(ForDisplay(shown));
    }
  }

  Session& session_;
  Output& out_;
  bool long_form_;
  bool recursive_;
  // Set by any error and never cleared; RunLs reads it for the exit status.
  bool failed_ = false;
  // True until some block has printed; it decides whether a blank line goes before a header.
  bool first_block_ = true;
};

// The letters 'l' and 'R' are the ids that RunLs's option callback tests.
constexpr OptionHelp kLsOptions[] = {
    {"long", 'l', nullptr, "attributes, size, modification time and name"},
    {"recursive", 'R', nullptr, "list the folders inside too, all the way down"},
};

int RunLs(Session& session, std::span<char* const> args) {
  bool long_form = false;
  bool recursive = false;
  const auto operands =
      ParseArguments(session, args, FindCommand("ls")->text, [&](int id, const char*) {
        if (id == 'l') long_form = true;
        if (id == 'R') recursive = true;
      });
  if (!operands) return kExitOk;
  bool any_failed = false;
  std::vector<RemotePath> paths = TerminalPaths(session, "ls", *operands, any_failed);
  // The root is listed only when nothing was typed; if every typed path was refused, paths stays
  // empty and nothing is listed.
  if (operands->empty()) paths.push_back(RemotePath::Root());
  // Typed paths are checked before Connect, so their errors are printed before the link is opened.
  session.Connect();
  Lister lister(session, long_form, recursive);
  lister.Paths(paths);
  return session.Status(any_failed || lister.failed());
}

// ---- stat ------------------------------------------------------------------------

int RunStat(Session& session, std::span<char* const> args) {
  const auto operands =
      ParseArguments(session, args, FindCommand("stat")->text, [](int, const char*) {});
  if (!operands) return kExitOk;
  // Unlike ls, stat has no default path.
  if (operands->empty()) throw UsageError("stat needs a path");
  bool any_failed = false;
  const std::vector<RemotePath> paths = TerminalPaths(session, "stat", *operands, any_failed);
  session.Connect();
  Output& out = session.out();
  for (const RemotePath& path : paths) {
    if (session.interrupted() || session.link_lost()) break;
    Entry entry;
    const Found found = Stat(path, entry);
    // A missing path and a failed query both count as failures, but only a failed query whose link
    // LinkAlive reports dead ends the loop.
    if (found != Found::kYes) {
      out.Error(What("stat", path),
                found == Found::kNo ? "no such file on the terminal" : ReasonFor(path));
      any_failed = true;
      if (found == Found::kFailed && !session.LinkAlive()) break;
      continue;
    }
    if (out.json()) {
      // In JSON the root is given as "/", whereas ls shows it as "".
      out.Emit(EntryJson(path.is_root() ? u"/" : path.shown(), entry, true));
      continue;
    }
    auto when = [](std::uint32_t terminal_time) {
      const auto unix_seconds = lib::TerminalTimeToUnix(terminal_time);
      // A time the terminal does not keep is printed as "-".
      return unix_seconds ? LocalTime(*unix_seconds, true) : std::string("-");
    };
    char attributes[16];
    // Two hex digits at least; for example, 33 prints as "0x21".
    std::snprintf(attributes, sizeof attributes, "0x%02x", entry.attributes);
    out.Line(ForDisplay(path.shown()));
    out.Line(std::string("  type:       ") + (entry.folder() ? "folder" : "file"));
    // For the root, only the path and type lines are printed.
    if (path.is_root()) continue;
    out.Line("  size:       " + std::to_string(entry.size) + " bytes");
    out.Line("  attributes: " + AttributeLetters(entry.attributes) + " (" + attributes + ")");
    out.Line("  modified:   " + when(entry.write_time));
    out.Line("  accessed:   " + when(entry.access_time));
    out.Line("  created:    " + when(entry.creation_time));
  }
  return session.Status(any_failed);
}

// ---- rm, mkdir, rmdir ----------------------------------------------------------

class Remover {
 public:
  Remover(Session& session, bool recursive, bool force)
      : session_(session), out_(session.out()), recursive_(recursive), force_(force) {}
  bool failed() const { return failed_; }

  void Path(const RemotePath& path) {
    // The root is refused before any terminal call, whatever the flags.
    if (path.is_root()) {
      Fail(path, "will not remove the root folder (remove what is in it: rm -r '/*')");
      return;
    }
    if (path.is_pattern()) {
      std::vector<Entry> entries;
      if (!List(path, entries)) return Failed(path);
      // -f hides "nothing matches" but not a listing failure, which Failed still reports.
      if (entries.empty() && !force_) Fail(path, "nothing matches on the terminal");
      for (const Entry& entry : entries) {
        if (Stopped()) return;
        Remove(path.Parent().Child(entry.name), entry);
      }
      return;
    }
    Entry entry;
    switch (Stat(path, entry)) {
      case Found::kNo:
        // With -f, a missing path is neither reported nor counted as a failure.
        if (!force_) Fail(path, "no such file on the terminal");
        return;
      case Found::kFailed:
        return Failed(path);
      case Found::kYes:
        Remove(path, entry);
    }
  }

 private:
  bool Stopped() { return session_.interrupted() || session_.link_lost(); }

  // Marks the run as failed and reports with the rm label, even for folders.
  void Fail(const RemotePath& path, std::string_view reason) {
    out_.Error(What("rm", path), reason);
    failed_ = true;
  }
  // Used after a terminal call fails: the reason comes from ReasonFor, then the link is checked
  // with LinkAlive.
  void Failed(const RemotePath& path) {
    Fail(path, ReasonFor(path));
    (void)session_.LinkAlive();
  }

  void Remove(const RemotePath& path, const Entry& entry) {
    // Files are deleted directly, with or without -r.
    if (!entry.folder()) {
      if (QMT_DeleteFileW(path.wire().c_str()) == 0) return Failed(path);
      out_.Verbose("removed " + ForDisplay(path.shown()));
      return;
    }
    if (!recursive_) return Fail(path, "is a folder (rm -r removes it with what it holds)");
    std::vector<Entry> entries;
    if (!ListFolder(path, entries)) return Failed(path);
    // Contents are removed depth-first before the folder itself. A child that fails is reported
    // and the loop goes on, and the folder's own removal is still attempted afterwards.
    for (const Entry& inside : entries) {
      if (Stopped()) return;
      Remove(path.Child(inside.name), inside);
    }
    // An interrupted or lost run leaves the folder and whatever was not yet removed in place, with
    // no error for them.
    if (Stopped()) return;
    if (QMT_RemoveDirectoryW(path.wire().c_str()) == 0) return Failed(path);
    out_.Verbose("removed " + ForDisplay(path.shown()) + "/");
  }

  Session& session_;
  Output& out_;
  bool recursive_;
  bool force_;
  bool failed_ = false;
};

constexpr OptionHelp kRmOptions[] = {
    {"recursive", 'r', nullptr, "remove folders with everything in them"},
    {"force", 'f', nullptr, "no error for paths that do not exist"},
};

int RunRm(Session& session, std::span<char* const> args) {
  bool recursive = false;
  bool force = false;
  const auto operands =
      ParseArguments(session, args, FindCommand("rm")->text, [&](int id, const char*) {
        if (id == 'r') recursive = true;
        if (id == 'f') force = true;
      });
  if (!operands) return kExitOk;
  if (operands->empty()) throw UsageError("rm needs a path");
  bool any_failed = false;
  const std::vector<RemotePath> paths = TerminalPaths(session, "rm", *operands, any_failed);
  session.Connect();
  Remover remover(session, recursive, force);
  for (const RemotePath& path : paths) {
    if (session.interrupted() || session.link_lost()) break;
    remover.Path(path);
  }
  return session.Status(any_failed || remover.failed());
}

constexpr OptionHelp kMkdirOptions[] = {
    {"parents", 'p', nullptr, "make the folders above as needed; an existing folder is no error"},
};

int RunMkdir(Session& session, std::span<char* const> args) {
  bool parents = false;
  const auto operands =
      ParseArguments(session, args, FindCommand("mkdir")->text,
                     [&](int id, const char*) { parents = id == 'p' || parents; });
  if (!operands) return kExitOk;
  if (operands->empty()) throw UsageError("mkdir needs a path");
  bool any_failed = false;
  const std::vector<RemotePath> paths = TerminalPaths(session, "mkdir", *operands, any_failed);
  session.Connect();
  for (const RemotePath& path : paths) {
    if (session.interrupted() || session.link_lost()) break;
    std::string reason;
    // MakeFolder fills reason only on failure; success is reported only through Verbose.
    if (MakeFolder(path, parents, reason)) {
      session.out().Verbose("made " + ForDisplay(path.shown()));
      continue;
    }
    session.out().Error(What("mkdir", path), reason);
    any_failed = true;
    (void)session.LinkAlive();
  }
  return session.Status(any_failed);
}

int RunRmdir(Session& session, std::span<char* const> args) {
  const auto operands =
      ParseArguments(session, args, FindCommand("rmdir")->text, [](int, const char*) {});
  if (!operands) return kExitOk;
  if (operands->empty()) throw UsageError("rmdir needs a path");
  bool any_failed = false;
  const std::vector<RemotePath> paths = TerminalPaths(session, "rmdir", *operands, any_failed);
  session.Connect();
  for (const RemotePath& path : paths) {
    if (session.interrupted() || session.link_lost()) break;
    // The root is never passed to QMT_RemoveDirectoryW; it goes straight to the error path.
    if (!path.is_root() && QMT_RemoveDirectoryW(path.wire().c_str()) != 0) {
      session.out().Verbose("removed " + ForDisplay(path.shown()));
      continue;
    }
    any_failed = true;
    std::string reason = "will not remove the root folder";
    if (!path.is_root()) {
      // The library's reason is captured before Stat and ListFolder run, since those calls replace
      // the last error.
      reason = LastReason();
      // Only a refusal by the terminal itself is looked into further; other errors keep the
      // library's reason.
      if (lib::LastError() == VORK_ERROR_TERMINAL) {
        Entry entry;
        std::vector<Entry> inside;
        // Checked in order: missing, not a folder, not empty, then a general refusal. If Stat
        // itself fails, its own reason replaces the first one.
        const Found found = Stat(path, entry);
        if (found == Found::kNo) {
          reason = "no such folder on the terminal";
        } else if (found == Found::kYes && !entry.folder()) {
          reason = "not a folder";
        } else if (found == Found::kYes && ListFolder(path, inside) && !inside.empty()) {
          reason = "the folder is not empty";
        } else if (found == Found::kYes) {
          reason = "the terminal refused it";
        } else {
          reason = LastReason();
        }
      }
    }
    session.out().Error(What("rmdir", path), reason);
    (void)session.LinkAlive();
  }
  return session.Status(any_failed);
}

// ---- ring ------------------------------------------------------------------------

int RunRing(Session& session, std::span<char* const> args) {
  const auto operands =
      ParseArguments(session, args, FindCommand("ring")->text, [](int, const char*) {});
  if (!operands) return kExitOk;
  if (operands->empty()) throw UsageError("ring needs a text");
  std::string text;
  // Operands are joined with single spaces; for example, "hello" and "world" become "hello world".
  for (const std::string& word : *operands) text += (text.empty() ? "" : " ") + word;
  const auto wide = FromLocale(text);
  // A text that cannot be converted is a usage error, raised before connecting.
  if (!wide) throw UsageError("the text is not valid in the locale's character set");
  session.Connect();
  // A refusal is reported with the library's reason and gives a failed status.
  if (QMT_RingW(wide->c_str()) == 0) {
    session.out().Error("ring", LastReason());
    (void)session.LinkAlive();
    return session.Status(true);
  }
  return session.Status(false);
}

}  // namespace

// Registers the seven commands with their usage, summary, options and help text; each entry's
// handler is the Run function of the same name.
void AddFileCommands(std::vector<Command>& commands) {
  commands.push_back(
      {{"info", "info", "Show the terminal's version, memory, power, store and system.", {}, ""},
       true,
       RunInfo});
  commands.push_back(
      {{"ls", "ls [-l] [-R] [PATH|PATTERN]...",
        "List terminal folders and files (the root folder without a path).", kLsOptions,
        "A PATTERN holds * or ? in its last part: ls 'scans/*.csv'. With --json each entry\n"
        "is an object with path, name, folder, size, attributes and modified (Unix\n"
        "seconds, null when the terminal keeps no time)."},
       true,
       RunLs});
  commands.push_back({{"stat",
                       "stat PATH...",
                       "Show the size, attributes and times of terminal files or folders.",
                       {},
                       ""},
                      true,
                      RunStat});
  commands.push_back(
      {{"rm", "rm [-r] [-f] PATH|PATTERN...", "Remove terminal files.", kRmOptions, ""},
       true,
       RunRm});
  commands.push_back({{"mkdir", "mkdir [-p] PATH...", "Make terminal folders.", kMkdirOptions, ""},
                      true,
                      RunMkdir});
  commands.push_back(
      {{"rmdir", "rmdir PATH...", "Remove empty terminal folders.", {}, ""}, true, RunRmdir});
  commands.push_back({{"ring",
                       "ring TEXT...",
                       "Hand the terminal a text (its service decides what it does with it).",
                       {},
                       "The words are joined with spaces; at most 255 characters."},
                      true,
                      RunRing});
}

}  // namespace vork::cli
