// The exported C functions: each serializes on the call lock, runs its call
// on the one process-wide context, and hands what the call returned to
// Report(), which keeps the reason as the thread's last error and gives the
// result; anything unexpected becomes the failure value with an internal
// reason. No exception leaves the library.
#include "vork.h"

#include <cstddef>
#include <exception>
#include <mutex>
#include <new>

#include "copy_engine.h"
#include "last_error.h"
#include "link_settings.h"
#include "protocol.h"
#include "remote_calls.h"
#include "terminal_values.h"

namespace {

using vork::link::CallContext;

// vork.h's public values are the protocol's own, defined once in protocol.h.
namespace protocol = vork::link;
static_assert(VORK_VERSION_RECORD_SIZE == protocol::kVersionRecordBytes);
static_assert(VORK_MEMORY_RECORD_SIZE == protocol::kMemoryRecordBytes);
static_assert(VORK_POWER_RECORD_SIZE == protocol::kPowerRecordBytes);
static_assert(VORK_STORE_RECORD_SIZE == protocol::kStoreRecordBytes);
static_assert(VORK_SYSTEM_INFO_RECORD_SIZE == protocol::kSystemInfoRecordBytes);
static_assert(VORK_FIND_RECORD_SIZE == protocol::kFindRecordBytes);
static_assert(VORK_FIND_NAME_BYTES == protocol::find_record::kNameBytes);
static_assert(offsetof(VorkFindRecord, attributes) == protocol::find_record::kAttributes);
static_assert(offsetof(VorkFindRecord, creation_time) == protocol::find_record::kCreationTime);
static_assert(offsetof(VorkFindRecord, access_time) == protocol::find_record::kAccessTime);
static_assert(offsetof(VorkFindRecord, write_time) == protocol::find_record::kWriteTime);
static_assert(offsetof(VorkFindRecord, size_high) == protocol::find_record::kSizeHigh);
static_assert(offsetof(VorkFindRecord, size_low) == protocol::find_record::kSizeLow);
static_assert(offsetof(VorkFindRecord, name) == protocol::find_record::kName);
static_assert(VORK_CHUNK_BYTES == protocol::kChunkBytes);
static_assert(VORK_BLOCK_BYTES == protocol::kBlockBytes);
static_assert(VORK_ATTRIBUTE_READONLY == protocol::kAttributeReadOnly);
static_assert(VORK_ATTRIBUTE_HIDDEN == protocol::kAttributeHidden);
static_assert(VORK_ATTRIBUTE_SYSTEM == protocol::kAttributeSystem);
static_assert(VORK_ATTRIBUTE_DIRECTORY == protocol::kAttributeDirectory);
static_assert(VORK_ATTRIBUTE_ARCHIVE == protocol::kAttributeArchive);
static_assert(VORK_ATTRIBUTE_NORMAL == protocol::kAttributeNormal);
static_assert(VORK_INVALID_ATTRIBUTES == protocol::kInvalidWord);

// The library's one process-wide object, built at load and torn down at
// unload: the link is closed first, so a call in progress and a background
// copy end at once, then the background copy is waited for, and only then
// do the context's events and areas go away.
struct Library {
  CallContext context;
  vork::api::BackgroundCopy background{context};
  ~Library() {
    context.link().ClosePort();
    background.AbortAndWait();
  }
};

Library library;

namespace api = vork::api;

// The result of a call that threw: out of memory, or a failure of the
// platform (a mutex, say).
std::int32_t Unexpected(std::int32_t failure) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return api::Report(api::Failed(failure, api::Because(api::Reason::kInternal, "out of memory")));
  } catch (...) {
    return api::Report(api::Failed(failure, api::Because(api::Reason::kInternal)));
  }
}

// A background copy that started is followed by the thread's last error.
std::int32_t StartedCopy(api::BackgroundCopy::Started started) noexcept {
  if (!started.outcome) return api::Report(api::Failed(0, std::move(started.failure)));
  return api::ReportBackground(std::move(started.outcome));
}

