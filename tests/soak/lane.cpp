/*
 * Runs one soak lane's batches. Each batch builds a fresh Relay from the cell's faults and the
 * batch seed, publishes it in the lane's Watch, starts the terminal simulator on the relay's B
 * device, opens Vork on the lane's COM number, and then copies the jobs in turn. Copy times each
 * call, counts its attempts from the call context's sequence numbers, takes the relay's counter
 * difference over the copy, and classifies the result by reading back the received file. After
 * each copy the terminal folder is compared with the snapshot taken in the constructor, and other
 * changed files are rewritten from the corpus. Terminal, Watched, Copying and the local Closing
 * tie the simulator, the monitor's state and Vork's link to scopes, so each is undone even when a
 * copy throws.
 */
#include "lane.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "copy_engine.h"
#include "remote_calls.h"
#include "serial_port.h"
#include "simulator.h"

namespace vork::soak {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Subtracts two counter snapshots field by field in each direction, so a record holds only what
// the line did during one copy; for example, 12 flips after and 9 before give 3.
linesim::Counters Minus(const linesim::Counters& after, const linesim::Counters& before) {
  auto minus = [](const linesim::DirectionCounters& a, const linesim::DirectionCounters& b) {
    linesim::DirectionCounters d = a;
    d.bytes_in -= b.bytes_in;
    d.bytes_out -= b.bytes_out;
    d.flips -= b.flips;
    d.drops -= b.drops;
    d.noise_bytes -= b.noise_bytes;
    d.noise_bursts -= b.noise_bursts;
    d.overruns -= b.overruns;
    return d;
  };
  return {minus(after.a_to_b, before.a_to_b), minus(after.b_to_a, before.b_to_a)};
}

// The simulator on device B, for one batch.
class Terminal {
 public:
  // Opens the relay's B device and sets it to the lane's baud. Only after both steps succeed is
  // the descriptor released to the simulator, which serves the terminal folder. A failed open or
  // configure throws runtime_error, which RunBatch passes on as a harness failure.
  Terminal(const fs::path& root, const std::string& device, int baud)
      : simulator_({root, termsim::AnswerCompression::kMirror}) {
    link::SerialPort::OpenError error{};
    link::SerialPort port = link::SerialPort::Open(device, error);
    if (!port.valid()) throw std::runtime_error("cannot open " + device);
    if (!port.Configure(baud)) throw std::runtime_error("cannot configure " + device);
    simulator_.Start(port.Release());
  }
  // Stopping the simulator here lets RunBatch end it before the Relay that carries its device is
  // destroyed.
  ~Terminal() { simulator_.Stop(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

 private:
  termsim::Simulator simulator_;
};

// Publishes the batch's relay to the monitor for as long as it exists.
class Watched {
 public:
  // The pointer is set and cleared under the mutex the monitor locks, so the monitor sees either
  // null or a relay that is still alive. This holds because Watched is declared after the Relay in
  // RunBatch and is therefore destroyed first.
  Watched(Watch& watch, const linesim::Relay& relay) : watch_(watch) {
    std::lock_guard lock(watch_.mutex);
    watch_.relay = &relay;
  }
  ~Watched() {
    std::lock_guard lock(watch_.mutex);
    watch_.relay = nullptr;
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  Watch& watch_;
};

class Copying {
 public:
  // The description is stored under the mutex because the monitor prints it. Incrementing started
  // restarts the monitor's stall clock for each new copy, and copying stays true until this scope
  // ends, whether CopyFile returns or throws.
  Copying(Watch& watch, std::string what) : watch_(watch) {
    {
      std::lock_guard lock(watch_.mutex);
      watch_.what = std::move(what);
    }
    ++watch_.started;
    watch_.copying = true;
  }
  ~Copying() { watch_.copying = false; }
  Copying(const Copying&) = delete;
  Copying& operator=(const Copying&) = delete;

 private:
  Watch& watch_;
};

// %g keeps rates short in the description: 0.0003 prints as 0.0003 and 1e-5 as 1e-05.
std::string RateText(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", rate);
  return text;
}

}  // namespace

// Sets each rate the kind names, and all three for mix; for example, flip at 1e-5 sets only
// faults.flip and leaves drop and noise at their FaultRates defaults. Any other kind throws
// invalid_argument. For none the rate is forced to 0, so every clean cell falls into one report
// row whatever rate it was given.
Cell MakeCell(const std::string& kind, double rate, bool compress) {
  Cell cell{kind, rate, compress, {}};
  const bool mix = kind == "mix";
  if (kind == "flip" || mix) cell.faults.flip = rate;
  if (kind == "drop" || mix) cell.faults.drop = rate;
  if (kind == "noise" || mix) cell.faults.noise = rate;
  if (kind != "none" && kind != "flip" && kind != "drop" && kind != "noise" && !mix) {
    throw std::invalid_argument("unknown fault kind " + kind);
  }
  if (kind == "none") cell.rate = 0;
  return cell;
}

// The "?" is reached only by a value outside the three enumerators.
const char* Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kIdentical:
      return "identical";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kSilent:
      return "silent";
  }
  return "?";
}

Lane::Lane(std::string name, int com_number, fs::path folder, const Corpus& corpus,
           CallBounds bounds)
    : name_(std::move(name)),
      com_(com_number),
      folder_(std::move(folder)),
      corpus_(corpus),
      bounds_(bounds),
      ctx_(link::ExchangeTiming{bounds.response_timeout, 3}) {
  // Both sides receive the whole corpus. terminal_expected_ records the terminal side once, as the
  // state every copy is compared against and restored to.
  fs::create_directories(folder_ / "pc");
  fs::create_directories(folder_ / "terminal");
  corpus_.WriteAll(folder_ / "pc");
  corpus_.WriteAll(folder_ / "terminal");
  terminal_expected_ = Snapshot(folder_ / "terminal");
}

std::vector<CopyRecord> Lane::RunBatch(const Cell& cell, std::uint64_t batch, std::uint64_t seed,
                                       std::span<const CopyJob> jobs) {
  // The same faults apply in both directions, while the seed changes from batch to batch, so
  // batches with equal cells still see different fault sequences.
  linesim::RelayConfig config;
  config.baud = bounds_.baud;
  config.seed = seed;
  config.a_to_b.faults = cell.faults;
  config.b_to_a.faults = cell.faults;
  // a_link is the path that VORK_COM<n> names, so when Vork opens COM<n> it reaches this batch's
  // relay.
  config.a_link = line_link().string();
  linesim::Relay relay(config);
  Watched watched(watch_, relay);
  // Locals are destroyed in reverse order: Vork's link closes first, then the simulator stops,
  // then the relay is unpublished from the Watch, and last the relay itself goes.
  Terminal terminal(folder_ / "terminal", relay.path_b(), bounds_.baud);

  // A result other than 1 is treated as a harness failure and thrown, so the batch yields no
  // records rather than a column of failed copies.
  if (api::VorkInit(ctx_, com_, bounds_.baud, cell.compress ? 1 : 0).value != 1) {
    throw std::runtime_error(name_ + ": Vork cannot open COM" + std::to_string(com_));
  }
  // The link goes before the line it is open on, also when a copy throws.
  struct Closing {
    link::CallContext& ctx;
    ~Closing() { (void)api::VorkUninit(ctx); }
  } closing{ctx_};
  std::vector<CopyRecord> records;
  for (const CopyJob& job : jobs) records.push_back(Copy(cell, batch, job, relay));
  return records;
}

CopyRecord Lane::Copy(const Cell& cell, std::uint64_t batch, const CopyJob& job,
                      const linesim::Relay& relay) {
  // at() throws out_of_range for a job index beyond the corpus.
  const CorpusFile& file = corpus_.files().at(job.file);
  CopyRecord record;
  record.lane = name_;
  record.batch = batch;
  record.cell = cell;
  record.job = job;
  record.file = file.name;
  record.content = file.content;
  record.size = file.bytes.size();
  record.max_attempts = bounds_.MaxAttempts(job.direction, file.bytes.size());

  const bool to_terminal = job.direction == Direction::kToTerminal;
  const std::string terminal_name = to_terminal ? "up-" + file.name : file.name;
  const fs::path received_at =
      to_terminal ? folder_ / "terminal" / terminal_name : folder_ / "pc" / ("down-" + file.name);
  const std::string remote = "QMT:\\" + terminal_name;
  const std::string local =
      to_terminal ? (folder_ / "pc" / file.name).string() : received_at.string();
  std::error_code ignored;
  // Removing any leftover target first means a stale file cannot pass for a received one.
  fs::remove(received_at, ignored);

  const auto counters_before = relay.counters();
  // Attempts are taken as the number of sequence numbers the call context used between these two
  // reads.
  const std::uint32_t sequence_before = ctx_.CurrentSequence();
  std::int32_t result = 0;
  const auto started = Clock::now();
  {
    Copying copying(watch_, name_ + " " + Name(job.direction) + " " + file.name + " (" + cell.kind +
                                " " + RateText(cell.rate) +
                                (cell.compress ? ", compressed)" : ")"));
    result = to_terminal ? api::CopyFile(ctx_, local.c_str(), remote.c_str()).value
                         : api::CopyFile(ctx_, remote.c_str(), local.c_str()).value;
  }
  record.duration = std::chrono::duration_cast<Milliseconds>(Clock::now() - started);
  record.attempts = ctx_.CurrentSequence() - sequence_before;
  // The bound is derived from the attempts actually made, so a copy with many retries is allowed
  // proportionally more time.
  record.bound = bounds_.ForAttempts(record.attempts);
  record.line = Minus(relay.counters(), counters_before);

  // A CopyFile result of 0 is a reported failure. Any other result counts as success, and the
  // target is read back and compared. A target that cannot be read is compared as no bytes at all.
  if (result == 0) {
    record.outcome = Outcome::kFailed;
  } else {
    const auto received = ReadWhole(received_at);
    record.difference = Compare(file.bytes, received ? *received : std::vector<std::byte>{});
    record.outcome = record.difference ? Outcome::kSilent : Outcome::kIdentical;
  }
  // Removing the target again keeps it out of the next copy's snapshot comparison.
  fs::remove(received_at, ignored);

  // Anything else on the terminal that changed was hit by a request that
  // arrived damaged and was taken for another (a name or a handle).
  const auto now = Snapshot(folder_ / "terminal");
  // The comparison excludes terminal_name, so only files other than this copy's own target count
  // as collateral.
  record.collateral = Changes(terminal_expected_, now, terminal_name);
  if (!record.collateral.empty()) RestoreTerminal(record.collateral);
  return record;
}

// Each named entry, whether file or folder, is removed and then rewritten from the corpus file of
// the same name. A name the corpus lacks, such as a file a damaged request created, stays removed.
void Lane::RestoreTerminal(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::error_code ignored;
    fs::remove_all(folder_ / "terminal" / name, ignored);
    for (const CorpusFile& file : corpus_.files()) {
      if (file.name == name) WriteWhole(folder_ / "terminal" / name, file.bytes);
    }
  }
}

}  // namespace vork::soak
