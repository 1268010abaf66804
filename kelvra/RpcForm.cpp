#include "RpcForm.h"

#include <poll.h>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSerialPort>
#include <QStatusBar>
#include <QThread>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "CodePage.h"
#include "FixedTexts.h"
#include "Look.h"
#include "com_ports.h"
#include "vork.h"

namespace kelvra {

// A label that acts on a click (the settings label).
class ClickLabel : public QLabel {
 public:
  using QLabel::QLabel;
  std::function<void()> on_click;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        on_click) {
      on_click();
    }
    QLabel::mouseReleaseEvent(event);
  }
};

namespace {

// Whether the device behind an open descriptor has gone.
bool DeviceHungUp(int fd) {
  pollfd state = {fd, POLLIN, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

constexpr int kInputBufferBytes = 40960;
constexpr qint64 kOutputBufferBytes = 4096;
constexpr unsigned long kClosePauseMs = 300;
constexpr int kReplyWriteTimeoutMs = 1000;

// The frame's title bar moves the window, since the window has no other.
class TitleBar : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && window()->windowHandle() != nullptr) {
      window()->windowHandle()->startSystemMove();
    }
    QWidget::mousePressEvent(event);
  }
};

template <typename W, typename... Args>
W* Place(QWidget* parent, const char* name, QRect geometry, Args&&... args) {
  auto* widget = new W(std::forward<Args>(args)..., parent);
  widget->setObjectName(QLatin1String(name));
  widget->setGeometry(geometry);
  return widget;
}

void Paint(QLabel& label, const char* colour) {
  label.setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
}

}  // namespace

FormServices ProgramServices(const Locations& locations) {
  FormServices services;
  services.locations = locations;
  services.pick_folder = [](QWidget* owner, const QString& title,
                            const QString& start) -> std::optional<QString> {
    QString chosen =
        QFileDialog::getExistingDirectory(owner, title, start, QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty()) return std::nullopt;
    while (chosen.size() > 1 && chosen.endsWith(QLatin1Char('/'))) chosen.chop(1);
    return chosen;
  };
  services.report_error = [](QWidget* owner, const QString& message) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
      // Nobody could close a box on a platform without a screen.
      std::fprintf(stderr, "kelvra: %s\n", message.toLocal8Bit().constData());
      std::fflush(stderr);
      return;
    }
    QMessageBox::critical(owner, QCoreApplication::applicationName(), message);
  };
  services.start_worker = [](JobSpec job) { return TRpcThread::Start(std::move(job)); };
  services.report_reason = [](const std::string& reason) {
    std::fprintf(stderr, "kelvra: %s\n", reason.c_str());
    std::fflush(stderr);
  };
  return services;
}

TFormRpc::TFormRpc(FormServices services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint),
      services_(std::move(services)) {
  bridge_ = JobBridge::Create(this, this);
  BuildControls();
  WireHandlers();
  FormCreate();
}

TFormRpc::~TFormRpc() {
  // The base class destructor hides the controls, and a focused box would
  // run its handler on members already gone.
  for (QObject* control : findChildren<QObject*>()) control->disconnect(this);
  if (!closed_) {
    // Destroyed without being closed: no job may reach this window any more,
    // and a running job's link is closed under it.
    bridge_->Detach();
    if (rpc_busy_) QMT_VorkUninit();
  }
}

bool TFormRpc::Listening() const { return ComPort->isOpen(); }

// ---- Building -----------------------------------------------------------------

