/*
 * Implements the link-level calls: opening a device by path, setting the time-out and retries of
 * the attempt loop, switching fast recovery, and copying the link's counters into a caller's
 * statistics record. Each checks its arguments before touching the context and returns a Called
 * whose failure says why.
 */
#include "link_settings.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "vork.h"

namespace vork::api {

Called VorkInitDevice(link::CallContext& ctx, const char* path, std::int32_t baud,
                      std::int32_t compress) {
  if (path == nullptr) return Failed(0, Because(Reason::kArgument, "null device path"));
  // A failed open returns 0 with LinkOpenFailure's reason. Compression is set only after a
  // successful open.
  if (!ctx.link().OpenDevice(path, baud)) return Failed(0, LinkOpenFailure(ctx, baud));
  ctx.link().SetCompression(compress);
  return Succeeded(1);
}

Called SetTimeouts(link::CallContext& ctx, std::int32_t response_ms, std::int32_t retries) {
  // Both values are checked before set_timing, so a bad retry count also leaves the old time-out
  // in place.
  if (response_ms < kMinResponseMs || response_ms > kMaxResponseMs) {
    return Failed(
        0, Because(Reason::kArgument,
                   "response time-out of " + std::to_string(response_ms) + " ms, not 1 to 600000"));
  }
  if (retries < kMinRetries || retries > kMaxRetries) {
    return Failed(0,
                  Because(Reason::kArgument, std::to_string(retries) + " retries, not 0 to 100"));
  }
  ctx.set_timing({std::chrono::milliseconds(response_ms), retries});
  return Succeeded(1);
}

Called SetFastRecovery(link::CallContext& ctx, std::int32_t on) {
  // The context returns the previous setting, which is reported as 1 or 0; this call has no
  // failure case.
  return Succeeded(ctx.SetFastRecovery(on != 0) ? 1 : 0);
}

namespace {

using link::Counter;

// The record's counters follow its two 32-bit words in the order of Counter.
static_assert(sizeof(VorkLinkStatistics) == 8 + 8 * link::kCounterCount);
// These checks tie the record layout to the Counter order, so the block copy below lands each
// counter in its named field.
static_assert(offsetof(VorkLinkStatistics, frames_sent) == 8);
static_assert(offsetof(VorkLinkStatistics, answers_unmatched) ==
              8 + 8 * static_cast<std::size_t>(Counter::kAnswersUnmatched));
static_assert(offsetof(VorkLinkStatistics, dropped_cut) ==
              8 + 8 * static_cast<std::size_t>(Counter::kDroppedCut));
static_assert(offsetof(VorkLinkStatistics, early_attempts) ==
              8 + 8 * static_cast<std::size_t>(Counter::kEarlyAttempts));

// The record's head before the counters: two 32-bit words, one of them the size field filled
// below.
constexpr std::uint32_t kStatisticsHeadBytes = 8;

}  // namespace

Called GetLinkStatistics(const link::CallContext& ctx, void* record, std::uint32_t size) {
  if (record == nullptr) return Failed(0, Because(Reason::kArgument, "null statistics record"));
  if (size < kStatisticsHeadBytes) {
    return Failed(0, Because(Reason::kArgument, "statistics record of " + std::to_string(size) +
                                                    " bytes, not 8 or more"));
  }
  const link::CounterValues values = ctx.link().counters().Snapshot();
  VorkLinkStatistics full{};
  // A caller's record may be shorter or longer than this library's, and only min(size, sizeof
  // full) bytes are written. A size of 16 gets the head and the first counter, and size reports
  // how many bytes were filled.
  const auto bytes = static_cast<std::uint32_t>(std::min<std::size_t>(size, sizeof full));
  full.size = bytes;
  // The counters go in as one block right after the head, relying on the layout checked above.
  std::memcpy(reinterpret_cast<std::byte*>(&full) + kStatisticsHeadBytes, values.data(),
              sizeof values);
  std::memcpy(record, &full, bytes);
  return Succeeded(1);
}

}  // namespace vork::api
