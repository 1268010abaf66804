/*
 * vork.h - remote file and system interface of a handheld data terminal
 *          over an RS-232 cable.
 *
 * Model
 *   The library holds one serial link per process. QMT_VorkInit opens it on
 *   "COM<n>" (the device named by the environment variable VORK_COM<n> when
 *   it is set, else /dev/ttyS<n-1>), raw 8N1 at the given baud rate, and
 *   starts a receiver thread. Every other remote call is one or more
 *   request/response exchanges with the terminal's service: a request goes
 *   out in a checksummed frame (compressed with zlib when the compression
 *   flag is on), and the call waits up to 5000 ms for the matching response,
 *   making up to 4 attempts in all before it gives up (QMT_SetTimeouts
 *   changes both).
 *
 * Results
 *   Every function returns a 32-bit integer and never raises; the library
 *   prints nothing unless VORK_TRACE is set (the wire trace, below). The failure
 *   value belongs to each call and is given beside it: -1 for calls that
 *   return a handle or an attributes word, 0 for the others. Calls that pass
 *   the terminal's result word on return the failure value also when the
 *   terminal answered with it. On failure, caller records are left untouched
 *   unless stated. A null record or output pointer is not written; the call
 *   still runs. Every call leaves the reason of its outcome behind for the
 *   calling thread: QMT_GetLastError, QMT_ErrorText.
 *
 * Strings
 *   Wide strings are zero-terminated UTF-16 (native little-endian). 8-bit
 *   strings are zero-terminated in the system code page: the character set
 *   of the locale named by LC_ALL, LC_CTYPE or LANG (UTF-8 when that is C,
 *   POSIX or unset). Characters the code page cannot represent become '?'.
 *   A path longer than 255 bytes in the code page, or an 8-bit path longer
 *   than 255 characters, is refused with the call's failure value and
 *   nothing is sent. A terminal path starts with the three bytes "QMT"
 *   (by convention "QMT:\" + name); the prefix is sent as it stands.
 *
 * Threads
 *   Calls may come from any thread; the library serializes them, so a call
 *   made while another is in progress waits for it. QMT_VorkUninit is the
 *   exception: it never waits, it closes the link under a call in progress,
 *   and that call ends promptly with its failure value. A background copy
 *   (QMT_CopyFileExW) takes the link only for each of its own operations;
 *   while it runs, a second QMT_CopyFileExW returns 0.
 */
#ifndef VORK_H
#define VORK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VORK_API __attribute__((visibility("default")))
#else
#define VORK_API
#endif

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

/* ---- Why a call failed -------------------------------------------------------
 * Every export (these two aside) sets the calling thread's last error before
 * it returns: VORK_ERROR_NONE when the call succeeded, else the reason its
 * result is the failure value. For a call that passes on a word of the
 * terminal, "succeeded" means the terminal answered with a word other than
 * the call's failure value; a failure value that the terminal answered (a
 * handle of -1, a result word of 0, attributes of -1) gives
 * VORK_ERROR_TERMINAL. QMT_GetFileSize and QMT_SetFilePointer pass on a size
 * or a position, where 0 is an answer like any other (an empty file, the
 * start of a file: VORK_ERROR_NONE); they give VORK_ERROR_TERMINAL when the
 * terminal answers 0xFFFFFFFF (-1), its invalid size or position. Results
 * and failure values are the same as they would be without it. */

/* clang-format off */
#define VORK_ERROR_NONE 0         /* the call succeeded */
#define VORK_ERROR_ARGUMENT 1     /* a null path or buffer, a path or text over its limit, a value
                                     out of range (port < 0, baud <= 0), a handle of -1 that the
                                     terminal refused; nothing was sent unless the handle */
#define VORK_ERROR_NO_DEVICE 2    /* COM<n> names no device (no VORK_COM<n>, no such file) */
#define VORK_ERROR_PORT_ACCESS 3  /* the device exists but may not be opened (permission) */
#define VORK_ERROR_PORT_BUSY 4    /* another program or link holds the device */
#define VORK_ERROR_PORT_SETUP 5   /* the device refused the line settings (held, Half open) */
#define VORK_ERROR_NOT_OPEN 6     /* no link is open, it was closed under the call, or the device
                                     hung up */
