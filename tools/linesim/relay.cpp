/*
 * Implements the relay: the configuration check, the counter text, and the thread that moves bytes
 * between the two pseudo-terminal far ends through two LineDirection objects. The constructor
 * validates the configuration, makes both devices and the timer, and starts the thread last; Run
 * wraps Loop and records how it ended. Loop alone touches the line directions. Other threads see
 * them only through published_, a counter snapshot guarded by state_mutex_ and announced on
 * state_changed_. Stopping goes through the stop_ wakeup, which Loop polls alongside the timer and
 * both devices.
 */
#include "relay.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vork::linesim {

namespace {

constexpr std::size_t kReadChunk = 4096;
// 1 << 24, that is 16777216 bytes, is the upper limit Problem sets for both queue sizes.
constexpr std::size_t kMaxQueueBytes = std::size_t{1} << 24;

// Runs in the initializer of config_, the first member, so a bad configuration throws before any
// device or link is made.
RelayConfig Checked(const RelayConfig& config) {
  if (auto problem = config.Problem()) throw std::invalid_argument(*problem);
  return config;
}

platform::UniqueFd MakeTimer() {
  // Non-blocking, so reading the expiration count in Loop never waits.
  platform::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  return timer;
}

// Baud, seed and queue sizes are shared by both directions; latency and fault rates come from the
// direction's own config.
LineSettings SettingsFor(const RelayConfig& config, const DirectionConfig& direction) {
  LineSettings settings;
  settings.baud = config.baud;
  settings.latency = direction.latency;
  settings.faults = direction.faults;
  settings.seed = config.seed;
  settings.transmit_queue_bytes = config.transmit_queue_bytes;
  settings.receive_buffer_bytes = config.receive_buffer_bytes;
  return settings;
}

std::optional<std::string> DirectionProblem(const DirectionConfig& direction, const char* name) {
  if (direction.latency.count() < 0 || direction.latency > kMaxLatency) {
    return std::string(name) + ": latency must be between 0 and " +
           std::to_string(kMaxLatency.count()) + " s";
  }
  if (auto problem = direction.faults.Problem()) return std::string(name) + ": " + *problem;
  return std::nullopt;
}

// Arms the timer for an absolute CLOCK_MONOTONIC deadline (steady_clock is
// that clock), or disarms it for TimePoint::max().
void Arm(int timer, TimePoint deadline) {
  // A zeroed itimerspec with TFD_TIMER_ABSTIME disarms the timer. No interval is ever set, so each
  // arming fires at most once.
  itimerspec due{};
  if (deadline != TimePoint::max()) {
    const auto since_boot = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_boot);
    due.it_value.tv_sec = static_cast<time_t>(seconds.count());
    // A deadline 12.5 s after the epoch gives tv_sec 12 and tv_nsec 500000000.
    due.it_value.tv_nsec = static_cast<long>((since_boot - seconds).count());
    // A zero value would disarm; monotonic time is never zero in practice.
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
  }
  if (::timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "timerfd_settime");
  }
}

// An empty value means that side needs no wake-up. If both are empty the result is empty, which
// Loop turns into a disarmed timer.
std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// One device as the relay sees it: what its program sends goes out on
// `sends`, what arrives on `receives` is written to it.
struct End {
  // fd is the device's far end. sends and receives refer to LineDirection objects local to Loop,
  // so an End must not outlive that call.
  int fd;
  LineDirection& sends;
  LineDirection& receives;
  const std::string& name;
};

// Writes what has arrived for this end; a full device is no error (the rest
// waits for POLLOUT or overruns).
void WriteArrived(const End& end) {
  const auto bytes = end.receives.Receivable();
  if (bytes.empty()) return;
  // The far end is non-blocking, so a short write is normal: only the count actually written is
  // passed to Delivered.
  const ssize_t put = ::write(end.fd, bytes.data(), bytes.size());
  if (put > 0) {
    end.receives.Delivered(static_cast<std::size_t>(put));
  } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "write to " + end.name);
  }
}

