/*
 * Plays the terminal's side of a serial link on one thread. Impl is the ByteSource behind a
 * FrameReceiver: ReadFirst waits between frames on the line, the stop wakeup and the command
 * wakeup, and ReadMore fetches the rest of a frame. Each complete request is counted and logged,
 * matched against the faults, answered by TerminalService, then framed, possibly compressed,
 * distorted and written at once, later or after an in-order pause. Other threads share the
 * mutex-guarded log, counters, faults and command queue; their raw writes run on the serving
 * thread between frames. Start adopts the line and starts the thread; Stop ends it and fails
 * queued commands.
 */
#include "simulator.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <map>
#include <random>

#include "compression.h"
#include "frame_codec.h"
#include "serial_port.h"
#include "terminal_service.h"
#include "wire.h"

namespace vork::termsim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ReadMore waits at most kFrameGap for more bytes of a frame that has begun; each Write has
// kWriteBudget to finish before it gives up.
constexpr milliseconds kFrameGap{200};
constexpr milliseconds kWriteBudget{2000};

// Flips one bit of a body byte from the middle of the frame on, choosing a
// byte that travels bare before and after, so the frame keeps its shape and
// only its check byte tells.
void CorruptFrame(std::span<std::byte> frame) {
  // Set after an escape prefix, so the byte after it is skipped: it is never picked and never
  // flipped.
  bool escaped = false;
  // The first and last bytes of the frame are never touched.
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (frame[i] == link::kEscapePrefix) {
      escaped = true;
      continue;
    }
    const std::byte flipped = frame[i] ^ std::byte{0x01};
    // For a 20-byte frame the threshold is 3 + 16/2 = 11, so the first bare byte at index 11 or
    // later is flipped. Both the old and the flipped value must travel bare, so the escaping and
    // the frame length stay the same; when no byte qualifies, the frame goes out unchanged.
    if (i >= 3 + (frame.size() - 4) / 2 && !link::MustEscape(frame[i]) &&
        !link::MustEscape(flipped)) {
      frame[i] = flipped;
      return;
    }
  }
}