#define VORK_ERROR_NO_ANSWER 7    /* every attempt ran out of time */
#define VORK_ERROR_BAD_ANSWER 8   /* the terminal answered with a length the call cannot take */
#define VORK_ERROR_TERMINAL 9     /* the terminal answered that the operation failed */
#define VORK_ERROR_PC_FILE 10     /* a PC file could not be opened, read, written or deleted (its
                                     path and errno text in QMT_ErrorText) */
#define VORK_ERROR_REFUSED 11     /* the copy engine refused before touching anything: source and
                                     target are one file, 4 GiB or more, not a regular file */
#define VORK_ERROR_BUSY 12        /* a background copy is running */
#define VORK_ERROR_CANCELLED 13   /* a copy was cancelled */
#define VORK_ERROR_VERIFY 14      /* a read-back verify found a difference */
#define VORK_ERROR_INTERNAL 15    /* out of memory, no thread, or another failure inside the
                                     library */
/* clang-format on */

/* The reason of the calling thread's last call into the library, one of
 * VORK_ERROR_* (VORK_ERROR_NONE before the thread's first call). Thread-local:
 * two threads keep their own. Never blocks; does not change the last error.
 * Background copy: QMT_CopyFileExW that started its copy leaves
 * VORK_ERROR_NONE while the copy runs; once the copy has written its final
 * status, the thread that started it reads why it ended (NONE for 100,
 * VORK_ERROR_CANCELLED for 104, the failure's reason for 102, 103 and 105),
 * as long as that thread has made no other call into the library since. */
VORK_API int32_t QMT_GetLastError(void);

/* An English sentence for code; never null. When code is the calling
 * thread's last error and that error carries a detail (the device path, the
 * PC path and its errno text, the terminal path and what was done to it,
 * the attempts made), the text is "<sentence>: <detail>" in a thread-local
 * buffer that stays valid until the same thread's next call into the
 * library other than QMT_GetLastError and QMT_ErrorText. Otherwise it is a
 * static string, valid as long as the library is loaded; unknown codes get
 * "unknown error code". Never blocks; does not change the last error. */
VORK_API const char *QMT_ErrorText(int32_t code);

/* The library's version, "MAJOR.MINOR.PATCH": a static string. Never blocks. */
VORK_API const char *QMT_LibraryVersion(void);

/* ---- Link control and device information ---------------------------------
 * Records are filled only when the terminal answered with the exact length. */

/* Opens COM<port> at baud (closing an open link first). 1 open, 0 not. On
 * failure the compression flag keeps its value; otherwise it becomes
 * compress (non-zero: every request is compressed). */
VORK_API int32_t QMT_VorkInit(int32_t port, int32_t baud, int32_t compress);
/* Closes the link; always 1. Safe from any thread, at any time. */
VORK_API int32_t QMT_VorkUninit(void);
/* Stores baud and reopens the remembered port (COM0 if none was given). */
VORK_API int32_t QMT_SetBaudrate(int32_t baud);
/* Command 0: the VorkVersionRecord (12 bytes). 1 / 0. */
VORK_API int32_t QMT_GetVersion(void *record12);
/* Command 1: the VorkMemoryRecord (12 bytes). 1 / 0. */
VORK_API int32_t QMT_GlobalMemoryStatus(void *record12);
/* Command 2: the VorkPowerRecord (24 bytes). 1 / 0. */
VORK_API int32_t QMT_GetSystemPowerStatus(void *record24);
/* Command 3: the VorkStoreRecord (8 bytes); value is sent unchanged. 1 / 0. */
VORK_API int32_t QMT_GetStoreInformation(void *record8, uint32_t value);
/* Command 4: the VorkSystemInfoRecord (80 bytes). 1 / 0. */
VORK_API int32_t QMT_GetSystemInfo(void *record80);
/* Command 24: hands the terminal a text (at most 259 bytes in the code page;
 * an 8-bit text also at most 255 characters); returns its result word, 0 on
 * failure. */
VORK_API int32_t QMT_RingW(const char16_t *text);
VORK_API int32_t QMT_Ring(const char *text);

/* ---- Remote file handles -------------------------------------------------- */

