/*
 * Runs one serial link. Open resolves a COM number or path, takes the device, configures it and
 * starts a receiver thread. That thread loops FrameReceiver::Next with the Link itself as its
 * ByteSource and hands good messages to the owner. Sending compresses, frames and writes under
 * port_mutex_ with a deadline and the stop wake-up. Close raises that wake-up, joins the receiver
 * and closes the descriptor. open_close_mutex_ serializes opens and closes, port_mutex_ guards the
 * descriptor and receive_mutex_ guards the received message.
 */
#include "link.h"

#include "com_ports.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vork::link {

namespace {

// First pause and pause count inside FrameGapBudget.
constexpr std::chrono::milliseconds kInFrameFirstPause{10};
constexpr int kReadTries = 5;

// Write time-outs of the line: 1000 ms plus 10 ms per byte.
std::chrono::steady_clock::duration WriteBudget(std::size_t bytes) {
  // Example: an 8-byte frame gets 1080 ms.
  return std::chrono::milliseconds(1000 + 10 * static_cast<std::int64_t>(bytes));
}

}  // namespace

Link::Link(LinkOwner& owner) : owner_(owner) {}

Link::~Link() { ClosePort(); }

bool Link::port_held() const {
  std::lock_guard lock(port_mutex_);
  return port_.valid();
}

std::chrono::milliseconds Link::FrameGapBudget() const {
  const int baud = baud_rate_.load();
  // Example: at 115200 baud the pause is 50 ms and the budget 10 + 5 * 50 = 260 ms. At 9600 baud
  // it is 3010 ms, and a baud of 0 or below gives 10 ms.
  const auto pause = std::chrono::milliseconds(baud > 0 ? 5760000 / baud : 0);
  return kInFrameFirstPause + kReadTries * pause;
}

bool Link::OpenPort(int number, int baud) {
  std::lock_guard open_close(open_close_mutex_);
  return OpenPortLocked(number, baud);
}

bool Link::OpenDevice(const std::string& path, int baud) {
  std::lock_guard open_close(open_close_mutex_);
  // device_path_ is set so that ChangeBaudrate reopens this path rather than COM<n>.
  ClosePortLocked();
  device_path_ = path;
  return OpenPathLocked(path, baud);
}

OpenFailure Link::last_open_failure() const {
  std::lock_guard open_close(open_close_mutex_);
  return last_open_failure_;
}

namespace {

// kInternal and any value not listed read as "failed".
const char* KindText(OpenFailure::Kind kind) {
  switch (kind) {
    case OpenFailure::Kind::kNone:
      return "ok";
    case OpenFailure::Kind::kArgument:
      return "refused, port number or baud rate out of range";
    case OpenFailure::Kind::kNoDevice:
      return "no such device";
    case OpenFailure::Kind::kAccess:
      return "no permission";
    case OpenFailure::Kind::kBusy:
      return "held by another program or link";
    case OpenFailure::Kind::kSetup:
      return "the device refused the line settings";
    case OpenFailure::Kind::kInternal:
      break;
  }
  return "failed";
}

}  // namespace

// Records why the open failed and always returns false so callers can return it directly. The
// trace keeps running only when a device is still held (Half open).
bool Link::Fail(OpenFailure::Kind kind, int error_number, std::string device) {
  if (trace_.on()) {
    const bool held = port_.valid();
    trace_.Line("open %s at %d baud: %s%s%s%s", device.empty() ? "(no device)" : device.c_str(),
                baud_rate_.load(), KindText(kind), error_number != 0 ? " (" : "",
                error_number != 0 ? std::strerror(error_number) : "", error_number != 0 ? ")" : "");
    if (held) {
      trace_.Line("device held, half open: requests are sent, nothing is received");
    } else {
      trace_.Stop();
    }
  }
  last_open_failure_ = {kind, error_number, std::move(device)};
  return false;
}

bool Link::OpenPortLocked(int number, int baud) {
  ClosePortLocked();
  trace_.Start();
  // Refused before port_number_ is stored, so a later ChangeBaudrate reopens the previous number.
  if (number < 0) {
    if (trace_.on()) trace_.Line("COM%d: port number below 0", number);
    return Fail(OpenFailure::Kind::kArgument, 0, {});
  }
  port_number_ = number;
  device_path_.reset();
  const auto path = platform::ComDevicePath(number);
  if (!path) {
    // The baud is stored even when no device path exists.
    baud_rate_ = baud;
    if (trace_.on()) trace_.Line("COM%d: no VORK_COM%d and no default device", number, number);
    return Fail(OpenFailure::Kind::kNoDevice, 0, {});
  }
  return OpenPathLocked(*path, baud);
}

