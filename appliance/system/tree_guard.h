// Whether a tree can be trusted by a process that runs as root. A user who
// can write a folder of the tree, or a folder on the way to it, can put a
// link where root writes a file, swap a folder for a link, or plant the
// names root writes into its generated files: root would then write, own
// or serve what that user chose. So root refuses such a tree, saying which
// folder it is and how to mend it.
#ifndef ORBA_APPLIANCE_SYSTEM_TREE_GUARD_H_
#define ORBA_APPLIANCE_SYSTEM_TREE_GUARD_H_

#include <string>

namespace orba_tree {

// The appliance's own folders inside a tree, relative to it: where its
// programs write their files.
extern const char* const kApplianceFolders[];

// True when no user but root can change folder (an existing folder, given
// by an absolute path without links): owned by root and writable by no
// group or others; with sticky_ok, a folder that others may write but whose
// sticky bit keeps them from removing or renaming root's entries (/tmp)
// passes too. Otherwise false with *error saying why and how to mend it.
bool IsRootsFolder(const std::string& folder, bool sticky_ok, std::string* error);

// For a process that runs as root (else true at once): true when the tree
// at tree ("/" in an appliance build, whose paths are the machine's own), the folders on the way to it from "/" and the appliance's own
// folders in it (those that exist) can be changed by root alone, and none
// of the latter is a symbolic link. Otherwise false with *error saying in
// plain words which folder it is and how to mend it (chown, chmod).
bool CheckRootTree(const std::string& tree, std::string* error);

}  // namespace orba_tree

#endif  // ORBA_APPLIANCE_SYSTEM_TREE_GUARD_H_