/* Command 10 / 11: a remote handle, -1 on failure. Values of access and mode
 * are the terminal's. */
VORK_API int32_t QMT_CreateFileW(const char16_t *path, uint32_t access);
VORK_API int32_t QMT_OpenFileW(const char16_t *path, uint32_t mode);
VORK_API int32_t QMT_CreateFile(const char *path, uint32_t access);
VORK_API int32_t QMT_OpenFile(const char *path, uint32_t mode);
/* Commands 12 / 13 in chunks of 1024 bytes. 1 when all count bytes moved,
 * else 0; *read / *written always holds the bytes done. */
VORK_API int32_t QMT_ReadFile(uint32_t handle, void *buffer, uint32_t count, uint32_t *read);
VORK_API int32_t QMT_WriteFile(uint32_t handle, const void *buffer, uint32_t count,
                               uint32_t *written);
/* Commands 14, 15, 16, 20: the terminal's word, 0 on failure. */
VORK_API int32_t QMT_CloseFile(uint32_t handle);
VORK_API int32_t QMT_SetFilePointer(uint32_t handle, int32_t distance, uint32_t method);
VORK_API int32_t QMT_SetEndOfFile(uint32_t handle);
VORK_API int32_t QMT_GetFileSize(uint32_t handle);
/* Command 21: fills the non-null pointers with the terminal's file times
 * (QMT_TerminalTimeToUnix); the terminal's result, 0 on failure. */
VORK_API int32_t QMT_GetFileTime(uint32_t handle, uint32_t *creation, uint32_t *access,
                                 uint32_t *write);
/* Command 22: null pointers send 0. The terminal's word, 0 on failure. */
VORK_API int32_t QMT_SetFileTime(uint32_t handle, const uint32_t *creation, const uint32_t *access,
                                 const uint32_t *write);
/* Command 23: asks the terminal to put the file back where it stood before
 * the chunk request with this sequence number. 1 / 0. */
VORK_API int32_t QMT_SetFilePosToPre(uint32_t handle, uint32_t sequence, uint32_t *answer);

/* ---- Remote file system ----------------------------------------------------- */

/* Command 5: fills the VorkFindRecord (120 bytes); the search handle, -1
 * when the terminal found nothing or did not answer. */
VORK_API int32_t QMT_FindFirstFileW(const char16_t *path, void *record120);
VORK_API int32_t QMT_FindFirstFile(const char *path, void *record120);
/* Command 6: fills the record; the terminal's word (0 at the end), 0 on
 * failure. */
VORK_API int32_t QMT_FindNextFile(uint32_t handle, void *record120);
/* Command 7: the terminal's word, 0 on failure. */
VORK_API int32_t QMT_FindClose(uint32_t handle);
/* Command 8: the attributes word (VORK_ATTRIBUTE_*), -1 on failure. */
VORK_API int32_t QMT_GetFileAttributesW(const char16_t *path);
VORK_API int32_t QMT_GetFileAttributes(const char *path);
/* Commands 9, 17, 18, 19: the terminal's word, 0 on failure. */
VORK_API int32_t QMT_SetFileAttributesW(const char16_t *path, uint32_t attributes);
VORK_API int32_t QMT_SetFileAttributes(const char *path, uint32_t attributes);
VORK_API int32_t QMT_CreateDirectoryW(const char16_t *path);
VORK_API int32_t QMT_CreateDirectory(const char *path);
VORK_API int32_t QMT_RemoveDirectoryW(const char16_t *path);
VORK_API int32_t QMT_RemoveDirectory(const char *path);
VORK_API int32_t QMT_DeleteFileW(const char16_t *path);
VORK_API int32_t QMT_DeleteFile(const char *path);

/* ---- Terminal paths, times and names -------------------------------------------
 * This project's terminal service (vork-termsim) writes these values; every
 * caller converts them here, the same way. None of these calls touches the
 * link or blocks; outputs are written only on success. */

