/*
 * Measures the command-line tool and its mount against the library's QMT_CopyFile, each transfer
 * on a fresh SimulatedLine whose terminal end serves a folder under the work folder. RunCliBench
 * and RunMountBench lay out their folders through Steps, and run each transfer as a Step that
 * empties the PC folder, runs a body, then checks the arrived files byte for byte. LibraryRun
 * calls the library in this process, ToolRun and ProgramRun time child processes, and WhileMounted
 * keeps a mount up around a body. Each run counts the requests the terminal simulator logged by
 * command code, and the report turns times and counts into Markdown tables.
 */
#include "line_bench_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "line_bench_child.h"
#include "line_bench_files.h"
#include "line_bench_line.h"
#include "line_bench_report.h"
#include "protocol.h"
#include "simulator.h"
#include "vork.h"

namespace vork::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The COM number handed to QMT_VorkInit; LibraryRun puts the line's PC device in an environment
// variable named after it.
constexpr int kCom = 48;
constexpr int kCompress = 1;  // the tool's default
// Tree files go round-robin into this many folders, so file i lands in folder i % 4.
constexpr int kTreeFolders = 4;
// The chunk command codes are kept apart, so per-file figures can split data exchanges from all
// the others.
constexpr auto kReadChunk = static_cast<std::uint16_t>(link::Command::kReadChunk);
constexpr auto kWriteChunk = static_cast<std::uint16_t>(link::Command::kWriteChunk);

// One transfer's figures.
struct Run {
  std::string what;
  bool ok = false;
  std::string problem;
  double seconds = 0;
  std::map<std::uint16_t, std::uint64_t> exchanges;  // requests by command code
};

// The sum over all command codes: every request the terminal received while the run was counted.
std::uint64_t Total(const Run& run) {
  std::uint64_t total = 0;
  for (const auto& [code, count] : run.exchanges) total += count;
  return total;
}

using Line = SimulatedLine;

// Tallies the terminal simulator's request log; callers clear the log first, so only the measured
// part is counted.
std::map<std::uint16_t, std::uint64_t> CountByCode(const termsim::Simulator& terminal) {
  std::map<std::uint16_t, std::uint64_t> counts;
  for (const termsim::LoggedRequest& request : terminal.Requests()) ++counts[request.code];
  return counts;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// QMT_CopyFile and friends in this process: the link opened on the line's
// PC end and the terminal found answering before the clock starts.
Run LibraryRun(Line& line, int baud, const std::function<bool()>& copies) {
  Run run;
  ::setenv(("VORK_COM" + std::to_string(kCom)).c_str(), line.pc_device().c_str(), 1);
  std::uint32_t version[3] = {};
  // Both init and a version query happen before the clock starts, so opening the link is not
  // timed; on failure the library is uninitialised again so the next step can initialise it anew.
  if (QMT_VorkInit(kCom, baud, kCompress) != 1 || QMT_GetVersion(version) != 1) {
    QMT_VorkUninit();
    run.problem = "the terminal does not answer";
    return run;
  }
  // Drops the init and version requests from the log, so the counts hold only what the copies
  // sent.
  line.terminal().ClearLog();
  const auto start = Clock::now();
  run.ok = copies();
  run.seconds = Since(start);
  QMT_VorkUninit();
  run.exchanges = CountByCode(line.terminal());
  if (!run.ok) run.problem = "a QMT_CopyFile returned 0";
  return run;
}

// The tool as a child process, timed from its start to its end.
Run ToolRun(Line& line, const fs::path& vork, std::vector<std::string> args, const fs::path& log,
            std::chrono::milliseconds limit) {
  Run run;
  line.terminal().ClearLog();
  // The tool's own options and the PC device come first, then the step's subcommand and paths.
  std::vector<std::string> argv = {vork.string(), "-q", "-d", line.pc_device()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The tool's stdout and stderr both go to this one log. O_CLOEXEC keeps it out of other
  // children, while the tool gets its own copy through dup2. If open fails, the -1 sends the
  // tool's output to /dev/null.
  const platform::UniqueFd log_fd(
      ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // The clock starts before the spawn, so the child's start-up is part of the time.
  const auto start = Clock::now();
  ChildProcess child({argv, {}, -1, log_fd.get(), log_fd.get()});
  const auto status = child.Wait(limit);
  // The time is taken when Wait returns, so a child that outlives the limit shows roughly the
  // limit.
  run.seconds = Since(start);
  run.exchanges = CountByCode(line.terminal());
  // No status means the child still runs; Terminate ends and reaps it before the run is marked
  // failed.
  if (!status) {
    child.Terminate();
    run.problem = "vork did not end in time";
  } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    run.problem = "vork ended with " + DescribeStatus(*status) + " (see " + log.string() + ")";
  } else {
    run.ok = true;
  }
  return run;
}

void EmptyFolder(const fs::path& folder) {
  // remove_all removes nothing when the folder is missing, so this also makes the folder the first
  // time.
  fs::remove_all(folder);
  fs::create_directories(folder);
}

// Every file of `a` in `b` with the same bytes, and no more files in `b`.
bool SameTree(const fs::path& a, const fs::path& b) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(a)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    if (!SameContents(entry.path(), b / fs::relative(entry.path(), a))) return false;
  }
  std::size_t arrived = 0;
  // Counting only regular files on both sides catches extra files in b; folders are not compared.
  for (const auto& entry : fs::recursive_directory_iterator(b)) arrived += entry.is_regular_file();
  return files == arrived;
}

