/*
 * Runs one benchmark transfer, or a series of single-chunk exchanges, and turns it into an Outcome
 * or a Turnaround. Run and RunTurnaround number each run and catch any exception into the result's
 * problem text, then add the load average. A Vork run brings up a VorkLine, calls QMT_CopyFile and
 * subtracts wire counters and link statistics taken before from those taken after. A ZMODEM run
 * builds a bare relay, starts sz and then rz on its two ends, times the transfer to rz's close of
 * the file via inotify, and then settles both programs' exits into a problem text. Source files
 * are generated once per content and size and kept in sources_ for later runs.
 */
#include "line_bench_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "line_bench_child.h"
#include "line_bench_files.h"
#include "line_bench_line.h"
#include "protocol.h"
#include "relay.h"
#include "unique_fd.h"
#include "vork.h"

namespace vork::bench {

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;
using std::chrono::milliseconds;

constexpr int kBenchCom = 47;
constexpr std::int32_t kDefaultResponseMs = 5000;
constexpr std::int32_t kDefaultRetries = 3;
// Unsigned so it matches the byte counts QMT_WriteFile and QMT_ReadFile take and report in
// `moved`.
constexpr auto kChunkBytes = static_cast<std::uint32_t>(vork::link::kChunkBytes);
constexpr std::uint32_t kCreateAccess = 0xC0000000;  // read and write
constexpr std::uint32_t kOpenMode = 2;
// sz and rz may take this long beyond three times the line time before
// the run counts as hung.
constexpr milliseconds kZmodemSlack{30'000};
// How long sz may take to end once rz has closed the file; when the file never closed, sz gets no
// extra time at all.
constexpr milliseconds kSenderEndLimit{10'000};
// How long rz may take to end once sz has: its last word crosses the line in
// milliseconds at any speed the benchmark uses.
constexpr milliseconds kReceiverEndGrace{2'000};

// Passes its own size so the library fills this layout; callers take one snapshot before and one
// after a copy and subtract them, leaving only that copy's counts.
VorkLinkStatistics LinkStatistics() {
  VorkLinkStatistics s{};
  QMT_GetLinkStatistics(&s, sizeof s);
  return s;
}

// Vork's link from QMT_VorkInit to QMT_VorkUninit.
class VorkSession {
 public:
  // open_ keeps whether QMT_VorkInit answered 1; fast recovery and time-outs are set either way,
  // since the destructor resets them regardless.
  VorkSession(int baud, bool compress, bool fast_recovery, int retries)
      : open_(QMT_VorkInit(kBenchCom, baud, compress ? 1 : 0) == 1) {
    QMT_SetFastRecovery(fast_recovery ? 1 : 0);
    QMT_SetTimeouts(kDefaultResponseMs, retries);
  }
  // Resets fast recovery and time-outs to the defaults, so a later session does not inherit this
  // run's settings even when init failed.
  ~VorkSession() {
    QMT_VorkUninit();
    QMT_SetFastRecovery(0);
    QMT_SetTimeouts(kDefaultResponseMs, kDefaultRetries);
  }
  VorkSession(const VorkSession&) = delete;
  VorkSession& operator=(const VorkSession&) = delete;
  [[nodiscard]] bool open() const { return open_; }

 private:
  bool open_;
};

// A fresh simulated line with Vork's link open on its PC end, the terminal
// found answering. Throws std::runtime_error when any of that fails; taken
// down in reverse order.
class VorkLine {
 public:
  // Order matters: line_ exists first, then VORK_COM<kBenchCom> is set to the PC device, then the
  // session opens. QMT_GetVersion is the probe that the terminal answers, and ClearLog then drops
  // that probe so it is not counted among exchanges or repeats.
  VorkLine(const std::filesystem::path& root, int baud, bool compress, bool fast_recovery = false,
           double flips = 0, int retries = kDefaultRetries)
      : line_(root, baud, flips) {
    ::setenv(("VORK_COM" + std::to_string(kBenchCom)).c_str(), line_.pc_device().c_str(), 1);
    session_.emplace(baud, compress, fast_recovery, retries);
    std::uint32_t version[3] = {};
    if (!session_->open() || QMT_GetVersion(version) != 1) {
      throw std::runtime_error("the terminal does not answer");
    }
    line_.terminal().ClearLog();
  }

  [[nodiscard]] const linesim::Relay& relay() const { return line_.relay(); }
  [[nodiscard]] const termsim::Simulator& terminal() const { return line_.terminal(); }

 private:
  SimulatedLine line_;
  std::optional<VorkSession> session_;  // last: closed first
};

// O_CLOEXEC keeps the descriptor out of any exec'd child unless it is handed on explicitly; the
// 0644 mode only applies when O_CREAT is given. Throws with errno on failure.
UniqueFd OpenForChild(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  return fd;
}

// Removes and recreates the folder, so no file from an earlier run blocks copy_file (which fails
// on an existing target) or is taken for the arrived file.
void EmptyFolder(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Side A is the PC, so a_to_b bytes entering the line are wire_out and b_to_a bytes are wire_back;
// flips and overruns are summed over both directions.
void TakeWire(Outcome& out, const linesim::Counters& before, const linesim::Counters& after) {
  out.wire_out = after.a_to_b.bytes_in - before.a_to_b.bytes_in;
  out.wire_back = after.b_to_a.bytes_in - before.b_to_a.bytes_in;
  out.flips =
      (after.a_to_b.flips - before.a_to_b.flips) + (after.b_to_a.flips - before.b_to_a.flips);
  out.overruns = (after.a_to_b.overruns - before.a_to_b.overruns) +
                 (after.b_to_a.overruns - before.b_to_a.overruns);
}

// Ten bits per byte on the line: 1152 bytes at 115200 baud take 0.1 s.
double LineSeconds(std::uint64_t bytes, int baud) {
  return static_cast<double>(bytes) * 10.0 / baud;
}

std::vector<std::byte> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Sized from file_size; a read that falls short of it leaves the stream failed and throws.
  std::vector<std::byte> bytes(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

// Each kSetFilePosToPre request the terminal logged is counted as one chunk sent again.
std::uint64_t CountRepeats(const termsim::Simulator& terminal) {
  std::uint64_t repeats = 0;
  for (const termsim::LoggedRequest& request : terminal.Requests()) {
    if (request.code == static_cast<std::uint16_t>(link::Command::kSetFilePosToPre)) ++repeats;
  }
  return repeats;
}

// Predicate for Relay::WaitUntil: true once nothing is in flight in either direction.
bool LineIdle(const linesim::Counters& c) {
  return c.a_to_b.in_flight == 0 && c.b_to_a.in_flight == 0;
}

// Splits PATH at ':' (or "/usr/bin:/bin" when it is unset). With "/a:/b": end 2 gives "/a", start
// 3 and end 5 give "/b", start 6 ends the loop; the `<=` makes sure the last entry is tried.
// Returns empty when no entry holds an executable `program`.
std::string FindInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::filesystem::path candidate =
        std::filesystem::path(folders.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Notes when a file in a folder is closed after writing: the moment rz has
// the whole file, whatever its closing handshake does afterwards.
class CloseWatch {
 public:
  // A non-blocking inotify watch for IN_CLOSE_WRITE on the folder. It must exist before the
  // children start, since inotify reports nothing that happened before the watch was added.
  CloseWatch(const std::filesystem::path& folder, std::string name)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), folder.c_str(), IN_CLOSE_WRITE) < 0) {
      throw std::system_error(errno, std::generic_category(), "inotify");
    }
  }

  // Waits until the file was closed after writing (its time), `ender` has
  // ended without that, or `deadline` passed (nothing in both cases).
  std::optional<Clock::time_point> Wait(const ChildProcess& ender, Clock::time_point deadline) {
    // Drains queued events first, then polls the watch and the child's end descriptor for the time
    // left. EINTR retries, while a timeout or error gives nothing. If only the child ended, one
    // last drain catches a close that came at the same moment.
    for (;;) {
      if (Closed()) return Clock::now();
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {ender.ended_fd(), POLLIN, 0}};
      // Rounded up so a deadline 0.4 ms away still waits 1 ms; a deadline already past is clamped
      // to 0 below.
      const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
      const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      if ((fds[0].revents & POLLIN) == 0) {
        return Closed() ? std::optional(Clock::now()) : std::nullopt;
      }
    }
  }

 private:
  // Reads the queued events; true when one is the close of our file.
  bool Closed() {
    // Reads until read returns 0 or less, which on this non-blocking descriptor means the queue is
    // empty, so all queued events are consumed. Each record is a header followed by `len` name
    // bytes padded with NULs, so the name compares as a C string; memcpy copies the header out of
    // the byte buffer.
    alignas(inotify_event) char buffer[4096];
    bool found = false;
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got <= 0) return found;
      for (ssize_t at = 0; at < got;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + static_cast<ssize_t>(sizeof event);
        if (event.len > 0 && name_ == name) found = true;
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }

  UniqueFd fd_;
  std::string name_;
};

}  // namespace

// First field of /proc/loadavg; -1 when the file is missing or does not start with a number.
double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one_minute = -1;
  in >> one_minute;
  return in ? one_minute : -1;
}