/* A terminal path as people type it in the form the terminal takes:
 * "scans/a.csv", "scans\a.csv", "/scans/a.csv", "QMT:\scans\a.csv" and
 * "QMT:scans/a.csv" all give "QMT:\scans\a.csv". An optional "QMT" and then
 * an optional ":" are taken off; "/" and "\" separate parts; empty and "."
 * parts are dropped; ".." takes the part before it away (".." above the root
 * is refused); the parts are joined with "\" after "QMT:\". "" and "/" give
 * "QMT:\" (the root). The result is at most 255 bytes in the code page.
 * Writes the result and a terminator into out (out_chars units, or out_size
 * bytes for the 8-bit form, terminator included) and returns its length
 * without the terminator; -1 (VORK_ERROR_ARGUMENT) when typed or out is null,
 * the path is refused or too long, or out is too small. The 8-bit form
 * converts through UTF-16 (typed at most 255 characters). */
VORK_API int32_t QMT_TerminalPathW(const char16_t *typed, char16_t *out, uint32_t out_chars);
VORK_API int32_t QMT_TerminalPath(const char *typed, char *out, uint32_t out_size);

/* The terminal's 32-bit file times (find record, QMT_GetFileTime,
 * QMT_SetFileTime): seconds since 1970-01-01 00:00:00 UTC, unsigned; 0 means
 * "no time". */
/* 1 with *unix_seconds set; 0 (VORK_ERROR_ARGUMENT) for 0 or a null pointer. */
VORK_API int32_t QMT_TerminalTimeToUnix(uint32_t terminal_time, int64_t *unix_seconds);
/* 1 with *terminal_time set; 0 (VORK_ERROR_ARGUMENT) for a time before
 * 1970-01-01 00:00:01 or after 2106-02-07 06:28:15, or a null pointer. */
VORK_API int32_t QMT_UnixToTerminalTime(int64_t unix_seconds, uint32_t *terminal_time);

/* The name in a 120-byte find record (96 bytes from offset 24, in the system
 * code page, zero-terminated unless it fills them) as UTF-16: writes it and a
 * terminator into out (out_chars units, terminator included) and returns its
 * length without the terminator; -1 (VORK_ERROR_ARGUMENT) when record or out
 * is null or the name does not fit. */
VORK_API int32_t QMT_FindRecordNameW(const void *record120, char16_t *out, uint32_t out_chars);

/* ---- Records and values -----------------------------------------------------------
 * Typed forms of the records the calls fill, and the values the calls take.
 * A record holds the answer's bytes unchanged, little-endian as on the wire;
 * the library reads none of its fields. Field meanings are those of the
 * terminal service this project ships (vork-termsim); another terminal may
 * give them its own. Static assertions keep each struct at its record's
 * size. Sizes also in bytes, for callers that keep raw buffers. */

#define VORK_VERSION_RECORD_SIZE 12     /* QMT_GetVersion */
#define VORK_MEMORY_RECORD_SIZE 12      /* QMT_GlobalMemoryStatus */
#define VORK_POWER_RECORD_SIZE 24       /* QMT_GetSystemPowerStatus */
#define VORK_STORE_RECORD_SIZE 8        /* QMT_GetStoreInformation */
#define VORK_SYSTEM_INFO_RECORD_SIZE 80 /* QMT_GetSystemInfo */
#define VORK_FIND_RECORD_SIZE 120       /* QMT_FindFirstFile(W), QMT_FindNextFile */
#define VORK_FIND_NAME_BYTES 96         /* the name field of the find record */
#define VORK_CHUNK_BYTES 1024           /* the most one read or write chunk exchange carries */
#define VORK_BLOCK_BYTES 2048           /* the copy engine's block: two chunks */

/* The terminal's version (the simulator: 1, 2, 20261211). */
typedef struct VorkVersionRecord {
  uint32_t major, minor, build;
} VorkVersionRecord;

/* Memory: load in per cent, total and available bytes. */
typedef struct VorkMemoryRecord {
  uint32_t load_percent, total_bytes, available_bytes;
} VorkMemoryRecord;

/* Power, as the terminal's system reports it: AC line status (0 off, 1 on,
 * 255 unknown), battery flags and per cent (255 unknown), life times in
 * seconds (0xFFFFFFFF unknown), the same for the backup battery. */
