// The serial link: one port, its receiver thread, the areas a message is
// compressed and framed in on its way out, and the receive message area.
//
// States: Closed (no port), Half open (port held but not configured: sends
// are tried, nothing is received), Open (port configured, receiver running).
// OpenPort, ClosePort, ChangeBaudrate and SetCompression run on callers'
// threads and are serialized among themselves; ClosePort may come from any
// thread at any time. The receiver thread alone fills the receive message
// area; it hands each message over under a lock and then tells the owner,
// so a caller copying a message never sees it change under it.
//
// Send and close: a frame is written completely (or not at all) before
// SendFrame returns, under the port lock. ClosePort first raises the stop
// wake-up, which ends both the receiver's wait and an unfinished write, then
// joins the receiver and closes the descriptor; no send or read can reach a
// closed or reused descriptor.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "compression.h"
#include "events.h"
#include "frame_codec.h"
#include "serial_port.h"
#include "statistics.h"
#include "trace.h"
#include "wire.h"

namespace vork::link {

// What the link tells the object that owns it; called on the receiver thread
// (SignalMessage, FrameDropped) or on the closing thread (LinkStopped).
class LinkOwner {
 public:
  // A message was placed in the receive message area.
  virtual void SignalMessage() = 0;
  // The receiver refused a frame.
  virtual void FrameDropped(FrameDrop /*why*/) {}
  // The link stopped receiving (closed, or its device failed): no response
  // can come any more.
  virtual void LinkStopped() = 0;

 protected:
  ~LinkOwner() = default;
};

inline constexpr int kDefaultBaudRate = 115200;

// Why the last OpenPort / OpenDevice / ChangeBaudrate failed.
struct OpenFailure {
  enum class Kind {
    kNone,      // the last open succeeded (or none was tried)
    kArgument,  // port number below 0, or baud rate not above 0 (Half open then)
    kNoDevice,  // COM<n> names no device, or the path is not there (ENOENT, ENXIO, ENODEV)
    kAccess,    // the device may not be opened (EACCES, EPERM)
    kBusy,      // another program or link holds the device
    kSetup,     // the device refused the line settings (Half open)
    kInternal,  // no wake-up descriptor, no receiver thread, or another errno
  };
  Kind kind = Kind::kNone;
  int error_number = 0;  // errno of the call that failed; 0 when none did
  std::string device;    // the path tried; empty when none was
};

class Link final : private ByteSource {
 public:
  explicit Link(LinkOwner& owner);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Closes an open port, then opens COM<number> and starts the receiver.
  // False when number is negative (nothing stored), when the device cannot
  // be opened (Closed) or configured (Half open, the device stays held).
  // From here on the link follows COM<number> again (see OpenDevice).
  bool OpenPort(int number, int baud);
  // As OpenPort, on the device at path; ChangeBaudrate then reopens that
  // path, until the next OpenPort with a number of 0 or above.
  bool OpenDevice(const std::string& path, int baud);
  // Stops the receiver and closes the port; nothing when Closed. The port
  // number, device path, baud rate and compression flag are kept.
  void ClosePort();
  // Stores baud, closes, and reopens the remembered port number (or path).
  bool ChangeBaudrate(int baud);
  // Why the last open (OpenPort, OpenDevice, ChangeBaudrate) failed; kind
  // kNone after one that succeeded. Read it right after the open, by the
  // thread that holds the call lock.
  [[nodiscard]] OpenFailure last_open_failure() const;
  // Stores the flag (non-zero: compress every message sent); returns the
  // previous one.
  int SetCompression(int flag);

  // Compresses message (when the flag is on) into the link's own body area,
  // frames and writes it; the caller's area is only read. False when the
  // link is Closed, the message or its compressed form is too long, or the
  // port did not take the whole frame in time. One sender at a time (the
  // call lock's holder).
  bool SendFrame(std::span<const std::byte> message);

  // Runs f(message) on the last message received, under the receive lock.
  template <typename F>
  decltype(auto) WithReceivedMessage(F&& f) const {
    std::lock_guard lock(receive_mutex_);
    return f(std::span<const std::byte>(receive_message_.data(), receive_body_length_));
  }
  // The same, f(message, compressed): whether its frame carried a zlib body.
  template <typename F>
  decltype(auto) WithReceivedFrame(F&& f) const {
    std::lock_guard lock(receive_mutex_);
    return f(std::span<const std::byte>(receive_message_.data(), receive_body_length_),
             receive_compressed_);
  }

