// One API call's view of the appliance's files.
//
// Outside a scope, every read of a kept file copy (the keyed line files, the
// key/value files, the user database) and every file existence test checks
// the file anew, so a change that another process completed is seen by the
// next platform call. Inside a scope, which the web API host opens around each
// module call, each file is checked once, at its first read in the call, and
// later reads in the same call answer from that copy: a change that another
// process completed before the call began is seen by the call, and the call's
// answer is one snapshot of each file, taken at its start. A list therefore
// never mixes two versions of a file, and costs one check per file instead of
// three per account.
//
// A scope is per thread. A change that the thread itself makes through the
// appliance libraries drops every copy it holds, so the call's own writes are
// seen by its next read. Scopes nest; the outermost one's end drops them.
// Programs that open no scope (the admin command, the rsync listener, tools)
// keep the check per platform call.
#ifndef ORBA_APPLIANCE_SYSTEM_CALL_SCOPE_H_
#define ORBA_APPLIANCE_SYSTEM_CALL_SCOPE_H_

#include <cstddef>
#include <memory>
#include <string>

namespace orba_scope {

class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// True while this thread is inside a scope.
bool InCallScope();

// The copy that this thread's scope keeps for (owner, path), or null. owner
// tells the libraries' kinds of copy apart (each passes an address of its
// own). The copy stays alive until the scope drops it (its end, or a write
// of this thread), so a caller uses it before it writes.
const void* Kept(const void* owner, const char* path);

// Keeps copy for (owner, path) until the scope drops it; nothing outside a
// scope.
void Keep(const void* owner, const char* path, std::shared_ptr<const void> copy);

// Drops every copy this thread's scope keeps: called by every change of a
// file that the appliance libraries make, before it returns.
void DropKept();

// Durability of a call's changes. A change replaces a file by a rename, and
// the rename is on disk once its folder is flushed. Outside a scope the
// change flushes its folder before it returns. Inside one, the folder is
// flushed once when the outermost scope ends, however many files of it the
// call replaced, and so before the call answers: a switch-on that writes
// the service's enable state and its share, both in etc/orba, flushes that
// folder once. Each file's own content is flushed before its rename in
// either case, so a crash never leaves a part of a file.
//
// Takes the folder's flush over and returns true inside a scope; returns
// false outside one (the caller flushes it itself).
bool DeferFolderFlush(const std::string& folder);

// The folders this thread's scope has still to flush (for the tests).
size_t FoldersToFlush();

}  // namespace orba_scope

#endif  // ORBA_APPLIANCE_SYSTEM_CALL_SCOPE_H_