typedef struct VorkPowerRecord {
  uint8_t ac_line_status, battery_flag, battery_life_percent, reserved1;
  uint32_t battery_life_time, battery_full_life_time;
  uint8_t reserved2, backup_battery_flag, backup_battery_life_percent, reserved3;
  uint32_t backup_battery_life_time, backup_battery_full_life_time;
} VorkPowerRecord;

/* The store: its size and its free bytes (QMT_GetStoreInformation's value is
 * sent unchanged; the simulator ignores it and reports its folder's file
 * system). */
typedef struct VorkStoreRecord {
  uint32_t store_size, free_size;
} VorkStoreRecord;

/* The terminal's processor and memory layout; rest holds the bytes the
 * terminal defines beyond these fields. */
typedef struct VorkSystemInfoRecord {
  uint16_t processor_architecture, reserved;
  uint32_t page_size, minimum_address, maximum_address, active_processor_mask, number_of_processors,
      processor_type, allocation_granularity;
  uint16_t processor_level, processor_revision;
  uint8_t rest[44];
} VorkSystemInfoRecord;

/* One file or folder a search found:
 *   offset  0  attributes     VORK_ATTRIBUTE_* bits
 *   offset  4  creation_time  terminal file times (QMT_TerminalTimeToUnix)
 *   offset  8  access_time
 *   offset 12  write_time     the modification time
 *   offset 16  size_high      the size's high 32 bits
 *   offset 20  size_low       the size's low 32 bits
 *   offset 24  name           96 bytes in the system code page, zero-
 *                             terminated unless it fills them
 *                             (QMT_FindRecordNameW gives it as UTF-16) */
typedef struct VorkFindRecord {
  uint32_t attributes, creation_time, access_time, write_time, size_high, size_low;
  char name[VORK_FIND_NAME_BYTES];
} VorkFindRecord;

/* Attribute bits (QMT_GetFileAttributesW, QMT_SetFileAttributesW, the find
 * record). The simulator sets READONLY, DIRECTORY and ARCHIVE (a plain
 * file). QMT_GetFileAttributesW's failure value, as a word: */
#define VORK_ATTRIBUTE_READONLY 0x01u
#define VORK_ATTRIBUTE_HIDDEN 0x02u
#define VORK_ATTRIBUTE_SYSTEM 0x04u
#define VORK_ATTRIBUTE_DIRECTORY 0x10u
#define VORK_ATTRIBUTE_ARCHIVE 0x20u
#define VORK_ATTRIBUTE_NORMAL 0x80u
#define VORK_INVALID_ATTRIBUTES 0xFFFFFFFFu

/* Values of a background copy's status variable (QMT_CopyFileExW). */
#define VORK_COPY_PROGRESS_MIN 2 /* progress: 2 .. 99 after each full block */
#define VORK_COPY_PROGRESS_MAX 99
#define VORK_COPY_DONE 100
#define VORK_COPY_READ_FAILURE 102   /* the source cannot be opened or read */
#define VORK_COPY_WRITE_FAILURE 103  /* the target cannot be written */
#define VORK_COPY_CANCELLED 104      /* *cancel was 1 after a block */
#define VORK_COPY_TARGET_FAILURE 105 /* the target cannot be created */

/* File pointer methods of QMT_SetFilePointer, and the access and mode values
 * the copy engine passes to QMT_CreateFileW and QMT_OpenFileW. */
#define VORK_FILE_BEGIN 0
#define VORK_FILE_CURRENT 1
#define VORK_FILE_END 2
#define VORK_GENERIC_READ 0x80000000u
#define VORK_GENERIC_WRITE 0x40000000u
#define VORK_OPEN_READ_WRITE 2u

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define VORK_RECORD_ASSERT static_assert
#else
#define VORK_RECORD_ASSERT _Static_assert
#endif
VORK_RECORD_ASSERT(sizeof(VorkVersionRecord) == VORK_VERSION_RECORD_SIZE, "version record");
VORK_RECORD_ASSERT(sizeof(VorkMemoryRecord) == VORK_MEMORY_RECORD_SIZE, "memory record");
VORK_RECORD_ASSERT(sizeof(VorkPowerRecord) == VORK_POWER_RECORD_SIZE, "power record");
VORK_RECORD_ASSERT(offsetof(VorkPowerRecord, backup_battery_life_time) == 16, "power record");
VORK_RECORD_ASSERT(sizeof(VorkStoreRecord) == VORK_STORE_RECORD_SIZE, "store record");
VORK_RECORD_ASSERT(sizeof(VorkSystemInfoRecord) == VORK_SYSTEM_INFO_RECORD_SIZE,
                   "system information record");
