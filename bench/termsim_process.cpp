/*
 * Starts the terminal simulator as a child process serving the given root folder on a pty at the
 * given link path, and blocks until it reports itself ready. The constructor spawns it with its
 * standard output sent into a pipe and reads that pipe's first line, which must start with "ready
 * "; any failure throws. The destructor sends SIGTERM and waits for the child, so the simulator
 * lives exactly as long as the object.
 */
#include "termsim_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace vork::bench {

TermsimProcess::TermsimProcess(const std::filesystem::path& root, const std::filesystem::path& link,
                               const std::vector<std::string>& extra) {
  // VORK_TERMSIM_PATH must be defined at build time.
  std::vector<std::string> args = {VORK_TERMSIM_PATH, "--root", root.string(), "--pty",
                                   link.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // argv holds pointers into args, which must outlive posix_spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its ready line to stdout, which now is the pipe's write end; it gets no copy
  // of the read end.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (failed != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  // Wait for "ready <device>".
  FILE* from_child = ::fdopen(out[0], "r");
  char line[512] = {};
  const bool ready = std::fgets(line, sizeof line, from_child) != nullptr &&
                     std::string(line).rfind("ready ", 0) == 0;
  // fclose also closes out[0].
  std::fclose(from_child);
  if (!ready) throw std::runtime_error("the terminal simulator did not come up");
}

TermsimProcess::~TermsimProcess() {
  // pid_ stays unset when the constructor threw, so there is nothing to stop.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace vork::bench
