/*
 * Carries requests from the job thread to the window, in order. Queue() appends a request under
 * the bridge's mutex and wakes the pump. On the GUI thread, the pump drains the queue through
 * RunQueued(), one request at a time, and releases the mutex while each action runs. A Completion
 * ties each Send() to its outcome: true once its action has run, false when it is queued on a
 * detached bridge or dropped by Detach(). Detach() swaps the pending requests out under the lock
 * and finishes them after releasing it.
 */
#include "JobBridge.h"

#include <QMetaObject>
#include <QSocketNotifier>

namespace kelvra {

// The end of one Send(): its request ran, or was dropped.
class JobBridge::Completion {
 public:
  void Finish(bool ran) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    ran_ = ran;
    done_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    // The predicate tests finished_ rather than relying on a notification, so a Finish() that runs
    // before Wait() still ends the wait at once.
    done_.wait(lock, [this] { return finished_; });
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  bool ran_ = false;
};

JobPump::JobPump(std::weak_ptr<JobBridge> bridge, QObject* parent)
    : QObject(parent), bridge_(std::move(bridge)) {
  // Without a valid eventfd no notifier is made; Wake() then falls back to a queued invocation of
  // RunQueued.
  if (!wake_.valid()) return;
  auto* notifier = new QSocketNotifier(wake_.fd(), QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] {
    wake_.Clear();
    RunQueued();
  });
}

void JobPump::Wake() {
  if (wake_.valid()) {
    wake_.Raise();
    return;
  }
  QMetaObject::invokeMethod(this, "RunQueued", Qt::QueuedConnection);
}

void JobPump::RunQueued() {
  if (const auto bridge = bridge_.lock()) bridge->RunQueued();
}

std::shared_ptr<JobBridge> JobBridge::Create(QObject* gui_parent, JobWindow* window) {
  // The pump holds only a weak pointer, so it never keeps the bridge alive; its RunQueued does
  // nothing once the bridge is gone.
  std::shared_ptr<JobBridge> bridge(new JobBridge(window));
  bridge->pump_ = new JobPump(bridge, gui_parent);
  return bridge;
}

void JobBridge::Queue(Request request) {
  std::lock_guard lock(mutex_);
  if (window_ == nullptr) {
    if (request.completion) request.completion->Finish(false);
    return;
  }
  queue_.push_back(std::move(request));
  // Under the lock: the window detaches (and only then goes away) under the
  // same lock, so the pump is alive here.
  pump_->Wake();
}

void JobBridge::Post(Action action) { Queue({std::move(action), nullptr}); }

bool JobBridge::Send(Action action) {
  auto completion = std::make_shared<Completion>();
  Queue({std::move(action), completion});
  return completion->Wait();
}

bool JobBridge::Attached() const {
  std::lock_guard lock(mutex_);
  return window_ != nullptr;
}

void JobBridge::Pause(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  detached_.wait_for(lock, duration, [this] { return window_ == nullptr; });
}

void JobBridge::Detach() {
  std::deque<Request> dropped;
  {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    dropped.swap(queue_);
    detached_.notify_all();
  }
  for (Request& request : dropped) {
    if (request.completion) request.completion->Finish(false);
  }
}

void JobBridge::RunQueued() {
  for (;;) {
    Request request;
    JobWindow* window = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (window_ == nullptr || queue_.empty()) return;
      request = std::move(queue_.front());
      queue_.pop_front();
      window = window_;
    }
    // Detach() happens on this thread only, so window stays valid meanwhile.
    request.action(*window);
    if (request.completion) request.completion->Finish(true);
  }
}

}  // namespace kelvra
