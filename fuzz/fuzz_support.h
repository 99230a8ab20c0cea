// What the fuzz targets share: a private scratch tree per process (the
// working directory, so every ORBA_ROOT path lands in it), file helpers that
// replace a tree file the way the appliance's writers do, the models' line
// splitting, and the check that turns a broken promise into a crash
// libFuzzer keeps.
#ifndef ORBA_FUZZ_FUZZ_SUPPORT_H_
#define ORBA_FUZZ_FUZZ_SUPPORT_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace orba_fuzz {

// Creates a fresh folder (in /dev/shm when it can, so the writers' syncs
// cost little), makes it the working directory and removes it at exit.
// Call once, from LLVMFuzzerInitialize.
void EnterScratchTree();

// Replaces the file at path (relative to the tree) by content with mode,
// creating missing folders: written aside and renamed into place, a new
// inode as every appliance writer makes, so the readers' caches see it.
void PutFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The file's content; "" when missing.
std::string GetFile(const std::string& path);
void RemoveFile(const std::string& path);

// The lines of a text without their newlines; a last line without one
// counts, an empty text has none.
std::vector<std::string> SplitLines(const std::string& content);
// The text up to its first NUL, as a C string argument carries it.
inline std::string AsCText(const std::string& text) { return std::string(text.c_str()); }

// Reports the broken promise and aborts, so libFuzzer saves the input.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

}  // namespace orba_fuzz

// Defines LLVMFuzzerInitialize for a target that needs nothing before its
// inputs but the scratch tree.
#define ORBA_FUZZ_INITIALIZE_IN_SCRATCH_TREE()              \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {      \
    ::orba_fuzz::EnterScratchTree();                        \
    return 0;                                               \
  }

#define FUZZ_CHECK(condition, what)                                   \
  do {                                                                \
    if (!(condition)) ::orba_fuzz::Fail(__FILE__, __LINE__, (what)); \
  } while (0)

#endif  // ORBA_FUZZ_FUZZ_SUPPORT_H_