// Reads what the end's program sent, as much as the line takes now.
void ReadSent(const End& end, std::vector<std::byte>& chunk, TimePoint now) {
  // Reads no more than the line accepts now, and at most one chunk. Bytes beyond that stay in the
  // terminal, so a fast sender is held back by the pseudo-terminal rather than buffered here.
  const std::size_t room = std::min(end.sends.Room(now), chunk.size());
  if (room == 0) return;
  const ssize_t got = ::read(end.fd, chunk.data(), room);
  if (got > 0) {
    end.sends.Accept(std::span(chunk.data(), static_cast<std::size_t>(got)), now);
  } else if (got == 0) {
    throw std::runtime_error(end.name + " hung up");
  } else if (errno != EAGAIN && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "read from " + end.name);
  }
}

void AppendDirection(std::string& out, const char* name, const DirectionCounters& c) {
  out += "counters ";
  out += name;
  out += " bytes_in=" + std::to_string(c.bytes_in);
  out += " bytes_out=" + std::to_string(c.bytes_out);
  out += " flips=" + std::to_string(c.flips);
  out += " drops=" + std::to_string(c.drops);
  out += " noise_bytes=" + std::to_string(c.noise_bytes);
  out += " noise_bursts=" + std::to_string(c.noise_bursts);
  out += " overruns=" + std::to_string(c.overruns);
  out += " in_flight=" + std::to_string(c.in_flight);
  out += " buffered=" + std::to_string(c.buffered);
  out += '\n';
}

}  // namespace

// Checks in a fixed order and reports only the first problem. Baud 0 passes as unlimited, and two
// empty link paths pass because neither device is published.
std::optional<std::string> RelayConfig::Problem() const {
  if (baud < 0 || baud > kMaxBaud) {
    return "baud rate must be between 1 and " + std::to_string(kMaxBaud) + " (0: unlimited)";
  }
  if (auto problem = DirectionProblem(a_to_b, "a-to-b")) return problem;
  if (auto problem = DirectionProblem(b_to_a, "b-to-a")) return problem;
  if (transmit_queue_bytes < 1 || transmit_queue_bytes > kMaxQueueBytes ||
      receive_buffer_bytes < 1 || receive_buffer_bytes > kMaxQueueBytes) {
    return "queue sizes must be between 1 and " + std::to_string(kMaxQueueBytes) + " bytes";
  }
  if (!a_link.empty() && a_link == b_link) return "the two devices need different paths";
  return std::nullopt;
}

std::string FormatCounters(const Counters& counters) {
  std::string out;
  AppendDirection(out, "ab", counters.a_to_b);
  AppendDirection(out, "ba", counters.b_to_a);
  return out;
}

// Members are built in declaration order. thread_ comes last, so Run starts only after the
// devices, timer and wakeups exist, and an earlier throw leaves no thread to join.
Relay::Relay(const RelayConfig& config)
    : config_(Checked(config)),
      device_a_(config_.a_link),
      device_b_(config_.b_link),
      timer_(MakeTimer()),
      thread_([this] { Run(); }) {}

// Joining here, before the members are destroyed, keeps the thread from using the devices or timer
// after they are gone.
Relay::~Relay() { Stop(); }

Counters Relay::counters() const {
  std::lock_guard lock(state_mutex_);
  return published_;
}

std::optional<std::string> Relay::failure() const {
  std::lock_guard lock(state_mutex_);
  return failure_;
}

bool Relay::ReleaseExclusive() const {
  const bool a = device_a_.ReleaseExclusive();
  const bool b = device_b_.ReleaseExclusive();
  return a && b;
}

// The lock makes a concurrent second caller wait until the join is done. Once joined, the thread
// is no longer joinable, and a later call only raises stop_ again.
void Relay::Stop() {
  std::lock_guard lock(stop_mutex_);
  stop_.Raise();
  if (thread_.joinable()) thread_.join();
}

bool Relay::WaitUntil(const std::function<bool(const Counters&)>& done,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mutex_);
  // ended_ wakes waiters when the thread finishes, so they need not sit out the timeout. done is
  // checked again after the wait, so the result is false on timeout or end unless done holds.
  state_changed_.wait_for(lock, timeout, [&] { return ended_ || done(published_); });
  return done(published_);
}

