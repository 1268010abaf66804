/* A program outside the project that uses the installed library, as a user's
 * program would: prints the library's version, lists the terminal's root
 * folder on COM1 and copies one terminal file to the PC.
 *   consumer TERMINAL_PATH PC_PATH */
#include <stdio.h>
#include <string.h>
#include <vork.h>

enum { kFindRecordSize = 120, kNameOffset = 24, kNameSize = 96 };

static void PrintName(const unsigned char* record) {
  char name[kNameSize + 1];
  memcpy(name, record + kNameOffset, kNameSize);
  name[kNameSize] = '\0';
  printf("%s\n", name);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: consumer TERMINAL_PATH PC_PATH\n");
    return 2;
  }
  printf("libvork %s\n", QMT_LibraryVersion());
  if (!QMT_VorkInit(1, 115200, 1)) {
    fprintf(stderr, "consumer: COM1 cannot be opened\n");
    return 1;
  }
  int status = 1;
  uint32_t version[3];
  unsigned char record[kFindRecordSize];
  if (!QMT_GetVersion(version)) {
    fprintf(stderr, "consumer: the terminal does not answer\n");
  } else {
    const int32_t search = QMT_FindFirstFile("QMT:\\*", record);
    if (search != -1) {
      do {
        PrintName(record);
      } while (QMT_FindNextFile((uint32_t)search, record));
      QMT_FindClose((uint32_t)search);
    }
    if (QMT_CopyFile(argv[1], argv[2], 0)) {
      status = 0;
    } else {
      fprintf(stderr, "consumer: copying %s failed\n", argv[1]);
    }
  }
  QMT_VorkUninit();
  return status;
}
