// Remote file handles: create, open, chunked read and write, and the
// single-exchange handle calls.
#include <algorithm>
#include <cstring>

#include "path_field.h"
#include "remote_calls.h"
#include "word_queries.h"

namespace vork::api {

using link::Command;
using link::ExactLength;
using link::get_u32le;
using link::Outcome;
using link::put_u32le;
using link::Transact;

namespace {

// Held as u32 so std::min in MoveInChunks compares like types with count - total.
constexpr auto kChunkBytes = static_cast<std::uint32_t>(link::kChunkBytes);
// The failure value for create and open, where a valid handle may be 0.
constexpr std::int32_t kNoHandle = -1;

// Before a chunk goes again, the terminal puts the file back to where the
// lost chunk began; the last request begun was that chunk. When it cannot,
// its reason is the chunk's.
auto Reposition(CallContext& ctx, std::uint32_t handle, Failure& why) {
  // The hook captures why by reference, so the reason lands in the chunk function's own Failure,
  // which outlives Transact. It returns true whenever SetFilePosToPre was answered; the answer
  // word itself is not looked at.
  return [&ctx, handle, &why] {
    std::uint32_t answer = 0;
    Called repositioned = SetFilePosToPre(ctx, handle, ctx.CurrentSequence(), &answer);
    why = std::move(repositioned.failure);
    return repositioned.value != 0;
  };
}

// What became of one chunk: the terminal's result (0 on failure) and the
// bytes it moved, or why there was no answer.
struct ChunkResult {
  std::uint32_t result = 0;
  std::uint32_t moved = 0;
  // Set only when no answer was accepted; result and moved stay 0 then.
  Failure failure;
};

// A stop caused by a failed reposition reports the reposition's reason. Any other outcome,
// including a stop with no reposition failure, gets the exchange's own reason.
ChunkResult ChunkOutcome(CallContext& ctx, Outcome outcome, Failure reposition_failure) {
  if (outcome == Outcome::kStopped && reposition_failure.failed()) {
    return {0, 0, std::move(reposition_failure)};
  }
  return {0, 0, ExchangeFailure(ctx, outcome)};
}

// Read chunk (12).
ChunkResult ReadChunk(CallContext& ctx, std::uint32_t handle, std::byte* into,
                      std::uint32_t count) {
  // Guarded because the accepts check and the terminal's answer size both assume at most one
  // chunk.
  if (count > kChunkBytes) return {0, 0, Because(Reason::kInternal, "chunk over 1024 bytes")};
  // The request is the handle, then the count, each a little-endian u32.
  std::array<std::byte, 8> payload{};
  put_u32le(payload, handle);
  put_u32le(std::span(payload).subspan(4), count);
  // The answer is the moved count m, then m bytes, then a result word, so it must be exactly m + 8
  // bytes: asking 1024 and getting 1000 means a 1008-byte answer.
  const auto accepts = [count](std::span<const std::byte> answer) {
    if (answer.size() < 8) return false;
    const std::uint32_t m = get_u32le(answer);
    // Never more than was asked for: the caller's buffer ends there.
    return m <= kChunkBytes && m <= count && answer.size() == m + 8;
  };
  Failure reposition;
  const Outcome outcome =
      Transact(ctx, Command::kReadChunk, {payload}, accepts, Reposition(ctx, handle, reposition));
  if (outcome != Outcome::kAccepted) return ChunkOutcome(ctx, outcome, std::move(reposition));
  const auto answer = ctx.response_payload();
  const std::uint32_t moved = get_u32le(answer);
  // accepts already bounded moved by count, so the copy stays inside the caller's chunk.
  std::memcpy(into, answer.data() + 4, moved);
  // The result word sits right after the data, at offset 4 + moved.
  return {get_u32le(answer.subspan(4 + moved)), moved, {}};
}

// Write chunk (13).
ChunkResult WriteChunk(CallContext& ctx, std::uint32_t handle, const std::byte* from,
                       std::uint32_t count) {
  if (count > kChunkBytes) return {0, 0, Because(Reason::kInternal, "chunk over 1024 bytes")};
  std::array<std::byte, 8> head{};
  put_u32le(head, handle);
  put_u32le(std::span(head).subspan(4), count);
  Failure reposition;
  // The header and the caller's bytes go as two payload pieces; the answer is exactly two words.
  const Outcome outcome = Transact(ctx, Command::kWriteChunk, {head, std::span(from, count)},
                                   ExactLength(8), Reposition(ctx, handle, reposition));
  if (outcome != Outcome::kAccepted) return ChunkOutcome(ctx, outcome, std::move(reposition));
  // The moved count is the first word and the result the second, the reverse of ChunkResult's
  // order.
  return {get_u32le(ctx.response_payload().subspan(4)), get_u32le(ctx.response_payload()), {}};
}

// Cuts count bytes into chunks of 1024 and the rest; stops at the first
// chunk that fails or comes short (the terminal's doing when it answered).
// done always holds the bytes moved.
template <typename Chunk>
Called MoveInChunks(std::uint32_t handle, std::uint32_t count, std::uint32_t* done, Chunk chunk) {
  // Counts only whole chunks; a short last chunk is added at its return.
  std::uint32_t total = 0;
  // Every return goes through finish, so done (when not null) is written on each path.
  auto finish = [done](std::uint32_t value, Called called) {
    if (done != nullptr) *done = value;
    return called;
  };
  // A count of 0 skips the loop and succeeds with 0 bytes moved.
  while (total < count) {
    // For 2500 bytes the chunks are 1024, 1024, then 452.
    const std::uint32_t size = std::min(kChunkBytes, count - total);
    ChunkResult moved = chunk(total, size);
    // No answer: done holds the bytes of the chunks before this one.
    if (moved.failure.failed()) return finish(total, Failed(0, std::move(moved.failure)));
    // A result of 0 is the terminal's refusal, reported with the handle attached.
    if (moved.result == 0)
      return finish(total, ForHandle(Failed(0, Because(Reason::kTerminal)), handle));
    // A short chunk adds what it did move: 100 of a 452-byte chunk after 2048 gives done = 2148.
    if (moved.moved < size) {
      return finish(total + moved.moved,
                    Failed(0, Because(Reason::kTerminal, "it moved fewer bytes than asked")));
    }
    total += size;
  }
  return finish(count, Succeeded(1));
}

}  // namespace

// A failed create returns -1 rather than a handle.
Called CreateFileW(CallContext& ctx, const char16_t* path, std::uint32_t access) {
  return AsResult(PathQuery(ctx, Command::kCreateFile, path, access), kNoHandle);
}

Called OpenFileW(CallContext& ctx, const char16_t* path, std::uint32_t mode) {
  return AsResult(PathQuery(ctx, Command::kOpenFile, path, mode), kNoHandle);
}

Called CreateFile(CallContext& ctx, const char* path, std::uint32_t access) {
  // The narrow path is widened, then goes through the wide call; a failed widening returns -1.
  return WithWidened(path, kNoHandle,
                     [&](const char16_t* wide) { return CreateFileW(ctx, wide, access); });
}

Called OpenFile(CallContext& ctx, const char* path, std::uint32_t mode) {
  return WithWidened(path, kNoHandle,
                     [&](const char16_t* wide) { return OpenFileW(ctx, wide, mode); });
}

Called ReadFile(CallContext& ctx, std::uint32_t handle, void* buffer, std::uint32_t count,
                std::uint32_t* read) {
  // A null buffer is refused only with a nonzero count; with count 0 the loop never touches it.
  if (buffer == nullptr && count != 0) {
    if (read != nullptr) *read = 0;
    return Failed(0, Because(Reason::kArgument, "null buffer"));
  }
  auto* bytes = static_cast<std::byte*>(buffer);
  // at is the offset of this chunk in the caller's buffer, the bytes already read.
  return MoveInChunks(handle, count, read, [&](std::uint32_t at, std::uint32_t size) {
    return ReadChunk(ctx, handle, bytes + at, size);
  });
}

Called WriteFile(CallContext& ctx, std::uint32_t handle, const void* buffer, std::uint32_t count,
                 std::uint32_t* written) {
  if (buffer == nullptr && count != 0) {
    if (written != nullptr) *written = 0;
    return Failed(0, Because(Reason::kArgument, "null buffer"));
  }
  const auto* bytes = static_cast<const std::byte*>(buffer);
  return MoveInChunks(handle, count, written, [&](std::uint32_t at, std::uint32_t size) {
    return WriteChunk(ctx, handle, bytes + at, size);
  });
}

Called CloseFile(CallContext& ctx, std::uint32_t handle) {
  // The terminal's word is the result, 0 on failure, with the handle attached.
  return ForHandle(AsResult(HandleQuery(ctx, Command::kCloseFile, handle), 0), handle);
}

Called SetFilePointer(CallContext& ctx, std::uint32_t handle, std::int32_t distance,
                      std::uint32_t method) {
  // The answer word becomes the call's value, with 0 when no answer came.
  return ForHandle(AsValue(MoveFilePointer(ctx, handle, distance, method), 0), handle);
}

WordAnswer MoveFilePointer(CallContext& ctx, std::uint32_t handle, std::int32_t distance,
                           std::uint32_t method) {
  // The request is handle, distance and method; a negative distance goes as its two's complement
  // bits, so -1 becomes 0xFFFFFFFF.
  std::array<std::byte, 12> payload{};
  put_u32le(payload, handle);
  put_u32le(std::span(payload).subspan(4), static_cast<std::uint32_t>(distance));
  put_u32le(std::span(payload).subspan(8), method);
  const Outcome outcome = Transact(ctx, Command::kSetFilePointer, {payload}, ExactLength(4));
  // No word at all when the exchange failed, with its reason.
  if (outcome != Outcome::kAccepted) return {std::nullopt, ExchangeFailure(ctx, outcome)};
  return {get_u32le(ctx.response_payload()), {}};
}

Called SetEndOfFile(CallContext& ctx, std::uint32_t handle) {
  return ForHandle(AsResult(HandleQuery(ctx, Command::kSetEndOfFile, handle), 0), handle);
}

Called GetFileSize(CallContext& ctx, std::uint32_t handle) {
  // The size word is the value, 0 when no answer came.
  return ForHandle(AsValue(QueryFileSize(ctx, handle), 0), handle);
}

WordAnswer QueryFileSize(CallContext& ctx, std::uint32_t handle) {
  return HandleQuery(ctx, Command::kGetFileSize, handle);
}

Called GetFileTime(CallContext& ctx, std::uint32_t handle, std::uint32_t* creation,
                   std::uint32_t* access, std::uint32_t* write) {
  const auto payload = U32Bytes(handle);
  // The answer is the three times, then the result word at offset 12.
  const Outcome outcome = Transact(ctx, Command::kGetFileTime, {payload}, ExactLength(16));
  if (outcome != Outcome::kAccepted) return Failed(0, ExchangeFailure(ctx, outcome));
  const auto answer = ctx.response_payload();
  // A null output is skipped, and the result is still reported.
  std::uint32_t* times[] = {creation, access, write};
  for (std::size_t i = 0; i < 3; ++i) {
    if (times[i] != nullptr) *times[i] = get_u32le(answer.subspan(4 * i));
  }
  return ForHandle(TerminalWord(static_cast<std::int32_t>(get_u32le(answer.subspan(12))), 0),
                   handle);
}

Called SetFileTime(CallContext& ctx, std::uint32_t handle, const std::uint32_t* creation,
                   const std::uint32_t* access, const std::uint32_t* write) {
  std::array<std::byte, 16> payload{};
  put_u32le(payload, handle);
  // A null time is sent as 0.
  const std::uint32_t* times[] = {creation, access, write};
  for (std::size_t i = 0; i < 3; ++i) {
    put_u32le(std::span(payload).subspan(4 + 4 * i), times[i] != nullptr ? *times[i] : 0);
  }
  // No answer at all is a failure like any other.
  const Outcome outcome = Transact(ctx, Command::kSetFileTime, {payload}, ExactLength(4));
  if (outcome != Outcome::kAccepted) return Failed(0, ExchangeFailure(ctx, outcome));
  return ForHandle(TerminalWord(static_cast<std::int32_t>(get_u32le(ctx.response_payload())), 0),
                   handle);
}

Called SetFilePosToPre(CallContext& ctx, std::uint32_t handle, std::uint32_t sequence,
                       std::uint32_t* answer) {
  std::array<std::byte, 8> payload{};
  put_u32le(payload, handle);
  put_u32le(std::span(payload).subspan(4), sequence);
  const Outcome outcome = Transact(ctx, Command::kSetFilePosToPre, {payload}, ExactLength(4));
  if (outcome != Outcome::kAccepted) return Failed(0, ExchangeFailure(ctx, outcome));
  if (answer != nullptr) *answer = get_u32le(ctx.response_payload());
  return Succeeded(1);
}

}  // namespace vork::api