bool Link::OpenPathLocked(const std::string& path, int baud) {
  using Kind = OpenFailure::Kind;
  trace_.Start();
  baud_rate_ = baud;
  // Every wait and write uses stop_, so without it no open is tried.
  if (!stop_.Ready()) return Fail(Kind::kInternal, errno, path);
  SerialPort::OpenError error{};
  SerialPort opened = SerialPort::Open(path, error);
  if (!opened.valid()) {
    using Why = SerialPort::OpenError::Kind;
    const Kind kind = error.kind == Why::kNoDevice ? Kind::kNoDevice
                      : error.kind == Why::kAccess ? Kind::kAccess
                      : error.kind == Why::kBusy   ? Kind::kBusy
                                                   : Kind::kInternal;
    return Fail(kind, error.error_number, path);
  }
  // Taking the device under the port lock keeps a concurrent sender from seeing a half-assigned
  // port. Counters and generation change even when configuring fails below.
  std::lock_guard port_lock(port_mutex_);
  port_ = std::move(opened);
  counters_.Reset();
  ++generation_;
  // A device that refuses the settings stays held (Half open).
  if (!port_.Configure(baud)) {
    // errno is saved before any further call can change it. A baud of 0 or below is reported as an
    // argument fault.
    const int number = errno;
    half_open_ = true;
    return baud <= 0 ? Fail(Kind::kArgument, 0, path) : Fail(Kind::kSetup, number, path);
  }
  // Bytes buffered from an earlier line are dropped. stop_seen_ and receiving_ are set before the
  // thread starts, because the loop tests both at once.
  frames_.Discard();
  stop_seen_ = false;
  receiving_ = true;
  // A link without its receiver could never see an answer: the open fails
  // (Half open, the device held until ClosePort).
  try {
    receiver_ = std::thread([this] { ReceiverLoop(); });
  } catch (const std::system_error& e) {
    // The port stays held with no receiver.
    receiving_ = false;
    return Fail(Kind::kInternal, e.code().value(), path);
  }
  last_open_failure_ = {};
  if (trace_.on()) {
    trace_.Line("open %s at %d baud: ok", path.c_str(), baud);
  }
  return true;
}

void Link::ClosePort() {
  std::lock_guard open_close(open_close_mutex_);
  ClosePortLocked();
}

void Link::ClosePortLocked() {
  // Raised before anything else: a send in progress holds the port lock
  // until the stop wakes it.
  stop_.Raise();
  half_open_ = false;
  StopReceiving();
  // A Closed or Half open link has no thread to join.
  if (receiver_.joinable()) receiver_.join();
  bool was_held = false;
  {
    std::lock_guard port_lock(port_mutex_);
    was_held = port_.valid();
    port_.Close();
  }
  // Cleared so the next open's waits are not woken at once.
  stop_.Clear();
  if (was_held && trace_.on()) trace_.Line("close");
  trace_.Stop();
}

bool Link::ChangeBaudrate(int baud) {
  std::lock_guard open_close(open_close_mutex_);
  // Stored before reopening, so a failed reopen still keeps the new rate.
  baud_rate_ = baud;
  ClosePortLocked();
  if (device_path_) return OpenPathLocked(*device_path_, baud);
  return OpenPortLocked(port_number_.load(), baud);
}

// Returns the previous flag.
int Link::SetCompression(int flag) { return compression_.exchange(flag); }

bool Link::SendFrame(std::span<const std::byte> message) {
  const bool compress = compression_.load() != 0;
  // Reset so a refused send leaves last_frame_bytes() at 0.
  last_frame_bytes_ = 0;
  const char* refused = TrySendFrame(message, compress);
  // A successful send was already traced inside TrySendFrame, before its write.
  if (refused != nullptr && trace_.on()) TraceSent(message, compress, refused);
  return refused == nullptr;
}

