// String lists: a counted, growable array of owned C strings.
//
// Every list is made here, as the first member of a block that also holds
// the list's own text store: a file's lines read into a list are copied into
// one buffer of the store in a single allocation, rather than one allocation
// per line, and released with the list. Items added one by one have a block
// of their own each, as before.
#include "sz_list.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "klibc_error.h"
#include "platform_seam.h"

namespace klibc_internal {
namespace {

// The texts of one bulk append, in one allocation; a list has a chain of
// them (one per bulk append), newest first.
struct TextStore {
  TextStore* next;
  size_t size;  // bytes of text that follow
  char* Begin() { return reinterpret_cast<char*>(this + 1); }
  bool Holds(const char* text) {
    return text >= Begin() && text < Begin() + size;
  }
};

struct ListBlock {
  SZLIST list;  // first: a PSZLIST of the library is the address of its block
  TextStore* stores;
};
static_assert(std::is_standard_layout<ListBlock>::value, "the list is the block's first member");

ListBlock* BlockOf(PSZLIST list) { return reinterpret_cast<ListBlock*>(list); }

// Room for at least count items in all.
bool Reserve(PSZLIST list, int count) {
  if (count <= list->nCapacity) return true;
  int capacity = list->nCapacity < 8 ? 8 : list->nCapacity;
  while (capacity < count) {
    if (capacity > INT_MAX / 2) {
      capacity = count;
      break;
    }
    capacity *= 2;
  }
  void* items = std::realloc(list->ppItem, sizeof(char*) * static_cast<size_t>(capacity));
  if (!items) return false;
  list->ppItem = static_cast<char**>(items);
  list->nCapacity = capacity;
  return true;
}

// True when the item's text lives in one of the list's stores (and is freed
// with it) rather than in a block of its own.
bool InStore(const ListBlock* block, const char* text) {
  for (TextStore* store = block->stores; store; store = store->next)
    if (store->Holds(text)) return true;
  return false;
}

}  // namespace

PSZLIST SzListCreate(int size) {
  if (size < 0) {
    KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  auto* block = static_cast<ListBlock*>(std::calloc(1, sizeof(ListBlock)));
  if (!block) {
    KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
    return nullptr;
  }
  PSZLIST list = &block->list;
  if (size > 0) {
    list->ppItem = static_cast<char**>(std::calloc(static_cast<size_t>(size), sizeof(char*)));
    if (!list->ppItem) {
      std::free(block);
      KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
      return nullptr;
    }
    list->nCapacity = size;
  }
  return list;
}

int SzListAppend(PSZLIST list, const char* text, size_t length) {
  if (list->nItem == list->nCapacity && !Reserve(list, list->nItem + 1))
    return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  list->ppItem[list->nItem++] = copy;
  return 0;
}

int SzListAppendAll(PSZLIST list, const char* base, const SzSpan* spans, size_t count) {
  if (count == 0) return 0;
  if (count > static_cast<size_t>(INT_MAX - list->nItem)) return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    if (spans[i].length >= SIZE_MAX - bytes - 1) return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
    bytes += spans[i].length + 1;
  }
  if (!Reserve(list, list->nItem + static_cast<int>(count))) return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  if (bytes > SIZE_MAX - sizeof(TextStore)) return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  auto* store = static_cast<TextStore*>(std::malloc(sizeof(TextStore) + bytes));
  if (!store) return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  ListBlock* block = BlockOf(list);
  store->next = block->stores;
  store->size = bytes;
  block->stores = store;
  char* at = store->Begin();
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(at, base + spans[i].begin, spans[i].length);
    at[spans[i].length] = '\0';
    list->ppItem[list->nItem++] = at;
    at += spans[i].length + 1;
  }
  return 0;
}

void SzListTruncate(PSZLIST list, int count) {
  ListBlock* block = BlockOf(list);
  while (list->nItem > count) {
    char* text = list->ppItem[--list->nItem];
    if (!InStore(block, text)) std::free(text);
  }
}

void SzListDestroy(PSZLIST list) {
  if (!list) return;
  ListBlock* block = BlockOf(list);
  // The texts of the stores go with them; only the others are freed one by one.
  if (block->stores == nullptr) {
    for (int i = 0; i < list->nItem; ++i) std::free(list->ppItem[i]);
  } else {
    SzListTruncate(list, 0);
  }
  for (TextStore* store = block->stores; store;) {
    TextStore* next = store->next;
    std::free(store);
    store = next;
  }
  std::free(list->ppItem);
  std::free(block);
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