// Runs call (returning an api::Called) without the call lock.
template <typename F>
std::int32_t Unserialized(std::int32_t failure, F&& call) noexcept {
  try {
    return api::Report(call(library.context));
  } catch (...) {
    return Unexpected(failure);
  }
}

// Runs call under the call lock.
template <typename F>
std::int32_t Serialized(std::int32_t failure, F&& call) noexcept {
  return Unserialized(failure, [&](CallContext& c) {
    std::lock_guard lock(c.call_mutex());
    return call(c);
  });
}

}  // namespace

extern "C" {

int32_t QMT_VorkInit(int32_t port, int32_t baud, int32_t compress) {
  return Serialized(0, [&](CallContext& c) { return api::VorkInit(c, port, baud, compress); });
}

int32_t QMT_VorkUninit(void) {
  // Never waits for a call in progress: it closes the link under it.
  return Unserialized(1, [](CallContext& c) { return api::VorkUninit(c); });
}

int32_t QMT_SetBaudrate(int32_t baud) {
  return Serialized(0, [&](CallContext& c) { return api::SetBaudrate(c, baud); });
}

int32_t QMT_GetVersion(void* record12) {
  return Serialized(0, [&](CallContext& c) { return api::GetVersion(c, record12); });
}

int32_t QMT_GlobalMemoryStatus(void* record12) {
  return Serialized(0, [&](CallContext& c) { return api::GlobalMemoryStatus(c, record12); });
}

int32_t QMT_GetSystemPowerStatus(void* record24) {
  return Serialized(0, [&](CallContext& c) { return api::GetSystemPowerStatus(c, record24); });
}

int32_t QMT_GetStoreInformation(void* record8, uint32_t value) {
  return Serialized(0, [&](CallContext& c) { return api::GetStoreInformation(c, record8, value); });
}

int32_t QMT_GetSystemInfo(void* record80) {
  return Serialized(0, [&](CallContext& c) { return api::GetSystemInfo(c, record80); });
}

int32_t QMT_RingW(const char16_t* text) {
  return Serialized(0, [&](CallContext& c) { return api::RingW(c, text); });
}

int32_t QMT_Ring(const char* text) {
  return Serialized(0, [&](CallContext& c) { return api::Ring(c, text); });
}

int32_t QMT_CreateFileW(const char16_t* path, uint32_t access) {
  return Serialized(-1, [&](CallContext& c) { return api::CreateFileW(c, path, access); });
}

int32_t QMT_OpenFileW(const char16_t* path, uint32_t mode) {
  return Serialized(-1, [&](CallContext& c) { return api::OpenFileW(c, path, mode); });
}

int32_t QMT_CreateFile(const char* path, uint32_t access) {
  return Serialized(-1, [&](CallContext& c) { return api::CreateFile(c, path, access); });
}

int32_t QMT_OpenFile(const char* path, uint32_t mode) {
  return Serialized(-1, [&](CallContext& c) { return api::OpenFile(c, path, mode); });
}

int32_t QMT_ReadFile(uint32_t handle, void* buffer, uint32_t count, uint32_t* read) {
  return Serialized(0,
                    [&](CallContext& c) { return api::ReadFile(c, handle, buffer, count, read); });
}

int32_t QMT_WriteFile(uint32_t handle, const void* buffer, uint32_t count, uint32_t* written) {
  return Serialized(
      0, [&](CallContext& c) { return api::WriteFile(c, handle, buffer, count, written); });
}

int32_t QMT_CloseFile(uint32_t handle) {
  return Serialized(0, [&](CallContext& c) { return api::CloseFile(c, handle); });
}

int32_t QMT_SetFilePointer(uint32_t handle, int32_t distance, uint32_t method) {
  return Serialized(
      0, [&](CallContext& c) { return api::SetFilePointer(c, handle, distance, method); });
}

int32_t QMT_SetEndOfFile(uint32_t handle) {
  return Serialized(0, [&](CallContext& c) { return api::SetEndOfFile(c, handle); });
}

int32_t QMT_GetFileSize(uint32_t handle) {
  return Serialized(0, [&](CallContext& c) { return api::GetFileSize(c, handle); });
}

int32_t QMT_GetFileTime(uint32_t handle, uint32_t* creation, uint32_t* access, uint32_t* write) {
  return Serialized(
      0, [&](CallContext& c) { return api::GetFileTime(c, handle, creation, access, write); });
}

int32_t QMT_SetFileTime(uint32_t handle, const uint32_t* creation, const uint32_t* access,
                        const uint32_t* write) {
  return Serialized(
      0, [&](CallContext& c) { return api::SetFileTime(c, handle, creation, access, write); });
}

int32_t QMT_SetFilePosToPre(uint32_t handle, uint32_t sequence, uint32_t* answer) {
  return Serialized(
      0, [&](CallContext& c) { return api::SetFilePosToPre(c, handle, sequence, answer); });
}

int32_t QMT_FindFirstFileW(const char16_t* path, void* record120) {
  return Serialized(-1, [&](CallContext& c) { return api::FindFirstFileW(c, path, record120); });
}

int32_t QMT_FindFirstFile(const char* path, void* record120) {
  return Serialized(-1, [&](CallContext& c) { return api::FindFirstFile(c, path, record120); });
}

int32_t QMT_FindNextFile(uint32_t handle, void* record120) {
  return Serialized(0, [&](CallContext& c) { return api::FindNextFile(c, handle, record120); });
}

int32_t QMT_FindClose(uint32_t handle) {
  return Serialized(0, [&](CallContext& c) { return api::FindClose(c, handle); });
}

int32_t QMT_GetFileAttributesW(const char16_t* path) {
  return Serialized(-1, [&](CallContext& c) { return api::GetFileAttributesW(c, path); });
}

int32_t QMT_GetFileAttributes(const char* path) {
  return Serialized(-1, [&](CallContext& c) { return api::GetFileAttributes(c, path); });
}

int32_t QMT_SetFileAttributesW(const char16_t* path, uint32_t attributes) {
  return Serialized(0,
                    [&](CallContext& c) { return api::SetFileAttributesW(c, path, attributes); });
}

int32_t QMT_SetFileAttributes(const char* path, uint32_t attributes) {
  return Serialized(0, [&](CallContext& c) { return api::SetFileAttributes(c, path, attributes); });
}

int32_t QMT_CreateDirectoryW(const char16_t* path) {
  return Serialized(0, [&](CallContext& c) { return api::CreateDirectoryW(c, path); });
}

int32_t QMT_CreateDirectory(const char* path) {
  return Serialized(0, [&](CallContext& c) { return api::CreateDirectory(c, path); });
}

int32_t QMT_RemoveDirectoryW(const char16_t* path) {
  return Serialized(0, [&](CallContext& c) { return api::RemoveDirectoryW(c, path); });
}

int32_t QMT_RemoveDirectory(const char* path) {
  return Serialized(0, [&](CallContext& c) { return api::RemoveDirectory(c, path); });
}

int32_t QMT_DeleteFileW(const char16_t* path) {
  return Serialized(0, [&](CallContext& c) { return api::DeleteFileW(c, path); });
}

int32_t QMT_DeleteFile(const char* path) {
  return Serialized(0, [&](CallContext& c) { return api::DeleteFile(c, path); });
}

int32_t QMT_CopyFileW(const char16_t* source, const char16_t* target, int32_t /*unused*/) {
  return Serialized(0, [&](CallContext& c) { return api::CopyFileW(c, source, target); });
}

int32_t QMT_CopyFile(const char* source, const char* target, int32_t /*unused*/) {
  return Serialized(0, [&](CallContext& c) { return api::CopyFile(c, source, target); });
}

int32_t QMT_MoveFileW(const char16_t* source, const char16_t* target) {
  return Serialized(0, [&](CallContext& c) { return api::MoveFileW(c, source, target); });
}

int32_t QMT_MoveFile(const char* source, const char* target) {
  return Serialized(0, [&](CallContext& c) { return api::MoveFile(c, source, target); });
}

int32_t QMT_CopyFileExW(const char16_t* source, const char16_t* target, int32_t /*unused*/,
                        int32_t* status, int32_t* cancel, int32_t /*unused2*/) {
  // Not serialized as a whole: the copy runs on its own thread and takes the
  // call lock for each of its remote operations.
  try {
    return StartedCopy(api::CopyFileExW(library.background, source, target, status, cancel));
  } catch (...) {
    return Unexpected(0);
  }
}

int32_t QMT_CopyFileEx(const char* source, const char* target, int32_t /*unused*/, int32_t* status,
                       int32_t* cancel, int32_t /*unused2*/) {
  try {
    return StartedCopy(api::CopyFileEx(library.background, source, target, status, cancel));
  } catch (...) {
    return Unexpected(0);
  }
}

int32_t QMT_CopyFileWithOptionsW(const char16_t* source, const char16_t* target,
                                 VorkCopyOptions* options) {
  return Serialized(
      0, [&](CallContext& c) { return api::CopyFileWithOptionsW(c, source, target, options); });
}

int32_t QMT_CopyFileWithOptions(const char* source, const char* target, VorkCopyOptions* options) {
  return Serialized(
      0, [&](CallContext& c) { return api::CopyFileWithOptions(c, source, target, options); });
}

// ---- The link's own settings ------------------------------------------------

int32_t QMT_VorkInitDevice(const char* device, int32_t baud, int32_t compress) {
  return Serialized(0,
                    [&](CallContext& c) { return api::VorkInitDevice(c, device, baud, compress); });
}

int32_t QMT_SetTimeouts(int32_t response_ms, int32_t retries) {
  // Not serialized: a call in progress keeps the timing it started with.
  return Unserialized(0, [&](CallContext& c) { return api::SetTimeouts(c, response_ms, retries); });
}

int32_t QMT_SetFastRecovery(int32_t on) {
  // Not serialized: a call in progress keeps the setting it started with.
  return Unserialized(0, [&](CallContext& c) { return api::SetFastRecovery(c, on); });
}

int32_t QMT_GetLinkStatistics(void* record, uint32_t size) {
  // Not serialized: the counters are read while a call may run.
  return Unserialized(0, [&](CallContext& c) { return api::GetLinkStatistics(c, record, size); });
}

// ---- Why a call failed ------------------------------------------------------

int32_t QMT_GetLastError(void) { return api::LastErrorCode(); }

const char* QMT_ErrorText(int32_t code) { return api::ErrorText(code); }

// ---- The library, terminal paths, times and records --------------------------
// None of these touches the link: they take no lock.

const char* QMT_LibraryVersion(void) {
  api::Report(api::Succeeded(1));
  return VORK_LIBRARY_VERSION;
}

int32_t QMT_TerminalTimeToUnix(uint32_t terminal_time, int64_t* unix_seconds) {
  return Unserialized(
      0, [&](CallContext&) { return api::TerminalTimeToUnix(terminal_time, unix_seconds); });
}

int32_t QMT_UnixToTerminalTime(int64_t unix_seconds, uint32_t* terminal_time) {
  return Unserialized(
      0, [&](CallContext&) { return api::UnixToTerminalTime(unix_seconds, terminal_time); });
}

int32_t QMT_TerminalPathW(const char16_t* typed, char16_t* out, uint32_t out_chars) {
  return Unserialized(-1, [&](CallContext&) { return api::TerminalPathW(typed, out, out_chars); });
}

int32_t QMT_TerminalPath(const char* typed, char* out, uint32_t out_size) {
  return Unserialized(-1, [&](CallContext&) { return api::TerminalPath(typed, out, out_size); });
}

int32_t QMT_FindRecordNameW(const void* record120, char16_t* out, uint32_t out_chars) {
  return Unserialized(
      -1, [&](CallContext&) { return api::FindRecordNameW(record120, out, out_chars); });
}

}  // extern "C"