void TFormRpc::BuildControls() {
  setObjectName(QLatin1String(fixed::names::kForm));
  setAttribute(Qt::WA_StyledBackground);
  setWindowTitle(fixed::kCaption);
  setFixedSize(527, 308);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  sForm = Place<QFrame>(this, fixed::names::kFrame, {1, 0, 517, 280});
  BuildTitleBar();

  LabNetSet =
      Place<ClickLabel>(sForm, fixed::names::kLabNetSet, {25, 33, 161, 19}, fixed::kSettingsLabel);
  LabNetSet->setCursor(Qt::PointingHandCursor);
  Paint(*LabNetSet, "#ff0000");

  gbNetSet = Place<QGroupBox>(sForm, fixed::names::kGbNetSet, {23, 48, 196, 107});
  Label3 = Place<QLabel>(gbNetSet, fixed::names::kLabel3, {19, 22, 64, 16}, fixed::kPortLabel);
  cb_port = Place<QComboBox>(gbNetSet, fixed::names::kCbPort, {97, 18, 80, 24});
  cb_port->addItems(fixed::kPortItems);
  Label4 = Place<QLabel>(gbNetSet, fixed::names::kLabel4, {18, 53, 72, 16}, fixed::kBaudLabel);
  cb_Baudrate = Place<QComboBox>(gbNetSet, fixed::names::kCbBaudrate, {98, 49, 79, 24});
  cb_Baudrate->setEditable(true);
  cb_Baudrate->setInsertPolicy(QComboBox::NoInsert);
  // No inline completion: the box would show an item the text does not select.
  cb_Baudrate->setCompleter(nullptr);
  cb_Baudrate->addItems(fixed::kBaudItems);
  cb_Baudrate->setCurrentIndex(4);
  cb_compress =
      Place<QCheckBox>(gbNetSet, fixed::names::kCbCompress, {20, 79, 133, 22}, fixed::kCompressBox);

  LBStatus = Place<QListWidget>(sForm, fixed::names::kLBStatus, {232, 54, 261, 100});
  LabUpload =
      Place<QLabel>(sForm, fixed::names::kLabUpload, {23, 161, 122, 13}, fixed::kUploadLabel);
  edtUpload =
      Place<QLineEdit>(sForm, fixed::names::kEdtUpload, {24, 181, 394, 19}, fixed::kFolderBoxText);
  butUpload =
      Place<QPushButton>(sForm, fixed::names::kButUpload, {432, 179, 64, 22}, fixed::kBrowseButton);
  LabDownload =
      Place<QLabel>(sForm, fixed::names::kLabDownload, {23, 213, 114, 13}, fixed::kDownloadLabel);
  edtDownload = Place<QLineEdit>(sForm, fixed::names::kEdtDownload, {24, 228, 394, 19},
                                 fixed::kFolderBoxText);
  butDownload = Place<QPushButton>(sForm, fixed::names::kButDownload, {432, 226, 64, 22},
                                   fixed::kBrowseButton);

  StatusBar = Place<QStatusBar>(sForm, fixed::names::kStatusBar, {0, 261, 517, 19});
  StatusBar->setSizeGripEnabled(false);
  const std::pair<const char*, int> panels[] = {{fixed::names::kStatusBarPanel0, 80},
                                                {fixed::names::kStatusBarPanel1, 122},
                                                {fixed::names::kStatusBarPanel2, 50}};
  const QString texts[] = {fixed::kStatusPanelLabel, fixed::kIdle, fixed::kNotice};
  for (int i = 0; i < 3; ++i) {
    auto* panel = new QLabel(texts[i], StatusBar);
    panel->setObjectName(QLatin1String(panels[i].first));
    panel->setFixedWidth(panels[i].second);
    StatusBar->addWidget(panel);
    if (i == 1) status_panel_ = panel;
  }

  PMenu = new QMenu(this);
  PMenu->setObjectName(QLatin1String(fixed::names::kPMenu));
  PM_NetSet = PMenu->addAction(fixed::kSettingsMenuItem);
  PM_NetSet->setObjectName(QLatin1String(fixed::names::kPMNetSet));
  PM_NetSet->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  PM_NetSet->setCheckable(true);
  N1 = PMenu->addSeparator();
  N1->setObjectName(QLatin1String(fixed::names::kN1));
  N2 = PMenu->addAction(fixed::kExitMenuItem);
  N2->setObjectName(QLatin1String(fixed::names::kN2));
  addAction(PM_NetSet);  // Ctrl+S works while the menu is closed

  ComPort = new QSerialPort(this);
  ComPort->setObjectName(QLatin1String(fixed::names::kComPort));
  ComPort->setReadBufferSize(kInputBufferBytes);
  ComPort->setPortName(fixed::kPortItems.front());
  ComPort->setBaudRate(115200);

  setStyleSheet(DeepBlueStyleSheet());
}

