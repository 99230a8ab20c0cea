// The system library's keyed line files against a model: whatever the file
// holds (NULs, carriage returns, no final line feed, huge lines), every
// keyed read, change, add and whole read answers as the library promises,
// and the file holds exactly what the model says after each call. The file
// is also replaced behind the library's back, so a stale cached parse is a
// finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "klibc.h"

namespace {

using orba_fuzz::AsCText;

const char kFile[] = "lines";
constexpr int kBufferSize = 4096;
// A line fits when its bytes and the closing NUL stay within this size: 4094 bytes need 4095 and
// are read, while 4095 bytes need 4096 and must give KLIBC_ERR_BUFFER_SMALL.
constexpr int kOffered = 4095;

// What the file should hold. While exists is false, content is kept empty, so a later add starts
// from nothing.
struct Model {
  bool exists = false;
  std::string content;

  std::vector<std::string> Lines() const { return orba_fuzz::SplitLines(content); }
};

// A carriage return counts as a break in an argument, though SplitLines cuts file text at '\n'
// alone. So a stored line may hold '\r', but no key or new line may.
bool HasBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }
bool Begins(const std::string& line, const std::string& key) {
  return line.compare(0, key.size(), key) == 0 && line.size() >= key.size();
}
bool ValidKey(const std::string& key) { return !key.empty() && !HasBreak(key); }

// A text as the library sees it: up to its first NUL.

void ExpectFile(const Model& model, const char* after) {
  // GetFile answers "" for a missing file as well as an empty one, so the existence check below is
  // what tells the two apart.
  FUZZ_CHECK(orba_fuzz::GetFile(kFile) == model.content || !model.exists,
             std::string("file differs from the model after ") + after);
  FUZZ_CHECK((KLIBCFileExist(kFile) != 0) == model.exists,
             std::string("existence differs from the model after ") + after);
}

// Reads the library's last error, so it has to run before another library call can replace that
// code.
void Failed(int result, unsigned int code, const char* what) {
  FUZZ_CHECK(result < 0, std::string(what) + ": expected a failure");
  FUZZ_CHECK(KLIBCErrGet() == code, std::string(what) + ": wrong error code");
}

// The order of the checks is part of the model: a bad key is reported as such even when the file
// is missing too. The '#' fill shows whether a read without a match wrote to the buffer.
void GetLine(const Model& model, const std::string& key) {
  char buffer[kBufferSize];
  std::memset(buffer, '#', sizeof buffer);
  int r = KLIBCFileGetLine(kFile, key.c_str(), buffer, kOffered, KLIBC_LINE_MATCH_PREFIX);
  if (!ValidKey(key)) return Failed(r, KLIBC_ERR_BAD_PARAMETER, "GetLine, bad key");
  if (!model.exists) return Failed(r, KLIBC_ERR_NO_FILE, "GetLine, no file");
  for (const std::string& line : model.Lines()) {
    // The first match settles the answer, even if it is too long and a later match would fit.
    if (!Begins(line, key)) continue;
    if (line.size() + 1 > static_cast<size_t>(kOffered))
      return Failed(r, KLIBC_ERR_BUFFER_SMALL, "GetLine, long line");
    FUZZ_CHECK(r == static_cast<int>(line.size()), "GetLine: wrong length");
    // Compared by length and not as C text, because a line of the file may hold NULs.
    FUZZ_CHECK(std::memcmp(buffer, line.data(), line.size()) == 0 && buffer[line.size()] == '\0',
               "GetLine: wrong line");
    return;
  }
  FUZZ_CHECK(r == 0 && KLIBCErrGet() == KLIBC_ERR_NO_LINE, "GetLine: a line matched no line");
  FUZZ_CHECK(buffer[0] == '#', "GetLine: buffer touched without a match");
}

// A null line deletes every match; otherwise each match is replaced, so three matches become three
// copies of the line.
void SetLine(Model& model, const std::string& key, const std::string* line) {
  int r = KLIBCFileSetLine(kFile, key.c_str(), line ? line->c_str() : nullptr,
                           KLIBC_LINE_MATCH_PREFIX);
  if (!ValidKey(key) || (line && HasBreak(*line)))
    return Failed(r, KLIBC_ERR_BAD_PARAMETER, "SetLine, bad argument");
  if (!model.exists) return Failed(r, KLIBC_ERR_NO_FILE, "SetLine, no file");
  std::string changed;
  int count = 0;
  for (const std::string& old : model.Lines()) {
    if (!Begins(old, key)) {
      // Each kept line gets a line feed, so a change also ends an unfinished last line: "a1\nb"
      // with key "a" and line "a2" becomes "a2\nb\n".
      changed += old + "\n";
      continue;
    }
    ++count;
    if (line) changed += *line + "\n";
  }
  // Without a match the rebuilt text is dropped, so a missing final line feed stays missing.
  if (count == 0) {
    FUZZ_CHECK(r == 0 && KLIBCErrGet() == KLIBC_ERR_NO_LINE, "SetLine: no match is 0");
    return;
  }
  FUZZ_CHECK(r == count, "SetLine: wrong count");
  model.content = changed;
}

