/*
 * Checks that the folders a root process works in are real directories, owned by uid 0 and not
 * writable by group or others. CheckRootTree resolves the tree's path, then puts the folders
 * leading to it, the tree itself and a fixed list of folders below it through the same test. The
 * first failure ends the check and leaves its message in *error. Nothing on disk is changed, and a
 * process whose effective uid is not 0 passes untested.
 */
#include "appliance/system/tree_guard.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orba_tree {

// Relative to the tree, with each parent ahead of its children, so a path is followed only through
// folders already checked. The null ends the loop in CheckRootTree.
const char* const kApplianceFolders[] = {
    "etc",     "etc/orba",     "etc/orba/ssh",        "etc/orba/ssh_keys",
    "usr",     "usr/orba",     "usr/orba/etc",        "usr/orba/etc/chronar",
    "var",     "var/log",      "var/log/orba-host",   "var/log/orba-sandbox",
    "var/orba", "var/orba/rsyncd", "var/orba/rsyncd/ssh", "var/orba/versions", nullptr};

namespace {

std::string OwnerName(uid_t uid) {
  char buffer[4096];
  struct passwd entry, *found = nullptr;
  // An unknown uid or a failed lookup falls back to the bare number, so the message still names an
  // owner.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool IsRootsFolder(const std::string& folder, bool sticky_ok, std::string* error) {
  struct stat st;
  // lstat looks at the link itself; stat would follow it and the symbolic link test below could
  // never be true.
  if (::lstat(folder.c_str(), &st) != 0) {
    *error = "cannot check " + folder + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *error = folder + " is a symbolic link, which a program run by root does not follow "
             "there: put the folder itself in its place";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = folder + " is no folder";
    return false;
  }
  if (st.st_uid != 0) {
    *error = folder + " belongs to " + OwnerName(st.st_uid) +
             ", who could make a program run by root write or serve any file: give it to "
             "root (chown root:root '" + folder + "') or run as that user instead";
    return false;
  }
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // With sticky_ok, mode 1777 passes and 0775 does not; without it both are refused.
  if (writable && !(sticky_ok && (st.st_mode & S_ISVTX) != 0)) {
    *error = folder + " (mode " + Mode(st.st_mode) + ") can be written by " +
             ((st.st_mode & S_IWOTH) != 0 ? "every user" : "its group") +
             ", who could make a program run by root write or serve any file: take "
             "that away (chmod go-w '" + folder + "')";
    return false;
  }
  return true;
}

bool CheckRootTree(const std::string& tree_given, std::string* error) {
  if (::geteuid() != 0) return true;
  // An appliance build's paths are the machine's own: its tree is "/".
  const std::string tree = std::string(ORBA_ROOT).empty() ? "/" : tree_given;
  char resolved[PATH_MAX];
  // Links in the given path are resolved first, as IsRootsFolder would refuse them.
  if (::realpath(tree.c_str(), resolved) == nullptr) {
    *error = "cannot find the tree " + tree + ": " + std::strerror(errno);
    return false;
  }
  const std::string real = resolved;
  // The way to the tree: a sticky folder such as /tmp is fine there, as
  // nobody else can move or remove root's folder in it.
  for (size_t end = real.find('/', 1); end != std::string::npos; end = real.find('/', end + 1)) {
    // For "/srv/box/tree" this tests "/srv" and "/srv/box"; "/" and the tree itself follow after
    // the loop.
    if (!IsRootsFolder(real.substr(0, end), /*sticky_ok=*/true, error)) return false;
  }
  if (!IsRootsFolder("/", true, error) || !IsRootsFolder(real, /*sticky_ok=*/false, error))
    return false;
  // Left empty for "/", so the joined paths start with one slash, as in "/etc".
  const std::string base = real == "/" ? "" : real;
  for (const char* const* folder = kApplianceFolders; *folder != nullptr; ++folder) {
    const std::string path = base + "/" + *folder;
    struct stat st;
    // A folder that does not exist yet is passed over; any other lstat error is met again in
    // IsRootsFolder, which reports it.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (!IsRootsFolder(path, /*sticky_ok=*/false, error)) return false;
  }
  return true;
}

}  // namespace orba_tree
