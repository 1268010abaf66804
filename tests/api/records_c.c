/* vork.h as a C11 program sees it: the header compiles as C, its static
 * assertions hold, and the record layouts are reported for the C++ side
 * to compare with its own. */
#include <stddef.h>

#include "vork.h"

size_t VorkCLayout(int which) {
  switch (which) {
    case 0:
      return sizeof(VorkVersionRecord);
    case 1:
      return sizeof(VorkMemoryRecord);
    case 2:
      return sizeof(VorkPowerRecord);
    case 3:
      return sizeof(VorkStoreRecord);
    case 4:
      return sizeof(VorkSystemInfoRecord);
    case 5:
      return sizeof(VorkFindRecord);
    case 6:
      return offsetof(VorkFindRecord, write_time);
    case 7:
      return offsetof(VorkFindRecord, name);
    case 8:
      return offsetof(VorkPowerRecord, backup_battery_flag);
    case 9:
      return offsetof(VorkSystemInfoRecord, number_of_processors);
    case 10:
      return offsetof(VorkSystemInfoRecord, rest);
    case 11:
      return sizeof(VorkCopyOptions);
    default:
      return 0;
  }
}
