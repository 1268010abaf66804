// The mount itself: libfuse's high-level interface over a TerminalFs.
//
// One thread serves the kernel's requests one at a time (the terminal
// serves one at a time too), from a loop that also wakes for Stop(), so a
// signal ends the mount without a request to wake it. Unmounting from
// outside (fusermount3 -u) ends the loop as well.
#pragma once

#include <functional>
#include <string>

#include "terminal_fs.h"

struct fuse;

namespace vork::cli::mount {

struct ServeOptions {
  std::string mountpoint;  // absolute
  std::string source;      // shown as the mount's source, e.g. "vork:/dev/ttyUSB0"
  bool allow_other = false;
  bool read_only = false;
  double ttl_seconds = 60;  // the kernel keeps names and attributes as long as the mount does
  std::function<void()> on_ready;  // called once the mount answers (on another thread)
};

class FuseServer {
 public:
  FuseServer(TerminalFs& fs, ServeOptions options);
  ~FuseServer();
  FuseServer(const FuseServer&) = delete;
  FuseServer& operator=(const FuseServer&) = delete;

  // Mounts, serves until unmounted or stopped, unmounts. 0, or 1 when the
  // mount could not be made (libfuse said why on standard error).
  int Run();
  // Ends Run from any thread.
  void Stop();

 private:
  TerminalFs& fs_;
  ServeOptions options_;
  int stop_fd_;
};

}  // namespace vork::cli::mount