VORK_RECORD_ASSERT(offsetof(VorkSystemInfoRecord, processor_level) == 32,
                   "system information record");
VORK_RECORD_ASSERT(sizeof(VorkFindRecord) == VORK_FIND_RECORD_SIZE, "find record");
VORK_RECORD_ASSERT(offsetof(VorkFindRecord, name) == 24, "find record");
#undef VORK_RECORD_ASSERT
#endif

/* ---- Copy and move -----------------------------------------------------------
 * Either path may name a PC file or a terminal file ("QMT" prefix). The
 * target is created new; an existing one is deleted first, except a
 * read-only PC file (no write permission for its owner), which is kept and
 * fails the copy. A PC source must be a regular file below 4 GiB; a source
 * and target that name one file are refused. */

/* 1 when the whole file was copied, else 0 (a partial target is kept). */
VORK_API int32_t QMT_CopyFileW(const char16_t *source, const char16_t *target, int32_t unused);
VORK_API int32_t QMT_CopyFile(const char *source, const char *target, int32_t unused);
/* 0 when the copy failed (the source is kept); else the result of deleting
 * the source. */
VORK_API int32_t QMT_MoveFileW(const char16_t *source, const char16_t *target);
VORK_API int32_t QMT_MoveFile(const char *source, const char *target);
/* Starts a background copy and returns 1 at once (0 while another one runs,
 * or when no thread can be started).
 * *status receives 2..99 after each 2048-byte block, then one final value:
 * 100 done, 102 read failure, 103 write failure, 104 cancelled (*cancel was
 * 1 after a block), 105 target not created (VORK_COPY_* above). Both
 * pointers must stay valid until a final value has been written. Why it
 * ended: QMT_GetLastError on the thread that started it. */
VORK_API int32_t QMT_CopyFileExW(const char16_t *source, const char16_t *target, int32_t unused,
                                 int32_t *status, int32_t *cancel, int32_t unused2);
VORK_API int32_t QMT_CopyFileEx(const char *source, const char *target, int32_t unused,
                                int32_t *status, int32_t *cancel, int32_t unused2);

/* ---- Copy with options ---------------------------------------------------------
 * The engine of QMT_CopyFileW with resume, verify, kept times, a temporary
 * PC target and progress. */

/* Called on the copying thread: once when both files are open and placed
 * (done = where the copy starts: 0, or the length a resume keeps); after
 * each 2048-byte block and after the last, shorter one (done = bytes of the
 * target in place, ending at total); during a verify with phase
 * VORK_COPY_PHASE_VERIFY (done = bytes compared, of total). total is the
 * source's size. Return 0 to go on, anything else to cancel: the copy stops
 * after that step with VORK_ERROR_CANCELLED. It may not call into the
 * library. */
#define VORK_COPY_PHASE_COPY 0
#define VORK_COPY_PHASE_VERIFY 1
typedef int32_t (*VorkCopyProgress)(void *context, int32_t phase, uint64_t done, uint64_t total);

#define VORK_COPY_RESUME 0x01u        /* continue a shorter target (or PC .vork-part) */
#define VORK_COPY_VERIFY 0x02u        /* read both sides back and compare (twice the line time) */
#define VORK_COPY_PRESERVE_TIME 0x04u /* the target gets the source's modification time */
#define VORK_COPY_PC_TEMPORARY 0x08u  /* a PC target is written as "<target>.vork-part" */
/* The name a PC target has while VORK_COPY_PC_TEMPORARY writes it: the
 * target's path with this appended. */
#define VORK_PC_TEMPORARY_SUFFIX ".vork-part"

typedef struct VorkCopyOptions {
  uint32_t size;             /* sizeof(VorkCopyOptions), set by the caller */
  uint32_t flags;            /* VORK_COPY_* */
  VorkCopyProgress progress; /* may be null */
  void *context;             /* passed to progress */
  /* Filled by the copy, also when it fails (as far as size reaches): */
  uint64_t total;        /* the source's size (0 when it was not reached) */
  uint64_t resumed_from; /* bytes of the target kept from an earlier run */
  uint64_t copied;       /* bytes this run moved (a verify's reads not counted) */
} VorkCopyOptions;

