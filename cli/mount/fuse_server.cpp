// Adapts libfuse's high-level callbacks to a TerminalFs and runs the mount. Each callback reaches
// the TerminalFs through the Context handed to fuse_new, turns libfuse's types (file info, off_t,
// timespec) into TerminalFs arguments, and passes its result back as it is, a negative errno on
// failure. Run builds the mount options, creates and mounts the libfuse handle, then runs its own
// poll loop over the kernel's channel and the eventfd that Stop writes to. When the loop ends it
// unmounts and joins the thread that waited for the mount to answer.
#define FUSE_USE_VERSION 35
#include "fuse_server.h"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace vork::cli::mount {

namespace {

// Lives on Run's stack for the whole session; its ttl is copied into libfuse's config in Init.
struct Context {
  TerminalFs* fs;
  double ttl_seconds;
};

// Valid only inside a callback. For Init, private_data is the pointer given to fuse_new, and Init
// returns that same pointer, so every later request sees the same Context.
Context& Here() { return *static_cast<Context*>(fuse_get_context()->private_data); }
TerminalFs& Fs() { return *Here().fs; }

// fi is null when the kernel names a path rather than an open file; TerminalFs then gets nullopt
// and works by path.
std::optional<std::uint64_t> Handle(const fuse_file_info* fi) {
  if (fi == nullptr) return std::nullopt;
  return fi->fh;
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  Context& context = Here();
  // Reads one after another in file order: a sequential read then never
  // moves the terminal's file pointer.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ASYNC_READ);
  // Asked for only when the kernel offers it; with it, O_TRUNC arrives in Open's flags instead of
  // as a separate truncate.
  if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // The same ttl applies to names, attributes and failed lookups, just as ListingCache remembers
  // an absence too.
  cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = context.ttl_seconds;
  cfg->hard_remove = 1;  // no hidden renames (a rename here copies the file)
  // libfuse numbers the inodes itself; any st_ino that TerminalFs fills in is not used.
  cfg->use_ino = 0;
  return &context;
}

int GetAttributes(const char* path, struct stat* out, fuse_file_info* fi) {
  return Fs().GetAttributes(path, *out, Handle(fi));
}

// Every entry is passed with offset 0, so libfuse takes the whole listing in one call and the
// offset argument is unused. FUSE_FILL_DIR_PLUS hands each entry's attributes along with its name.
int ReadFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  std::vector<TerminalFs::Listed> entries;
  // A failed listing returns the error before "." and ".." are added.
  if (const int error = Fs().ReadFolder(path, entries); error < 0) return error;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const TerminalFs::Listed& entry : entries) {
    if (fill(buffer, entry.name.c_str(), &entry.attributes, 0, FUSE_FILL_DIR_PLUS) != 0) break;
  }
  return 0;
}

// fh is stored even when Open fails; Read, Write, Flush and Release later pass it back to
// TerminalFs.
int Open(const char* path, fuse_file_info* fi) {
  std::uint64_t fh = 0;
  const int result = Fs().Open(path, fi->flags, fh);
  fi->fh = fh;
  return result;
}

// The mode is ignored; TerminalFs gets only the path and the flags.
int Create(const char* path, mode_t, fuse_file_info* fi) {
  std::uint64_t fh = 0;
  const int result = Fs().Create(path, fi->flags, fh);
  fi->fh = fh;
  return result;
}

int Read(const char*, char* into, std::size_t size, off_t offset, fuse_file_info* fi) {
  return Fs().Read(fi->fh, into, size, static_cast<std::uint64_t>(offset));
}

int Write(const char*, const char* from, std::size_t size, off_t offset, fuse_file_info* fi) {
  return Fs().Write(fi->fh, from, size, static_cast<std::uint64_t>(offset));
}

// Flush and fsync both go to TerminalFs::Flush; fsync's datasync argument is ignored.
int Flush(const char*, fuse_file_info* fi) { return Fs().Flush(fi->fh); }
int Release(const char*, fuse_file_info* fi) { return Fs().Release(fi->fh); }
int Sync(const char*, int, fuse_file_info* fi) { return Fs().Flush(fi->fh); }

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  // Rejected before the cast, where a negative size would become a huge unsigned length.
  if (size < 0) return -EINVAL;
  return Fs().Truncate(path, static_cast<std::uint64_t>(size), Handle(fi));
}

// UTIME_OMIT leaves that time alone (nullopt), UTIME_NOW takes the current time; nanoseconds are
// dropped.
std::optional<std::int64_t> Seconds(const timespec& time) {
  if (time.tv_nsec == UTIME_OMIT) return std::nullopt;
  if (time.tv_nsec == UTIME_NOW) return static_cast<std::int64_t>(std::time(nullptr));
  return static_cast<std::int64_t>(time.tv_sec);
}

int SetTimes(const char* path, const timespec times[2], fuse_file_info* fi) {
  // A null array means setting both times to now, as utimes with no times does.
  if (times == nullptr) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    return Fs().SetTimes(path, now, now, Handle(fi));
  }
  // times[0] is the access time and times[1] the modification time.
  return Fs().SetTimes(path, Seconds(times[0]), Seconds(times[1]), Handle(fi));
}

int ChangeMode(const char* path, mode_t mode, fuse_file_info*) {
  return Fs().ChangeMode(path, mode);
}

