// vork mount and vork umount: the terminal's files as a folder of the PC.
//
// Without -f the command starts itself again in the foreground with a pipe
// to report on, and returns once that process's mount answers (or with its
// exit status when it could not mount); the process it leaves behind holds
// the link until the folder is unmounted.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../commands.h"
#include "../library.h"
#include "../text.h"
#include "fuse_server.h"
#include "link_keeper.h"
#include "terminal_fs.h"

// Copied into the detached mount's environment and passed unchanged to fusermount3.
extern char** environ;

namespace vork::cli {

namespace {

// Where a detached mount reports that it answers: the number of the pipe's
// writing end, in the environment of the process it starts.
constexpr const char* kReadyVariable = "VORK_MOUNT_READY_FD";

constexpr int kDefaultTtlSeconds = 60;

constexpr OptionHelp kMountOptions[] = {
    {"foreground", 'f', nullptr, "stay in the foreground until unmounted (Ctrl-C unmounts)"},
    {"options", 'o', "OPTIONS", "mount options, separated by commas (below); repeatable"},
};

constexpr std::string_view kMountDescription =
    "Mount options:\n"
    "  ttl=SECONDS    how long listings and attributes are kept (default 60; 0: ask\n"
    "                 the terminal every time). Changes made through the mount drop\n"
    "                 them at once; changes made on the terminal show after this.\n"
    "  timeout=MS     how long one attempt waits for the terminal (default: --timeout)\n"
    "  retries=N      attempts after the first (default: --retries); a terminal that\n"
    "                 stops answering makes calls fail with EIO after about\n"
    "                 timeout x (retries + 1)\n"
    "  ro             mount read-only\n"
    "  allow_other    let other users in too (with default_permissions; a user other\n"
    "                 than root needs user_allow_other in /etc/fuse.conf)\n"
    "\n"
    "The mount holds the link until it is unmounted with 'vork umount MOUNTPOINT' or\n"
    "'fusermount3 -u MOUNTPOINT'. Without -f, vork returns once the mount answers.\n"
    "A folder is listed with one exchange per entry, and 'ls -l' needs nothing more.\n"
    "Data moves in chunks of 1024 bytes: at 115200 baud about 11 KiB/s, so a 1 MiB\n"
    "file takes about a minute and a half. Renaming a file copies it on the terminal\n"
    "(read and written again) and deletes the old one; a folder cannot be renamed\n"
    "(mv moves its files one by one). The terminal keeps no owners, no modes but\n"
    "read-only (chmod a-w / u+w), no links and no extended attributes; folders have\n"
    "no times to set.\n";

constexpr OptionHelp kUmountOptions[] = {
    {"lazy", 'z', nullptr,
     "detach now, even while a program uses the folder (the mount\nends when the last one lets "
     "go)"},
};

// timeout_ms and retries stay empty unless -o sets them, so Joined and RunMount can fall back to
// the global options.
struct MountSettings {
  std::string mountpoint;
  bool foreground = false;
  int ttl_seconds = kDefaultTtlSeconds;
  std::optional<int> timeout_ms;
  std::optional<int> retries;
  bool read_only = false;
  bool allow_other = false;
};

// Splits on commas, skips empty items ("ro,,ttl=5" and a trailing comma are accepted), and lets
// later items override earlier ones. Because -o can repeat, calls add to the same settings. A flag
// given a value, such as "ro=1", is an unknown option.
void ParseMountOptions(const std::string& list, MountSettings& settings) {
  std::size_t start = 0;
  // The <= also runs once for an empty list: the empty item is skipped and start becomes 1, which
  // ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string option = list.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = option.find('=');
    const std::string key = option.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
    if (key.empty()) continue;
    if (key == "ttl") {
      // Bounds passed to ParseNumber: ttl 0 to 86400 seconds, timeout 1 to 600000 ms, retries 0 to
      // 100.
      settings.ttl_seconds = ParseNumber("-o ttl", value.c_str(), 0, 86400);
    } else if (key == "timeout") {
      settings.timeout_ms = ParseNumber("-o timeout", value.c_str(), 1, 600000);
    } else if (key == "retries") {
      settings.retries = ParseNumber("-o retries", value.c_str(), 0, 100);
    } else if (key == "ro" && equals == std::string::npos) {
      settings.read_only = true;
    } else if (key == "rw" && equals == std::string::npos) {
      settings.read_only = false;
    } else if (key == "allow_other" && equals == std::string::npos) {
      settings.allow_other = true;
    } else {
      throw UsageError("unknown mount option '" + option + "'");
    }
  }
}

// Rebuilds a complete option list for the detached process, with unset values taken from the
// globals. With timeout 5000 and retries 3 this gives "ttl=60,timeout=5000,retries=3".
std::string Joined(const MountSettings& settings, const GlobalOptions& globals) {
  std::string list = "ttl=" + std::to_string(settings.ttl_seconds);
  list += ",timeout=" + std::to_string(settings.timeout_ms.value_or(globals.timeout_ms));
  list += ",retries=" + std::to_string(settings.retries.value_or(globals.retries));
  if (settings.read_only) list += ",ro";
  if (settings.allow_other) list += ",allow_other";
  return list;
}

// Runs a program with the signals the tool blocks for itself unblocked;
// its process id, or -1.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
            char* const* environment) {
  std::vector<char*> argv;
  // posix_spawnp takes char* const[], hence the const_cast over strings that live in arguments.
  for (const std::string& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives exec; the tool's blocked signals would otherwise stay blocked in the
  // program it starts.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int failed =
      posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environment);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns an error number rather than setting errno, so any nonzero value means
  // failure.
  return failed != 0 ? -1 : pid;
}