// The tree: `files` random files of 1 to 4 KiB in kTreeFolders folders.
std::uint64_t MakeTree(const fs::path& root, int files, std::vector<fs::path>& names) {
  // A fixed seed, so every run builds the same sizes; each file's contents get a seed of their
  // own, 1000 + i.
  std::mt19937_64 sizes(20261212);
  std::uint64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    const fs::path name = fs::path("folder" + std::to_string(i % kTreeFolders)) /
                          ("file" + std::to_string(i) + ".bin");
    fs::create_directories((root / name).parent_path());
    // sizes() % 3073 spans 0 to 3072, giving file sizes of 1024 to 4096 bytes.
    const std::uint64_t size = 1024 + sizes() % 3073;
    WriteRandomFile(root / name, size, 1000 + static_cast<std::uint64_t>(i));
    names.push_back(name);
    bytes += size;
  }
  return bytes;
}

std::string Terminal(const fs::path& relative) {
  // Turns a relative PC path into the terminal's form: tree/folder0/file0.bin becomes
  // QMT:\tree\folder0\file0.bin.
  std::string path = "QMT:\\" + relative.string();
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

std::string CodeName(std::uint16_t code) {
  // Names for the command codes the report prints; any other code is shown as its number.
  static const std::map<std::uint16_t, std::string> kNames = {
      {0, "version"},      {5, "find first"}, {6, "find next"},    {7, "find close"},
      {8, "attributes"},   {10, "create"},    {11, "open"},        {12, "read chunk"},
      {13, "write chunk"}, {14, "close"},     {17, "make folder"}, {19, "delete"},
      {20, "size"},        {21, "get time"},  {22, "set time"},    {23, "re-position"}};
  const auto found = kNames.find(code);
  return found != kNames.end() ? found->second : "code " + std::to_string(code);
}

// A number with `decimals` places; `sign` puts + before a positive one.
std::string Fixed(double value, int decimals, bool sign = false) {
  char text[64];
  // The %+ form forces a sign, so a difference reads +0.60 or -0.40.
  std::snprintf(text, sizeof text, sign ? "%+.*f" : "%.*f", decimals, value);
  return text;
}

// "create 1, close 1, make folder 0.02": the exchanges per file besides the data.
std::string OtherExchanges(const Run& run, int files) {
  std::string text;
  // The map runs in code order. Each count is divided by files: 4 make-folder requests over 200
  // files give 0.020. With files 1 the figures stay whole counts, shown with three decimals.
  for (const auto& [code, count] : run.exchanges) {
    if (code == kReadChunk || code == kWriteChunk) continue;
    if (!text.empty()) text += ", ";
    text += CodeName(code) + " " + Fixed(static_cast<double>(count) / files, 3);
  }
  return text;
}

std::uint64_t DataExchanges(const Run& run) {
  // Read and write chunk requests together; zero when neither was logged.
  std::uint64_t count = 0;
  for (const std::uint16_t code : {kReadChunk, kWriteChunk}) {
    const auto found = run.exchanges.find(code);
    if (found != run.exchanges.end()) count += found->second;
  }
  return count;
}

// The folders of a run and its steps: each step runs on an empty PC folder,
// is checked with `arrived` when it says it succeeded, and is shown on
// standard error as it ends.
class Steps {
 public:
  Steps(const fs::path& work, int count)
      : files(work / "files"),
        pc(work / "pc"),
        terminal(work / "terminal"),
        big(files / "big.bin"),
        logs_(work / "logs"),
        count_(count) {
    // Only files and logs are made here; pc and terminal are emptied or made by each step.
    fs::create_directories(files);
    fs::create_directories(logs_);
  }

  Run Step(const std::string& what, const std::function<Run()>& body,
           const std::function<bool()>& arrived) {
    // number_ is raised before the body runs, so Log() inside the body names its file after this
    // step's number.
    std::fprintf(stderr, "[%d/%d] %s ... ", ++number_, count_, what.c_str());
    Run run;
    // Exceptions from the body or from the check become a failed Run, so one broken step does not
    // stop the steps after it.
    try {
      EmptyFolder(pc);
      run = body();
      // The check runs only when the body reports success; a failed body keeps its own problem.
      if (run.ok && !arrived()) {
        run.ok = false;
        run.problem = "the copy differs from the source";
      }
    } catch (const std::exception& e) {
      run.ok = false;
      run.problem = e.what();
    }
    // what is set here for every outcome, so bodies need not fill it in.
    run.what = what;
    all_ok_ = all_ok_ && run.ok;
    if (run.ok) {
      std::fprintf(stderr, "%.3f s, %llu exchanges\n", run.seconds,
                   static_cast<unsigned long long>(Total(run)));
    } else {
      std::fprintf(stderr, "FAILED: %s\n", run.problem.c_str());
    }
    return run;
  }

  // The terminal's folder emptied, then given the large file and the tree
  // when asked.
  void FreshTerminal(bool with_big, bool with_tree = false) const {
    // The large file and the tree are copied from files/, which the caller fills before its first
    // step.
    EmptyFolder(terminal);
    if (with_big) fs::copy_file(big, terminal / "big.bin");
    if (with_tree) fs::copy(files / "tree", terminal / "tree", fs::copy_options::recursive);
  }
  // A log file for the running step's child.
  [[nodiscard]] fs::path Log(const std::string& name) const {
    // The step number keeps logs of equally named steps apart, e.g. 2-put.log.
    return logs_ / (std::to_string(number_) + "-" + name);
  }
  [[nodiscard]] bool all_ok() const { return all_ok_; }

  const fs::path files;
  const fs::path pc;
  const fs::path terminal;
  const fs::path big;

 private:
  fs::path logs_;
  int count_;
  int number_ = 0;
  bool all_ok_ = true;
};

}  // namespace