/* Copies source to target as QMT_CopyFileW does (same sides, same refusals,
 * same block loop and the same requests on the line when flags is 0),
 * on the caller's thread, with:
 *  - RESUME: a target shorter than the source is kept and the copy goes on
 *    from its length (a terminal source is read from that offset; a
 *    terminal target is opened, QMT_OpenFileW with VORK_OPEN_READ_WRITE,
 *    and written at its end). A target as long as the source counts as done
 *    (copied 0); a longer one is replaced. With VERIFY the kept part is
 *    compared first; when it differs the target is replaced and the copy
 *    starts from 0. With PC_TEMPORARY an existing "<target>.vork-part" is
 *    the part continued (a shorter target is renamed to it first).
 *  - VERIFY: after the copy both files are read again from the start and
 *    compared; a difference fails the copy with VORK_ERROR_VERIFY (the
 *    target is kept; QMT_ErrorText names the first byte that differs).
 *  - PRESERVE_TIME: the target's modification time is set to the source's,
 *    through the terminal time conversion above; a time the other side
 *    cannot hold (none, or outside 1970 to 2106) leaves the target's alone.
 *  - PC_TEMPORARY: a PC target is written as "<target>.vork-part" and
 *    renamed over the target only when the copy (verify and time included)
 *    succeeded; after a failure or a cancel the part is left for a later
 *    RESUME, and a file that looks whole is never left behind. A read-only
 *    or folder target is refused as QMT_CopyFileW refuses it.
 * options may be null (flags 0, no progress). 1 when the whole file is in
 * place, else 0 with the reason in QMT_GetLastError (VORK_ERROR_ARGUMENT
 * also for a size below the results' offset or an unknown flag). Blocks for
 * the whole copy (and its verify); serialized with the other calls like
 * QMT_CopyFileW. */
VORK_API int32_t QMT_CopyFileWithOptionsW(const char16_t *source, const char16_t *target,
                                          VorkCopyOptions *options);
VORK_API int32_t QMT_CopyFileWithOptions(const char *source, const char *target,
                                         VorkCopyOptions *options);

/* ---- The link's own settings -------------------------------------------------
 * Extensions: they send nothing to the terminal. */

/* As QMT_VorkInit, but opens the serial device at this path (e.g.
 * "/dev/ttyUSB0"), exclusively, raw 8N1 at baud. QMT_SetBaudrate afterwards
 * reopens this device; a later QMT_VorkInit goes back to COM<n>. 1 open, 0
 * not: device null (nothing changes), no such device, no permission, held
 * by another program or link, settings refused (the device stays held
 * until QMT_VorkUninit), baud <= 0 (likewise). On failure the compression
 * flag keeps its value. Serialized with the other calls; blocks only for
 * the open itself. */
VORK_API int32_t QMT_VorkInitDevice(const char *device, int32_t baud, int32_t compress);

/* The response time-out of one attempt, response_ms (1..600000, default
 * 5000), and the number of attempts after the first, retries (0..100,
 * default 3), for every call from the next one on: a call waits at most
 * about (1 + retries) * response_ms for a terminal that never answers. A
 * call already in progress keeps the values it started with. Lasts until
 * changed or the library is unloaded; QMT_VorkInit and QMT_VorkUninit leave
 * it alone. 1, or 0 when either value is out of its range (nothing
 * changes). Any thread; never blocks. */
VORK_API int32_t QMT_SetTimeouts(int32_t response_ms, int32_t retries);

