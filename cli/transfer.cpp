// The commands that copy files: get (terminal to PC), put (PC to terminal)
// and mv (within the terminal).
//
// A command first plans: it walks what its sources name (the terminal's
// folders with the find calls, the PC's with the file system), makes the
// folders the targets need and lists the files to copy with their sizes and
// times. Then it copies them one by one through the library's copy engine,
// which does the bytes, resume, verify and times; the tool decides only
// whether a file is copied (the overwrite policy) and reports.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "library.h"
#include "terminal.h"
#include "text.h"

namespace vork::cli {

namespace {

namespace fs = std::filesystem;

// kReplace always copies, kSkipExisting is -n, kNewer is -u and kSync is --sync; SkipReason gives
// each its rule.
enum class Policy { kReplace, kSkipExisting, kNewer, kSync };

// Filled in by ParseTransfer; mv runs with these defaults, so it replaces an existing target file.
struct TransferOptions {
  bool recursive = false;
  bool resume = false;
  bool verify = false;
  bool preserve = false;
  bool size_only = false;
  Policy policy = Policy::kReplace;
};

// What is known of a file on either side.
struct Facts {
  // A default Facts means the file is missing; the look-ups return it on any failure.
  bool exists = false;
  bool folder = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // Unix seconds
};

Facts FactsOf(const Entry& entry) { return {true, entry.folder(), entry.size, entry.modified()}; }

// stat follows symbolic links, and a failed stat leaves errno set, which PutPlanner::Source
// reports.
Facts PcFacts(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {true, S_ISDIR(info.st_mode), static_cast<std::uint64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtime)};
}

// One file to copy.
struct Job {
  std::u16string source;        // in the library's form
  std::u16string target;        // the same
  std::u16string shown;         // the source as the user sees it
  std::u16string target_shown;  // the target as the user sees it
  Facts source_facts;
  std::optional<Facts> target_facts;  // known from planning; else looked up
  bool pc_target = false;
  fs::path pc_target_path;
  bool delete_source = false;  // mv
};

// Why the policy skips a file; nothing when it is copied.
std::optional<std::string> SkipReason(Policy policy, bool size_only, const Facts& source,
                                      const Facts& target) {
  // A missing target is copied under every policy.
  if (!target.exists) return std::nullopt;
  switch (policy) {
    case Policy::kReplace:
      return std::nullopt;
    case Policy::kSkipExisting:
      return "the target exists";
    case Policy::kNewer:
      // When either time is unknown the file is copied; a source at 100 and a target at 100 is
      // skipped, while 101 against 100 is copied.
      if (source.modified && target.modified && *source.modified <= *target.modified) {
        return "the target is as new";
      }
      return std::nullopt;
    case Policy::kSync:
      // A size difference always copies; with equal sizes --size-only skips, otherwise the file is
      // skipped only when both times are known and equal.
      if (source.size != target.size) return std::nullopt;
      if (size_only) return "the same size";
      if (source.modified && target.modified && *source.modified == *target.modified) {
        return "the same size and time";
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Lossy, so a PC name that is invalid in the locale can still be shown in a message.
std::u16string Wide(const fs::path& path) { return FromLocaleLossy(path.native()); }

// A typed path that names a terminal file in get and put.
bool MarkedTerminal(std::string_view typed) {
  // Only the first one or three bytes are checked, so any typed path that starts with "QMT" counts
  // as a terminal path.
  return typed.substr(0, 1) == ":" || typed.substr(0, 3) == "QMT";
}

bool EndsWithSeparator(std::string_view typed) {
  return !typed.empty() && (typed.back() == '/' || typed.back() == '\\');
}

class Transfer {
 public:
  Transfer(Session& session, std::string_view command, const TransferOptions& options)
      : session_(session), out_(session.out()), command_(command), options_(options) {}

  // Ctrl-C or a lost link; planning and Run check it between steps, so neither begins new work
  // after it.
  [[nodiscard]] bool stopped() const { return session_.interrupted() || session_.link_lost(); }
  [[nodiscard]] const TransferOptions& options() const { return options_; }

  void Add(Job job) { jobs_.push_back(std::move(job)); }

  // A failure while planning: reported and counted.
  void Fail(std::u16string_view shown, std::string_view reason) {
    out_.Error(command_ + " " + ForDisplay(shown), reason);
    ++tally_.failed;
  }
  // After the failure the link is probed and the result dropped; stopped() reads the session's
  // link_lost.
  void FailTerminal(const RemotePath& path, std::string_view missing) {
    Fail(path.shown(), ReasonFor(path, missing));
    (void)session_.LinkAlive();
  }

  // Folders to remove once their files have moved (mv), each after the
  // folders inside it.
  void RemoveAfterwards(RemotePath folder) { folders_to_remove_.push_back(std::move(folder)); }

  // Copies every planned file; prints the summary; the exit status.
  int Run() {
    // Jobs run in planning order; the 1-based number and the job count feed the progress display.
    for (std::size_t i = 0; i < jobs_.size() && !stopped(); ++i) Copy(jobs_[i], i + 1);
    // Folders are removed only when nothing failed and nothing stopped, so mv never removes a
    // folder whose files did not all move; PlanMove queues inner folders before their parents.
    if (!stopped() && tally_.failed == 0) {
      for (const RemotePath& folder : folders_to_remove_) {
        if (QMT_RemoveDirectoryW(folder.wire().c_str()) == 0) FailTerminal(folder, "");
      }
    }
    out_.Summary(tally_, lib::Counts());
    return session_.Status(tally_.failed != 0);
  }

 private:
  // The target's facts: from planning, or looked up now.
  Facts TargetFacts(const Job& job) {
    // Planning facts come first; a terminal target is otherwise found by turning its library form
    // back into a RemotePath, and any Stat result other than kYes counts as missing.
    if (job.target_facts) return *job.target_facts;
    if (job.pc_target) return PcFacts(job.pc_target_path);
    Entry entry;
    const auto path = RemotePath::FromTyped(ToLocale(job.target));
    if (path && Stat(*path, entry) == Found::kYes) return FactsOf(entry);
    return {};
  }

  void Report(const Job& job, std::string_view status, const lib::CopyResult* result,
              std::string_view reason = {}) {
    JsonObject json("file");
    json.Local("command", command_)
        .Text("source", job.shown)
        .Text("target", job.target_shown)
        .Local("status", status)
        .Unsigned("size", job.source_facts.size);
    if (result != nullptr) {
      json.Unsigned("bytes", result->copied).Unsigned("resumed_from", result->resumed_from);
    }
    if (!reason.empty()) json.Local("reason", reason);
    out_.Emit(json);
  }

  void Copy(const Job& job, std::size_t number) {
    const std::string what = command_ + " " + ForDisplay(job.shown);
    // A PC target is always checked, even under kReplace, so that a folder in the way is caught; a
    // terminal target is checked only when the policy needs it.
    const bool checks_target = options_.policy != Policy::kReplace;
    if (checks_target || job.pc_target) {
      const Facts target = TargetFacts(job);
      // A folder in the way fails the file before the policy applies, so -n does not skip it.
      if (target.folder) {
        out_.Error(what, "a folder of that name is in the way: " + ForDisplay(job.target_shown));
        ++tally_.failed;
        Report(job, "failed", nullptr, "a folder is in the way");
        return;
      }
      if (const auto skip =
              SkipReason(options_.policy, options_.size_only, job.source_facts, target)) {
        ++tally_.skipped;
        out_.Verbose("skipped " + ForDisplay(job.shown) + ": " + *skip);
        Report(job, "skipped", nullptr, *skip);
        return;
      }
    }

    // The PC side is always written under the temporary name and renamed once the copy is
    // complete.
    std::uint32_t flags = VORK_COPY_PC_TEMPORARY;
    if (options_.resume) flags |= VORK_COPY_RESUME;
    if (options_.verify) flags |= VORK_COPY_VERIFY;
    // Times are kept with --preserve, with --sync so a second run sees equal times, and for mv.
    if (options_.preserve || options_.policy == Policy::kSync || job.delete_source) {
      flags |= VORK_COPY_PRESERVE_TIME;
    }
    out_.BeginFile(job.shown, job.source_facts.size, number, jobs_.size());
    const lib::CopyResult result = lib::CopyFile(
        job.source, job.target, flags, [&](int phase, std::uint64_t done, std::uint64_t total) {
          out_.Progress(phase, done, total);
          // Returning true asks the copy engine to cancel, once Ctrl-C is seen.
          return session_.interrupted();
        });
    // The closing progress call shows resumed plus copied bytes out of the total, which marks the
    // file as complete on screen.
    out_.Progress(VORK_COPY_PHASE_COPY, result.resumed_from + result.copied, result.total, true);
    out_.EndFile(result.copied);
    // Bytes are counted even when the file fails or is cancelled.
    tally_.bytes += result.copied;
    if (result.ok) {
      Done(job, result);
      return;
    }
    const std::int32_t code = lib::LastError();
    std::string reason = lib::ErrorText(code);
    // An interruption counts as a cancellation even when the engine reports another error, so no
    // failure is printed for it.
    if (code == VORK_ERROR_CANCELLED || session_.interrupted()) {
      Cancelled(job, result);
      return;
    }
    // For get, the terminal's refusal may mean the source is missing, and ReasonFor tells which;
    // for put and mv the refusal is reported as it stands.
    if (code == VORK_ERROR_TERMINAL) {
      const auto source = RemotePath::FromTyped(ToLocale(job.source));
      reason = !job.pc_target || !source ? "the terminal refused it"
                                         : ReasonFor(*source, "no such file on the terminal");
    } else if (code == VORK_ERROR_VERIFY) {
      reason = "the copy differs from the source (verify)";
    }
    // Only without -c and only when some bytes arrived: the message tells where the partial copy
    // stays and that -c continues it.
    if (!options_.resume && result.copied > 0) {
      reason += job.pc_target ? "; the part copied is kept as " + ForDisplay(job.target_shown) +
                                    VORK_PC_TEMPORARY_SUFFIX " (-c continues it)"
                              : "; the terminal keeps the part copied (-c continues it)";
    }
    out_.Error(what, reason);
    ++tally_.failed;
    Report(job, "failed", &result, reason);
    (void)session_.LinkAlive();
  }

  void Done(const Job& job, const lib::CopyResult& result) {
    // mv deletes the source only after a complete copy; a failed delete counts as a failure, which
    // also stops Run from removing folders.
    if (job.delete_source && QMT_DeleteFileW(job.source.c_str()) == 0) {
      const std::string reason = "copied, but the source stays: " + LastReason();
      out_.Error(command_ + " " + ForDisplay(job.shown), reason);
      ++tally_.failed;
      Report(job, "failed", &result, reason);
      return;
    }
    ++tally_.done;
    out_.Verbose(command_ + " " + ForDisplay(job.shown) + " -> " + ForDisplay(job.target_shown));
    Report(job, "done", &result);
  }

  // Ctrl-C ended the file: its temporary goes unless -c keeps it for later.
  void Cancelled(const Job& job, const lib::CopyResult& result) {
    // With -c the partial copy is kept for a later run; otherwise the PC temporary or, for put,
    // the partial terminal target is removed, while mv leaves its target. Cancelled files are not
    // counted in the tally.
    if (!options_.resume) {
      if (job.pc_target) {
        std::error_code ignored;
        fs::remove(fs::path(job.pc_target_path.native() + VORK_PC_TEMPORARY_SUFFIX), ignored);
      } else if (!job.delete_source) {
        QMT_DeleteFileW(job.target.c_str());
      }
    }
    Report(job, "cancelled", &result);
  }

  Session& session_;
  Output& out_;
  std::string command_;
  TransferOptions options_;
  std::vector<Job> jobs_;
  std::vector<RemotePath> folders_to_remove_;
  Tally tally_;
};

// ---- Options ---------------------------------------------------------------------

// The ids of the long-only options: their places in the table below.
constexpr int kSync = LongOnlyId(4);
constexpr int kSizeOnly = LongOnlyId(5);
constexpr int kVerify = LongOnlyId(6);
constexpr int kPreserve = LongOnlyId(7);

// The order is part of the parsing: kSync, kSizeOnly, kVerify and kPreserve are LongOnlyId(4) to
// LongOnlyId(7), the places of sync, size-only, verify and preserve here, so moving an entry
// changes which option an id means.
constexpr OptionHelp kCopyOptions[] = {
    {"recursive", 'r', nullptr, "copy folders with everything in them"},
    {"continue", 'c', nullptr,
     "resume: continue a target shorter than its source (or the\n.vork-part a broken run "
     "left) instead of copying it again"},
    {"no-clobber", 'n', nullptr, "skip files whose target exists"},
    {"update", 'u', nullptr, "copy only when the source is newer than the target"},
    {"sync", 0, nullptr,
     "skip files whose target has the same size and modification\ntime; give the copies "
     "their source's time (a second run copies\nnothing)"},
    {"size-only", 0, nullptr, "with --sync: compare the size alone"},
    {"verify", 0, nullptr,
     "read the terminal's copy again and compare it with the PC's\n(twice the time on the "
     "line); a difference fails the file"},
    {"preserve", 0, nullptr, "give the target its source's modification time"},
};

TransferOptions ParseTransfer(Session& session, std::span<char* const> args,
                              const CommandText& text, std::vector<std::string>& operands,
                              bool& help_shown) {
  TransferOptions options;
  // Each -n, -u or --sync counts, so repeating even the same one (-n -n) is refused below.
  int policies = 0;
  auto parsed = ParseArguments(session, args, text, [&](int id, const char*) {
    switch (id) {
      case 'r':
        options.recursive = true;
        break;
      case 'c':
        options.resume = true;
        break;
      case 'n':
        options.policy = Policy::kSkipExisting;
        ++policies;
        break;
      case 'u':
        options.policy = Policy::kNewer;
        ++policies;
        break;
      case kSync:
        options.policy = Policy::kSync;
        ++policies;
        break;
      case kSizeOnly:
        options.size_only = true;
        break;
      case kVerify:
        options.verify = true;
        break;
      case kPreserve:
        options.preserve = true;
        break;
      default:
        break;
    }
  });
  // ParseArguments gives nothing when it printed help; the caller then exits without running.
  help_shown = !parsed;
  if (!parsed) return options;
  if (policies > 1) throw UsageError("-n, -u and --sync exclude each other");
  if (options.size_only && options.policy != Policy::kSync) {
    throw UsageError("--size-only goes with --sync");
  }
  operands = std::move(*parsed);
  // At least one source and the target, which is the last operand.
  if (operands.size() < 2) throw UsageError("give the files to copy and where to");
  return options;
}

// ---- get ------------------------------------------------------------------------

class GetPlanner {
 public:
  explicit GetPlanner(Transfer& transfer) : transfer_(transfer) {}

  // A terminal file into the PC path `target`.
  void File(const RemotePath& source, const Entry& entry, const fs::path& target) {
    Job job;
    job.source = source.wire();
    job.target = Wide(target);
    job.shown = source.shown();
    job.target_shown = Wide(target);
    job.source_facts = FactsOf(entry);
    job.pc_target = true;
    job.pc_target_path = target;
    transfer_.Add(std::move(job));
  }

  // A terminal folder as the PC folder `target`, all the way down.
  void Folder(const RemotePath& source, const fs::path& target) {
    // PC folders are created while planning, before any file is copied, so they exist even when
    // every file is later skipped; a folder that fails skips its contents, and its siblings go on.
    if (transfer_.stopped()) return;
    std::error_code error;
    fs::create_directories(target, error);
    if (error) return transfer_.Fail(Wide(target), error.message());
    std::vector<Entry> entries;
    if (!ListFolder(source, entries)) return transfer_.FailTerminal(source, "");
    for (const Entry& entry : entries) {
      // Characters the locale cannot encode become '?' in the PC name.
      const fs::path inside = target / ToLocale(entry.name);
      if (entry.folder()) {
        Folder(source.Child(entry.name), inside);
      } else {
        File(source.Child(entry.name), entry, inside);
      }
    }
  }

  // One source as typed; `into` is the PC folder, or empty when `target`
  // is the file's own name.
  void Source(const RemotePath& source, const fs::path& target, bool into) {
    const bool recursive = transfer_.options().recursive;
    auto one = [&](const RemotePath& path, const Entry& entry) {
      // With into the entry's name is added under target; the root has no name, so its contents go
      // straight into target.
      const fs::path own = into ? target / ToLocale(path.is_root() ? u"" : entry.name) : target;
      if (!entry.folder()) return File(path, entry, own);
      if (!recursive) return transfer_.Fail(path.shown(), "is a folder (-r copies it)");
      Folder(path, path.is_root() ? target : own);
    };
    if (source.is_pattern()) {
      std::vector<Entry> entries;
      if (!List(source, entries)) return transfer_.FailTerminal(source, "");
      // A pattern that matches nothing counts as a failure.
      if (entries.empty()) return transfer_.Fail(source.shown(), "nothing matches on the terminal");
      for (const Entry& entry : entries) one(source.Parent().Child(entry.name), entry);
      return;
    }
    Entry entry;
    // kNo is reported directly; kFailed asks the library for a reason and checks the link.
    switch (Stat(source, entry)) {
      case Found::kNo:
        return transfer_.Fail(source.shown(), "no such file on the terminal");
      case Found::kFailed:
        return transfer_.FailTerminal(source, "no such file on the terminal");
      case Found::kYes:
        one(source, entry);
    }
  }

 private:
  Transfer& transfer_;
};

int RunGet(Session& session, std::span<char* const> args) {
  std::vector<std::string> operands;
  bool help_shown = false;
  const TransferOptions options =
      ParseTransfer(session, args, FindCommand("get")->text, operands, help_shown);
  if (help_shown) return kExitOk;
  const std::string target_typed = operands.back();
  operands.pop_back();
  // get's last operand must name a PC path.
  if (MarkedTerminal(target_typed)) {
    throw UsageError(
        "get copies to the PC: the last path is a PC path (put copies to the terminal)");
  }
  std::vector<RemotePath> sources;
  for (const std::string& typed : operands) {
    auto path = RemotePath::FromTyped(typed);
    if (!path) throw UsageError("not a terminal path: " + ForDisplay(typed));
    sources.push_back(std::move(*path));
  }
  const fs::path target(target_typed);
  // A missing target, or one that cannot be read with stat, counts as not a folder.
  const bool target_is_folder = PcFacts(target).folder;
  // Several sources or a pattern need an existing folder: "get :a :b out" with no folder out is a
  // usage error before any connection.
  const bool many = sources.size() > 1 || sources.front().is_pattern();
  if (many && !target_is_folder) {
    throw UsageError("the target of several files must be a folder: " + ForDisplay(target_typed));
  }
  // The terminal is reached only after all arguments are checked.
  session.Connect();
  Transfer transfer(session, "get", options);
  GetPlanner planner(transfer);
  // A trailing separator makes the target a folder to copy into even when it does not exist yet.
  const bool into = target_is_folder || EndsWithSeparator(target_typed);
  for (const RemotePath& source : sources) {
    if (transfer.stopped()) break;
    planner.Source(source, target, into);
  }
  return transfer.Run();
}

// ---- put ------------------------------------------------------------------------

class PutPlanner {
 public:
  explicit PutPlanner(Transfer& transfer) : transfer_(transfer) {}

  // A PC file to the terminal path `target`; `existing` holds what the
  // target folder holds when the policy needs it (nothing: look it up).
  void File(const fs::path& source, const Facts& facts, const RemotePath& target,
            std::optional<Facts> target_facts) {
    // Strict decoding: a PC name that is invalid in the locale fails instead of reaching the
    // terminal with U+FFFD in it.
    const auto wide = FromLocale(source.native());
    if (!wide) {
      return transfer_.Fail(Wide(source), "the name is not valid in the locale's character set");
    }
    Job job;
    job.source = *wide;
    job.target = target.wire();
    job.shown = *wide;
    job.target_shown = target.shown();
    job.source_facts = facts;
    job.target_facts = std::move(target_facts);
    transfer_.Add(std::move(job));
  }

  // A PC folder as the terminal folder `target`, all the way down.
  void Folder(const fs::path& source, const RemotePath& target) {
    if (transfer_.stopped()) return;
    std::string reason;
    bool made = false;
    // With parents an existing folder is accepted; made tells whether it is new.
    if (!MakeFolder(target, true, reason, &made)) {
      return transfer_.Fail(target.shown(), reason);
    }
    // What the target folder holds, when the policy asks: one listing
    // instead of a look-up per file. A new folder holds nothing.
    std::vector<Entry> existing;
    const bool needs_targets = transfer_.options().policy != Policy::kReplace;
    // The listing is read only when the policy compares targets and the folder existed; for a new
    // folder the empty list makes Lookup report each target as missing.
    if (needs_targets && !made && !ListFolder(target, existing)) {
      return transfer_.FailTerminal(target, "");
    }
    std::vector<fs::directory_entry> children;
    std::error_code error;
    for (const auto& child : fs::directory_iterator(source, error)) children.push_back(child);
    if (error) return transfer_.Fail(Wide(source), error.message());
    // directory_entry compares by path, so files are planned in path order and not in the order
    // the directory happens to return them.
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
      const fs::path& path = child.path();
      // An entry whose stat fails, such as a dangling link, is neither folder nor file and is
      // passed over without a report.
      const Facts facts = PcFacts(path);
      const auto name = FromLocale(path.filename().native());
      if (!name) {
        transfer_.Fail(Wide(path), "the name is not valid in the locale's character set");
        continue;
      }
      const RemotePath inside = target.Child(*name);
      if (facts.folder) {
        Folder(path, inside);
      } else if (facts.exists) {
        std::optional<Facts> target_facts;
        // Under kReplace nothing is looked up; Copy does not check a terminal target then.
        if (needs_targets) target_facts = Lookup(existing, *name);
        File(path, facts, inside, target_facts);
      }
    }
  }

  void Source(const fs::path& source, const RemotePath& target, bool into) {
    const Facts facts = PcFacts(source);
    // errno still holds the failure of the stat in PcFacts.
    if (!facts.exists) return transfer_.Fail(Wide(source), std::strerror(errno));
    const auto name = FromLocale(source.filename().native());
    // Into a folder the source's own name is added; a source without a file name, such as "/",
    // goes to target itself.
    const RemotePath own = into && name && !name->empty() ? target.Child(*name) : target;
    if (!facts.folder) return File(source, facts, own, std::nullopt);
    if (!transfer_.options().recursive) {
      return transfer_.Fail(Wide(source), "is a folder (-r copies it)");
    }
    // "dir/" copies what is in it, as "dir" does when the target is new.
    Folder(source, name && !name->empty() && name != u"." ? own : target);
  }

 private:
  // Names are compared with only A-Z folded to lower case, so "README.TXT" matches "readme.txt"
  // and other characters must match exactly; no match gives a missing target.
  static Facts Lookup(const std::vector<Entry>& entries, std::u16string_view name) {
    auto fold = [](char16_t c) {
      return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
    };
    for (const Entry& entry : entries) {
      if (std::equal(entry.name.begin(), entry.name.end(), name.begin(), name.end(),
                     [&](char16_t a, char16_t b) { return fold(a) == fold(b); })) {
        return FactsOf(entry);
      }
    }
    return {};
  }

  Transfer& transfer_;
};

int RunPut(Session& session, std::span<char* const> args) {
  std::vector<std::string> operands;
  bool help_shown = false;
  const TransferOptions options =
      ParseTransfer(session, args, FindCommand("put")->text, operands, help_shown);
  if (help_shown) return kExitOk;
  const std::string target_typed = operands.back();
  operands.pop_back();
  for (const std::string& typed : operands) {
    if (MarkedTerminal(typed)) {
      throw UsageError("put copies from the PC: " + ForDisplay(typed) +
                       " is a terminal path (get copies from the terminal)");
    }
  }
  const auto target = RemotePath::FromTyped(target_typed);
  if (!target) throw UsageError("not a terminal path: " + ForDisplay(target_typed));
  session.Connect();
  Transfer transfer(session, "put", options);
  Entry entry;
  const Found found = Stat(*target, entry);
  // A terminal failure here stops the command before any planning; Run still prints the summary
  // and sets the status.
  if (found == Found::kFailed) {
    transfer.FailTerminal(*target, "");
    return transfer.Run();
  }
  const bool target_is_folder = found == Found::kYes && entry.folder();
  // Several sources need an existing terminal folder.
  if (operands.size() > 1 && !target_is_folder) {
    transfer.Fail(target->shown(), "no such folder on the terminal");
    return transfer.Run();
  }
  const bool into = target_is_folder || EndsWithSeparator(target_typed);
  // A trailing separator on a folder that does not exist fails; put does not create it.
  if (into && !target_is_folder) {
    transfer.Fail(target->shown(), "no such folder on the terminal");
    return transfer.Run();
  }
  PutPlanner planner(transfer);
  for (const std::string& typed : operands) {
    if (transfer.stopped()) break;
    fs::path source(typed);
    // "dir/" names the folder itself.
    if (source.has_filename() == false && source.has_parent_path() && source != "/") {
      source = source.parent_path();
    }
    planner.Source(source, *target, into);
  }
  return transfer.Run();
}

// ---- mv ------------------------------------------------------------------------

void PlanMove(Transfer& transfer, const RemotePath& source, const Entry& entry,
              const RemotePath& target) {
  // A file becomes one job that copies and then deletes the source; a folder is made at the
  // target, filled through recursion and queued for removal.
  if (transfer.stopped()) return;
  if (!entry.folder()) {
    Job job;
    job.source = source.wire();
    job.target = target.wire();
    job.shown = source.shown();
    job.target_shown = target.shown();
    job.source_facts = FactsOf(entry);
    job.delete_source = true;
    transfer.Add(std::move(job));
    return;
  }
  std::string reason;
  // Without parents an existing target folder fails, and the target's parent must already exist.
  if (!MakeFolder(target, false, reason)) return transfer.Fail(target.shown(), reason);
  std::vector<Entry> entries;
  if (!ListFolder(source, entries)) return transfer.FailTerminal(source, "");
  for (const Entry& inside : entries) {
    PlanMove(transfer, source.Child(inside.name), inside, target.Child(inside.name));
  }
  // Queued after its contents, so inner folders come before this one in the removal list.
  transfer.RemoveAfterwards(source);
}

int RunMv(Session& session, std::span<char* const> args) {
  const auto operands =
      ParseArguments(session, args, FindCommand("mv")->text, [](int, const char*) {});
  if (!operands) return kExitOk;
  // mv takes no options and exactly two operands.
  if (operands->size() != 2) throw UsageError("mv takes a source and a target");
  const auto source = RemotePath::FromTyped((*operands)[0]);
  auto target = RemotePath::FromTyped((*operands)[1]);
  if (!source || !target) throw UsageError("not a terminal path");
  // The root and patterns are refused, since mv moves one named file or folder.
  if (source->is_root() || source->is_pattern()) throw UsageError("mv moves one file or folder");
  session.Connect();
  Transfer transfer(session, "mv", TransferOptions{});
  Entry entry;
  switch (Stat(*source, entry)) {
    case Found::kNo:
      transfer.Fail(source->shown(), "no such file on the terminal");
      return transfer.Run();
    case Found::kFailed:
      transfer.FailTerminal(*source, "");
      return transfer.Run();
    case Found::kYes:
      break;
  }
  Entry target_entry;
  const Found target_found = Stat(*target, target_entry);
  // An existing target folder receives the source under its own name: "mv :a.csv :scans" plans
  // :scans/a.csv.
  if (target_found == Found::kYes && target_entry.folder()) {
    *target = target->Child(source->name());
  } else if (target_found == Found::kYes && entry.folder()) {
    transfer.Fail(target->shown(), "a file of that name exists");
    return transfer.Run();
  }
  PlanMove(transfer, *source, entry, *target);
  return transfer.Run();
}

}  // namespace

void AddTransferCommands(std::vector<Command>& commands) {
  commands.push_back(
      {{"get", "get [-r] [-c] [-n|-u|--sync] [--size-only] [--verify] [--preserve] REMOTE... LOCAL",
        "Copy terminal files to the PC.", kCopyOptions,
        "REMOTE is a terminal path with ':' or 'QMT:' in front (vork get :scans/a.csv .), or a\n"
        "PATTERN. LOCAL is a PC folder, or the new name of one file. A file is written\n"
        "under a temporary name (NAME.vork-part) and renamed when it is complete.\n"
        "By default an existing target is replaced, as cp does."},
       true,
       RunGet});
  commands.push_back(
      {{"put", "put [-r] [-c] [-n|-u|--sync] [--size-only] [--verify] [--preserve] LOCAL... REMOTE",
        "Copy PC files to the terminal.", kCopyOptions,
        "REMOTE is a terminal path with ':' or 'QMT:' in front: a folder (':' is the root),\n"
        "or the new name of one file (vork put prices.txt :data/prices.txt). By default an\n"
        "existing target is replaced, as cp does. A broken put leaves the part copied on\n"
        "the terminal; -c continues it."},
       true,
       RunPut});
  commands.push_back(
      {{"mv",
        "mv SOURCE TARGET",
        "Move or rename a terminal file or folder (a copy, then the source is removed).",
        {},
        "Both are terminal paths. A TARGET that is a folder receives SOURCE. The copy keeps\n"
        "the modification time; the source is removed only when its copy is complete."},
       true,
       RunMv});
}

}  // namespace vork::cli
