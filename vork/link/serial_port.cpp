/*
 * Wraps one POSIX terminal descriptor for the link. Open() or Adopt() yields a non-blocking port
 * and Configure() sets the line; after that, WaitReadable() and ReadSome() pair up on the receive
 * side while WriteAll() pushes bytes out. Both waiting calls poll the device together with a
 * Wakeup's eventfd, so another thread that raises it ends either wait. Close() drops the exclusive
 * mode before the descriptor goes.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include "line_speed.h"

namespace vork::link {

namespace {

// Maps an optional timeout onto poll()'s int milliseconds. None gives -1, which waits forever, and
// zero or less gives 0, a poll that returns at once. Anything above 0x7fffffff is clamped to it
// rather than wrapping negative.
int PollTimeout(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return -1;
  const auto ms = timeout->count();
  if (ms <= 0) return 0;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

SerialPort SerialPort::Open(const std::string& path, OpenError& error) {
  // O_NONBLOCK makes read() and write() return at once rather than block, and O_NOCTTY keeps the
  // device from becoming the controlling terminal.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  using Kind = OpenError::Kind;
  if (!fd) {
    // errno is copied at once, before any other call can overwrite it. Permission errors map to
    // kAccess, EBUSY to kBusy, a missing device to kNoDevice and anything else to kIo.
    const int number = errno;
    const Kind kind = (number == EACCES || number == EPERM)                       ? Kind::kAccess
                      : number == EBUSY                                           ? Kind::kBusy
                      : (number == ENOENT || number == ENXIO || number == ENODEV) ? Kind::kNoDevice
                                                                                  : Kind::kIo;
    error = {kind, number};
    return {};
  }
  // TIOCEXCL keeps other users out but not root; the advisory lock keeps
  // out every opener that takes it too (every Vork link does).
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int number = errno;
    // EWOULDBLOCK means another opener holds the advisory lock, so it reads as kBusy.
    error = {number == EWOULDBLOCK ? Kind::kBusy : Kind::kIo, number};
    return {};
  }
  ::ioctl(fd.get(), TIOCEXCL);
  // Clearing error on success lets a caller that reuses the struct see kNone.
  error = {};
  return SerialPort(std::move(fd));
}

SerialPort SerialPort::Adopt(platform::UniqueFd fd) {
  if (fd) {
    // An adopted descriptor may be blocking, so O_NONBLOCK is added to keep ReadSome() from
    // waiting. If F_GETFL fails the flags stay as they are. No lock or TIOCEXCL is taken here.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  }
  return SerialPort(std::move(fd));
}

bool SerialPort::Configure(int baud) {
  if (!fd_ || baud <= 0) return false;
  termios tio{};
  if (::tcgetattr(fd_.get(), &tio) != 0) return false;
  ::cfmakeraw(&tio);
  // Clearing size, parity, two-stop and hardware-flow bits before CS8 gives 8N1. CLOCAL ignores
  // the modem status lines and CREAD turns the receiver on.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  // Software flow control is off, so XON and XOFF bytes pass through as data.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // VMIN and VTIME of 0 make read() return whatever is queued, even nothing, which leaves the
  // waiting to WaitReadable().
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const auto standard = StandardSpeed(baud);
  if (standard) {
    if (::cfsetispeed(&tio, *standard) != 0 || ::cfsetospeed(&tio, *standard) != 0) return false;
  }
  if (::tcsetattr(fd_.get(), TCSANOW, &tio) != 0) return false;
  // A rate without a termios constant is set only after tcsetattr, since that call writes back the
  // old speed still held in tio.
  if (!standard && !SetArbitraryLineSpeed(fd_.get(), baud)) return false;
  // A pseudo-terminal has no modem lines; that is not an error.
  const int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd_.get(), TIOCMBIS, &lines);
  // Flushing last discards bytes received or queued under the old settings, and its result alone
  // decides success.
  return ::tcflush(fd_.get(), TCIOFLUSH) == 0;
}

SerialPort::WaitResult SerialPort::WaitReadable(std::optional<std::chrono::milliseconds> timeout,
                                                const platform::Wakeup& wake) const {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  // A fixed deadline lets a restart after EINTR wait only for the time left, not the whole timeout
  // again.
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    if (timeout) {
      left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left->count() < 0) left = std::chrono::milliseconds(0);
    }
    const int ready = ::poll(fds, 2, PollTimeout(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kHangup;
    }
    // The wake-up is checked first, so it wins even when data is also waiting. The eventfd is not
    // read here, so it stays raised.
    if (fds[1].revents != 0) return WaitResult::kWoken;
    // POLLIN is tested before the hang-up bits so that bytes arriving just before a hang-up can
    // still be read.
    if (fds[0].revents & POLLIN) return WaitResult::kReady;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return WaitResult::kHangup;
    // Only a poll that reported nothing counts as a time-out; any other case polls again.
    if (ready == 0) return WaitResult::kTimeout;
  }
}

ssize_t SerialPort::ReadSome(std::span<std::byte> into) const {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), into.data(), into.size());
    if (got > 0) return got;
    // read() returning 0 on a non-empty buffer is end of file, reported as -1. EAGAIN means
    // nothing is queued and gives 0, so 0 never means failure.
    if (got == 0) return into.empty() ? 0 : -1;  // end of file: the far end is gone
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

bool SerialPort::WriteAll(std::span<const std::byte> bytes,
                          std::chrono::steady_clock::time_point deadline,
                          const platform::Wakeup& wake) const {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd_.get(), bytes.data(), bytes.size());
    if (put > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // A write of 0 bytes or EAGAIN falls through to here. If the deadline has passed it gives up,
    // possibly with part of the bytes already sent.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    // EINTR from poll simply loops back to try the write again.
    const int ready = ::poll(fds, 2, PollTimeout(left));
    if (ready < 0 && errno != EINTR) return false;
    // A raised Wakeup stops the write without clearing the eventfd.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  }
  return true;
}

void SerialPort::Drain() const {
  // On an invalid port this does nothing; a tcdrain() error is ignored.
  if (fd_) ::tcdrain(fd_.get());
}

void SerialPort::Close() {
  if (!fd_) return;
  ::ioctl(fd_.get(), TIOCNXCL);
  fd_.reset();
}

}  // namespace vork::link