  [[nodiscard]] bool receiving() const { return receiving_.load(); }
  // Held but never configured: requests still go out, and a call waits out
  // its time-out as on a silent line. Not so once the link is Closed or the
  // device has hung up, where no wait can end in an answer.
  [[nodiscard]] bool half_open() const { return half_open_.load(); }
  [[nodiscard]] bool port_held() const;
  [[nodiscard]] int port_number() const { return port_number_.load(); }
  [[nodiscard]] int baud_rate() const { return baud_rate_.load(); }
  [[nodiscard]] int compression() const { return compression_.load(); }

  // What crossed the line since a device was last taken (by an open that
  // succeeded or left the link Half open); kept when the link closes or an
  // open fails before it holds a device. Any thread.
  [[nodiscard]] LinkCounters& counters() { return counters_; }
  [[nodiscard]] const LinkCounters& counters() const { return counters_; }
  // The wire trace, running from an open while VORK_TRACE was set until the
  // close. Callers test on() before they format a line.
  [[nodiscard]] Trace& trace() { return trace_; }
  // Counts the devices this link has taken: a new value is a new line, and
  // what was learnt about the old one no longer holds. Any thread.
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
  // Bytes on the wire of the last frame SendFrame wrote whole; the sender's
  // (the call lock holder's) own.
  [[nodiscard]] std::size_t last_frame_bytes() const { return last_frame_bytes_; }

  // Longest wait for the next byte inside a frame: 10 ms, then five read
  // pauses of 5760000 / baud ms.
  [[nodiscard]] std::chrono::milliseconds FrameGapBudget() const;

 private:
  bool OpenPortLocked(int number, int baud);
  bool OpenPathLocked(const std::string& path, int baud);
  bool Fail(OpenFailure::Kind kind, int error_number, std::string device);
  void ClosePortLocked();
  void ReceiverLoop();
  // Reads what the port has, waiting at most `wait` for the first byte.
  std::size_t ReadPort(std::span<std::byte> into, std::chrono::milliseconds wait);
  // Between frames: waits without bound until bytes come, the stop is
  // raised (stop_seen_) or the device hangs up.
  std::size_t ReadFirst(std::span<std::byte> into) override;
  std::size_t ReadMore(std::span<std::byte> into) override;
  // SendFrame without the trace: nullptr when sent, else why not.
  const char* TrySendFrame(std::span<const std::byte> message, bool compress);
  void TraceSent(std::span<const std::byte> message, bool compressed, const char* refused);
  void Deliver(std::span<const std::byte> message);
  void Dropped(FrameDrop why);
  void StopReceiving();

  LinkOwner& owner_;
  mutable std::mutex open_close_mutex_;     // OpenPort / ClosePort / ChangeBaudrate, and:
  std::optional<std::string> device_path_;  // set by OpenDevice: reopened instead of COM<n>
  OpenFailure last_open_failure_;
  mutable std::mutex port_mutex_;  // the descriptor, against a write in progress
  SerialPort port_;
  // Made at load when it can be; a link without it does not open.
  platform::Wakeup stop_{std::nothrow};
  std::thread receiver_;
  std::atomic<bool> receiving_{false};
  std::atomic<bool> half_open_{false};
  std::atomic<int> port_number_{0};
  std::atomic<int> baud_rate_{kDefaultBaudRate};
  std::atomic<int> compression_{1};
  LinkCounters counters_;
  std::atomic<std::uint64_t> generation_{0};
  Trace trace_;

  // Sender's side.
  std::array<std::byte, kMaxMessageBytes> transmit_body_{};
  std::array<std::byte, kFrameAreaBytes> frame_{};
  Compressor compressor_;
  std::size_t last_frame_bytes_ = 0;

  // Receiver's side.
  FrameReceiver frames_{*this};
  bool stop_seen_ = false;  // the receiver thread's own; reset before it starts
  mutable std::mutex receive_mutex_;
  std::array<std::byte, kMaxMessageBytes> receive_message_{};
  std::size_t receive_body_length_ = 0;
  bool receive_compressed_ = false;
};

}  // namespace vork::link