// Both paths or neither, so a caller need test only one.
std::pair<std::string, std::string> FindZmodemPrograms() {
  std::string sz = FindInPath("sz");
  std::string rz = FindInPath("rz");
  if (sz.empty() || rz.empty()) return {};
  return {sz, rz};
}

// pc_ and terminal_ are not created here: each run empties and recreates them.
CaseRunner::CaseRunner(std::filesystem::path work)
    : work_(std::move(work)), pc_(work_ / "pc"), terminal_(work_ / "terminal") {
  std::filesystem::create_directories(work_ / "files");
  std::filesystem::create_directories(work_ / "logs");
}

// Every file is written with the same seed. The returned reference stays valid later, because
// std::map never moves its elements on insert.
const std::filesystem::path& CaseRunner::Source(Content content, std::uint64_t bytes) {
  const auto key = std::make_pair(content, bytes);
  if (const auto found = sources_.find(key); found != sources_.end()) return found->second;
  const std::string size = std::to_string(bytes);
  std::filesystem::path path;
  if (content == Content::kRandom) {
    path = work_ / "files" / ("random-" + size + ".bin");
    WriteRandomFile(path, bytes, 20261211);
  } else {
    path = work_ / "files" / ("scans-" + size + ".csv");
    WriteScanRecordFile(path, bytes, 20261211);
  }
  return sources_.emplace(key, path).first->second;
}