// An exception from Loop becomes the failure text; a return after stop_ leaves failure_ empty.
// ended_ is set and waiters are notified before finished_ is raised, so a caller woken by
// finished_fd sees the final state.
void Relay::Run() {
  std::optional<std::string> failure;
  try {
    Loop();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  {
    std::lock_guard lock(state_mutex_);
    failure_ = std::move(failure);
    ended_ = true;
  }
  state_changed_.notify_all();
  finished_.Raise();
}

void Relay::Loop() {
  // Timer slack is per thread: let this one wake as close to each byte's
  // deadline as the kernel can, instead of the default 50 us late.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  LineDirection a_to_b(SettingsFor(config_, config_.a_to_b), Direction::kAToB);
  LineDirection b_to_a(SettingsFor(config_, config_.b_to_a), Direction::kBToA);
  const std::array<End, 2> ends = {{
      {device_a_.far_end(), a_to_b, b_to_a, device_a_.device()},
      {device_b_.far_end(), b_to_a, a_to_b, device_b_.device()},
  }};
  // Writes (when asked) and publishes under the lock, so a program that has
  // read a byte and then asks for the counters finds it counted.
  const auto publish = [&](bool write_arrived) {
    {
      std::lock_guard lock(state_mutex_);
      if (write_arrived) {
        for (const End& end : ends) WriteArrived(end);
      }
      const Counters latest{a_to_b.counters(), b_to_a.counters()};
      // Waiters are woken only when some counter changed, not on every turn of the loop.
      if (latest == published_) return;
      published_ = latest;
    }
    state_changed_.notify_all();
  };
  // Runs publish once more on any way out of Loop, a throw included, so the last counts are
  // visible before Run records the end.
  struct PublishOnExit {
    decltype(publish)& run;
    ~PublishOnExit() { run(false); }
  } publish_on_exit{publish};

  std::vector<std::byte> chunk(kReadChunk);
  // Remembers what the timer is armed for, so timerfd_settime is called only when the next
  // deadline changes.
  TimePoint armed = TimePoint::max();  // disarmed
  for (;;) {
    const TimePoint now = Clock::now();
    // Bytes whose deadline has passed are moved to the receiving side first; publish(true) then
    // writes them to each device.
    for (const End& end : ends) end.receives.Arrive(now);
    publish(true);

    const TimePoint wake =
        Earliest(a_to_b.NextWake(now), b_to_a.NextWake(now)).value_or(TimePoint::max());
    if (wake != armed) {
      Arm(timer_.get(), wake);
      armed = wake;
    }

    std::array<pollfd, 4> fds{};
    fds[0] = {stop_.fd(), POLLIN, 0};
    fds[1] = {timer_.get(), POLLIN, 0};
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const End& end = ends[i];
      short events = 0;
      // POLLIN is requested only when the line has room, so a sender faster than the baud rate is
      // held back in the terminal. POLLOUT is requested only when bytes are waiting. An end with
      // no events is still polled, since poll reports errors and hang-ups regardless.
      if (end.sends.Room(now) > 0) events |= POLLIN;
      if (!end.receives.Receivable().empty()) events |= POLLOUT;
      fds[2 + i] = {end.fd, events, 0};
    }
    // No timeout: every wake-up comes from the timer, the stop wakeup or a device.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // Stop takes precedence: Loop returns without reading or writing again, and bytes still on the
    // line are not delivered.
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] const ssize_t got = ::read(timer_.get(), &expirations, sizeof expirations);
      // An absolute timer with no interval is disarmed once it fires. armed is reset so that the
      // next turn arms it again, even for the same deadline.
      armed = TimePoint::max();
    }

    // Taken after poll, which may have slept a long time, so accepted bytes are stamped with the
    // time they were read.
    const TimePoint read_at = Clock::now();
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const short revents = fds[2 + i].revents;
      // POLLIN is checked before the error flags, so pending data is read first. POLLOUT readiness
      // needs no handling here, because the next turn's publish(true) does the writing.
      if (revents & POLLIN) {
        ReadSent(ends[i], chunk, read_at);
      } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        throw std::runtime_error(ends[i].name + " hung up");
      }
    }
  }
}

}  // namespace vork::linesim
