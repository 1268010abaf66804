#include "link_settings.h"

#include <string>

namespace vork::api {

Called VorkInitDevice(link::CallContext& ctx, const char* path, std::int32_t baud,
                      std::int32_t compress) {
  if (path == nullptr) return Failed(0, Because(Reason::kArgument, "null device path"));
  if (!ctx.link().OpenDevice(path, baud)) return Failed(0, LinkOpenFailure(ctx, baud));
  ctx.link().SetCompression(compress);
  return Succeeded(1);
}

Called SetTimeouts(link::CallContext& ctx, std::int32_t response_ms, std::int32_t retries) {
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

}  // namespace vork::api