// Prefixed with the run number, so run 3's rz log is logs/3-rz.log.
std::filesystem::path CaseRunner::Log(const std::string& name) const {
  return work_ / "logs" / (std::to_string(run_number_) + "-" + name + ".log");
}

Outcome CaseRunner::Run(const Case& what) {
  // Increased before the run, so the Log names used inside it carry this run's number.
  ++run_number_;
  Outcome out;
  try {
    out = what.tool == Tool::kVork ? RunVork(what) : RunZmodem(what);
  } catch (const std::exception& e) {
    // A fresh Outcome: counts gathered before the exception are dropped and only the case and the
    // message remain.
    out = Outcome{};
    out.what = what;
    out.problem = e.what();
  }
  out.load_average = LoadAverage();
  return out;
}

Outcome CaseRunner::RunVork(const Case& what) {
  Outcome out;
  out.what = what;
  const std::filesystem::path& source = Source(what.content, what.bytes);
  EmptyFolder(pc_);
  EmptyFolder(terminal_);

  const VorkLine line(terminal_, what.baud, what.compress, what.fast_recovery, what.flips,
                      what.retries);
  const linesim::Relay& relay = line.relay();
  const Route route = VorkRoute(what.direction, source);
  const linesim::Counters before = relay.counters();
  const VorkLinkStatistics link_before = LinkStatistics();
  const auto start = Clock::now();
  const bool copied = QMT_CopyFile(route.from.c_str(), route.to.c_str(), 0) == 1;
  out.seconds = Seconds(Clock::now() - start);
  // Error text taken right after the call, before any other library call can change the last
  // error.
  const std::string reason = copied ? std::string() : QMT_ErrorText(QMT_GetLastError());
  const VorkLinkStatistics link_after = LinkStatistics();
  TakeWire(out, before, relay.counters());
  out.exchanges = line.terminal().Requests().size();
  out.repeats = CountRepeats(line.terminal());
  out.timeouts = link_after.timeouts - link_before.timeouts;
  out.early_attempts = link_after.early_attempts - link_before.early_attempts;
  out.damaged_answers = link_after.damaged_answers - link_before.damaged_answers;
  // Frames refused for any of the five reasons the statistics keep apart.
  const auto dropped = [](const VorkLinkStatistics& s) {
    return s.dropped_check + s.dropped_length + s.dropped_decompress + s.dropped_body_length +
           s.dropped_cut;
  };
  out.dropped = dropped(link_after) - dropped(link_before);

  // Three results: the copy failed; the copy reported success but the file differs (silent); or
  // ok.
  if (!copied) {
    out.problem = "QMT_CopyFile returned 0: " + reason;
  } else if (!SameContents(source, route.arrived)) {
    out.problem = "reported done, but the file differs from the source";
    out.silent = true;
  } else {
    out.ok = true;
  }
  return out;
}

