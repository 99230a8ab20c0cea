/*
 * Gives a fuzz process its own temporary directory, and the targets the file and text helpers they
 * share. EnterScratchTree has to run first, because it changes the working directory and the
 * relative paths passed to PutFile, GetFile and RemoveFile resolve there. The directory's name
 * stays in g_tree for the removal at exit. Failures to set up or write abort the process, while a
 * missing file simply reads as empty.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orba_fuzz {
namespace {

std::string g_tree;

// A nonzero answer would stop the nftw walk, so an entry that is already gone counts as removed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

void RemoveTree() {
  // FTW_DEPTH visits a folder after its contents, since only an empty one can be removed; FTW_PHYS
  // keeps the walk from following symbolic links out of the tree.
  if (!g_tree.empty()) ::nftw(g_tree.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void MakeParents(const std::string& path) {
  // For "etc/orba/users" this makes "etc", then "etc/orba".
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

}  // namespace

void EnterScratchTree() {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
  if (!base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  std::string pattern = std::string(base) + "/orba-fuzz-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data()) || ::chdir(name.data()) != 0) {
    std::perror("orba fuzz: scratch tree");
    std::abort();
  }
  g_tree = name.data();
  std::atexit(RemoveTree);
}

void PutFile(const std::string& path, const std::string& content, mode_t mode) {
  MakeParents(path);
  std::string temp = path + ".fuzz-new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Fail(__FILE__, __LINE__, "cannot write " + temp);
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from what was done.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) Fail(__FILE__, __LINE__, "cannot write " + temp);
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) Fail(__FILE__, __LINE__, "cannot rename " + temp);
}

std::string GetFile(const std::string& path) {
  std::string content;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return content;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  std::fclose(file);
  return content;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

std::vector<std::string> SplitLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t begin = 0;
  // "a\n\nb\n" gives "a", "" and "b".
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d broken promise: %s\n", file, line, what.c_str());
  std::abort();
}

}  // namespace orba_fuzz