/* Fast recovery for noisy lines, for every call from the next one on; off
 * until turned on (non-zero), and off the library keeps the standard
 * timing exactly. On:
 *  - a damaged answer ends its attempt at once: a frame that arrives whole
 *    (start, length field, body) but that the receiver refuses (check byte,
 *    Adler-32 or decompression, a body that is not 7 + its payload length)
 *    is taken for the answer lost on the way, and the next attempt goes out
 *    (for a read or write chunk, the re-position request first) instead of
 *    waiting out the time-out;
 *  - read and write chunks (commands 12, 13) and the re-position (23) wait
 *    for an answer only as long as the line needs: the line time of the
 *    request, plus that of the largest answer they can get at the link's
 *    baud rate, plus a margin learnt from this link's turnarounds (four
 *    times the slowest of the last 32, at least 150 ms), never longer than
 *    the response time-out. Until the link has seen one turnaround, the full
 *    time-out holds. Other calls always wait the full time-out: repeating a
 *    create or delete is not harmless.
 * Counted in VorkLinkStatistics (damaged_answers, early_attempts). Lasts
 * until changed or the library is unloaded. Returns the previous setting
 * (0 or 1). Any thread; never blocks. */
VORK_API int32_t QMT_SetFastRecovery(int32_t on);

/* ---- Link statistics -----------------------------------------------------------
 * What crossed the line and what became of it, counted since the link last
 * took a device (QMT_VorkInit, QMT_VorkInitDevice or QMT_SetBaudrate that
 * succeeded, or left the device held); kept when the link closes or an open
 * fails before it holds a device. Fields may grow at the end; size says how
 * many bytes the library filled. */
typedef struct VorkLinkStatistics {
  uint32_t size;                 /* set by the library: bytes it filled */
  uint32_t reserved;             /* 0 */
  uint64_t frames_sent;          /* frames written whole */
  uint64_t bytes_sent;           /* on the wire, escapes included */
  uint64_t frames_received;      /* frames that passed the receiver's checks */
  uint64_t bytes_received;       /* raw bytes read from the port */
  uint64_t answers_accepted;     /* taken by the attempt in flight and accepted by the call */
  uint64_t answers_unmatched;    /* another sequence number or code, or no attempt in
                                    flight (a late answer): discarded */
  uint64_t answers_wrong_length; /* taken, but the call refused its payload length */
  uint64_t dropped_check;        /* check byte, or Adler-32 inside zlib */
  uint64_t dropped_length;       /* length field 0 or over 2048 */
  uint64_t dropped_decompress;   /* not a zlib stream, or inflates to over 2048 bytes */
  uint64_t dropped_body_length;  /* a response whose body is not 7 + its payload length */
  uint64_t dropped_cut;          /* frame cut short (bare start byte, stall) */
  uint64_t timeouts;             /* attempts that ran out of time */
  uint64_t retries;              /* attempts after the first */
  uint64_t repositions;          /* re-position requests sent before a repeated chunk */
  uint64_t damaged_answers;      /* fast recovery: attempts ended at once by a damaged frame */
  uint64_t early_attempts;       /* fast recovery: chunk attempts ended by the short chunk wait */
} VorkLinkStatistics;

/* Copies the counters into record: min(size, sizeof(VorkLinkStatistics))
 * bytes, with record->size set to that count (bytes past it are not
 * written). 1, or 0 (VORK_ERROR_ARGUMENT) when record is null or size is
 * below 8. Works with the link closed (the last link's counts). Any thread;
 * never blocks: a call in progress may move the counters while they are
 * copied, each counter is read whole. */
VORK_API int32_t QMT_GetLinkStatistics(void *record, uint32_t size);

/* Wire trace. When the environment variable VORK_TRACE is set as a link
 * opens (QMT_VorkInit, QMT_VorkInitDevice, QMT_SetBaudrate), the library
 * writes one line per frame sent or received, per time-out, and per open
 * (with the errno text of a failure) and close of the port, until the link
 * closes: to standard error for "1", else appended to the file VORK_TRACE
 * names. Each line: "vork <monotonic seconds> " and then, for example,
 *   -> code 12 seq 345 payload 8 compressed: sent, 26 bytes on the wire
 *   <- code 12 seq 345 payload 1032 compressed: accepted
 *   <- code 12 seq 344 payload 1032 plain: not matching (the attempt waits for code 12 seq 345)
 *   <- frame dropped: check byte differs (length field 1039)
 *   code 12 seq 346: time-out, no answer within 5000 ms
 * Unset (or empty), nothing is formatted or written. */

#ifdef __cplusplus
}
#endif

#endif /* VORK_H */
