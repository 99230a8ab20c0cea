/*
 * Reads and rewrites "key=value" text files while keeping the lines it does not understand. A read
 * splits the content into lines and hands out the entries among them. Set, Change and PreparedSet
 * share one path: check the input, lock the file, work out the new text in ChangedText, and
 * replace the file only if that text differs. Remove does its own filtering under the same lock.
 * The lock has to be taken before the file is read, or two writers could start from the same old
 * text and one change would be lost.
 */
#include "appliance/shares/table_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "appliance/system/file_util.h"
#include "appliance/system/klibc_error.h"
#include "klibc.h"

namespace orba_tables {
namespace {

std::string Trim(const std::string& text) {
  // With the carriage return among the blanks, a file with CRLF line ends yields the same keys and
  // values.
  const char* blanks = " \t\r";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// One line of the file; is_entry false for blank lines, comments and lines
// without '=' (kept verbatim).
struct Line {
  // The line as read, outer blanks included. JoinLines writes this field alone, so a change made
  // only in entry would not reach the file.
  std::string text;
  bool is_entry = false;
  Entry entry;
};

std::vector<Line> ParseLines(const std::string& content) {
  std::vector<Line> lines;
  size_t begin = 0;
  // "a=1" with or without a final newline gives one line; no empty line is added for the end of
  // the file.
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    if (end == std::string::npos) end = content.size();
    Line line;
    line.text = content.substr(begin, end - begin);
    std::string trimmed = Trim(line.text);
    // The first '=' divides the line, so "a=b=c" is key "a" with value "b=c".
    size_t eq = trimmed.find('=');
    if (!trimmed.empty() && trimmed[0] != '#' && eq != std::string::npos) {
      line.is_entry = true;
      line.entry.key = Trim(trimmed.substr(0, eq));
      line.entry.value = Trim(trimmed.substr(eq + 1));
    }
    lines.push_back(std::move(line));
    begin = end + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<Line>& lines) {
  std::string content;
  // Each line gets a newline, so a last line that lacked one gains it when the file is rewritten.
  for (const Line& line : lines) content.append(line.text).append("\n");
  return content;
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos;
}

// Reads the file for a change; a missing file reads as empty.
int ReadLines(const std::string& path, std::vector<Line>* lines) {
  std::string content;
  int err = klibc_internal::ReadWholeFile(path.c_str(), &content);
  // Only a missing file counts as empty. Any other read error must stop the change, or the old
  // entries would be overwritten.
  if (err == ENOENT) content.clear();
  else if (err != 0) return KLIBC_FAIL_ERRNO(err);
  *lines = ParseLines(content);
  return 0;
}

}  // namespace

bool IsValidKey(const std::string& key) {
  // A key with outer blanks would be trimmed when read back and never match again, so it is
  // refused.
  return !key.empty() && key == Trim(key) && key[0] != '#' &&
         key.find('=') == std::string::npos && !HasLineBreak(key);
}

int ReadTable(const std::string& path, std::vector<Entry>* entries) {
  std::vector<Line> lines;
  if (ReadLines(path, &lines) != 0) return -1;
  std::vector<Entry> result;
  for (const Line& line : lines) {
    if (line.is_entry) result.push_back(line.entry);
  }
  // The swap comes last, so a failed read leaves the caller's list alone, and a good one replaces
  // it instead of adding to it.
  entries->swap(result);
  return 0;
}

int LookUp(const std::string& path, const std::string& key, std::string* value) {
  std::vector<Entry> entries;
  if (ReadTable(path, &entries) != 0) return -1;
  for (const Entry& entry : entries) {
    if (entry.key == key) {
      *value = entry.value;
      return 1;
    }
  }
  return 0;
}

int Set(const std::string& path, const std::string& key, const std::string& value, mode_t mode) {
  return Change(path, {Entry{key, value}}, {}, mode);
}

namespace {

// The text of path after the change, under the caller's lock of the file;
// *changed false when it says so already. Returns 0, or -1 with the last
// error recorded.
int ChangedText(const std::string& path, const std::vector<Entry>& set,
                const std::vector<std::string>& drop, std::string* out, bool* changed);

}  // namespace

int Change(const std::string& path, const std::vector<Entry>& set,
           const std::vector<std::string>& drop, mode_t mode) {
  // All entries are checked before the lock is taken, so one bad entry refuses the whole change.
  for (const Entry& entry : set) {
    if (!IsValidKey(entry.key) || HasLineBreak(entry.value) || entry.value != Trim(entry.value))
      return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  }
  klibc_internal::FileLock lock;
  if (lock.Acquire(path.c_str()) != 0) return -1;
  std::string text;
  bool changed = false;
  if (ChangedText(path, set, drop, &text, &changed) != 0) return -1;
  if (!changed) return 0;
  return klibc_internal::ReplaceFile(path.c_str(), text, mode);
}

int PreparedSet::Prepare(const std::string& path, const std::string& key,
                         const std::string& value, mode_t mode) {
  // One change at a time; after Commit the object can be prepared again.
  if (ready_) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  if (!IsValidKey(key) || HasLineBreak(value) || value != Trim(value))
    return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  if (lock_.Acquire(path.c_str()) != 0) return -1;
  std::string text;
  bool changed = false;
  if (ChangedText(path, {Entry{key, value}}, {}, &text, &changed) != 0 ||
      (changed && replace_.Prepare(path.c_str(), text, mode) != 0)) {
    // Released here because the object may live on long after the failure, and would block other
    // writers.
    lock_.Release();
    return -1;
  }
  ready_ = true;
  return 0;
}

int PreparedSet::Commit() {
  if (!ready_) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  // Cleared before the outcome is known, so a failed commit needs a new Prepare.
  ready_ = false;
  // Nothing is prepared when the file already said so; that counts as success.
  const int result = replace_.prepared() ? replace_.Commit() : 0;
  lock_.Release();
  return result;
}

namespace {

int ChangedText(const std::string& path, const std::vector<Entry>& set,
                const std::vector<std::string>& drop, std::string* out, bool* changed_out) {
  auto dropped = [&drop](const std::string& key) {
    for (const std::string& gone : drop)
      if (gone == key) return true;
    return false;
  };
  std::vector<Line> lines;
  if (ReadLines(path, &lines) != 0) return -1;
  // placed marks the keys of set already written. With the lines a=1, #x, a=2, b=3, setting a=5
  // and c=1 and dropping b gives a=5, #x, c=1.
  std::vector<bool> placed(set.size(), false);
  std::vector<Line> updated;
  bool changed = false;
  for (Line& line : lines) {
    if (line.is_entry) {
      size_t index = 0;
      while (index < set.size() && set[index].key != line.entry.key) ++index;
      // A key in both set and drop is set, because drop is asked only about keys not found in set.
      if (index < set.size()) {
        if (placed[index]) {  // a later entry of the key: a read sees the new value
          changed = true;
          continue;
        }
        // An entry that already says it is left alone: a write with
        // nothing new would cost two flushes to disk for nothing.
        std::string text = set[index].key + "=" + set[index].value;
        // The whole line is compared, so "a = 1" counts as changed when a=1 is set, and is
        // rewritten without the blanks.
        if (text != line.text) changed = true;
        line.text = std::move(text);
        placed[index] = true;
      } else if (dropped(line.entry.key)) {
        changed = true;
        continue;
      }
    }
    updated.push_back(std::move(line));
  }
  // Keys the file did not hold go to its end, in the order of set.
  for (size_t index = 0; index < set.size(); ++index) {
    if (placed[index]) continue;
    Line line;
    line.text = set[index].key + "=" + set[index].value;
    updated.push_back(std::move(line));
    changed = true;
  }
  *changed_out = changed;
  if (changed) *out = JoinLines(updated);
  return 0;
}

}  // namespace

int Remove(const std::string& path, const std::string& key) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return 0;  // nothing to remove
  klibc_internal::FileLock lock;
  if (lock.Acquire(path.c_str()) != 0) return -1;
  std::vector<Line> lines;
  if (ReadLines(path, &lines) != 0) return -1;
  std::vector<Line> kept;
  int removed = 0;
  for (Line& line : lines) {
    if (line.is_entry && line.entry.key == key) {
      ++removed;
      continue;
    }
    kept.push_back(std::move(line));
  }
  // Without a match the file is not rewritten.
  if (removed == 0) return 0;
  if (klibc_internal::ReplaceFile(path.c_str(), JoinLines(kept), 0644) != 0) return -1;
  return removed;
}

}  // namespace orba_tables
