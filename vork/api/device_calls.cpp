// Link control and the device-information calls.
#include <cstring>

#include "path_field.h"
#include "remote_calls.h"

namespace vork::api {

using link::Command;
using link::ExactLength;
using link::Outcome;
using link::Transact;

namespace {

// One exchange whose whole response payload, of exactly record_bytes
// bytes, is the caller's record.
Called FetchRecord(CallContext& ctx, Command code, link::PayloadPieces payload, void* record,
                   std::size_t record_bytes) {
  // Any outcome but kAccepted returns 0 with the exchange's reason, and the record is left as it
  // was.
  const Outcome outcome = Transact(ctx, code, payload, ExactLength(record_bytes));
  if (outcome != Outcome::kAccepted) return Failed(0, ExchangeFailure(ctx, outcome));
  // A null record is not written, as with the file calls' null outputs.
  if (record != nullptr) std::memcpy(record, ctx.response_payload().data(), record_bytes);
  // Success is 1 whether or not a record was given to fill.
  return Succeeded(1);
}

}  // namespace

Called VorkInit(CallContext& ctx, std::int32_t port, std::int32_t baud, std::int32_t compress) {
  // When the port does not open, the failure carries the baud that was asked for, and compression
  // is left unset.
  if (!ctx.link().OpenPort(port, baud)) return Failed(0, LinkOpenFailure(ctx, baud));
  // Compression is set only once the port is open.
  ctx.link().SetCompression(compress);
  return Succeeded(1);
}

Called VorkUninit(CallContext& ctx) {
  // Closing always reports 1; nothing from ClosePort is checked.
  ctx.link().ClosePort();
  return Succeeded(1);
}

Called SetBaudrate(CallContext& ctx, std::int32_t baud) {
  // A failed change gives the same kind of reason as a failed open, naming the baud asked for.
  if (!ctx.link().ChangeBaudrate(baud)) return Failed(0, LinkOpenFailure(ctx, baud));
  return Succeeded(1);
}

Called GetVersion(CallContext& ctx, void* record12) {
  // The request carries no payload; the answer must be exactly the version record.
  return FetchRecord(ctx, Command::kGetVersion, {}, record12, link::kVersionRecordBytes);
}

Called GlobalMemoryStatus(CallContext& ctx, void* record12) {
  return FetchRecord(ctx, Command::kGlobalMemoryStatus, {}, record12, link::kMemoryRecordBytes);
}

Called GetSystemPowerStatus(CallContext& ctx, void* record24) {
  return FetchRecord(ctx, Command::kGetSystemPowerStatus, {}, record24, link::kPowerRecordBytes);
}

Called GetStoreInformation(CallContext& ctx, void* record8, std::uint32_t value) {
  // The payload is the value alone, as four little-endian bytes.
  std::array<std::byte, 4> payload{};
  link::put_u32le(payload, value);
  return FetchRecord(ctx, Command::kGetStoreInformation, {payload}, record8,
                     link::kStoreRecordBytes);
}

Called GetSystemInfo(CallContext& ctx, void* record80) {
  return FetchRecord(ctx, Command::kGetSystemInfo, {}, record80, link::kSystemInfoRecordBytes);
}

Called RingW(CallContext& ctx, const char16_t* text) {
  // The payload is a four-byte length followed by the text in the system code page, converted
  // straight into place after the length word.
  std::array<std::byte, 4 + platform::kMaxTextBytes> payload{};
  const auto n = platform::WideToCodePage(
      text, {reinterpret_cast<char*>(payload.data() + 4), platform::kMaxTextBytes});
  // An empty count means the text was null or did not fit; nothing is sent then.
  if (!n) {
    return Failed(
        0, Because(Reason::kArgument, text == nullptr
                                          ? "null text"
                                          : "text longer than 259 bytes in the system code page"));
  }
  // The length is written last because it is known only after conversion; it counts the text
  // bytes, not the length word.
  link::put_u32le(payload, static_cast<std::uint32_t>(*n));
  // Only the used part goes out: 5 text bytes send 4 + 5 = 9 bytes. The answer must be one word.
  const Outcome outcome =
      Transact(ctx, Command::kRing, {std::span(payload).first(4 + *n)}, ExactLength(4));
  if (outcome != Outcome::kAccepted) return Failed(0, ExchangeFailure(ctx, outcome));
  // That word is the terminal's result, with 0 as the failure value.
  return TerminalWord(static_cast<std::int32_t>(link::get_u32le(ctx.response_payload())), 0);
}

Called Ring(CallContext& ctx, const char* text) {
  // The narrow text is widened first, and a failed widening gives 0.
  return WithWidened(text, 0, [&](const char16_t* wide) { return RingW(ctx, wide); });
}

}  // namespace vork::api
