// The protocol's one definition: command codes, the sizes of chunks,
// blocks and records, the find record's layout and the attribute bits. The
// library and the terminal simulator both use these, so neither can drift
// from the other; vork.h's public constants hold the same values (checked
// where they meet).
//
// The message envelope and its limits are in wire.h, the frame in
// frame_codec.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vork::link {

// Command codes of the remote operations.
enum class Command : std::uint16_t {
  kGetVersion = 0,
  kGlobalMemoryStatus = 1,
  kGetSystemPowerStatus = 2,
  kGetStoreInformation = 3,
  kGetSystemInfo = 4,
  kFindFirstFile = 5,
  kFindNextFile = 6,
  kFindClose = 7,
  kGetFileAttributes = 8,
  kSetFileAttributes = 9,
  kCreateFile = 10,
  kOpenFile = 11,
  kReadChunk = 12,
  kWriteChunk = 13,
  kCloseFile = 14,
  kSetFilePointer = 15,
  kSetEndOfFile = 16,
  kCreateDirectory = 17,
  kRemoveDirectory = 18,
  kDeleteFile = 19,
  kGetFileSize = 20,
  kGetFileTime = 21,
  kSetFileTime = 22,
  kSetFilePosToPre = 23,
  kRing = 24,
};
inline constexpr std::uint16_t kLastCommandCode = 24;

// The most a read or write chunk carries; a read answer is 8 + m bytes
// (u32 m, m bytes, u32 result), a write request 8 + count.
inline constexpr std::size_t kChunkBytes = 1024;
inline constexpr std::size_t kChunkHeadBytes = 8;
// What the copy engine moves per block (two chunks).
inline constexpr std::size_t kBlockBytes = 2048;
// A result word, a handle, a size or attributes: one u32.
inline constexpr std::size_t kWordBytes = 4;

// Records: the answer payload of the device calls, and of the find calls
// (the find record followed by a u32).
inline constexpr std::size_t kVersionRecordBytes = 12;
inline constexpr std::size_t kMemoryRecordBytes = 12;
inline constexpr std::size_t kPowerRecordBytes = 24;
inline constexpr std::size_t kStoreRecordBytes = 8;
inline constexpr std::size_t kSystemInfoRecordBytes = 80;
inline constexpr std::size_t kFindRecordBytes = 120;
inline constexpr std::size_t kFileTimeAnswerBytes = 16;  // three times and the result

// The find record: six u32 and the name, zero-terminated.
namespace find_record {
inline constexpr std::size_t kAttributes = 0;
inline constexpr std::size_t kCreationTime = 4;
inline constexpr std::size_t kAccessTime = 8;
inline constexpr std::size_t kWriteTime = 12;
inline constexpr std::size_t kSizeHigh = 16;
inline constexpr std::size_t kSizeLow = 20;
inline constexpr std::size_t kName = 24;
inline constexpr std::size_t kNameBytes = 96;
static_assert(kName + kNameBytes == kFindRecordBytes);
}  // namespace find_record

// Attribute bits of a terminal file.
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeHidden = 0x02;
inline constexpr std::uint32_t kAttributeSystem = 0x04;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
// The attributes word, handle, size or position a terminal answers for
// failure.
inline constexpr std::uint32_t kInvalidWord = 0xFFFFFFFF;

}  // namespace vork::link