// The whole text must be an integer: empty text, a leading '+', trailing characters and values
// beyond int all give nothing; a leading '-' is accepted.
std::optional<int> ToInt(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// request_number takes precedence; without it, code -1 matches every request, and otherwise the
// code must be equal and occurrence either 0 (every one) or exactly the count. For example
// code=0#1 matches only when occurrence_of_code is 1.
bool Fault::Matches(std::uint32_t number, std::uint16_t request_code,
                    std::uint32_t occurrence_of_code) const {
  if (request_number != 0) return number == request_number;
  if (code < 0) return true;
  if (request_code != code) return false;
  return occurrence == 0 || occurrence == occurrence_of_code;
}

// Splits at the first '@' or ':' into KIND[=VALUE] and the selector. "late=6000:code=0#1" gives
// head "late=6000" and where ":code=0#1": kind kLate, value 6000, code 0, occurrence 1. Without
// '=' the value stays -1, the default; "@*" keeps request_number 0 and code -1, which match every
// request.
std::optional<Fault> ParseFault(std::string_view text) {
  static const std::map<std::string_view, Fault::Kind> kKinds = {
      {"drop", Fault::Kind::kDrop},
      {"ignore", Fault::Kind::kIgnore},
      {"wronglen", Fault::Kind::kWrongLength},
      {"bodylen", Fault::Kind::kBodyLength},
      {"stale", Fault::Kind::kStale},
      {"late", Fault::Kind::kLate},
      {"split", Fault::Kind::kSplit},
      {"noise", Fault::Kind::kNoise},
      {"claim", Fault::Kind::kClaim},
      {"corrupt", Fault::Kind::kCorrupt}};
  const std::size_t selector = text.find_first_of("@:");
  if (selector == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, selector);
  std::string_view where = text.substr(selector);
  Fault fault;
  const std::size_t equals = head.find('=');
  // With no '=', substr(0, npos) is the whole head.
  const auto kind = kKinds.find(head.substr(0, equals));
  if (kind == kKinds.end()) return std::nullopt;
  fault.kind = kind->second;
  if (equals != std::string_view::npos) {
    const auto value = ToInt(head.substr(equals + 1));
    if (!value) return std::nullopt;
    fault.value = *value;
  }
  if (where == "@*") return fault;
  // where is never empty here, since it starts at the selector character.
  if (where.front() == '@') {
    const auto number = ToInt(where.substr(1));
    if (!number || *number <= 0) return std::nullopt;
    fault.request_number = static_cast<std::uint32_t>(*number);
    return fault;
  }
  // Anything not starting with '@' must start with ":code=".
  if (where.substr(0, 6) != ":code=") return std::nullopt;
  where.remove_prefix(6);
  const std::size_t hash = where.find('#');
  const auto code = ToInt(where.substr(0, hash));
  // Codes must fit the 16-bit command code; occurrences count from 1.
  if (!code || *code < 0 || *code > 0xFFFF) return std::nullopt;
  fault.code = *code;
  if (hash != std::string_view::npos) {
    const auto occurrence = ToInt(where.substr(hash + 1));
    if (!occurrence || *occurrence <= 0) return std::nullopt;
    fault.occurrence = static_cast<std::uint32_t>(*occurrence);
  }
  return fault;
}

// The request side of the FrameReceiver below: its ReadFirst and ReadMore feed frames, so all line
// reading happens on the serving thread.
struct Simulator::Impl final : link::ByteSource {
  struct Command {
    std::vector<std::byte> bytes;
    bool await_ok = false;
    milliseconds timeout{0};
    // Fulfilled once, by RunCommands after the write, or by Stop when the command never ran; the
    // calling thread blocks on its future.
    std::promise<bool> done;
  };

  // options is declared before service, so it is already set when service is built from
  // options.root.
  explicit Impl(Options o) : options(std::move(o)), service(options.root) {}

  Options options;
  TerminalService service;
  link::SerialPort line;
  platform::Wakeup stop;
  platform::Wakeup command_ready;
  std::thread thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;  // everything below, and the service's ring log
  // Notified after each logged request, for WaitForRequests.
  mutable std::condition_variable logged;
  std::vector<Fault> faults;
  std::vector<LoggedRequest> log;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::uint32_t request_count = 0;
  // Per-code counters that give the k-th occurrence for code selectors; reset with the log.
  std::map<std::uint16_t, std::uint32_t> code_counts;
  std::deque<Command> commands;

  // The serving thread's own.
  link::FrameReceiver frames{*this};
  bool serving = true;  // false once told to stop or the line is lost
  // Set by ReadFirst when a command arrives; Serve runs the queue after that pass.
  bool commands_waiting = false;
  link::Compressor compressor;
  // A fixed seed makes the noise bytes the same from run to run.
  std::mt19937 noise{20261211};
  struct Scheduled {
    Clock::time_point due;
    std::function<void()> send;
  };
  std::vector<Scheduled> scheduled;  // late answers of the default mode

  // A timeout or the stop gives 0 bytes.
  std::size_t ReadMore(std::span<std::byte> into) override {
    if (line.WaitReadable(kFrameGap, stop) != link::SerialPort::WaitResult::kReady) return 0;
    return Read(into);
  }

  // An error or end of data counts nothing and gives 0 bytes.
  std::size_t Read(std::span<std::byte> into) {
    const ssize_t got = line.ReadSome(into);
    if (got <= 0) return 0;
    Count(static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got);
  }

  void Count(std::size_t bytes) {
    std::lock_guard lock(mutex);
    bytes_read += bytes;
  }

  // A device that hung up stays readable for ever: stop instead of spinning.
  void LineLost() {
    // Ends Serve's loop after the current pass; the callback runs on the serving thread.
    serving = false;
    if (options.on_line_lost) options.on_line_lost();
  }

  // Waits up to `pause`; false when the simulator is stopping.
  bool Pause(milliseconds pause) {
    pollfd fds = {stop.fd(), POLLIN, 0};
    // poll gives 0 only on timeout, so a raised stop, or a poll error, makes this false.
    return ::poll(&fds, 1, static_cast<int>(pause.count())) == 0;
  }

  bool Write(std::span<const std::byte> bytes) {
    // Bytes are counted only after the whole write succeeded.
    if (!line.WriteAll(bytes, Clock::now() + kWriteBudget, stop)) return false;
    std::lock_guard lock(mutex);
    bytes_written += bytes.size();
    return true;
  }

  // Between frames: waits for the line, the stop or a command.
  std::size_t ReadFirst(std::span<std::byte> into) override {
    pollfd fds[3] = {
        {line.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {command_ready.fd(), POLLIN, 0}};
    // PollTimeout bounds the wait so a scheduled answer that falls due wakes the loop.
    const int ready = ::poll(fds, 3, PollTimeout());
    if (ready < 0) {
      // On EINTR the loop simply tries again; any other poll error ends the serving.
      if (errno != EINTR) serving = false;
      return 0;
    }
    if (ready == 0) return 0;  // a scheduled answer is due
    // The stop is checked before commands and the line, so it wins when several are ready.
    if (fds[1].revents != 0) {
      serving = false;
      return 0;
    }
    if (fds[2].revents != 0) {
      commands_waiting = true;
      return 0;
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t got = line.ReadSome(into);
      // A read error means the line is lost; a read of 0 bytes counts nothing.
      if (got < 0) {
        LineLost();
        return 0;
      }
      Count(static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
    // Ready without POLLIN means a hang-up or error.
    if (fds[0].revents != 0) LineLost();
    return 0;
  }

  // Each pass reads at most one frame, then sends the due scheduled answers, then runs waiting
  // commands; it ends once stopping is set or serving is false.
  void Serve() {
    while (!stopping && serving) {
      if (frames.Next()) Handle(frames.message(), frames.was_compressed());
      SendDue();
      if (commands_waiting) {
        commands_waiting = false;
        RunCommands();
      }
    }
  }

  void RunCommands() {
    // Cleared before the queue is drained, so a command queued after this point wakes the next
    // poll or is taken by this loop.
    command_ready.Clear();
    for (;;) {
      Command command;
      {
        std::lock_guard lock(mutex);
        if (commands.empty()) return;
        // Taken under the lock but written without it: Write takes the mutex itself for its
        // counters, and other threads can queue meanwhile.
        command = std::move(commands.front());
        commands.pop_front();
      }
      const bool written = Write(command.bytes);
      // A raw write reports only whether it was written; a one-key request also needs the reply.
      command.done.set_value(written && (!command.await_ok || AwaitOk(command.timeout)));
    }
  }

  // Reads raw bytes until the deadline and looks for "ok" in all of them together, so "o" and "k"
  // arriving in separate reads still match. The bytes are counted but not parsed as frames;
  // frames.Discard() follows either way.
  bool AwaitOk(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string seen;
    std::array<std::byte, 256> buffer;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      if (line.WaitReadable(left, stop) != link::SerialPort::WaitResult::kReady) break;
      const std::size_t got = Read(buffer);
      seen.append(reinterpret_cast<const char*>(buffer.data()), got);
      if (seen.find("ok") != std::string::npos) {
        frames.Discard();
        return true;
      }
    }
    frames.Discard();
    return false;
  }

  void Handle(std::span<const std::byte> message, bool compressed) {
    // Only request messages with a full header are handled; anything else is neither logged nor
    // counted.
    if (message.size() < link::kHeaderBytes || message[0] != link::kTypeRequest) return;
    const link::MessageHeader header = link::ReadHeader(message);
    const auto payload = message.subspan(link::kHeaderBytes);
    std::vector<Fault> active;
    std::vector<std::byte> answer;
    {
      std::lock_guard lock(mutex);
      // The number and occurrence are taken before faults are checked, so ignored and dropped
      // requests count too: with drop@3, the third request is logged and carried out but not
      // answered.
      const std::uint32_t number = ++request_count;
      const std::uint32_t occurrence = ++code_counts[header.code];
      log.push_back({header.code, header.sequence, compressed, {payload.begin(), payload.end()}});
      for (const Fault& fault : faults) {
        if (fault.Matches(number, header.code, occurrence)) active.push_back(fault);
      }
      logged.notify_all();
      // Returns after logging, before the service is asked, so an ignored request is not carried
      // out.
      if (Has(active, Fault::Kind::kIgnore)) return;
      // Asked under the mutex because it also guards the service's ring log.
      answer = service.Answer(header.code, header.sequence, payload);
    }
    // claim=M makes the answer 8 + M bytes long, with M as little-endian u32 at its start:
    // claim=10 gives an 18-byte answer starting with 10. Without a value (-1) claim does nothing.
    if (const Fault* claim = Find(active, Fault::Kind::kClaim); claim && claim->value >= 0) {
      const auto m = static_cast<std::uint32_t>(claim->value);
      answer.resize(8 + m);
      link::put_u32le(answer, m);
    }
    if (const Fault* wrong = Find(active, Fault::Kind::kWrongLength)) {
      // wronglen=L resizes to exactly L bytes, cutting or padding with zero bytes; without a value
      // the answer grows by one zero byte.
      answer.resize(wrong->value >= 0 ? static_cast<std::size_t>(wrong->value) : answer.size() + 1);
    }
    const bool compress = options.compression == AnswerCompression::kAlways ||
                          (options.compression == AnswerCompression::kMirror && compressed);
    const Fault* late = Find(active, Fault::Kind::kLate);
    // A negative or missing late value means no delay.
    const milliseconds delay(late != nullptr ? std::max(late->value, 0) : 0);
    // Captures copies of the header and the active faults and takes over the answer, so it stays
    // valid when it runs after Handle returns.
    auto send = [this, header, answer = std::move(answer), compress, active] {
      Reply(header, answer, compress, active);
    };
    // The Pause blocks the serving thread, so no frames are read meanwhile; a stop during it drops
    // the answer.
    if (options.in_order) {
      // One request at a time: whatever arrives meanwhile waits its turn.
      if (!Pause(options.service_time + delay)) return;
      send();
    } else if (delay.count() > 0) {
      // The answer leaves later; other requests are served meanwhile.
      scheduled.push_back({Clock::now() + delay, std::move(send)});
    } else {
      send();
    }
  }

  void Reply(const link::MessageHeader& header, std::span<const std::byte> answer, bool compress,
             const std::vector<Fault>& active) {
    if (const Fault* stale = Find(active, Fault::Kind::kStale)) {
      // The stale answer carries sequence minus one, so sequence 0 wraps to 0xFFFF, and never has
      // a body-length change.
      SendAnswer(header.code, static_cast<std::uint16_t>(header.sequence - 1), answer, 0, compress,
                 active);
      // Without a gap, whether the right answer lands before the caller has
      // looked at the stale one is up to the scheduler.
      if (stale->value > 0 && !Pause(milliseconds(stale->value))) return;
    }
    // Checked after the stale answer, so stale with drop sends only the stale one.
    if (Has(active, Fault::Kind::kDrop)) return;
    const Fault* body = Find(active, Fault::Kind::kBodyLength);
    // bodylen without a value (-1) sends one byte fewer than the header says.
    SendAnswer(header.code, header.sequence, answer, body != nullptr ? body->value : 0, compress,
               active);
  }

  // Sends the scheduled answers whose time has come, earliest first.
  void SendDue() {
    for (;;) {
      const auto due =
          std::min_element(scheduled.begin(), scheduled.end(),
                           [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
      // The earliest is taken each time, so answers due together leave in order of their due
      // times.
      if (due == scheduled.end() || due->due > Clock::now()) return;
      auto send = std::move(due->send);
      // Removed from the list before it is sent.
      scheduled.erase(due);
      send();
    }
  }

  // How long the serving thread may wait for the line: until the next
  // scheduled answer, or without bound.
  int PollTimeout() const {
    // -1 makes poll wait without a timeout.
    if (scheduled.empty()) return -1;
    auto next = scheduled.front().due;
    for (const auto& s : scheduled) next = std::min(next, s.due);
    // Rounding up keeps a wait of, say, 0.3 ms at 1 ms instead of 0, so the loop does not spin;
    // the result is capped to fit an int.
    const auto left = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7fffffff));
  }

  // The header always states answer.size(), even when fewer bytes are copied. The sent length is
  // header plus copied bytes plus body_delta, clamped to 1..kMaxMessageBytes: with a 10-byte
  // answer and delta -3 the body carries 7 payload bytes under a header that says 10. A positive
  // delta adds zero bytes from the buffer's 64-byte tail.
  void SendAnswer(std::uint16_t code, std::uint16_t sequence, std::span<const std::byte> answer,
                  int body_delta, bool compress, const std::vector<Fault>& active) {
    std::array<std::byte, link::kMaxMessageBytes + 64> message{};
    const std::size_t length = std::min(answer.size(), link::kMaxMessageBytes - link::kHeaderBytes);
    link::WriteHeader(
        message, {link::kTypeResponse, code, sequence, static_cast<std::uint16_t>(answer.size())});
    std::copy_n(answer.begin(), length, message.begin() + link::kHeaderBytes);
    const auto total = static_cast<std::size_t>(
        std::clamp<long>(static_cast<long>(link::kHeaderBytes + length) + body_delta, 1,
                         static_cast<long>(link::kMaxMessageBytes)));
    std::array<std::byte, link::kMaxMessageBytes> body{};
    std::size_t body_length = total;
    if (compress) {
      body_length = compressor.CompressBody(std::span(message).first(total), body);
      // A compression or framing result of 0 sends nothing at all.
      if (body_length == 0) return;
    } else {
      std::copy_n(message.begin(), total, body.begin());
    }
    std::array<std::byte, link::kFrameAreaBytes> frame{};
    const std::size_t frame_length = link::BuildFrame(std::span(body).first(body_length), frame);
    if (frame_length == 0) return;
    if (const Fault* noisy = Find(active, Fault::Kind::kNoise)) {
      // At least one byte, so noise without a value sends one. Each byte is redrawn while it
      // equals kStartByte, so the junk cannot start a frame.
      std::vector<std::byte> junk(static_cast<std::size_t>(std::max(noisy->value, 1)));
      for (auto& b : junk) {
        do {
          b = static_cast<std::byte>(noise() & 0xFF);
        } while (b == link::kStartByte);
      }
      if (!Write(junk)) return;
    }
    const auto bytes = std::span(frame).first(frame_length);
    // The bit is flipped in the framed bytes, after escaping and the check byte were made.
    if (Has(active, Fault::Kind::kCorrupt)) CorruptFrame(bytes);
    if (const Fault* split = Find(active, Fault::Kind::kSplit)) {
      // The first part gets half the frame rounded down; a split without a value has no pause
      // between the parts.
      const std::size_t half = frame_length / 2;
      if (!Write(bytes.first(half))) return;
      if (!Pause(milliseconds(std::max(split->value, 0)))) return;
      (void)Write(bytes.subspan(half));
      return;
    }
    (void)Write(bytes);
  }

  // Gives the first active fault of that kind, so when several of the same kind match, only the
  // one added first counts. The pointer lives as long as active.
  static const Fault* Find(const std::vector<Fault>& active, Fault::Kind kind) {
    const auto found = std::find_if(active.begin(), active.end(),
                                    [kind](const Fault& f) { return f.kind == kind; });
    return found == active.end() ? nullptr : &*found;
  }
  static bool Has(const std::vector<Fault>& active, Fault::Kind kind) {
    return Find(active, kind) != nullptr;
  }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { Stop(); }

void Simulator::Start(platform::UniqueFd line) {
  // The line is adopted before the thread starts, so the thread never sees it unset.
  impl_->line = link::SerialPort::Adopt(std::move(line));
  impl_->thread = std::thread([this] { impl_->Serve(); });
}

void Simulator::Stop() {
  // Does nothing when never started or already stopped, which lets the destructor call it.
  if (!impl_->thread.joinable()) return;
  impl_->stopping = true;
  // The flag ends Serve's loop; the wakeup breaks any poll, Pause or wait the thread sits in.
  impl_->stop.Raise();
  impl_->thread.join();
  impl_->line.Close();
  // Requests that never ran fail.
  std::lock_guard lock(impl_->mutex);
  // Commands still queued get false, so their callers blocked on the future return.
  for (auto& command : impl_->commands) command.done.set_value(false);
  impl_->commands.clear();
}

void Simulator::AddFault(const Fault& fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(fault);
}

void Simulator::ClearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

std::vector<LoggedRequest> Simulator::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void Simulator::ClearLog() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
  // Restarts the numbering, so @N and #K selectors count from here.
  impl_->request_count = 0;
  impl_->code_counts.clear();
}

bool Simulator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // True once the log holds count entries, false when the timeout passes first.
  return impl_->logged.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

std::uint64_t Simulator::bytes_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bytes_read;
}

std::uint64_t Simulator::bytes_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bytes_written;
}

std::vector<std::string> Simulator::Rings() const {
  std::lock_guard lock(impl_->mutex);
  // Under the mutex because it also guards the service's ring log.
  return impl_->service.rings();
}

std::size_t Simulator::OpenHandles() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->service.open_handles();
}

bool Simulator::SendOneKeyRequest(std::string_view text, std::chrono::milliseconds timeout) {
  Impl::Command command;
  for (char c : text) command.bytes.push_back(static_cast<std::byte>(c));
  command.await_ok = true;
  command.timeout = timeout;
  auto done = command.done.get_future();
  {
    std::lock_guard lock(impl_->mutex);
    // Nothing is queued when the thread never started or is stopping, so the caller gets false at
    // once instead of waiting for ever.
    if (!impl_->thread.joinable() || impl_->stopping) return false;
    impl_->commands.push_back(std::move(command));
  }
  impl_->command_ready.Raise();
  // Blocks until the serving thread has written and waited for "ok", or Stop fails the command.
  return done.get();
}

void Simulator::SendRaw(std::span<const std::byte> bytes) {
  Impl::Command command;
  command.bytes.assign(bytes.begin(), bytes.end());
  auto done = command.done.get_future();
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->thread.joinable() || impl_->stopping) return;
    impl_->commands.push_back(std::move(command));
  }
  impl_->command_ready.Raise();
  // Waits until the bytes were written or the command failed; the result is not reported.
  done.wait();
}

}  // namespace vork::termsim