bool RunCliBench(const fs::path& vork, const fs::path& work, const CliPlan& plan,
                 std::string& report) {
  // 8 is the number of Step calls below, shown as [n/8] in the progress.
  Steps steps(work, 8);
  const fs::path& files = steps.files;
  const fs::path& pc = steps.pc;
  const fs::path& terminal = steps.terminal;
  const fs::path& big = steps.big;
  // The same seed as in RunMountBench, so both benches move the same large file.
  WriteRandomFile(big, plan.big_bytes, 20261211);
  std::vector<fs::path> names;
  const std::uint64_t tree_bytes = MakeTree(files / "tree", plan.tree_files, names);
  const double line_seconds = static_cast<double>(plan.big_bytes) / LineRate(plan.baud);
  // Seconds times 3000 gives milliseconds, so the limit is three times the line time of the large
  // file and the tree, plus two minutes: 100 s of line time allows 420 s.
  const auto limit = std::chrono::milliseconds(
      static_cast<long long>(
          3000 * (line_seconds + static_cast<double>(tree_bytes) / LineRate(plan.baud))) +
      120'000);

  // One large file each way.
  const std::string size = std::to_string(plan.big_bytes) + " bytes";
  const Run put_library = steps.Step(
      "QMT_CopyFile, " + size + ", PC -> terminal",
      [&] {
        // Put steps start from an empty terminal folder, so the arrived file is the only one
        // there.
        steps.FreshTerminal(false);
        Line line(terminal, plan.baud);
        return LibraryRun(line, plan.baud,
                          [&] { return QMT_CopyFile(big.c_str(), "QMT:\\big.bin", 0) == 1; });
      },
      [&] { return SameContents(big, terminal / "big.bin"); });
  const Run put_tool = steps.Step(
      "vork put, " + size + ", PC -> terminal",
      [&] {
        steps.FreshTerminal(false);
        Line line(terminal, plan.baud);
        return ToolRun(line, vork, {"put", big.string(), ":"}, steps.Log("put.log"), limit);
      },
      [&] { return SameContents(big, terminal / "big.bin"); });
  const Run get_library = steps.Step(
      "QMT_CopyFile, " + size + ", terminal -> PC",
      [&] {
        // Get steps place the tree as well, so every get step sees the same terminal folder.
        steps.FreshTerminal(true, true);
        Line line(terminal, plan.baud);
        return LibraryRun(line, plan.baud, [&] {
          return QMT_CopyFile("QMT:\\big.bin", (pc / "big.bin").c_str(), 0) == 1;
        });
      },
      [&] { return SameContents(big, pc / "big.bin"); });
  const Run get_tool = steps.Step(
      "vork get, " + size + ", terminal -> PC",
      [&] {
        steps.FreshTerminal(true, true);
        Line line(terminal, plan.baud);
        return ToolRun(line, vork, {"get", ":big.bin", pc.string()}, steps.Log("get.log"), limit);
      },
      [&] { return SameContents(big, pc / "big.bin"); });

  // The tree each way.
  const std::string tree = std::to_string(plan.tree_files) + " files";
  const Run tree_put_library = steps.Step(
      "QMT_CopyFile per file, " + tree + ", PC -> terminal",
      [&] {
        steps.FreshTerminal(false);
        Line line(terminal, plan.baud);
        return LibraryRun(line, plan.baud, [&] {
          // Folders come first, tree and then each folder, then the files; once ok is false the &&
          // skips every later call.
          bool ok = QMT_CreateDirectory("QMT:\\tree") != 0;
          // f < tree_files makes only folders that receive files: with 2 files only folder0 and
          // folder1 are made.
          for (int f = 0; f < kTreeFolders && f < plan.tree_files; ++f) {
            ok =
                ok && QMT_CreateDirectory(
                          Terminal(fs::path("tree") / ("folder" + std::to_string(f))).c_str()) != 0;
          }
          for (const fs::path& name : names) {
            ok = ok && QMT_CopyFile((files / "tree" / name).c_str(),
                                    Terminal(fs::path("tree") / name).c_str(), 0) == 1;
          }
          return ok;
        });
      },
      [&] { return SameTree(files / "tree", terminal / "tree"); });
  const Run tree_put_tool = steps.Step(
      "vork put -r, " + tree + ", PC -> terminal",
      [&] {
        steps.FreshTerminal(false);
        Line line(terminal, plan.baud);
        return ToolRun(line, vork, {"put", "-r", (files / "tree").string(), ":"},
                       steps.Log("put-r.log"), limit);
      },
      [&] { return SameTree(files / "tree", terminal / "tree"); });
  const Run tree_get_library = steps.Step(
      "QMT_CopyFile per file, " + tree + ", terminal -> PC",
      [&] {
        steps.FreshTerminal(true, true);
        Line line(terminal, plan.baud);
        // The PC folders are made before LibraryRun starts its clock, so they are not timed;
        // SameTree ignores any that stay empty.
        for (int f = 0; f < kTreeFolders; ++f)
          fs::create_directories(pc / "tree" / ("folder" + std::to_string(f)));
        return LibraryRun(line, plan.baud, [&] {
          bool ok = true;
          for (const fs::path& name : names) {
            ok = ok && QMT_CopyFile(Terminal(fs::path("tree") / name).c_str(),
                                    (pc / "tree" / name).c_str(), 0) == 1;
          }
          return ok;
        });
      },
      [&] { return SameTree(files / "tree", pc / "tree"); });
  const Run tree_get_tool = steps.Step(
      "vork get -r, " + tree + ", terminal -> PC",
      [&] {
        steps.FreshTerminal(true, true);
        Line line(terminal, plan.baud);
        return ToolRun(line, vork, {"get", "-r", ":tree", pc.string()}, steps.Log("get-r.log"),
                       limit);
      },
      [&] { return SameTree(files / "tree", pc / "tree"); });

  // The report.
  report = "| Transfer at " + std::to_string(plan.baud) +
           " baud, compression on | QMT_CopyFile s | vork s | vork - QMT_CopyFile | vork / "
           "QMT_CopyFile | exchanges: QMT_CopyFile, vork |\n"
           "| --- | ---: | ---: | ---: | ---: | ---: |\n";
  for (const auto& [library, tool, label] :
       {std::tuple(put_library, put_tool, "vork put, " + size),
        std::tuple(get_library, get_tool, "vork get, " + size)}) {
    // A row with either side failed keeps its label and empty cells, so the table keeps its shape.
    if (!library.ok || !tool.ok) {
      report += "| " + label + " | failed | | | | |\n";
      continue;
    }
    // The difference is the tool's extra seconds and the ratio its time over the library's: 3.10 s
    // against 2.50 s gives +0.60 s and 1.2400.
    report += "| " + label + " | " + Fixed(library.seconds, 2) + " | " + Fixed(tool.seconds, 2) +
              " | " + Fixed(tool.seconds - library.seconds, 2, true) + " s" + " | " +
              Fixed(tool.seconds / library.seconds, 4) + " | " + std::to_string(Total(library)) +
              ", " + std::to_string(Total(tool)) + " |\n";
  }
  report += "\n| " + tree + ", " + std::to_string(tree_bytes) + " bytes in " +
            std::to_string(kTreeFolders) +
            " folders | s | s per file | data s per file | beyond the data, s per file | data "
            "exchanges per file | other exchanges per file |\n"
            "| --- | ---: | ---: | ---: | ---: | ---: | --- |\n";
  const double files_count = plan.tree_files;
  // Each tree row, tool or library, takes its rate from the library's large-file run of the same
  // direction, so a tool row and its library row show the same data seconds.
  for (const auto& [run, rate_from] :
       {std::pair(tree_put_library, put_library), std::pair(tree_put_tool, put_library),
        std::pair(tree_get_library, get_library), std::pair(tree_get_tool, get_library)}) {
    if (!run.ok || !rate_from.ok) {
      report += "| " + run.what + " | failed | | | | | |\n";
      continue;
    }
    // The data at the rate of the large file the same way: what the chunks
    // cost; the rest is what each file costs beyond them.
    const double rate = static_cast<double>(plan.big_bytes) / rate_from.seconds;
    // 500000 tree bytes at 10000 B/s over 200 files give 0.250 data seconds per file; a per-file
    // time of 0.400 s leaves 0.150 s beyond the data.
    const double data = static_cast<double>(tree_bytes) / rate / files_count;
    const double per_file = run.seconds / files_count;
    report += "| " + run.what + " | " + Fixed(run.seconds, 2) + " | " + Fixed(per_file, 3) + " | " +
              Fixed(data, 3) + " | " + Fixed(per_file - data, 3) + " | " +
              Fixed(static_cast<double>(DataExchanges(run)) / files_count, 2) + " | " +
              OtherExchanges(run, plan.tree_files) + " |\n";
  }
  return steps.all_ok();
}

}  // namespace vork::bench