// The terminal has no owners: only the mount's own stays.
int ChangeOwner(const char*, uid_t uid, gid_t gid, fuse_file_info*) {
  // -1 means "unchanged", as in chown(2); asking for the mount's own user and group succeeds
  // without doing anything.
  const bool same_user = uid == static_cast<uid_t>(-1) || uid == ::getuid();
  const bool same_group = gid == static_cast<gid_t>(-1) || gid == ::getgid();
  return same_user && same_group ? 0 : -EPERM;
}

int MakeFolder(const char* path, mode_t) { return Fs().MakeFolder(path); }
int RemoveFile(const char* path) { return Fs().RemoveFile(path); }
int RemoveFolder(const char* path) { return Fs().RemoveFolder(path); }

int Rename(const char* from, const char* to, unsigned int flags) {
  // Swapping two names is not offered; RENAME_NOREPLACE goes through as a flag.
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  return Fs().Rename(from, to, (flags & RENAME_NOREPLACE) != 0);
}

// No links and no special files on the terminal.
int Link(const char*, const char*) { return -EPERM; }
int MakeNode(const char*, mode_t, dev_t) { return -EPERM; }

int Statistics(const char*, struct statvfs* out) { return Fs().FileSystemStatistics(*out); }

// Callbacks not set here are answered by libfuse with ENOSYS.
fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttributes;
  ops.readdir = ReadFolder;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Sync;
  ops.truncate = Truncate;
  ops.utimens = SetTimes;
  ops.chmod = ChangeMode;
  ops.chown = ChangeOwner;
  ops.mkdir = MakeFolder;
  ops.unlink = RemoveFile;
  ops.rmdir = RemoveFolder;
  ops.rename = Rename;
  ops.link = Link;
  // symlink shares Link's two-path signature and refuses the same way.
  ops.symlink = Link;
  ops.mknod = MakeNode;
  ops.statfs = Statistics;
  return ops;
}

// libfuse's option syntax: a comma inside a value is escaped.
std::string Escaped(const std::string& value) {
  std::string out;
  for (const char c : value) {
    // Escapes both separators: "a,b" becomes "a\,b" and "a\b" becomes "a\\b".
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Frees libfuse's handle however Run ends.
struct FuseDeleter {
  void operator()(fuse* f) const { fuse_destroy(f); }
};

}  // namespace

// eventfd fails with -1; Run then refuses to start and the destructor closes nothing.
FuseServer::FuseServer(TerminalFs& fs, ServeOptions options)
    : fs_(fs), options_(std::move(options)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FuseServer::~FuseServer() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void FuseServer::Stop() {
  const std::uint64_t one = 1;
  // Retried only on EINTR. Run never reads the counter and looks only at whether it is readable,
  // so one Stop is enough, a second is harmless, and a Stop made before Run still ends Run at its
  // first poll.
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

int FuseServer::Run() {
  if (stop_fd_ < 0) return 1;
  // The source is escaped because it is one value in a comma-separated option list.
  std::string mount_options = "fsname=" + Escaped(options_.source) + ",subtype=vork";
  // A mount left by a program that died is taken down by fusermount3.
  mount_options += ",auto_unmount";
  // With other users let in, default_permissions makes the kernel check modes itself.
  if (options_.allow_other) mount_options += ",allow_other,default_permissions";
  if (options_.read_only) mount_options += ",ro";
  std::vector<std::string> words = {"vork", "-o", mount_options};
  std::vector<char*> argv;
  // argv points into the strings in words, which must outlive args and fuse_new.
  for (std::string& word : words) argv.push_back(word.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  Context context{&fs_, options_.ttl_seconds};
  const fuse_operations ops = Operations();
  // The context pointer stays valid until Run returns, which is after the loop that uses it has
  // ended.
  std::unique_ptr<fuse, FuseDeleter> f(fuse_new(&args, &ops, sizeof ops, &context));
  fuse_opt_free_args(&args);
  if (!f) return 1;
  // On failure the deleter destroys the handle before Run returns 1.
  if (fuse_mount(f.get(), options_.mountpoint.c_str()) != 0) return 1;

  // The mount answers once the kernel has its first request served.
  std::thread ready([this] {
    // This stat blocks until the loop below serves the kernel's request for the mountpoint, so
    // on_ready runs only once the mount answers; if stat fails, on_ready is never called.
    struct stat info {};
    if (::stat(options_.mountpoint.c_str(), &info) == 0 && options_.on_ready) options_.on_ready();
  });

  fuse_session* session = fuse_get_session(f.get());
  const int fd = fuse_session_fd(session);
  fuse_buf buffer{};
  // A hand-made loop in place of fuse_loop, so the stop eventfd can wake it; requests are served
  // one at a time on this thread.
  while (!fuse_session_exited(session)) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stop is checked before reading, so a request that is pending at that moment is left
    // unserved.
    if (waits[1].revents != 0) break;
    const int received = fuse_session_receive_buf(session, &buffer);
    if (received == -EINTR || received == -EAGAIN) continue;
    // A result of 0, or any error other than EINTR or EAGAIN, ends the loop.
    if (received <= 0) break;  // unmounted
    fuse_session_process_buf(session, &buffer);
  }
  // libfuse allocates buffer.mem on the first receive and reuses it for every request; it is freed
  // once here.
  std::free(buffer.mem);
  fuse_unmount(f.get());
  // The join comes after the unmount, because the stat thread may still be waiting for the mount
  // to answer or go away.
  ready.join();
  return 0;
}

}  // namespace vork::cli::mount