CaseRunner::Route CaseRunner::VorkRoute(Direction direction,
                                        const std::filesystem::path& source) const {
  const std::string name = source.filename().string();
  const std::string remote = "QMT:\\" + name;
  // To the terminal: the local source goes to "QMT:\name" and arrives in the folder the terminal
  // serves. To the PC, the source is first placed in that folder.
  if (direction == Direction::kToTerminal) return {source.string(), remote, terminal_ / name};
  // A file the terminal already holds.
  std::filesystem::copy_file(source, terminal_ / name);
  return {remote, (pc_ / name).string(), pc_ / name};
}

Outcome CaseRunner::RunZmodem(const Case& what) {
  Outcome out;
  out.what = what;
  const auto [sz, rz] = FindZmodemPrograms();
  if (sz.empty()) {
    out.problem = "sz or rz not found (Debian package lrzsz)";
    return out;
  }
  const std::filesystem::path& source = Source(what.content, what.bytes);
  const std::string name = source.filename().string();
  EmptyFolder(pc_);
  EmptyFolder(terminal_);

  const linesim::Relay relay(LineConfig(what.baud, what.flips));
  // sz and rz make their terminals raw themselves; blocking descriptors, as
  // on a shell's terminal.
  const UniqueFd pc_end = OpenForChild(relay.path_a(), O_RDWR | O_NOCTTY);
  const UniqueFd terminal_end = OpenForChild(relay.path_b(), O_RDWR | O_NOCTTY);
  const bool to_terminal = what.direction == Direction::kToTerminal;
  const int sender_end = to_terminal ? pc_end.get() : terminal_end.get();
  const int receiver_end = to_terminal ? terminal_end.get() : pc_end.get();
  const std::filesystem::path sender_folder = to_terminal ? source.parent_path() : terminal_;
  const std::filesystem::path receiver_folder = to_terminal ? terminal_ : pc_;
  if (!to_terminal) std::filesystem::copy_file(source, terminal_ / name);
  const UniqueFd sz_log = OpenForChild(Log("sz"), O_WRONLY | O_CREAT | O_TRUNC);
  const UniqueFd rz_log = OpenForChild(Log("rz"), O_WRONLY | O_CREAT | O_TRUNC);

  // With 1,048,576 bytes at 115200 baud the line time is 91,022 ms, so the deadline lies about 303
  // s ahead.
  const auto line_time =
      milliseconds(what.bytes * 10 * 1000 / static_cast<std::uint64_t>(what.baud));
  const auto deadline = Clock::now() + 3 * line_time + kZmodemSlack;
  // Created before either child starts, so rz's close cannot come before the watch exists.
  CloseWatch watch(receiver_folder, name);
  const linesim::Counters before = relay.counters();
  const auto start = Clock::now();
  // The sender first: the receiver's opening invitation then finds it
  // listening, and nothing waits for a repeat.
  std::vector<std::string> sz_args = {sz, "-b"};
  if (what.zmodem_window > 0) {
    sz_args.insert(sz_args.end(), {"-w", std::to_string(what.zmodem_window)});
  }
  sz_args.push_back(name);
  ChildProcess sender({sz_args, sender_folder, sender_end, sender_end, sz_log.get()});
  ChildProcess receiver(
      {{rz, "-b", "-y"}, receiver_folder, receiver_end, receiver_end, rz_log.get()});
  const auto closed = watch.Wait(receiver, deadline);
  if (closed) out.seconds = Seconds(*closed - start);
  // Once the file has closed, sz gets up to 10 s and rz 2 s to end; otherwise neither gets any
  // more time.
  const auto sent = sender.Wait(closed ? kSenderEndLimit : milliseconds(0));
  auto received = receiver.Wait(closed ? kReceiverEndGrace : milliseconds(0));
  // File complete and sz ended with 0 while rz still waits: rz is ended here and counted as ending
  // with 0, so ZmodemProblem lets the run pass.
  if (closed && sent == 0 && !received) {
    receiver.Terminate();
    out.rz_cut_short = true;
    received = 0;
  }
  (void)relay.WaitUntil(LineIdle, milliseconds(1000));
  TakeWire(out, before, relay.counters());

  // Only a run with no problem is compared byte for byte; a difference there counts as silent
  // damage.
  out.problem = ZmodemProblem(closed.has_value(), sent, received);
  if (out.problem.empty() && !SameContents(source, receiver_folder / name)) {
    out.problem = "reported done, but the received file differs from the source";
    out.silent = true;
  }
  out.ok = out.problem.empty();
  return out;
}

