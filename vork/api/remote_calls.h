// The remote calls behind the exports, on an explicit call context.
//
// Each function is what its QMT_ export does, minus the serialization, the
// exception barrier and the last error that the export adds; tests run them
// on contexts of their own (with a short response time-out, say). Each
// returns the export's result (failure values are those of the exports) and
// why it failed.
#pragma once

#include <cstdint>
#include <optional>

#include "exchange.h"
#include "last_error.h"
#include "word_queries.h"

namespace vork::api {

using link::CallContext;

// Link control and device information.
Called VorkInit(CallContext& ctx, std::int32_t port, std::int32_t baud, std::int32_t compress);
Called VorkUninit(CallContext& ctx);
Called SetBaudrate(CallContext& ctx, std::int32_t baud);
Called GetVersion(CallContext& ctx, void* record12);
Called GlobalMemoryStatus(CallContext& ctx, void* record12);
Called GetSystemPowerStatus(CallContext& ctx, void* record24);
Called GetStoreInformation(CallContext& ctx, void* record8, std::uint32_t value);
Called GetSystemInfo(CallContext& ctx, void* record80);
Called RingW(CallContext& ctx, const char16_t* text);
Called Ring(CallContext& ctx, const char* text);

// Remote file handles.
Called CreateFileW(CallContext& ctx, const char16_t* path, std::uint32_t access);
Called OpenFileW(CallContext& ctx, const char16_t* path, std::uint32_t mode);
Called CreateFile(CallContext& ctx, const char* path, std::uint32_t access);
Called OpenFile(CallContext& ctx, const char* path, std::uint32_t mode);
Called ReadFile(CallContext& ctx, std::uint32_t handle, void* buffer, std::uint32_t count,
                std::uint32_t* read);
Called WriteFile(CallContext& ctx, std::uint32_t handle, const void* buffer, std::uint32_t count,
                 std::uint32_t* written);
Called CloseFile(CallContext& ctx, std::uint32_t handle);
Called SetFilePointer(CallContext& ctx, std::uint32_t handle, std::int32_t distance,
                      std::uint32_t method);
Called SetEndOfFile(CallContext& ctx, std::uint32_t handle);
Called GetFileSize(CallContext& ctx, std::uint32_t handle);
Called GetFileTime(CallContext& ctx, std::uint32_t handle, std::uint32_t* creation,
                   std::uint32_t* access, std::uint32_t* write);
Called SetFileTime(CallContext& ctx, std::uint32_t handle, const std::uint32_t* creation,
                   const std::uint32_t* access, const std::uint32_t* write);
Called SetFilePosToPre(CallContext& ctx, std::uint32_t handle, std::uint32_t sequence,
                       std::uint32_t* answer);
// The size query and the pointer move of the copy engine: unlike
// GetFileSize and SetFilePointer they tell a failed query from a 0.
WordAnswer QueryFileSize(CallContext& ctx, std::uint32_t handle);
WordAnswer MoveFilePointer(CallContext& ctx, std::uint32_t handle, std::int32_t distance,
                           std::uint32_t method);

// Remote file system.
Called FindFirstFileW(CallContext& ctx, const char16_t* path, void* record120);
Called FindFirstFile(CallContext& ctx, const char* path, void* record120);
Called FindNextFile(CallContext& ctx, std::uint32_t handle, void* record120);
Called FindClose(CallContext& ctx, std::uint32_t handle);
Called GetFileAttributesW(CallContext& ctx, const char16_t* path);
Called GetFileAttributes(CallContext& ctx, const char* path);
Called SetFileAttributesW(CallContext& ctx, const char16_t* path, std::uint32_t attributes);
Called SetFileAttributes(CallContext& ctx, const char* path, std::uint32_t attributes);
Called CreateDirectoryW(CallContext& ctx, const char16_t* path);
Called CreateDirectory(CallContext& ctx, const char* path);
Called RemoveDirectoryW(CallContext& ctx, const char16_t* path);
Called RemoveDirectory(CallContext& ctx, const char* path);
Called DeleteFileW(CallContext& ctx, const char16_t* path);
Called DeleteFile(CallContext& ctx, const char* path);

}  // namespace vork::api
