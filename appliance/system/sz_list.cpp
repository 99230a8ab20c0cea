// String lists: a counted, growable array of owned C strings.
#include "sz_list.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "klibc_error.h"
#include "platform_seam.h"

namespace klibc_internal {
namespace {

bool Grow(PSZLIST list) {
  if (list->nCapacity > INT_MAX / 2) return false;
  int capacity = list->nCapacity < 8 ? 8 : list->nCapacity * 2;
  void* items = std::realloc(list->ppItem, sizeof(char*) * static_cast<size_t>(capacity));
  if (!items) return false;
  list->ppItem = static_cast<char**>(items);
  list->nCapacity = capacity;
  return true;
}

}  // namespace

PSZLIST SzListCreate(int size) {
  if (size < 0) {
    KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  auto* list = static_cast<PSZLIST>(std::calloc(1, sizeof(SZLIST)));
  if (!list) {
    KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
    return nullptr;
  }
  if (size > 0) {
    list->ppItem = static_cast<char**>(std::calloc(static_cast<size_t>(size), sizeof(char*)));
    if (!list->ppItem) {
      std::free(list);
      KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
      return nullptr;
    }
    list->nCapacity = size;
  }
  return list;
}

int SzListAppend(PSZLIST list, const char* text, size_t length) {
  if (list->nItem == list->nCapacity && !Grow(list)) return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  list->ppItem[list->nItem++] = copy;
  return 0;
}

void SzListTruncate(PSZLIST list, int count) {
  while (list->nItem > count) std::free(list->ppItem[--list->nItem]);
}

void SzListDestroy(PSZLIST list) {
  if (!list) return;
  SzListTruncate(list, 0);
  std::free(list->ppItem);
  std::free(list);
}

}  // namespace klibc_internal

extern "C" {

PSZLIST KLIBCSzListAlloc(int size) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCSzListAlloc", nullptr, &r)) return nullptr;
  return klibc_internal::SzListCreate(size);
}

const char* KLIBCSzListGet(PSZLIST list, int index) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCSzListGet", nullptr, &r)) return nullptr;
  if (!list || index < 0 || index >= list->nItem) return nullptr;
  return list->ppItem[index];
}

int KLIBCSzListAdd(PSZLIST list, const char* text) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCSzListAdd", nullptr, &r)) return r;
  if (!list || !text) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  return klibc_internal::SzListAppend(list, text, std::strlen(text));
}

void KLIBCSzListFree(PSZLIST list) {
  int r;
  if (ORBA_PLATFORM_ENTRY("KLIBCSzListFree", nullptr, &r)) return;
  klibc_internal::SzListDestroy(list);
}

}  // extern "C"