// A normal exit gives its code and a death by signal gives 128 + signal (SIGTERM, 15, gives 143);
// a failed waitpid other than EINTR gives kExitSomeFailed.
int ExitStatusOf(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kExitSomeFailed;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : kExitSomeFailed;
}

// Starts the mount in a process of its own and waits until it answers.
int Detach(Session& session, const MountSettings& settings) {
  int ends[2];
  // Both ends are close-on-exec from the start, so neither leaks into programs started later.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    session.out().Error("mount", std::strerror(errno));
    return kExitSomeFailed;
  }
  // The writing end goes to the mount's process, and only there.
  ::fcntl(ends[1], F_SETFD, 0);
  const GlobalOptions& globals = session.options();
  std::vector<std::string> arguments = {"vork"};
  // A device wins over a port, and a port is passed only when it was given, so the child chooses
  // its link just as this process did.
  if (!globals.device.empty()) {
    arguments.insert(arguments.end(), {"--device", globals.device});
  } else if (globals.port_given) {
    arguments.insert(arguments.end(), {"--port", std::to_string(globals.port)});
  }
  arguments.insert(arguments.end(), {"--baud", std::to_string(globals.baud)});
  if (!globals.compress) arguments.emplace_back("--no-compress");
  if (globals.strict) arguments.emplace_back("--strict");
  if (globals.quiet) arguments.emplace_back("--quiet");
  // "--" keeps a mountpoint that starts with '-' from being read as an option.
  arguments.insert(arguments.end(), {"mount", "--foreground", "--options",
                                     Joined(settings, globals), "--", settings.mountpoint});
  std::vector<std::string> environment_text;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment_text.emplace_back(*variable);
  }
  environment_text.push_back(std::string(kReadyVariable) + "=" + std::to_string(ends[1]));
  std::vector<char*> environment;
  for (std::string& text : environment_text) environment.push_back(text.data());
  environment.push_back(nullptr);
  // The same executable is started again, through Linux's /proc link.
  const pid_t pid = Spawn("/proc/self/exe", arguments, environment.data());
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    session.out().Error("mount", "cannot start the mount's process");
    return kExitSomeFailed;
  }
  char ready = 0;
  ssize_t got = 0;
  // Blocks until the child writes its one byte, or until every copy of the writing end is closed,
  // which gives 0; retried on EINTR.
  while ((got = ::read(ends[0], &ready, 1)) < 0 && errno == EINTR) {}
  ::close(ends[0]);
  // The child is not waited for: it keeps running and holds the link.
  if (got == 1) return kExitOk;  // it serves the mount from now on
  return ExitStatusOf(pid);
}

// In the process a detached mount started: the pipe to report on.
std::optional<int> ReadyPipe() {
  const char* text = std::getenv(kReadyVariable);
  if (text == nullptr) return std::nullopt;
  // Text that is not a number gives 0, which the fd <= 2 check rejects together with the standard
  // streams; the variable is removed once it is read.
  const int fd = std::atoi(text);
  ::unsetenv(kReadyVariable);
  if (fd <= 2) return std::nullopt;
  return fd;
}

// Once the mount answers: tells the waiting command, and leaves its
// session, folder and standard streams.
void Detached(int ready_fd) {
  // One byte written tells the waiting command to return kExitOk.
  const char ready = 1;
  while (::write(ready_fd, &ready, 1) < 0 && errno == EINTR) {}
  ::close(ready_fd);
  ::setsid();
  // A failed chdir is ignored; the mount works without it.
  if (::chdir("/") != 0) {}
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    // Standard input, output and error go to /dev/null; the mount keeps running after the command
    // that started it returns.
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(null);
  }
}

