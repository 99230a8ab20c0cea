// The programs' log sink: standard error, the log file (reopened by name,
// bounded in size) and the system logger's socket, each line whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "appliance/log/orba_log.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::FileExists;
using orba_test::FileMode;
using orba_test::ReadFile;

// A relative name, resolved against the working directory of the moment, like the other file names
// in these tests. Its folder is not there at the start, so the log has to make var/log/test
// itself.
const char kLogFile[] = "var/log/test/test.log";

// Points standard error at a file for the test's length.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    // A second descriptor keeps the real standard error open while number 2 points elsewhere; the
    // destructor needs it to undo the change.
    saved_ = ::dup(STDERR_FILENO);
    // Truncated, so a test reads only what was written since the redirection began. Close-on-exec
    // stays with this short-lived descriptor: dup2 gives number 2 without the flag, so a child
    // process would still inherit it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Runs when the test body ends, which is before TearDown, so the fixture already works with the
  // real standard error again.
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  // Owned here: open from the constructor until the destructor has put it back.
  int saved_;
};

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa". The tests use it to prove that a line was written once and not twice.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class OrbaLogTest : public orba_test::SandboxTest {
 protected:
  // The variable is cleared so that a value from the surrounding environment cannot send the
  // test's lines to some other socket.
  void SetUp() override {
    SandboxTest::SetUp();
    ::unsetenv("ORBA_SYSLOG_SOCKET");
  }
  void TearDown() override {
    // Open, Log and Reopen take no handle: the log is one state for the whole process, and the
    // settings of one test would otherwise still hold in the next.
    orba_log::Options none;
    (void)orba_log::Open(none, nullptr);  // let go of this tree's files
    ::unsetenv("ORBA_SYSLOG_SOCKET");
    // Last, after the log has released its files, because the base class looks after the tree they
    // are in.
    SandboxTest::TearDown();
  }

  // The common settings. A test that needs a size limit or a lazy file changes that one member in
  // its own copy.
  static orba_log::Options FileOptions() {
    orba_log::Options options;
    options.program = "orba-test";
    options.file = kLogFile;
    return options;
  }
};

