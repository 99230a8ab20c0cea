/*
 * Holds per-thread state for the span of a call: a nesting depth, copies of files already read,
 * and folders waiting for a flush. Keep and DeferFolderFlush add to it only while the depth is
 * above 0. When the outermost CallScope ends, the copies are dropped and each folder is flushed
 * and closed.
 */
#include "call_scope.h"

#include <fcntl.h>
#include <unistd.h>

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
struct Folder {
  std::string path;
  int fd;  // opened when the change was made, so a later chdir cannot mislead
};

struct ThreadScope {
  int depth = 0;
  std::vector<Entry> kept;
  std::vector<Folder> to_flush;
};

thread_local ThreadScope t_scope;

}  // namespace

CallScope::CallScope() { ++t_scope.depth; }

CallScope::~CallScope() {
  // An inner scope ends here and leaves everything to the outermost one.
  if (--t_scope.depth != 0) return;
  t_scope.kept.clear();
  for (const Folder& folder : t_scope.to_flush) {
    (void)::fsync(folder.fd);
    ::close(folder.fd);
  }
  t_scope.to_flush.clear();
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
  // A null copy is not stored, since Kept returns null for "no copy".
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

bool DeferFolderFlush(const std::string& folder) {
  ThreadScope& scope = t_scope;
  if (scope.depth == 0) return false;
  for (const Folder& pending : scope.to_flush) {
    // Already waiting: one flush at the end covers every change in that folder.
    if (pending.path == folder) return true;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;  // as a flush outside a scope: nothing to flush
  scope.to_flush.push_back(Folder{folder, fd});
  return true;
}

size_t FoldersToFlush() { return t_scope.to_flush.size(); }

}  // namespace orba_scope