int RunMount(Session& session, std::span<char* const> args) {
  // Read before parsing, so the variable is consumed even when parsing throws.
  const std::optional<int> ready_fd = ReadyPipe();
  MountSettings settings;
  const auto operands =
      ParseArguments(session, args, FindCommand("mount")->text, [&](int id, const char* value) {
        if (id == 'f') settings.foreground = true;
        if (id == 'o') ParseMountOptions(value, settings);
      });
  // When ParseArguments gives no operands, the command ends with kExitOk without mounting.
  if (!operands) return kExitOk;
  if (operands->size() != 1) throw UsageError("mount takes one MOUNTPOINT");
  char resolved[PATH_MAX];
  struct stat info {};
  // realpath makes the path absolute, as ServeOptions requires; the detached process later leaves
  // for "/" and still unmounts by this path.
  if (::realpath((*operands)[0].c_str(), resolved) == nullptr || ::stat(resolved, &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    throw UsageError("no folder '" + ForDisplay(std::string_view((*operands)[0])) +
                     "' to mount on");
  }
  settings.mountpoint = resolved;
  // Only the first process detaches; the child it starts has ready_fd and --foreground.
  if (!settings.foreground && !ready_fd) return Detach(session, settings);

  GlobalOptions& globals = session.options();
  // The mount's own time-outs replace the global ones before Connect, so both the probe and the
  // keeper use them.
  if (settings.timeout_ms) globals.timeout_ms = *settings.timeout_ms;
  if (settings.retries) globals.retries = *settings.retries;
  session.Connect();  // opens and probes the link; throws when it cannot
  // The keeper gets the same target and time-outs that Connect used, so a link opened again
  // behaves the same; fast recovery is on unless --strict is given.
  mount::LinkKeeper keeper({globals.device, globals.port, globals.baud, globals.compress},
                           globals.timeout_ms, globals.retries, !globals.strict);
  mount::TerminalFs fs(keeper, std::chrono::seconds(settings.ttl_seconds));
  mount::ServeOptions serve;
  serve.mountpoint = settings.mountpoint;
  // "vork:/dev/ttyUSB0" for a device, or "vork:COM1" for port 1.
  serve.source =
      "vork:" + (globals.device.empty() ? "COM" + std::to_string(globals.port) : globals.device);
  serve.allow_other = settings.allow_other;
  serve.read_only = settings.read_only;
  serve.ttl_seconds = settings.ttl_seconds;
  if (ready_fd) {
    // In the detached process, on_ready reports to the parent and detaches; --quiet plays no part
    // there.
    serve.on_ready = [fd = *ready_fd] { Detached(fd); };
  } else if (!globals.quiet) {
    // In the foreground: one line once the mount answers, which a script
    // (or a test) can wait for.
    serve.on_ready = [line = "vork: " + session.LinkName() + " mounted on " +
                             ForDisplay(std::string_view(settings.mountpoint)) +
                             " (Ctrl-C unmounts)\n"] {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
  mount::FuseServer server(fs, serve);
  // Ctrl-C stops the server through its eventfd.
  session.interrupt().OnRequest([&server] { server.Stop(); });
  // An interrupt that came before the handler was set still stops the server, because a Stop made
  // before Run ends Run once it starts.
  if (session.interrupted()) server.Stop();
  const int status = server.Run();
  // The handler is removed before the server goes out of scope, so it never calls Stop on a
  // destroyed server.
  session.interrupt().OnRequest(nullptr);
  if (status != 0) {
    session.out().Error("mount " + ForDisplay(std::string_view(settings.mountpoint)),
                        "cannot mount there");
    return kExitSomeFailed;
  }
  return kExitOk;
}

int RunUmount(Session& session, std::span<char* const> args) {
  bool lazy = false;
  const auto operands = ParseArguments(session, args, FindCommand("umount")->text,
                                       [&](int id, const char*) { lazy = lazy || id == 'z'; });
  if (!operands) return kExitOk;
  if (operands->size() != 1) throw UsageError("umount takes one MOUNTPOINT");
  // "--" keeps a mountpoint that starts with '-' from being read as one of fusermount3's options.
  std::vector<std::string> arguments = {"fusermount3", lazy ? "-uz" : "-u", "--", (*operands)[0]};
  const pid_t pid = Spawn("fusermount3", arguments, environ);
  if (pid < 0) {
    session.out().Error("umount", "cannot run fusermount3 (Debian package fuse3)");
    return kExitSomeFailed;
  }
  if (ExitStatusOf(pid) == 0) return kExitOk;
  // fusermount3 said why. Busy is the usual reason: a program works in the
  // folder, or waits for a terminal that does not answer (until its
  // time-outs run out).
  if (!lazy) {
    session.out().Error("umount " + ForDisplay(std::string_view((*operands)[0])),
                        "not unmounted; when it is busy, 'vork umount -z' detaches it now");
  }
  return kExitSomeFailed;
}

}  // namespace

// Registers both commands; RunMount and RunUmount look their help text up again by name through
// FindCommand.
void AddMountCommands(std::vector<Command>& commands) {
  commands.push_back(
      {{"mount", "mount [-f] [-o OPTIONS] MOUNTPOINT",
        "Show the terminal's files as a folder of the PC.", kMountOptions, kMountDescription},
       true,
       RunMount});
  commands.push_back({{"umount", "umount [-z] MOUNTPOINT", "Unmount a folder that vork mounted.",
                       kUmountOptions, ""},
                      false,
                      RunUmount});
}

}  // namespace vork::cli