QWidget* TFormRpc::BuildTitleBar() {
  auto* bar = Place<TitleBar>(sForm, fixed::names::kTitleBar, {2, 2, 513, 26});
  bar->setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(4, 0, 4, 0);
  layout->setSpacing(2);

  auto* control_box = new QToolButton(bar);
  control_box->setObjectName(QLatin1String(fixed::names::kControlBox));
  control_box->setText(fixed::kControlBoxButton);
  control_box->setFixedSize(22, 20);
  connect(control_box, &QToolButton::clicked, this, [this, control_box] {
    PMenu->popup(control_box->mapToGlobal(QPoint(0, control_box->height())));
  });
  auto* caption = new QLabel(fixed::kCaption, bar);
  caption->setObjectName(QLatin1String(fixed::names::kCaption));
  auto* minimise = new QToolButton(bar);
  minimise->setObjectName(QLatin1String(fixed::names::kMinimize));
  minimise->setText(fixed::kMinimizeButton);
  minimise->setFixedSize(22, 20);
  connect(minimise, &QToolButton::clicked, this, &QWidget::showMinimized);
  auto* close_button = new QToolButton(bar);
  close_button->setObjectName(QLatin1String(fixed::names::kClose));
  close_button->setText(fixed::kCloseButton);
  close_button->setFixedSize(22, 20);
  connect(close_button, &QToolButton::clicked, this, &QWidget::close);

  layout->addWidget(control_box);
  layout->addWidget(caption, 1);
  layout->addWidget(minimise);
  layout->addWidget(close_button);
  return bar;
}

void TFormRpc::WireHandlers() {
  connect(butUpload, &QPushButton::clicked, this, &TFormRpc::butUploadClick);
  connect(butDownload, &QPushButton::clicked, this, &TFormRpc::butDownloadClick);
  // User actions only: start-up fills the boxes without running handlers.
  connect(cb_port, &QComboBox::activated, this, &TFormRpc::cb_portChange);
  // A change is a pick from the list that changes the text, or a keystroke.
  // Enter and leaving the box make the combo box report its text once more
  // as a pick; that is no change.
  connect(cb_Baudrate, &QComboBox::activated, this, [this](int index) {
    if (cb_Baudrate->itemText(index) == baud_text_) return;
    baud_text_ = cb_Baudrate->itemText(index);
    cb_BaudrateChange(index);
  });
  connect(cb_Baudrate->lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
    // Typed text selects the item it spells exactly, if any.
    const int index = cb_Baudrate->findText(text, Qt::MatchExactly);
    baud_text_ = text;
    {
      // Selecting (or unselecting) the item rewrites the text; put it and
      // the cursor back as typed.
      const QSignalBlocker quiet(cb_Baudrate);
      const int cursor = cb_Baudrate->lineEdit()->cursorPosition();
      cb_Baudrate->setCurrentIndex(index);
      cb_Baudrate->setEditText(text);
      cb_Baudrate->lineEdit()->setCursorPosition(cursor);
    }
    cb_BaudrateChange(index);
  });
  connect(cb_compress, &QCheckBox::clicked, this, &TFormRpc::cb_compressClick);
  connect(PM_NetSet, &QAction::triggered, this, &TFormRpc::PM_NetSetClick);
  connect(N2, &QAction::triggered, this, &QWidget::close);
  LabNetSet->on_click = [this] { LabNetSetClick(); };

  sForm->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(sForm, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PMenu->popup(sForm->mapToGlobal(at)); });

  // A device that goes away (an adapter pulled out) stays readable for ever,
  // each read finding nothing, and would keep the event loop spinning: stop
  // listening and say so; the next port or baud change tries again.
  connect(ComPort, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
    if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError) return;
    if (!ComPort->isOpen() || !DeviceHungUp(ComPort->handle())) return;
    const QString why = ComPort->errorString();
    ComPort->close();
    AddStatusLine(fixed::kCannotOpenCom + QString::number(settings_.ComPort));
    Reason(ListenPortName() + " went away: " + why.toLocal8Bit().toStdString());
  });
  connect(ComPort, &QSerialPort::readyRead, this, [this] {
    const qint64 waiting = ComPort->bytesAvailable();
    ComPortTrigger(*ComPort, kDataAvailableTrigger, 0,
                   static_cast<quint16>(std::min<qint64>(waiting, 0xFFFF)));
  });
}

// ---- Start-up and close -----------------------------------------------------

