/*
 * Turns SIGINT and SIGTERM into a flag and a callback. The constructor blocks both signals and
 * opens a signalfd for them, and a watcher thread polls that signalfd together with an eventfd
 * that the destructor writes to stop it. The first signal is stored in signal_ and runs the
 * OnRequest callback; each later one calls QMT_VorkUninit.
 */
#include "signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vork.h"

namespace vork::cli {

namespace {

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Interrupt::Interrupt() {
  const sigset_t ending = EndingSignals();
  // Threads started later inherit this mask, so the signals reach only the signalfd.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signals_fd_ = ::signalfd(-1, &ending, SFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signals_fd_ < 0 || stop_fd_ < 0) {
    // Without a watcher the signals keep their default action.
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    return;
  }
  // The thread uses `this`, so it must end before the object does; the destructor joins it.
  watcher_ = std::thread([this] { Watch(); });
}

Interrupt::~Interrupt() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    // Writing to the eventfd wakes the watcher's poll; the write is retried if a signal interrupts
    // it.
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {}
    watcher_.join();
  }
  if (signals_fd_ >= 0) ::close(signals_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Interrupt::OnRequest(std::function<void()> callback) const {
  std::lock_guard lock(callback_mutex_);
  callback_ = std::move(callback);
}

void Interrupt::Watch() {
  for (;;) {
    pollfd waits[2] = {{signals_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request ends the watcher even when a signal is also pending.
    if (waits[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    int expected = 0;
    // Only the first signal moves signal_ from 0 to its number; later signals find it already set.
    if (!signal_.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo))) {
      // Asked twice: end the call in progress now.
      QMT_VorkUninit();
      continue;
    }
    // The callback runs under the mutex, so OnRequest cannot replace it in the middle of a call.
    std::lock_guard lock(callback_mutex_);
    if (callback_) callback_();
  }
}

}  // namespace vork::cli
