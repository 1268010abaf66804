/*
 * Works out where setup.ini and the transfer folders live, reads and writes the settings in
 * setup.ini, checks folders, and opens Vork's link. ResolveLocations first looks for the installed
 * marker: an installed copy takes the XDG user folders, made through MakeFolders, whenever a home
 * is known. In every other case the second overload decides by whether the program folder can be
 * written. Integers pass through ParseInteger and texts through FromCodePage on reading; texts
 * pass through ToCodePage on writing. Every write goes through Write, which turns a failed
 * ProfileFile::Write into a UserError naming the file.
 */
#include "uRpc.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <array>
#include <charconv>
#include <cstdlib>

#include "CodePage.h"
#include "FixedTexts.h"
#include "vork.h"

namespace kelvra {

namespace {

namespace ini = fixed::ini;

// The report text is the fixed message with the file's path filled in.
QString UnableToWrite(const ProfileFile& file) { return fixed::kUnableToWrite.arg(file.path()); }

void Write(ProfileFile& file, std::string_view section, std::string_view key,
           const std::string& value) {
  // A failed write throws at once, so WriteInitialSettings stops at the first value that fails and
  // never tries the keys after it.
  if (!file.Write(section, key, value)) throw UserError(UnableToWrite(file));
}

std::optional<QString> XdgFolder(const char* variable, const char* fallback_under_home) {
  // Only an absolute value counts. An unset, empty or relative variable falls through to the home
  // folder.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return QString::fromLocal8Bit(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    // Started without HOME (by a service manager, say): the account's own.
    const passwd* account = ::getpwuid(::getuid());
    home = account != nullptr ? account->pw_dir : nullptr;
  }
  // Neither HOME nor the account entry gave an absolute path, so there is no user folder at all.
  if (home == nullptr || home[0] != '/') return std::nullopt;
  // No trailing slash is added here. For example, HOME=/home/u with ".config" gives
  // "/home/u/.config", and UserLocations appends "/kelvra/".
  return QString::fromLocal8Bit(home) + QLatin1Char('/') + QLatin1String(fallback_under_home);
}

// $XDG_CONFIG_HOME/kelvra/setup.ini and $XDG_DATA_HOME/kelvra/; nothing when
// no home folder is known.
std::optional<Locations> UserLocations() {
  const auto config = XdgFolder("XDG_CONFIG_HOME", ".config");
  const auto data = XdgFolder("XDG_DATA_HOME", ".local/share");
  // Both paths are needed. If either one is unknown, neither is used.
  if (!config || !data) return std::nullopt;
  return Locations{*config + QStringLiteral("/kelvra/") + QLatin1String(ini::kFileName),
                   *data + QStringLiteral("/kelvra/")};
}

bool MakeFolders(const Locations& where) {
  // mkpath makes missing parents and succeeds when the folder already exists. The data folder is
  // only tried once the settings folder has succeeded.
  return QDir().mkpath(QFileInfo(where.settings_file).path()) && QDir().mkpath(where.folder_base);
}

void ReadInteger(const ProfileFile& file, std::string_view key, std::int32_t& field) {
  if (const auto raw = file.Read(ini::kSetting, key)) {
    // A value that ParseInteger refuses, such as "12abc", leaves the field as it was, so the
    // default or the earlier value survives a bad entry.
    if (const auto value = ParseInteger(*raw)) field = *value;
  }
}

void ReadString(const ProfileFile& file, std::string_view key, QString& field) {
  if (const auto raw = file.Read(ini::kSetting, key)) field = FromCodePage(*raw);
}

}  // namespace

QString InstalledMarker(const QString& program_folder) {
  // cleanPath removes "." and ".." parts and doubled slashes, so the marker path is a plain one.
  return QDir::cleanPath(program_folder + QLatin1String(KELVRA_INSTALLED_MARKER));
}

bool IsInstalledCopy(const QString& program_folder) {
  return QFileInfo(InstalledMarker(program_folder)).isFile();
}

Locations ResolveLocations(const QString& program_folder) {
  if (IsInstalledCopy(program_folder)) {
    // Never beside an installed program, even for root, who may write there.
    // A folder that cannot be made is reported when setup.ini is written.
    if (const auto user = UserLocations()) {
      MakeFolders(*user);
      return *user;
    }
  }
  const QByteArray folder = program_folder.toLocal8Bit();
  // This branch runs when there is no marker, or when an installed copy has no known home. The
  // choice then rests on whether this process may write the program folder.
  return ResolveLocations(program_folder, ::access(folder.constData(), W_OK) == 0);
}

Locations ResolveLocations(const QString& program_folder, bool program_folder_writable) {
  // program_folder ends with "/", so "/opt/k/bin/" gives "/opt/k/bin/setup.ini" and a folder base
  // of "/opt/k/bin/".
  const Locations beside_program{program_folder + QLatin1String(ini::kFileName), program_folder};
  if (program_folder_writable) return beside_program;
  const auto user = UserLocations();
  // When no home is known or the user folders cannot be made, the program folder is used even
  // though it cannot be written.
  if (!user || !MakeFolders(*user)) return beside_program;
  return *user;
}

