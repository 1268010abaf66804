/*
 * Builds a test fixture around a Kelvra window: Start installs FormServices callbacks that answer
 * from scripted fields and record each folder pick, error box, worker start, status change and
 * reason. Tests drive the window and then read these records back. The wait helpers process GUI
 * events while polling the records. Destruction drops the window first and then waits for job
 * threads to end. Request sends a terminal request on another thread so that the window keeps
 * processing events meanwhile.
 */
#include "harness.h"

#include <QLabel>
#include <QListWidget>
#include <QTest>
#include <fstream>
#include <future>
#include <sstream>

namespace kelvra::testing {

// qWaitFor keeps processing events until pred returns true or the timeout passes, and returns
// pred's final result; the count is narrowed to int milliseconds.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return QTest::qWaitFor(pred, static_cast<int>(timeout.count()));
}

// Binary mode keeps bytes exact; a file that cannot be opened yields an empty string.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream truncates any existing file and is closed at the end of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

Kelvra::Kelvra() = default;

Kelvra::~Kelvra() {
  Destroy();
  // No job may outlive its test: it would talk to the next test's terminal.
  TRpcThread::WaitUntilNoneLive(30s);
}

QString Kelvra::FolderText(const char* sub) const {
  // For folder /tmp/k and sub "Upload" this gives "/tmp/k/Upload/".
  return QString::fromStdString((folder() / sub).string()) + QLatin1Char('/');
}

TFormRpc& Kelvra::Start(std::optional<Locations> locations) {
  FormServices services;
  const QString base = QString::fromStdString(folder().string()) + QLatin1Char('/');
  // Without explicit locations, the setup file is setup.ini in the folder and the base folder text
  // ends in "/".
  services.locations = locations ? *locations : Locations{base + "setup.ini", base};
  services.pick_folder = [this](QWidget*, const QString& title,
                                const QString& start) -> std::optional<QString> {
    pick_titles.push_back(title.toStdString());
    pick_starts.push_back(start.toStdString());
    // Answers are used in turn. Once they run out, and for a queued null string, the picker
    // reports a cancel; an empty non-null string is returned as an answer.
    if (pick_answers.empty()) return std::nullopt;
    const QString answer = pick_answers.front();
    pick_answers.pop_front();
    if (answer.isNull()) return std::nullopt;
    return answer;
  };
  services.report_error = [this](QWidget*, const QString& message) {
    errors.push_back(message.toStdString());
  };
  services.start_worker = [this](JobSpec job) {
    // Counted before the switch, so held and failing starts count too.
    ++worker_starts;
    switch (workers) {
      case Workers::kReal:
        return TRpcThread::Start(std::move(job));
      case Workers::kHold:
        held_jobs.push_back(std::move(job));
        return true;
      case Workers::kFail:
        return false;
    }
    return false;
  };
  services.status_echo = [this](StatusEvent event, const QString& text) {
    switch (event) {
      case StatusEvent::kLineAdded:
        status.push_back("+ " + text.toStdString());
        break;
      case StatusEvent::kLastLineReplaced:
        status.push_back("~ " + text.toStdString());
        break;
      case StatusEvent::kListCleared:
        status.emplace_back("clear");
        break;
      case StatusEvent::kPanelText:
        status.push_back("panel: " + text.toStdString());
        break;
    }
  };
  services.report_reason = [this](const std::string& reason) {
    // Reasons can come from job threads, so reading and writing reasons_ share this mutex.
    std::lock_guard lock(reasons_mutex_);
    reasons_.push_back(reason);
  };
  form_ = std::make_unique<TFormRpc>(std::move(services));
  form_->show();
  return *form_;
}

void Kelvra::Close() {
  if (form_) form_->close();
}

void Kelvra::Destroy() { form_.reset(); }

std::vector<std::string> Kelvra::StatusLines() {
  std::vector<std::string> lines;
  auto* list = Control<QListWidget>("LBStatus");
  for (int i = 0; i < list->count(); ++i) lines.push_back(list->item(i)->text().toStdString());
  return lines;
}

std::vector<std::string> Kelvra::Reasons() const {
  std::lock_guard lock(reasons_mutex_);
  return reasons_;
}

bool Kelvra::WaitForReason(const std::string& text, std::chrono::milliseconds timeout) {
  return PumpUntil(
      [&] {
        for (const auto& reason : Reasons()) {
          if (reason.find(text) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

QString Kelvra::Panel() { return Control<QLabel>("StatusBarPanel1")->text(); }

bool Kelvra::WaitForStatus(const std::string& entry, std::size_t from,
                           std::chrono::milliseconds timeout) {
  return PumpUntil(
      [&] {
        // Starting at from lets a test skip entries left by an earlier job.
        for (std::size_t i = from; i < status.size(); ++i) {
          if (status[i] == entry) return true;
        }
        return false;
      },
      timeout);
}

bool Request(vork::termsim::Simulator& sim, const std::string& text) {
  // The terminal's send blocks for up to 5 s, so it runs on its own thread while PumpUntil keeps
  // the window's events processed.
  auto reply =
      std::async(std::launch::async, [&sim, text] { return sim.SendOneKeyRequest(text, 5000ms); });
  PumpUntil([&] { return reply.wait_for(0ms) == std::future_status::ready; }, 10s);
  // If the reply is still not ready after 10 s, get blocks until it is.
  return reply.get();
}

}  // namespace kelvra::testing
