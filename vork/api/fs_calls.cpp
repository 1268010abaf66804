// Remote file system: directory search, attributes, directories, delete.
#include <cstring>

#include "path_field.h"
#include "remote_calls.h"
#include "word_queries.h"

namespace vork::api {

using link::Command;
using link::ExactLength;
using link::get_u32le;
using link::Outcome;
using link::Transact;

namespace {

using link::kFindRecordBytes;
// The failure value for find-first and get-attributes, where 0 can be a valid answer.
constexpr std::int32_t kNone = -1;

// A 124-byte answer: the find record, then a u32. A null record is not
// written; the handle or word still counts.
std::uint32_t TakeFindRecord(CallContext& ctx, void* record120) {
  // The record comes first, then the word at offset kFindRecordBytes.
  const auto answer = ctx.response_payload();
  if (record120 != nullptr) std::memcpy(record120, answer.data(), kFindRecordBytes);
  return get_u32le(answer.subspan(kFindRecordBytes));
}

}  // namespace

Called FindFirstFileW(CallContext& ctx, const char16_t* path, void* record120) {
  PathFieldBuffer payload{};
  // An empty length means the path was refused before any exchange; PathRefused gives why.
  const auto length = BuildPathField(path, payload);
  if (!length) return Failed(kNone, PathRefused(path));
  // Only the built part of the field is sent, and the answer must be the record plus one word.
  const Outcome outcome =
      Transact(ctx, Command::kFindFirstFile, {std::span(payload).first(*length)},
               ExactLength(kFindRecordBytes + 4));
  if (outcome != Outcome::kAccepted) return Failed(kNone, ExchangeFailure(ctx, outcome));
  const std::uint32_t handle = TakeFindRecord(ctx, record120);
  // A handle of 0 is the terminal's "nothing found".
  return TerminalWord(handle == 0 ? kNone : static_cast<std::int32_t>(handle), kNone);
}

Called FindFirstFile(CallContext& ctx, const char* path, void* record120) {
  return WithWidened(path, kNone,
                     [&](const char16_t* wide) { return FindFirstFileW(ctx, wide, record120); });
}

Called FindNextFile(CallContext& ctx, std::uint32_t handle, void* record120) {
  // The request is the search handle alone.
  const auto payload = U32Bytes(handle);
  const Outcome outcome =
      Transact(ctx, Command::kFindNextFile, {payload}, ExactLength(kFindRecordBytes + 4));
  if (outcome != Outcome::kAccepted) return Failed(0, ExchangeFailure(ctx, outcome));
  // The word after the record is the terminal's result, 0 on failure, with the handle attached.
  return ForHandle(TerminalWord(static_cast<std::int32_t>(TakeFindRecord(ctx, record120)), 0),
                   handle);
}

Called FindClose(CallContext& ctx, std::uint32_t handle) {
  // The terminal's word is the result, 0 on failure.
  return ForHandle(AsResult(HandleQuery(ctx, Command::kFindClose, handle), 0), handle);
}

Called GetFileAttributesW(CallContext& ctx, const char16_t* path) {
  // The attribute word is the result; a failure gives -1.
  return AsResult(PathQuery(ctx, Command::kGetFileAttributes, path), kNone);
}

Called GetFileAttributes(CallContext& ctx, const char* path) {
  // The narrow path is widened first; a failed widening gives -1.
  return WithWidened(path, kNone,
                     [&](const char16_t* wide) { return GetFileAttributesW(ctx, wide); });
}

Called SetFileAttributesW(CallContext& ctx, const char16_t* path, std::uint32_t attributes) {
  // The attributes travel with the path; the terminal's word is the result, 0 on failure.
  return AsResult(PathQuery(ctx, Command::kSetFileAttributes, path, attributes), 0);
}

Called SetFileAttributes(CallContext& ctx, const char* path, std::uint32_t attributes) {
  return WithWidened(
      path, 0, [&](const char16_t* wide) { return SetFileAttributesW(ctx, wide, attributes); });
}

Called CreateDirectoryW(CallContext& ctx, const char16_t* path) {
  // The terminal's word is the result, 0 on failure.
  return AsResult(PathQuery(ctx, Command::kCreateDirectory, path), 0);
}

Called CreateDirectory(CallContext& ctx, const char* path) {
  return WithWidened(path, 0, [&](const char16_t* wide) { return CreateDirectoryW(ctx, wide); });
}

Called RemoveDirectoryW(CallContext& ctx, const char16_t* path) {
  // The terminal's word is the result, 0 on failure.
  return AsResult(PathQuery(ctx, Command::kRemoveDirectory, path), 0);
}

Called RemoveDirectory(CallContext& ctx, const char* path) {
  return WithWidened(path, 0, [&](const char16_t* wide) { return RemoveDirectoryW(ctx, wide); });
}

Called DeleteFileW(CallContext& ctx, const char16_t* path) {
  // The terminal's word is the result, 0 on failure.
  return AsResult(PathQuery(ctx, Command::kDeleteFile, path), 0);
}

Called DeleteFile(CallContext& ctx, const char* path) {
  // A failed widening gives 0, like a refused delete.
  return WithWidened(path, 0, [&](const char16_t* wide) { return DeleteFileW(ctx, wide); });
}

}  // namespace vork::api