Settings DefaultSettings(const Locations& where) {
  Settings s;
  s.UploadPath = where.folder_base + QLatin1String(ini::kUploadFolder);
  s.DownloadPath = where.folder_base + QLatin1String(ini::kDownloadFolder);
  return s;
}

std::optional<std::int32_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // The prefix counts only when at least one character follows it. "0x" alone goes to the decimal
  // branch, where from_chars stops at 'x' and the text is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    first += 2;
    // from_chars accepts a '-' in base 16 too, so a sign after the prefix is refused here. For
    // example, "0x-1" gives nothing.
    if (*first == '+' || *first == '-') return std::nullopt;
    const auto [end, ec] = std::from_chars(first, last, value, 16);
    if (ec != std::errc() || end != last) return std::nullopt;
  } else {
    // from_chars takes a leading '-' but not '+', so one '+' is skipped by hand. "++1" and "+-1"
    // stay refused.
    if (first != last && *first == '+') {
      ++first;
      if (first != last && (*first == '+' || *first == '-')) return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    // first == last catches "" and a lone "+". end != last refuses trailing text such as "12 ".
    if (first == last || ec != std::errc() || end != last) return std::nullopt;
  }
  // The text is parsed into 64 bits so the 32-bit range can be checked. "2147483648" and
  // "0xFFFFFFFF" (4294967295) both give nothing. Texts beyond 64 bits already fail in from_chars.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void ReadSettings(const ProfileFile& file, Settings& settings) {
  ReadInteger(file, ini::kComPort, settings.ComPort);
  ReadInteger(file, ini::kBaudRate, settings.BaudRate);
  // Compress is read as an integer. "0" gives false, any other valid integer such as "2" or "-1"
  // gives true, and an unreadable value keeps the current flag.
  std::int32_t compress = settings.Compress ? 1 : 0;
  ReadInteger(file, ini::kCompress, compress);
  settings.Compress = compress != 0;
  ReadString(file, ini::kUploadPath, settings.UploadPath);
  ReadString(file, ini::kDownloadPath, settings.DownloadPath);
}

void WriteInitialSettings(ProfileFile& file, const Settings& settings) {
  // Section "Information" is written once, for whoever opens the file.
  Write(file, ini::kInformation, ini::kAppTitleKey, std::string(ini::kAppTitle));
  Write(file, ini::kInformation, ini::kVersionKey, std::string(ini::kVersion));
  // The file is in the system code page, the notice included.
  Write(file, ini::kInformation, ini::kCopyRightKey,
        ToCodePage(QString::fromUtf8(ini::kCopyRight.data(),
                                     static_cast<qsizetype>(ini::kCopyRight.size()))));
  Write(file, ini::kSetting, ini::kComPort, std::to_string(settings.ComPort));
  Write(file, ini::kSetting, ini::kBaudRate, std::to_string(settings.BaudRate));
  // The flag is written as "1" or "0", which ReadSettings reads back through the same integer
  // path.
  Write(file, ini::kSetting, ini::kCompress, settings.Compress ? "1" : "0");
  Write(file, ini::kSetting, ini::kUploadPath, ToCodePage(settings.UploadPath));
  Write(file, ini::kSetting, ini::kDownloadPath, ToCodePage(settings.DownloadPath));
}

void WriteSetting(ProfileFile& file, std::string_view key, const QString& value) {
  Write(file, ini::kSetting, key, ToCodePage(value));
}

bool EnsureDir(const QString& folder, bool create) {
  const bool existed = QFileInfo(folder).isDir();
  if (create && !existed) {
    const std::string path = ToCodePage(folder);
    // mkdir makes only the last part, so a missing parent fails. The report then carries just the
    // folder text.
    if (::mkdir(path.c_str(), 0777) != 0) throw UserError(folder);
  }
  // The result tells whether the folder was there before the call. After a successful create it is
  // still false.
  return existed;
}

bool StartRpcLink(std::int32_t port, std::int32_t baud, bool compress, std::string& why) {
  // The link is closed first, so every call opens it afresh with the given port, baud rate and
  // flag.
  QMT_VorkUninit();
  std::array<std::byte, 12> version{};
  // The version is asked only when the open returned 1. The 12 bytes of the reply are not looked
  // at; only the call's success counts.
  if (QMT_VorkInit(port, baud, compress ? 1 : 0) == 1 && QMT_GetVersion(version.data()) == 1) {
    return true;
  }
  // Read at once, on this thread: the text is the thread's last error's.
  why = QMT_ErrorText(QMT_GetLastError());
  return false;
}

}  // namespace kelvra
