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
// A run of length bytes at offset begin of some text.
struct SzSpan {
  size_t begin;
  size_t length;
};
// Appends a copy of each span of base, in order, all of them in one new
// block of the list's own (freed with the list). Returns 0, or -1 with the
// last error recorded and the list unchanged.
int SzListAppendAll(PSZLIST list, const char* base, const SzSpan* spans, size_t count);
// Drops the items from index count on.
void SzListTruncate(PSZLIST list, int count);
void SzListDestroy(PSZLIST list);

}  // namespace klibc_internal

#endif  // ORBA_APPLIANCE_SYSTEM_SZ_LIST_H_