// With a null key the line is appended unconditionally, duplicates included. With a key, the line
// must begin with it and no line of the file may begin with it yet. Unlike SetLine, a missing file
// is no error: the add creates it.
void AddLine(Model& model, const std::string* key, const std::string& line) {
  int r = KLIBCFileAddLine(kFile, key ? key->c_str() : nullptr, line.c_str(), KLIBC_LINE_APPEND);
  if (HasBreak(line) || (key && (!ValidKey(*key) || !Begins(line, *key))))
    return Failed(r, KLIBC_ERR_BAD_PARAMETER, "AddLine, bad argument");
  if (key) {
    for (const std::string& old : model.exists ? model.Lines() : std::vector<std::string>()) {
      if (Begins(old, *key)) {
        FUZZ_CHECK(r == 0 && KLIBCErrGet() == KLIBC_ERR_LINE_EXISTS, "AddLine: key taken");
        return;
      }
    }
  }
  FUZZ_CHECK(r == 1, "AddLine: expected success");
  if (!model.exists) model.content.clear();
  // An unfinished last line is ended first, or the new text would join it: "a" plus "b" gives
  // "a\nb\n", not "ab\n".
  if (!model.content.empty() && model.content.back() != '\n') model.content.push_back('\n');
  model.content += line + "\n";
  model.exists = true;
}

void ReadLines(const Model& model) {
  PSZLIST list = KLIBCSzListAlloc(4);
  FUZZ_CHECK(list != nullptr, "SzListAlloc");
  int r = KLIBCFileReadLines(kFile, &list);
  if (!model.exists) {
    Failed(r, KLIBC_ERR_NO_FILE, "ReadLines, no file");
  } else {
    std::vector<std::string> lines = model.Lines();
    FUZZ_CHECK(r == static_cast<int>(lines.size()) && list->nItem == r, "ReadLines: count");
    for (int i = 0; i < list->nItem; ++i) {
      const char* item = KLIBCSzListGet(list, i);
      // List items are C strings, so a file line "a\0b" is expected as "a".
      FUZZ_CHECK(item && AsCText(lines[static_cast<size_t>(i)]) == item, "ReadLines: item");
    }
  }
  KLIBCSzListFree(list);
}

}  // namespace

ORBA_FUZZ_INITIALIZE_IN_SCRATCH_TREE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Model model;
  model.exists = in.ConsumeBool();
  model.content = in.ConsumeRandomLengthString(size);
  // The process runs many inputs in one tree, so the file an earlier input left is replaced or
  // removed here.
  if (model.exists) {
    orba_fuzz::PutFile(kFile, model.content, 0600);
  } else {
    orba_fuzz::RemoveFile(kFile);
    model.content.clear();
  }
  for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange(0, 7);
    // Keys and lines are C texts for the library: what follows a NUL is not
    // theirs, so the model takes them the same way.
    const std::string key = AsCText(in.ConsumeRandomLengthString(24));
    // Half the lines are built to begin with the key; random ones would seldom get past the prefix
    // rule of a keyed add.
    const std::string line = in.ConsumeBool() ? AsCText(key + in.ConsumeRandomLengthString(64))
                                              : AsCText(in.ConsumeRandomLengthString(64));
    switch (op) {
      case 0: GetLine(model, key); break;
      case 1: SetLine(model, key, &line); break;
      case 2: SetLine(model, key, nullptr); break;
      case 3: AddLine(model, nullptr, line); break;
      case 4: AddLine(model, &key, line); break;
      case 5: ReadLines(model); break;
      case 6:
        orba_fuzz::RemoveFile(kFile);
        model.exists = false;
        model.content.clear();
        break;
      case 7:  // another writer replaces the file
        // The key becomes a last line without a line feed, which later steps must handle.
        model.content = line + "\n" + key;
        model.exists = true;
        orba_fuzz::PutFile(kFile, model.content, 0600);
        break;
    }
    // Runs after reads too, so a read that alters the file is caught.
    ExpectFile(model, "a step");
  }
  return 0;
}