Turnaround CaseRunner::RunTurnaround(Direction direction, bool compress, int baud, int chunks) {
  ++run_number_;
  Turnaround out;
  out.direction = direction;
  out.compress = compress;
  out.baud = baud;
  try {
    MeasureTurnaround(out, chunks);
  } catch (const std::exception& e) {
    out.problem = e.what();
  }
  out.ok = out.problem.empty();
  out.load_average = LoadAverage();
  return out;
}

void CaseRunner::MeasureTurnaround(Turnaround& out, int chunks) {
  const std::filesystem::path& source =
      Source(Content::kRandom, static_cast<std::uint64_t>(chunks) * kChunkBytes);
  const std::string name = source.filename().string();
  const std::string remote = "QMT:\\" + name;
  const std::vector<std::byte> data = ReadWhole(source);
  std::vector<std::byte> back(data.size());
  EmptyFolder(pc_);
  EmptyFolder(terminal_);
  const bool to_terminal = out.direction == Direction::kToTerminal;
  if (!to_terminal) std::filesystem::copy_file(source, terminal_ / name);

  // Opened after the file is placed in the terminal's folder, so a read run finds it there.
  const VorkLine line(terminal_, out.baud, out.compress);
  const std::int32_t handle = to_terminal ? QMT_CreateFile(remote.c_str(), kCreateAccess)
                                          : QMT_OpenFile(remote.c_str(), kOpenMode);
  if (handle == -1) throw std::runtime_error("cannot open " + remote + " on the terminal");
  // Cast only after the -1 check.
  const auto remote_handle = static_cast<std::uint32_t>(handle);
  for (std::size_t at = 0; at < data.size(); at += kChunkBytes) {
    const linesim::Counters before = line.relay().counters();
    const auto start = Clock::now();
    std::uint32_t moved = 0;
    const bool done = to_terminal
                          ? QMT_WriteFile(remote_handle, data.data() + at, kChunkBytes, &moved) == 1
                          : QMT_ReadFile(remote_handle, back.data() + at, kChunkBytes, &moved) == 1;
    const double seconds = Seconds(Clock::now() - start);
    const linesim::Counters after = line.relay().counters();
    // A failed or short exchange throws, and RunTurnaround records it as the problem.
    if (!done || moved != kChunkBytes) throw std::runtime_error("a chunk exchange failed");
    const std::uint64_t wire = (after.a_to_b.bytes_in - before.a_to_b.bytes_in) +
                               (after.b_to_a.bytes_in - before.b_to_a.bytes_in);
    // The gap is the call's time minus the line time of both directions' bytes: 1100 bytes at
    // 115200 baud take 95.5 ms, so a 100 ms call leaves a gap of 4.5 ms.
    out.gap_ms.push_back((seconds - LineSeconds(wire, out.baud)) * 1000);
  }
  QMT_CloseFile(remote_handle);
  out.repeats = CountRepeats(line.terminal());
  // Written chunks are checked in the terminal's folder; read chunks are compared with the buffer
  // they filled.
  const bool intact = to_terminal ? SameContents(source, terminal_ / name) : back == data;
  if (!intact) out.problem = "the chunks that arrived differ from those sent";
}

std::string CaseRunner::ZmodemProblem(bool file_closed, std::optional<int> sent,
                                      std::optional<int> received) const {
  // Checked in order: the file's completion first, then rz's end, then sz's, so the first cause
  // found is the one reported.
  if (!file_closed) return "rz did not complete the file (see " + Log("rz").string() + ")";
  if (!received) return "rz did not end (see " + Log("rz").string() + ")";
  if (*received != 0) return "rz ended with " + DescribeStatus(*received);
  if (!sent) return "sz did not end (see " + Log("sz").string() + ")";
  if (*sent != 0) return "sz ended with " + DescribeStatus(*sent);
  return {};
}

}  // namespace vork::bench
