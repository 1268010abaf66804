/*
 * Sends requests whose answer is exactly one 32-bit word, keyed by a handle or by a path with an
 * optional value after it, and turns the word into a Called. AsResult treats a word equal to the
 * failure value as the terminal's refusal, and AsValue treats the all-ones word as one. ForHandle
 * turns such a refusal into an argument failure when the caller's own handle was all ones.
 */
#include "word_queries.h"

#include "path_field.h"

namespace vork::api {

using link::ExactLength;
using link::Outcome;

namespace {

constexpr std::uint32_t kNoHandle = 0xFFFFFFFF;

WordAnswer Exchange(link::CallContext& ctx, link::Command code,
                    std::span<const std::byte> payload) {
  // The answer must be exactly 4 bytes long, so the word is read only from an accepted payload of
  // that length.
  const Outcome outcome = Transact(ctx, code, {payload}, ExactLength(4));
  if (outcome != Outcome::kAccepted) return {std::nullopt, ExchangeFailure(ctx, outcome)};
  return {link::get_u32le(ctx.response_payload()), {}};
}

}  // namespace

std::array<std::byte, 4> U32Bytes(std::uint32_t value) {
  std::array<std::byte, 4> bytes{};
  link::put_u32le(bytes, value);
  return bytes;
}

WordAnswer HandleQuery(link::CallContext& ctx, link::Command code, std::uint32_t handle) {
  return Exchange(ctx, code, U32Bytes(handle));
}

WordAnswer PathQuery(link::CallContext& ctx, link::Command code, const char16_t* path,
                     std::optional<std::uint32_t> value) {
  PathFieldBuffer payload{};
  auto length = BuildPathField(path, payload);
  if (!length) return {std::nullopt, PathRefused(path)};
  if (value) {
    // The value goes right after the path field, in the 4 spare bytes of PathFieldBuffer. A 5-byte
    // path gives a 6-byte field and a 10-byte payload.
    link::put_u32le(std::span(payload).subspan(*length), *value);
    *length += 4;
  }
  return Exchange(ctx, code, std::span(payload).first(*length));
}

Called AsResult(WordAnswer answer, std::int32_t failure_value) {
  if (!answer.word) return Failed(failure_value, std::move(answer.failure));
  return TerminalWord(static_cast<std::int32_t>(*answer.word), failure_value);
}

Called AsValue(WordAnswer answer, std::int32_t failure_value) {
  if (!answer.word) return Failed(failure_value, std::move(answer.failure));
  const auto value = static_cast<std::int32_t>(*answer.word);
  // The all-ones word is the terminal's refusal, and its int32 value -1 becomes the failure value
  // returned.
  if (*answer.word == kNoHandle) return Failed(value, Because(Reason::kTerminal));
  return Succeeded(value);
}

Called ForHandle(Called called, std::uint32_t handle) {
  // Only a terminal refusal is rewritten; a failed exchange on the same handle keeps its own
  // reason.
  if (handle == kNoHandle && called.failure.reason == Reason::kTerminal) {
    called.failure = Because(Reason::kArgument, "the handle -1 names no file");
  }
  return called;
}

}  // namespace vork::api