void TFormRpc::FormCreate() {
  const Locations& where = services_.locations;
  settings_ = DefaultSettings(where);
  ini_ = std::make_unique<ProfileFile>(where.settings_file);
  try {
    if (ini_->Exists()) {
      ReadSettings(*ini_, settings_);
    } else {
      WriteInitialSettings(*ini_, settings_);
    }
    EnsureDir(settings_.UploadPath, true);
    EnsureDir(settings_.DownloadPath, true);
    rpc_busy_ = false;
    edtUpload->setText(settings_.UploadPath);
    edtDownload->setText(settings_.DownloadPath);
    const int port = settings_.ComPort;
    cb_port->setCurrentIndex(port >= 1 && port <= cb_port->count() ? port - 1 : -1);
    baud_text_ = QString::number(settings_.BaudRate);
    cb_Baudrate->setCurrentIndex(cb_Baudrate->findText(baud_text_, Qt::MatchExactly));
    cb_Baudrate->setEditText(baud_text_);
    cb_compress->setChecked(settings_.Compress);
    OpenListenPort(settings_.ComPort, settings_.BaudRate);
  } catch (const UserError& error) {
    services_.report_error(this, error.message());
  }
}

void TFormRpc::closeEvent(QCloseEvent* event) {
  FormCloseQuery();
  event->accept();
}

void TFormRpc::FormCloseQuery() {
  if (closed_) return;
  closed_ = true;
  // First cut the job off from the window, then close its link: a job that
  // opens the link after this sees the bridge detached and closes it again.
  bridge_->Detach();
  if (rpc_busy_) QMT_VorkUninit();
  ini_.reset();
  CloseListenPort();
}

// ---- Settings handlers -----------------------------------------------------------

bool TFormRpc::SaveSetting(const char* key, const QString& value) {
  if (!ini_) return false;
  try {
    WriteSetting(*ini_, key, value);
    return true;
  } catch (const UserError& error) {
    services_.report_error(this, error.message());
    return false;
  }
}

void TFormRpc::BrowseFolder(QString& folder, QLineEdit& edit, const char* key,
                            const QString& title) {
  if (!QFileInfo(folder).isDir()) folder.clear();
  const auto chosen = services_.pick_folder(this, title, folder);
  if (!chosen) return;
  folder = *chosen;
  edit.setText(folder + QLatin1Char('/'));
  SaveSetting(key, folder + QLatin1Char('/'));
}

void TFormRpc::butUploadClick() {
  BrowseFolder(settings_.UploadPath, *edtUpload, fixed::ini::kUploadPath, fixed::kPickUploadFolder);
}

void TFormRpc::butDownloadClick() {
  BrowseFolder(settings_.DownloadPath, *edtDownload, fixed::ini::kDownloadPath,
               fixed::kPickDownloadFolder);
}

void TFormRpc::cb_portChange(int index) {
  if (!SaveSetting(fixed::ini::kComPort, QString::number(index + 1))) return;
  if (rpc_busy_) return;  // applies from the next start or change
  settings_.ComPort = index + 1;
  OpenListenPort(settings_.ComPort, settings_.BaudRate);
}

void TFormRpc::cb_BaudrateChange(int index) {
  const QString item = index >= 0 ? cb_Baudrate->itemText(index) : QString();
  const auto baud = ParseInteger(ToCodePage(item));
  if (!baud) {
    services_.report_error(this, fixed::kNotAnInteger.arg(item));
    return;
  }
  if (!SaveSetting(fixed::ini::kBaudRate, QString::number(*baud))) return;
  if (rpc_busy_) return;
  settings_.BaudRate = *baud;
  OpenListenPort(settings_.ComPort, settings_.BaudRate);
}

