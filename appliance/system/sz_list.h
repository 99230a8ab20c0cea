// Internal to the system library: string list operations without the seam,
// for the library's own bulk use.
#ifndef ORBA_APPLIANCE_SYSTEM_SZ_LIST_H_
#define ORBA_APPLIANCE_SYSTEM_SZ_LIST_H_

#include <cstddef>

#include "klibc.h"

namespace klibc_internal {

// A new empty list with room for size items; null with the last error
// recorded on failure.
PSZLIST SzListCreate(int size);
// Appends a copy of the length bytes at text. Returns 0, or -1 with the last
// error recorded and the list unchanged.
int SzListAppend(PSZLIST list, const char* text, size_t length);
// Drops the items from index count on.
void SzListTruncate(PSZLIST list, int count);
void SzListDestroy(PSZLIST list);

}  // namespace klibc_internal

#endif  // ORBA_APPLIANCE_SYSTEM_SZ_LIST_H_