TEST_F(OrbaLogTest, EveryLineReachesStandardErrorAndTheFileWithItsPriority) {
  {
    // The inner block ends the redirection before the checks begin, so stderr.txt is complete and
    // nothing adds to it while it is read.
    StderrToFile redirect("stderr.txt");
    std::string error;
    ASSERT_TRUE(orba_log::Open(FileOptions(), &error)) << error;
    // Gives %m a known text, "No such file or directory". The log makes system calls of its own,
    // which could overwrite errno, so the check after the call shows that it is put back.
    errno = ENOENT;
    orba_log::Log(LOG_ERR, "rsync_account.cpp:120 Failed (%m)");
    EXPECT_EQ(errno, ENOENT) << "the caller's errno is kept";
    orba_log::Log(LOG_DEBUG, "a debug line");
    // The priority carries a facility here, yet the line must say just "warning". The line feed in
    // the argument must come out as the four characters \x0a; written raw, it would start a line
    // that looks like a real error.
    orba_log::Log(LOG_DAEMON | LOG_WARNING, "name (%s)", "alice\nerror: forged");
  }
  const std::string err = ReadFile("stderr.txt");
  EXPECT_NE(err.find("orba-test: error: rsync_account.cpp:120 Failed (No such file or directory)\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("orba-test: debug: a debug line\n"), std::string::npos) << err;
  EXPECT_NE(err.find("orba-test: warning: name (alice\\x0aerror: forged)\n"), std::string::npos)
      << err;

  const std::string file = ReadFile(kLogFile);
  // Three calls to Log, three line feeds; the one inside the name would make it four.
  EXPECT_EQ(Count(file, "\n"), 3u) << "a text cannot add a line: " << file;
  // The file's form is longer than the one on standard error: a part ending in Z and the process
  // id come before the priority. What stands before the Z is not checked.
  EXPECT_NE(file.find("Z orba-test[" + std::to_string(::getpid()) +
                      "]: error: rsync_account.cpp:120 Failed (No such file or directory)\n"),
            std::string::npos) << file;
  EXPECT_NE(file.find("]: warning: name (alice\\x0aerror: forged)\n"), std::string::npos) << file;
  EXPECT_EQ(FileMode(kLogFile), 0600u);
  EXPECT_EQ(FileMode("var/log/test"), 0700u);
}

// As logrotate does it: move the file away, then ask for a reopen.
TEST_F(OrbaLogTest, ReopenStartsANewFileByItsName) {
  StderrToFile redirect("stderr.txt");
  ASSERT_TRUE(orba_log::Open(FileOptions(), nullptr));
  orba_log::Log(LOG_ERR, "before the move");
  // A rename keeps the same file behind the open descriptor, so the next line still lands in
  // moved.log, and the old name is free until Reopen creates it again.
  ASSERT_EQ(::rename(kLogFile, "moved.log"), 0);
  orba_log::Log(LOG_ERR, "after the move");
  orba_log::Reopen();
  orba_log::Log(LOG_ERR, "after the reopen");

  const std::string moved = ReadFile("moved.log");
  EXPECT_NE(moved.find("before the move"), std::string::npos);
  EXPECT_NE(moved.find("after the move"), std::string::npos);
  const std::string fresh = ReadFile(kLogFile);
  // Both earlier texts contain "move" and the last one does not, so this one search rules out
  // both.
  EXPECT_EQ(fresh.find("move"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("after the reopen"), std::string::npos) << fresh;
}

TEST_F(OrbaLogTest, AFullFileMovesToDot1) {
  StderrToFile redirect("stderr.txt");
  orba_log::Options options = FileOptions();
  // Each text is 103 characters before any prefix, so 25 lines need well over 2000 bytes. Two
  // files of 1000 cannot hold them, and the move to .1 must happen more than once, replacing an
  // older .1.
  options.max_file_bytes = 1000;
  ASSERT_TRUE(orba_log::Open(options, nullptr));
  const std::string text(100, 'x');
  for (int i = 0; i < 25; ++i) orba_log::Log(LOG_INFO, "%02d %s", i, text.c_str());

  const std::string current = ReadFile(kLogFile);
  const std::string previous = ReadFile(std::string(kLogFile) + ".1");
  EXPECT_LE(current.size(), 1000u);
  EXPECT_LE(previous.size(), 1000u);
  // A file moves away only when the next line no longer fits, so less than one line's length,
  // under 200 bytes, may be left unused.
  EXPECT_GT(previous.size(), 800u);
  EXPECT_NE(current.find("24 xxx"), std::string::npos) << "the newest line is in the file";
  EXPECT_EQ(current.back(), '\n');
  EXPECT_EQ(previous.back(), '\n') << "lines are never cut";
}

// A program whose standard error is its log file (orba-rsyncd, as the
// service manager starts it) writes each line there once, also after a
// reopen, and its standard error follows to the new file.
TEST_F(OrbaLogTest, StandardErrorThatIsTheFileGetsEachLineOnce) {
  // The redirection creates the file but not its folder, so the folder has to be there first.
  orba_test::MakeDirs("var/log/test", 0700);
  StderrToFile redirect(kLogFile);
  ASSERT_TRUE(orba_log::Open(FileOptions(), nullptr));
  orba_log::Log(LOG_INFO, "first");
  ASSERT_EQ(::rename(kLogFile, "moved.log"), 0);
  // Must do two things: open a new file under the old name and put it on descriptor 2, which still
  // leads to moved.log after the rename.
  orba_log::Reopen();
  orba_log::Log(LOG_INFO, "second");
  const char child_line[] = "a line a child process writes to standard error\n";
  // Written straight to descriptor 2, past the log, so it reaches the new file only if Reopen
  // moved standard error along. The size less one leaves out the closing NUL.
  ASSERT_EQ(::write(STDERR_FILENO, child_line, sizeof child_line - 1),
            static_cast<ssize_t>(sizeof child_line - 1));

  EXPECT_EQ(Count(ReadFile("moved.log"), "first"), 1u);
  const std::string fresh = ReadFile(kLogFile);
  EXPECT_EQ(Count(fresh, "second"), 1u) << fresh;
  EXPECT_NE(fresh.find(child_line), std::string::npos) << fresh;
}

TEST_F(OrbaLogTest, ALazyFileAppearsWithTheFirstLine) {
  StderrToFile redirect("stderr.txt");
  orba_log::Options options = FileOptions();
  options.lazy = true;
  ASSERT_TRUE(orba_log::Open(options, nullptr));
  // A reopen before the first line has nothing to reopen and must not create the file either.
  orba_log::Reopen();
  EXPECT_FALSE(FileExists(kLogFile));
  EXPECT_FALSE(FileExists("var/log/test"));
  orba_log::Log(LOG_ERR, "now");
  EXPECT_NE(ReadFile(kLogFile).find("now"), std::string::npos);
}

TEST_F(OrbaLogTest, AFileThatCannotBeOpenedLeavesTheOtherPlaces) {
  StderrToFile redirect("stderr.txt");
  // With a plain file in the folder's place, the log file cannot be created by any user, root
  // included, which a test based on permissions could not promise.
  orba_test::WriteFile("var/log/test", "a file where the folder should be");
  std::string error;
  EXPECT_FALSE(orba_log::Open(FileOptions(), &error));
  EXPECT_NE(error.find(kLogFile), std::string::npos) << error;
  // A false result from Open concerns the file alone; the program name and standard error are in
  // use all the same.
  orba_log::Log(LOG_ERR, "still said");
  EXPECT_NE(ReadFile("stderr.txt").find("orba-test: error: still said\n"), std::string::npos);
}

// A socket of our own plays the system logger.
class SystemLoggerTest : public OrbaLogTest {
 protected:
  void SetUp() override {
    OrbaLogTest::SetUp();
    // Built from the sandbox root, so it is a full path and each test has a socket name of its
    // own.
    path_ = root() + "/log.sock";
    Listen();
    ::setenv("ORBA_SYSLOG_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    // Negative when a test closed the socket itself and did not listen again.
    if (fd_ >= 0) ::close(fd_);
    OrbaLogTest::TearDown();
  }

  // bind creates the socket's file and fails if the name exists, so a test that calls this a
  // second time must unlink the path first.
  void Listen() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    // Zeroed, because the copy below leaves out the closing NUL; the length check keeps at least
    // one zero byte after the path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Five seconds at most: a line that never comes makes Receive return an empty text, and the
    // test fails instead of hanging.
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }

  // One call takes one datagram, which is one log line. A timeout or an error gives an empty text.
  std::string Receive() {
    char buffer[9000];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

  std::string path_;
  int fd_ = -1;
};

TEST_F(SystemLoggerTest, LinesGoToTheSystemLoggerWhereOneListens) {
  StderrToFile redirect("stderr.txt");
  ASSERT_TRUE(orba_log::Open(FileOptions(), nullptr));
  orba_log::Log(LOG_ERR, "to the logger");
  orba_log::Log(LOG_AUTHPRIV | LOG_NOTICE, "with a facility");

  const std::string tail = " orba-test[" + std::to_string(::getpid()) + "]: ";
  std::string first = Receive();
  // The number is facility plus severity: 24 + 3 = 27. The call named no facility, so LOG_DAEMON
  // was filled in. rfind from position 0 tests the start of the text only.
  EXPECT_EQ(first.rfind("<27>", 0), 0u) << first;  // LOG_DAEMON | LOG_ERR
  EXPECT_NE(first.find(tail + "to the logger"), std::string::npos) << first;
  std::string second = Receive();
  // 80 + 5 = 85: a facility given by the caller is kept.
  EXPECT_EQ(second.rfind("<85>", 0), 0u) << second;  // LOG_AUTHPRIV | LOG_NOTICE
  EXPECT_NE(ReadFile(kLogFile).find("to the logger"), std::string::npos);
}

// Where standard error is the journal's stream, the journal has every line
// already: nothing goes to the logger's socket as well.
TEST_F(SystemLoggerTest, NothingTwiceWhenStandardErrorIsTheJournal) {
  StderrToFile redirect("stderr.txt");
  struct stat st;
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  // systemd describes the journal's stream as device:inode in JOURNAL_STREAM. Giving it the
  // numbers of stderr.txt makes that file pass for the journal.
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  ASSERT_TRUE(orba_log::Open(FileOptions(), nullptr));
  orba_log::Log(LOG_ERR, "the journal has it");
  ::unsetenv("JOURNAL_STREAM");
  // Opened again with the variable gone, so the same standard error no longer counts as the
  // journal and the socket comes back into use.
  ASSERT_TRUE(orba_log::Open(FileOptions(), nullptr));
  orba_log::Log(LOG_ERR, "the logger has it");
  // Datagrams arrive in order: the first one is the second line.
  EXPECT_NE(Receive().find("the logger has it"), std::string::npos);
  EXPECT_NE(ReadFile("stderr.txt").find("the journal has it"), std::string::npos);
}

// A logger that went away and came back (a restart) gets the next lines.
TEST_F(SystemLoggerTest, ALoggerThatCameBackGetsTheNextLines) {
  StderrToFile redirect("stderr.txt");
  ::close(fd_);
  // Keeps TearDown from closing this number a second time should Listen not get as far as a new
  // socket.
  fd_ = -1;
  ::unlink(path_.c_str());
  // Succeeds with no logger listening: a missing socket is not an error of Open.
  ASSERT_TRUE(orba_log::Open(FileOptions(), nullptr));
  orba_log::Log(LOG_ERR, "nobody listens");
  Listen();  // the logger starts
  // There is no Open or Reopen in between, so Log itself must find the logger again. The line from
  // before is not sent later: the first datagram to arrive is this one.
  orba_log::Log(LOG_ERR, "now somebody does");
  EXPECT_NE(Receive().find("now somebody does"), std::string::npos);
  EXPECT_NE(ReadFile(kLogFile).find("nobody listens"), std::string::npos);
}

}  // namespace
