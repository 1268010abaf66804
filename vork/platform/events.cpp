/*
 * ManualResetEvent's flag and interrupt count share one mutex and condition variable. Wakeup wraps
 * a non-blocking eventfd whose counter pollers watch.
 */
#include "events.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <system_error>

namespace vork::platform {

void ManualResetEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  // Notifying after the lock is released spares woken waiters from blocking on it again.
  changed_.notify_all();
}

void ManualResetEvent::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool ManualResetEvent::IsSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void ManualResetEvent::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    // Interrupts bump a counter rather than a flag, so each waiter compares it with its own ticket
    // and nothing needs resetting.
    ++interrupts_;
  }
  changed_.notify_all();
}

std::uint64_t ManualResetEvent::InterruptTicket() const {
  std::lock_guard lock(mutex_);
  return interrupts_;
}

ManualResetEvent::WaitResult ManualResetEvent::WaitFor(std::chrono::milliseconds timeout,
                                                       std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups. set_ is tested first, so a set event reports
  // kSignalled even when an interrupt came too.
  const bool woke = changed_.wait_for(lock, timeout, [&] { return set_ || interrupts_ != ticket; });
  if (set_) return WaitResult::kSignalled;
  return woke ? WaitResult::kInterrupted : WaitResult::kTimeout;
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wakeup::Wakeup(std::nothrow_t) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool Wakeup::Ready() {
  // A Wakeup built without an eventfd gets a new try at every call.
  if (!fd_) fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return static_cast<bool>(fd_);
}

void Wakeup::Raise() {
  const std::uint64_t one = 1;
  // A full counter already wakes every poller; nothing to do on EAGAIN.
  [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
}

void Wakeup::Clear() {
  std::uint64_t value = 0;
  [[maybe_unused]] auto got = ::read(fd_.get(), &value, sizeof value);
}

void Wakeup::WaitRaised() const {
  pollfd raised = {fd_.get(), POLLIN, 0};
  // poll() is restarted after EINTR. The counter is not read, so the Wakeup stays raised.
  while (::poll(&raised, 1, -1) < 0 && errno == EINTR) {}
}

}  // namespace vork::platform
