// Kelvra's fixed strings: the window's texts, the status lines of a job, the
// names of the controls, and the names and values in setup.ini.
//
// Fixed by the program's design and pinned by tests: keep each one byte for
// byte, spellings such as "Idlesse", "ComPress" and "Zentap-ommunication"
// included.
#pragma once

#include <QString>
#include <QStringList>
#include <string_view>

namespace kelvra::fixed {

// ---- The window -------------------------------------------------------------

inline const QString kCaption = QStringLiteral("QMT-RPC Zentap-Communication");
// The application title: the task-bar entry and the caption of error boxes.
inline const QString kApplicationName = QStringLiteral("QMT-RPC ZentapCommunication");
// The maker's notice in the third panel of the status bar.
inline const QString kNotice = QStringLiteral("©Zentap");

inline const QString kSettingsLabel = QStringLiteral("Communication Setup");
inline const QString kPortLabel = QStringLiteral("ComPort:");
inline const QStringList kPortItems = {QStringLiteral("COM1"), QStringLiteral("COM2"),
                                       QStringLiteral("COM3"), QStringLiteral("COM4")};
inline const QString kBaudLabel = QStringLiteral("BaudRate:");
inline const QStringList kBaudItems = {QStringLiteral("9600"), QStringLiteral("19200"),
                                       QStringLiteral("38400"), QStringLiteral("57600"),
                                       QStringLiteral("115200")};
inline const QString kCompressBox = QStringLiteral(" ComPress Link");
inline const QString kUploadLabel = QStringLiteral("Upload Path:");
inline const QString kDownloadLabel = QStringLiteral("Download Path:");
// The folder boxes' own text until start-up fills them.
inline const QString kFolderBoxText = QStringLiteral("/");
inline const QString kBrowseButton = QStringLiteral("Brow");
inline const QString kStatusPanelLabel = QStringLiteral("Status：");
inline const QString kSettingsMenuItem = QStringLiteral("通讯设置");
inline const QString kExitMenuItem = QStringLiteral("退出");
inline const QString kControlBoxButton = QStringLiteral("≡");
inline const QString kMinimizeButton = QStringLiteral("_");
inline const QString kCloseButton = QStringLiteral("×");

inline const QString kPickUploadFolder = QStringLiteral("Please Select FileUpload Path：");
inline const QString kPickDownloadFolder = QStringLiteral("Please Select FileDownload Path：");
// %1: the text of the baud box.
inline const QString kNotAnInteger = QStringLiteral("'%1' is not a valid integer value");
// %1: the path of setup.ini.
inline const QString kUnableToWrite = QStringLiteral("Unable to write to %1");

// ---- Status panel and status lines --------------------------------------------

inline const QString kIdle = QStringLiteral("Idlesse");
inline const QString kStartingPanel = QStringLiteral("Starting...");
inline const QString kConnected = QStringLiteral("Connected");

// Followed by the port number.
inline const QString kCannotOpenCom = QStringLiteral("Can't Open Com");
inline const QString kRequestReceived = QStringLiteral("Received valid char. Starting.....");
inline const QString kThreadFailed = QStringLiteral("Create RPC Thread Fail.");
inline const QString kStartFailed = QStringLiteral("RPC Start Fail.");
inline const QString kRunning = QStringLiteral("Running...");
// Followed by the name as the terminal sent it.
inline const QString kUploading = QStringLiteral("Uploading -> ");
inline const QString kDownloading = QStringLiteral("Downloading -> ");
// Appended to the line of a file copied.
inline const QString kCopied = QStringLiteral(" ...OK!");
inline const QString kFinished = QStringLiteral("Finish.");
inline const QString kQuitOnTerminal = QStringLiteral("Please Quit Rpc Status on ZR612.");

// ---- Control names (object names, which the style sheet and tests use) -------

namespace names {
inline constexpr char kForm[] = "FormRpc";
inline constexpr char kFrame[] = "sForm";
inline constexpr char kTitleBar[] = "sFormTitleBar";
inline constexpr char kControlBox[] = "sFormControlBox";
inline constexpr char kCaption[] = "sFormCaption";
inline constexpr char kMinimize[] = "sFormMinimize";
inline constexpr char kClose[] = "sFormClose";
inline constexpr char kLabNetSet[] = "LabNetSet";
inline constexpr char kGbNetSet[] = "gbNetSet";
inline constexpr char kLabel3[] = "Label3";
inline constexpr char kCbPort[] = "cb_port";
inline constexpr char kLabel4[] = "Label4";
inline constexpr char kCbBaudrate[] = "cb_Baudrate";
inline constexpr char kCbCompress[] = "cb_compress";
inline constexpr char kLBStatus[] = "LBStatus";
inline constexpr char kLabUpload[] = "LabUpload";
inline constexpr char kEdtUpload[] = "edtUpload";
inline constexpr char kButUpload[] = "butUpload";
inline constexpr char kLabDownload[] = "LabDownload";
inline constexpr char kEdtDownload[] = "edtDownload";
inline constexpr char kButDownload[] = "butDownload";
inline constexpr char kStatusBar[] = "StatusBar";
inline constexpr char kStatusBarPanel0[] = "StatusBarPanel0";
inline constexpr char kStatusBarPanel1[] = "StatusBarPanel1";
inline constexpr char kStatusBarPanel2[] = "StatusBarPanel2";
inline constexpr char kPMenu[] = "PMenu";
inline constexpr char kPMNetSet[] = "PM_NetSet";
inline constexpr char kN1[] = "N1";
inline constexpr char kN2[] = "N2";
inline constexpr char kComPort[] = "ComPort";
}  // namespace names

// ---- setup.ini and the transfer folders ----------------------------------------

namespace ini {
inline constexpr char kFileName[] = "setup.ini";
inline constexpr char kUploadFolder[] = "Upload/";
inline constexpr char kDownloadFolder[] = "Download/";

inline constexpr std::string_view kSetting = "Setting";
inline constexpr std::string_view kInformation = "Information";

inline constexpr char kComPort[] = "ComPort";
inline constexpr char kBaudRate[] = "BaudRate";
inline constexpr char kCompress[] = "Compress";
// The key the compression box saves to; start-up reads kCompress.
inline constexpr char kComPress[] = "ComPress";
inline constexpr char kUploadPath[] = "UploadPath";
inline constexpr char kDownloadPath[] = "DownloadPath";

// Section "Information", written once, for whoever opens the file.
inline constexpr char kAppTitleKey[] = "AppTitle";
inline constexpr char kVersionKey[] = "Version";
inline constexpr char kCopyRightKey[] = "CopyRight";
inline constexpr std::string_view kAppTitle = "QMT-RPC Zentap-ommunication";
inline constexpr std::string_view kVersion = "1.0";
inline constexpr std::string_view kCopyRight = "版权所有 ©Zentap";
}  // namespace ini

}  // namespace kelvra::fixed
