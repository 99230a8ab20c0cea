#include "call_scope.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace orba_scope {
namespace {

struct Entry {
  const void* owner;
  std::string path;
  std::shared_ptr<const void> copy;
};

// A call touches a handful of files: a short list searched in order.
struct ThreadScope {
  int depth = 0;
  std::vector<Entry> kept;
};

thread_local ThreadScope t_scope;

}  // namespace

CallScope::CallScope() { ++t_scope.depth; }

CallScope::~CallScope() {
  if (--t_scope.depth == 0) t_scope.kept.clear();
}

bool InCallScope() { return t_scope.depth > 0; }

const void* Kept(const void* owner, const char* path) {
  ThreadScope& scope = t_scope;
  if (scope.depth == 0) return nullptr;
  for (const Entry& entry : scope.kept) {
    if (entry.owner == owner && std::strcmp(entry.path.c_str(), path) == 0)
      return entry.copy.get();
  }
  return nullptr;
}

void Keep(const void* owner, const char* path, std::shared_ptr<const void> copy) {
  ThreadScope& scope = t_scope;
  if (scope.depth == 0 || !copy) return;
  for (Entry& entry : scope.kept) {
    if (entry.owner == owner && entry.path == path) {
      entry.copy = std::move(copy);
      return;
    }
  }
  scope.kept.push_back(Entry{owner, path, std::move(copy)});
}

void DropKept() { t_scope.kept.clear(); }

}  // namespace orba_scope