void TFormRpc::cb_compressClick() {
  // Saved only: jobs keep the value read at start-up.
  SaveSetting(fixed::ini::kComPress,
              cb_compress->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
}

void TFormRpc::PM_NetSetClick() {
  gbNetSet->setVisible(gbNetSet->isHidden());
  PM_NetSet->setChecked(!gbNetSet->isHidden());
  if (PM_NetSet->isChecked()) {
    LBStatus->setGeometry(232, 54, 259, 100);
    Paint(*LabNetSet, "#ff0000");
  } else {
    LBStatus->setGeometry(23, 54, 468, 100);
    Paint(*LabNetSet, "#0000ff");
  }
}

void TFormRpc::LabNetSetClick() {
  // The toggle is all: the frame needs no synthetic click to follow it.
  PM_NetSetClick();
}

// ---- Listening port and trigger -------------------------------------------------

bool TFormRpc::OpenListenPort(int port, int baud) {
  CloseListenPort();
  bool opened = false;
  const auto device = vork::platform::ComDevicePath(port);
  if (device) {
    ComPort->setPortName(QString::fromLocal8Bit(*device));
    opened =
        ComPort->setBaudRate(baud) && ComPort->setParity(QSerialPort::NoParity) &&
        ComPort->setDataBits(QSerialPort::Data8) && ComPort->setStopBits(QSerialPort::OneStop) &&
        ComPort->setFlowControl(QSerialPort::NoFlowControl) && ComPort->open(QIODevice::ReadWrite);
  }
  if (!opened) {
    AddStatusLine(fixed::kCannotOpenCom + QString::number(settings_.ComPort));
    const std::string com = "COM" + std::to_string(port);
    Reason(device ? "cannot listen on " + com + " (" + *device +
                        "): " + ComPort->errorString().toLocal8Bit().toStdString()
                  : com + " names no device (set VORK_" + com + ")");
    return false;
  }
  return ComPort->isOpen();
}

std::string TFormRpc::ListenPortName() const {
  return "COM" + std::to_string(settings_.ComPort) + " (" +
         ComPort->portName().toLocal8Bit().toStdString() + ")";
}

bool TFormRpc::CloseListenPort() {
  QThread::msleep(kClosePauseMs);
  if (ComPort->isOpen()) ComPort->close();
  QThread::msleep(kClosePauseMs);
  return true;
}

void TFormRpc::WaitOutBuffer(int count) {
  // The pauses that follow keep the event loop from writing: hand the queued
  // bytes to the driver now, waiting (bounded) only if it will not take them.
  ComPort->flush();
  while (ComPort->isOpen() && kOutputBufferBytes - ComPort->bytesToWrite() < count) {
    if (!ComPort->waitForBytesWritten(kReplyWriteTimeoutMs)) break;
  }
}

void TFormRpc::ComPortTrigger(QSerialPort& CP, quint16 Msg, quint16 /*TriggerHandle*/,
                              quint16 Data) {
  if (Msg != kDataAvailableTrigger) return;
  for (quint16 i = 0; i < Data; ++i) {
    char byte = 0;
    if (!CP.getChar(&byte)) return;
    RequestText.Add(std::string_view(&byte, 1));
  }
  auto request = RequestText.TakeIfComplete();
  if (!request) return;

  rpc_busy_ = true;
  AddStatusLine(fixed::kRequestReceived);
  SetStatusPanel(fixed::kStartingPanel);
  if (CP.write("ok", 2) != 2) {
    // The terminal did not get its answer: drop the request and keep
    // listening rather than stay busy with the port open.
    rpc_busy_ = false;
    return;
  }
  WaitOutBuffer(2);
  CloseListenPort();

  // The job takes the request: the port stays closed until it is done, so
  // nothing is collected meanwhile.
  JobSpec job{settings_.ComPort, settings_.BaudRate,     settings_.Compress, *std::move(request),
              bridge_,           services_.report_reason};
  if (!services_.start_worker(std::move(job))) {
    AddStatusLine(fixed::kThreadFailed);
    // Listen again: without a job nothing else would ever reopen the port.
    OpenListenPort(settings_.ComPort, settings_.BaudRate);
    rpc_busy_ = false;
  }
}

// ---- What a job asks of the window ------------------------------------------

void TFormRpc::AddStatusLine(const QString& line) {
  LBStatus->addItem(line);
  LBStatus->scrollToBottom();
  Echo(StatusEvent::kLineAdded, line);
}

void TFormRpc::ReplaceLastStatusLine(const QString& line) {
  if (LBStatus->count() == 0) return;
  LBStatus->item(LBStatus->count() - 1)->setText(line);
  Echo(StatusEvent::kLastLineReplaced, line);
}

void TFormRpc::SetStatusPanel(const QString& text) {
  status_panel_->setText(text);
  Echo(StatusEvent::kPanelText, text);
}

QString TFormRpc::FolderText(Direction direction) {
  return direction == Direction::kUpload ? edtUpload->text() : edtDownload->text();
}

void TFormRpc::ListenAfterFailedStart() {
  OpenListenPort(settings_.ComPort, settings_.BaudRate);
  rpc_busy_ = false;
}

void TFormRpc::WMRpcDone() {
  OpenListenPort(settings_.ComPort, settings_.BaudRate);
  rpc_busy_ = false;
  LBStatus->clear();
  Echo(StatusEvent::kListCleared, {});
  SetStatusPanel(fixed::kIdle);
}

}  // namespace kelvra
