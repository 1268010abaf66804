#include "link_settings.h"

namespace vork::api {

std::int32_t VorkInitDevice(link::CallContext& ctx, const char* path, std::int32_t baud,
                            std::int32_t compress) {
  if (path == nullptr) return 0;
  if (!ctx.link().OpenDevice(path, baud)) return 0;
  ctx.link().SetCompression(compress);
  return 1;
}

std::int32_t SetTimeouts(link::CallContext& ctx, std::int32_t response_ms, std::int32_t retries) {
  if (response_ms < kMinResponseMs || response_ms > kMaxResponseMs) return 0;
  if (retries < kMinRetries || retries > kMaxRetries) return 0;
  ctx.set_timing({std::chrono::milliseconds(response_ms), retries});
  return 1;
}

}  // namespace vork::api