const char* Link::TrySendFrame(std::span<const std::byte> message, bool compress) {
  // Checked without the lock to skip compressing for a closed link. Checked again under the lock
  // below, since a close may come in between.
  if (!port_held()) return "the link is closed";
  const std::size_t length = message.size();
  if (length > kMaxMessageBytes) return "message longer than 2048 bytes";
  std::size_t body_length = 0;
  if (compress) {
    body_length = compressor_.CompressBody(message, transmit_body_);
    if (body_length == 0) return "no compressed form of at most 2048 bytes";
  } else {
    // An empty message may come without storage (data() null).
    if (length != 0) std::memcpy(transmit_body_.data(), message.data(), length);
    body_length = length;
  }
  // A 2048-byte body of escaped bytes needs up to 4103 bytes, more than frame_'s 4096, so
  // BuildFrame can return 0 here.
  const std::size_t frame_length = BuildFrame({transmit_body_.data(), body_length}, frame_);
  if (frame_length == 0) return "frame too long";
  std::lock_guard port_lock(port_mutex_);
  if (!port_.valid()) return "the link is closed";
  // Traced before it goes out: the answer may be read (and traced by the
  // receiver) before the write returns.
  last_frame_bytes_ = frame_length;
  if (trace_.on()) TraceSent(message, compress, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + WriteBudget(frame_length);
  // stop_ lets ClosePort end a write stuck on a full line.
  if (!port_.WriteAll({frame_.data(), frame_length}, deadline, stop_)) {
    last_frame_bytes_ = 0;
    return "the port did not take the whole frame in time";
  }
  counters_.Add(Counter::kFramesSent);
  counters_.Add(Counter::kBytesSent, frame_length);
  return nullptr;
}

void Link::TraceSent(std::span<const std::byte> message, bool compressed, const char* refused) {
  // Too short to hold a header, so only its size is traced.
  if (message.size() < kHeaderBytes) {
    trace_.Line("-> %zu-byte message: %s", message.size(),
                refused != nullptr ? refused : "going out");
    return;
  }
  const MessageHeader header = ReadHeader(message);
  if (refused != nullptr) {
    trace_.Line("-> code %u seq %u payload %u %s: not sent, %s", header.code, header.sequence,
                header.payload_length, compressed ? "compressed" : "plain", refused);
  } else {
    trace_.Line("-> code %u seq %u payload %u %s: %zu bytes on the wire", header.code,
                header.sequence, header.payload_length, compressed ? "compressed" : "plain",
                last_frame_bytes_);
  }
}

std::size_t Link::ReadPort(std::span<std::byte> into, std::chrono::milliseconds wait) {
  // Waiting for the first byte up to the whole budget replaces the read,
  // pause, read again of a polled line: same bound, no dead time.
  const auto waited = port_.WaitReadable(wait, stop_);
  // A hung-up device cannot be read again: receiving stops and the owner is told.
  if (waited == SerialPort::WaitResult::kHangup) {
    StopReceiving();
    return 0;
  }
  if (waited != SerialPort::WaitResult::kReady) return 0;
  // A read takes at most kReadLimitBytes, matching what FrameReceiver accepts. A negative result
  // is a read error and stops receiving.
  const ssize_t got = port_.ReadSome(into.first(std::min(into.size(), kReadLimitBytes)));
  if (got < 0) {
    StopReceiving();
    return 0;
  }
  counters_.Add(Counter::kBytesReceived, static_cast<std::uint64_t>(got));
  return static_cast<std::size_t>(got);
}

std::size_t Link::ReadFirst(std::span<std::byte> into) {
  const auto waited = port_.WaitReadable(std::nullopt, stop_);
  // The stop was raised: stop_seen_ ends ReceiverLoop after this Next() returns.
  if (waited == SerialPort::WaitResult::kWoken) {
    stop_seen_ = true;
    return 0;
  }
  if (waited == SerialPort::WaitResult::kHangup) {
    StopReceiving();
    return 0;
  }
  // Bytes are already waiting, so no further wait is needed.
  return ReadPort(into, std::chrono::milliseconds(0));
}

std::size_t Link::ReadMore(std::span<std::byte> into) {
  // Once receiving has stopped, an unfinished frame is reported as cut.
  if (!receiving_) return 0;
  return ReadPort(into, FrameGapBudget());
}

void Link::ReceiverLoop() {
  while (receiving_ && !stop_seen_) {
    if (frames_.Next()) {
      Deliver(frames_.message());
    } else if (frames_.last_drop() != FrameDrop::kNone && receiving_) {
      Dropped(frames_.last_drop());
    }
  }
  // Stopped by ClosePort, which joins next; or the device failed, and
  // nothing more can be read: stay until ClosePort so the thread always
  // ends by its join.
  stop_.WaitRaised();
}

// The copy is made under the receive lock, and the owner is signalled after the lock is released.
// The owner can then call WithReceivedMessage from the signal without taking the lock twice.
void Link::Deliver(std::span<const std::byte> message) {
  counters_.Add(Counter::kFramesReceived);
  {
    std::lock_guard lock(receive_mutex_);
    std::memcpy(receive_message_.data(), message.data(), message.size());
    receive_body_length_ = message.size();
    receive_compressed_ = frames_.was_compressed();
  }
  owner_.SignalMessage();
}

void Link::Dropped(FrameDrop why) {
  // Each reason has its own counter. kNone returns before trace and owner.
  switch (why) {
    case FrameDrop::kCut:
      counters_.Add(Counter::kDroppedCut);
      break;
    case FrameDrop::kLength:
      counters_.Add(Counter::kDroppedLength);
      break;
    case FrameDrop::kCheck:
      counters_.Add(Counter::kDroppedCheck);
      break;
    case FrameDrop::kDecompress:
      counters_.Add(Counter::kDroppedDecompress);
      break;
    case FrameDrop::kNone:
      return;
  }
  if (trace_.on()) {
    // Indexed by the FrameDrop value, so the order here follows the enum's.
    static constexpr const char* kWhy[] = {
        "", "cut short (a bare start byte, or a pause over the gap budget)",
        "length field 0 or over 2048", "check byte differs",
        "compressed body does not inflate to at most 2048 bytes"};
    trace_.Line("<- frame dropped: %s (length field %zu)", kWhy[static_cast<int>(why)],
                frames_.dropped_body_length());
  }
  owner_.FrameDropped(why);
}

// Reached from ClosePortLocked and from the receiver thread on hangup or read error, so the owner
// may hear it more than once.
void Link::StopReceiving() {
  receiving_ = false;
  owner_.LinkStopped();
}

}  // namespace vork::link
