// Editing the user database: every change is a whole new file written next
// to the old one and renamed over it, under the file's exclusive lock.
#include "user_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "klibc.h"
#include "appliance/system/call_scope.h"
#include "appliance/system/file_util.h"
#include "appliance/system/klibc_error.h"
#include "appliance/system/platform_seam.h"
#include "user_file.h"

namespace orba_users {
namespace {


using Lines = std::vector<std::string>;
// Changes lines (the file's lines, the table parsed from them); returns 0 or
// a failure from KLIBC_FAIL.
using Change = std::function<int(Lines* lines, const UserTable& table)>;


// Reads the whole file into *text. A missing file is an empty text when
// missing_ok, else KLIBC_ERR_USER_DB, as is any other read failure.
int ReadText(bool missing_ok, std::string* text) {
  int fd = ::open(kUserDatabasePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missing_ok) {
      text->clear();
      return 0;
    }
    return KLIBC_FAIL(KLIBC_ERR_USER_DB);
  }
  std::string content;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return KLIBC_FAIL(KLIBC_ERR_USER_DB);
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  *text = std::move(content);
  return 0;
}

Lines SplitLines(const std::string& text) {
  Lines lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Replaces the database by lines, atomically (the caller holds its lock).
int WriteLines(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  orba_scope::DropKept();
  return klibc_internal::ReplaceFile(kUserDatabasePath, text, /*new_mode=*/0644);
}

int Edit(bool create_missing, const Change& change) {
  try {
    klibc_internal::FileLock lock;
    if (lock.Acquire(kUserDatabasePath) != 0) return -1;
    std::string text;
    if (ReadText(create_missing, &text) < 0) return -1;
    UserTable table;
    if (!ParseUserTable(text, &table)) return KLIBC_FAIL(KLIBC_ERR_USER_DB);
    Lines lines = SplitLines(text);
    if (change(&lines, table) < 0) return -1;
    return WriteLines(lines);
  } catch (const std::bad_alloc&) {
    return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  }
}

// The index in lines of the line of the user called name; -1 when none.
long LineOfUser(const Lines& lines, const std::string& name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    User user;
    if (ParseUserLine(lines[i], &user) == LineKind::kUser && user.name == name) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// True when another user than the one called `except` has user's name or uid.
bool Clashes(const UserTable& table, const User& user, const std::string& except) {
  if (table.FindName(user.name) != nullptr && user.name != except) return true;
  const User* by_uid = table.FindUid(user.uid);
  return by_uid != nullptr && by_uid->name != except;
}

}  // namespace

int AddUser(const User& user) {
  int r;
  if (ORBA_PLATFORM_ENTRY("AddUser", user.name.c_str(), &r)) return r;
  if (!IsStorableUser(user)) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  return Edit(/*create_missing=*/true, [&user](Lines* lines, const UserTable& table) {
    if (Clashes(table, user, /*except=*/"")) return KLIBC_FAIL(KLIBC_ERR_EXISTS);
    lines->push_back(FormatUserLine(user));
    return 0;
  });
}

int ChangeUser(const std::string& name, const User& updated) {
  int r;
  if (ORBA_PLATFORM_ENTRY("ChangeUser", name.c_str(), &r)) return r;
  if (!IsStorableUser(updated)) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  return Edit(/*create_missing=*/false, [&](Lines* lines, const UserTable& table) {
    long line = LineOfUser(*lines, name);
    if (line < 0) return KLIBC_FAIL(KLIBC_ERR_NO_USER);
    if (Clashes(table, updated, name)) return KLIBC_FAIL(KLIBC_ERR_EXISTS);
    (*lines)[static_cast<size_t>(line)] = FormatUserLine(updated);
    return 0;
  });
}

int RemoveUser(const std::string& name) {
  int r;
  if (ORBA_PLATFORM_ENTRY("RemoveUser", name.c_str(), &r)) return r;
  return Edit(/*create_missing=*/false, [&name](Lines* lines, const UserTable&) {
    long line = LineOfUser(*lines, name);
    if (line < 0) return KLIBC_FAIL(KLIBC_ERR_NO_USER);
    lines->erase(lines->begin() + line);
    return 0;
  });
}

int ListUsers(std::vector<User>* users) {
  int r;
  if (ORBA_PLATFORM_ENTRY("ListUsers", nullptr, &r)) return r;
  if (users == nullptr) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  try {
    std::string text;
    if (ReadText(/*missing_ok=*/false, &text) < 0) return -1;
    UserTable table;
    if (!ParseUserTable(text, &table)) return KLIBC_FAIL(KLIBC_ERR_USER_DB);
    *users = std::move(table.users);
    return 0;
  } catch (const std::bad_alloc&) {
    return KLIBC_FAIL(KLIBC_ERR_NO_MEMORY);
  }
}

}  // namespace orba_users