namespace vork::bench {

namespace {

// A program other than the tool (cp, ls) as a child process, timed from
// its start to its end, with the exchanges the terminal received meanwhile.
Run ProgramRun(Line& line, std::vector<std::string> argv, std::chrono::milliseconds limit) {
  Run run;
  line.terminal().ClearLog();
  const auto start = Clock::now();
  // All three standard descriptors go to /dev/null, so the program's output is not kept.
  ChildProcess child({std::move(argv), {}, -1, -1, -1});
  const auto status = child.Wait(limit);
  run.seconds = Since(start);
  // Counted after the program ends, so the log holds exactly what the terminal received while it
  // ran.
  run.exchanges = CountByCode(line.terminal());
  if (!status) {
    child.Terminate();
    run.problem = "it did not end in time";
  } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    run.problem = "it ended with " + DescribeStatus(*status);
  } else {
    run.ok = true;
  }
  return run;
}

// `vork mount -f` on the line's PC end at `mountpoint` while `body` runs;
// unmounted (and its process ended) afterwards, whatever body did.
Run WhileMounted(Line& line, const fs::path& vork, const fs::path& mountpoint,
                 const std::function<Run()>& body) {
  fs::create_directories(mountpoint);
  int ends[2];
  // O_CLOEXEC keeps both ends out of children; the mount receives the write end only as its
  // standard error, through dup2.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  const platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);
  ChildProcess mount({{vork.string(), "-d", line.pc_device(), "mount", "-f", mountpoint.string()},
                      {},
                      -1,
                      -1,
                      write_end.get()});
  // Closing this process's write end leaves the mount's copy as the only one, so read returns 0
  // once the mount has ended instead of waiting for output.
  write_end.reset();
  // The tool says so on standard error once the mount answers.
  std::string said;
  // Reads in pieces of up to 256 bytes until " mounted on " appears; all text read so far is kept
  // for the failure message.
  while (said.find(" mounted on ") == std::string::npos) {
    pollfd wait{read_end.get(), POLLIN, 0};
    char text[256];
    const ssize_t got =
        ::poll(&wait, 1, 60'000) == 1 ? ::read(read_end.get(), text, sizeof text) : 0;
    if (got <= 0) {
      mount.Terminate();
      Run failed;
      failed.problem = "the mount did not start: " + said;
      return failed;
    }
    said.append(text, static_cast<std::size_t>(got));
  }
  Run run;
  try {
    // An exception from the body becomes the Run's problem, so the unmount below still runs.
    run = body();
  } catch (const std::exception& e) {
    run.problem = e.what();
  }
  // The mount point is unmounted first; the mount process then gets 30 s to end before Terminate
  // sends signals.
  ChildProcess unmount({{"fusermount3", "-u", mountpoint.string()}, {}, -1, -1, -1});
  unmount.Wait(std::chrono::seconds(30));
  if (!mount.Wait(std::chrono::seconds(30))) mount.Terminate();
  return run;
}

}  // namespace

bool RunMountBench(const fs::path& vork, const fs::path& work, const CliPlan& plan,
                   std::string& report) {
  // 6 steps, shown as [n/6] in the progress.
  Steps steps(work, 6);
  const fs::path& pc = steps.pc;
  const fs::path& terminal = steps.terminal;
  const fs::path& big = steps.big;
  const fs::path mountpoint = work / "mnt";
  WriteRandomFile(big, plan.big_bytes, 20261211);
  const double line_seconds = static_cast<double>(plan.big_bytes) / LineRate(plan.baud);
  // Three times the large file's line time plus two minutes, as in RunCliBench but without a tree.
  const auto limit =
      std::chrono::milliseconds(static_cast<long long>(3000 * line_seconds) + 120'000);
  const std::string size = std::to_string(plan.big_bytes) + " bytes";

  const Run get_tool = steps.Step(
      "vork get, " + size,
      [&] {
        steps.FreshTerminal(true);
        Line line(terminal, plan.baud);
        return ToolRun(line, vork, {"get", ":big.bin", pc.string()}, steps.Log("get.log"), limit);
      },
      [&] { return SameContents(big, pc / "big.bin"); });
  const Run get_mount = steps.Step(
      "cp out of the mount, " + size,
      [&] {
        steps.FreshTerminal(true);
        Line line(terminal, plan.baud);
        return WhileMounted(line, vork, mountpoint, [&] {
          return ProgramRun(line, {"cp", (mountpoint / "big.bin").string(), pc.string()}, limit);
        });
      },
      [&] { return SameContents(big, pc / "big.bin"); });
  const Run put_tool = steps.Step(
      "vork put, " + size,
      [&] {
        steps.FreshTerminal(false);
        Line line(terminal, plan.baud);
        return ToolRun(line, vork, {"put", big.string(), ":"}, steps.Log("put.log"), limit);
      },
      [&] { return SameContents(big, terminal / "big.bin"); });
  const Run put_mount = steps.Step(
      "cp into the mount, " + size,
      [&] {
        steps.FreshTerminal(false);
        Line line(terminal, plan.baud);
        return WhileMounted(line, vork, mountpoint, [&] {
          return ProgramRun(line, {"cp", big.string(), mountpoint.string()}, limit);
        });
      },
      [&] { return SameContents(big, terminal / "big.bin"); });

  // A folder of small files, listed with ls -l on a fresh mount, then again.
  const std::string folder = std::to_string(plan.tree_files) + " files";
  // Filled inside the first listing's body; it stays a failed Run when the first listing fails or
  // never runs.
  Run second_listing;
  const Run listing = steps.Step(
      "ls -l of a folder of " + folder,
      [&] {
        // This step builds its own terminal folder instead of calling FreshTerminal: file i holds
        // 100 + i random bytes, seeded with i.
        EmptyFolder(terminal);
        fs::create_directories(terminal / "list");
        for (int i = 0; i < plan.tree_files; ++i) {
          WriteRandomFile(terminal / "list" / ("file" + std::to_string(i) + ".csv"),
                          100 + static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i));
        }
        Line line(terminal, plan.baud);
        return WhileMounted(line, vork, mountpoint, [&] {
          const std::vector<std::string> ls = {"ls", "-l", (mountpoint / "list").string()};
          Run first = ProgramRun(line, ls, limit);
          // The second ls runs on the same mount, so it shows what the mount's cache saves; Step
          // does not check its result.
          if (first.ok) second_listing = ProgramRun(line, ls, limit);
          return first;
        });
      },
      [] { return true; });

  report = "| " + size + " at " + std::to_string(plan.baud) +
           " baud, compression on | vork s | through the mount s | mount rate / vork rate | "
           "exchanges: vork, mount |\n"
           "| --- | ---: | ---: | ---: | ---: |\n";
  // Both sides move the same bytes, so the rate ratio equals vork seconds over mount seconds: 10 s
  // against 8 s gives 1.2500.
  for (const auto& [tool, mounted, label] :
       {std::tuple(get_tool, get_mount, "terminal -> PC: vork get, cp out of the mount"),
        std::tuple(put_tool, put_mount, "PC -> terminal: vork put, cp into the mount")}) {
    if (!tool.ok || !mounted.ok) {
      report += std::string("| ") + label + " | failed | | | |\n";
      continue;
    }
    report += std::string("| ") + label + " | " + Fixed(tool.seconds, 2) + " | " +
              Fixed(mounted.seconds, 2) + " | " + Fixed(tool.seconds / mounted.seconds, 4) + " | " +
              std::to_string(Total(tool)) + ", " + std::to_string(Total(mounted)) + " |\n";
  }
  report += "\n| ls -l of a folder of " + folder +
            " | s | exchanges | per entry | by command | again, from the mount's cache |\n"
            "| --- | ---: | ---: | ---: | --- | ---: |\n";
  if (listing.ok) {
    // Per entry divides all exchanges by the file count. By command lists every code except the
    // chunk codes, with files 1 so the counts stay whole.
    report += "| fresh mount | " + Fixed(listing.seconds, 2) + " | " +
              std::to_string(Total(listing)) + " | " +
              Fixed(static_cast<double>(Total(listing)) / plan.tree_files, 3) + " | " +
              OtherExchanges(listing, 1) + " | " +
              (second_listing.ok ? std::to_string(Total(second_listing)) + " exchanges, " +
                                       Fixed(second_listing.seconds, 2) + " s"
                                 : "failed") +
              " |\n";
  } else {
    report += "| fresh mount | failed | | | | |\n";
  }
  return steps.all_ok();
}

}  // namespace vork::bench
