// The calls that set up or look at the link itself rather than talk to the
// terminal: opening a device by its path, the time-outs of the attempt
// loop, the link's counters.
// Failure values are those of the exports; each returns its reason too.
#pragma once

#include <cstdint>

#include "exchange.h"
#include "last_error.h"

namespace vork::api {

inline constexpr std::int32_t kMinResponseMs = 1;
inline constexpr std::int32_t kMaxResponseMs = 600000;
inline constexpr std::int32_t kMinRetries = 0;
inline constexpr std::int32_t kMaxRetries = 100;

// As VorkInit, on the device at path. 0 when path is null (nothing changes)
// or the open fails (Link::last_open_failure says why).
Called VorkInitDevice(link::CallContext& ctx, const char* path, std::int32_t baud,
                      std::int32_t compress);

// 1 with the new timing in place, or 0 with nothing changed when a value is
// out of its range.
Called SetTimeouts(link::CallContext& ctx, std::int32_t response_ms, std::int32_t retries);

// Turns fast recovery on (non-zero) or off; the previous setting, 0 or 1.
Called SetFastRecovery(link::CallContext& ctx, std::int32_t on);

// Fills a VorkLinkStatistics record, or the first size bytes of one.
Called GetLinkStatistics(const link::CallContext& ctx, void* record, std::uint32_t size);

}  // namespace vork::api
