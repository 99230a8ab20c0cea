// The daemon's secrets file as the listener keeps it: rebuilt (and the
// passwords deciphered) only when the account store changed, every change
// still counted by the next refresh, and no copy of a password left anywhere
// but the file itself when a write is interrupted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "appliance/rsyncd/rsyncd_secrets.h"
#include "appliance/system/file_util.h"
#include "appliance/system/platform_seam.h"
#include "klibc.h"
#include "rsync_account/rsync_account.h"
#include "support/sandbox_fixture.h"
#include "user_db.h"

namespace {

using orba_test::FileExists;
using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;

const char kFolder[] = "var/orba/rsyncd";
const char kSecrets[] = "var/orba/rsyncd/rsyncd.secrets";

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

ino_t Inode(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

class SecretsRefreshTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    WriteFile("etc/orba/users",
              "alice:1001:local:Alice\nbob:1002:local:Bob\ncarol:1003:local:Carol\n");
    WriteFile("etc/orbainfo.conf", "rsync_account=yes\n");
    MakeDirs(kFolder);
    ASSERT_TRUE(RsyncAccount().create("alice", "pw-one"));
    ASSERT_TRUE(RsyncAccount().create("bob", "pw-two"));
  }

  orba_services::SecretsRefresh Refresh() {
    orba_services::SecretsRefresh result;
    std::string error;
    EXPECT_TRUE(orba_services::RefreshSecretsFile(kSecrets, &result, &error)) << error;
    return result;
  }

  // Refreshes until a refresh finds nothing to do: a source changed within
  // the last few milliseconds is rebuilt from again on purpose.
  bool Settle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Refresh().rewritten) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(SecretsRefreshTest, RebuildsOnlyWhenASourceChanged) {
  ASSERT_TRUE(Refresh().rewritten) << "the first refresh writes the file";
  EXPECT_EQ(ReadFile(kSecrets), "alice:pw-one\nbob:pw-two\n");
  ASSERT_TRUE(Settle());

  // Nothing changed: the file stays the same inode and nothing is deciphered.
  ino_t written = Inode(kSecrets);
  orba_seam::RecordCalls(true);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Refresh().rewritten);
  EXPECT_EQ(orba_seam::CallCount("KLIBCCryptBufDecrypt"), 0);
  EXPECT_EQ(orba_seam::CallCount("KLIBCFileReadLines"), 0);
  orba_seam::RecordCalls(false);
  EXPECT_EQ(Inode(kSecrets), written);

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* secrets;
  } cases[] = {
      {"a password changed to one of the same length",
       [] {
         RsyncAccount a;
         ASSERT_TRUE(a.load("alice") && a.setPassword("pw-1ne"));
       },
       "alice:pw-1ne\nbob:pw-two\n"},
      {"an account created", [] { ASSERT_TRUE(RsyncAccount().create("carol", "pw-three")); },
       "alice:pw-1ne\nbob:pw-two\ncarol:pw-three\n"},
      {"an account deleted",
       [] {
         RsyncAccount b;
         ASSERT_TRUE(b.load("bob") && b.remove());
       },
       "alice:pw-1ne\ncarol:pw-three\n"},
      {"a user renamed",
       [] {
         orba_users::User alicia{"alicia", 1001, AUTH_TYPE_LOCAL, "Alice"};
         ASSERT_EQ(orba_users::ChangeUser("alice", alicia), 0);
       },
       "alicia:pw-1ne\ncarol:pw-three\n"},
      {"accounts switched off",
       [] { ASSERT_EQ(KLIBCFileSetKeyValue("etc/orbainfo.conf", "rsync_account", "no", 0), 0); },
       ""},
      {"accounts switched on",
       [] { ASSERT_EQ(KLIBCFileSetKeyValue("etc/orbainfo.conf", "rsync_account", "yes", 0), 0); },
       "alicia:pw-1ne\ncarol:pw-three\n"},
      {"the secrets file removed by hand", [] { ::unlink(kSecrets); },
       "alicia:pw-1ne\ncarol:pw-three\n"},
      {"the secrets file edited by hand", [] { WriteFile(kSecrets, "eve:evil\n", 0600); },
       "alicia:pw-1ne\ncarol:pw-three\n"},
      {"another cipher key",  // the stored passwords cannot be read with it
       [] {
         std::string key = ReadFile("etc/orba/cipher.key");
         for (char& byte : key) byte = static_cast<char>(byte ^ 0x5A);
         WriteFile("etc/orba/cipher.key.new", key, 0600);
         ::rename("etc/orba/cipher.key.new", "etc/orba/cipher.key");
       },
       ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Settle()) << c.name;
    c.change();
    orba_services::SecretsRefresh result = Refresh();
    EXPECT_TRUE(result.rewritten) << c.name;
    EXPECT_EQ(ReadFile(kSecrets), c.secrets) << c.name;
    EXPECT_EQ(orba_test::FileMode(kSecrets), 0600u) << c.name;
  }
}

// A source dated a day ahead (a copy from a machine whose clock is ahead)
// costs one rebuild, not one per connection, and its next change still
// counts at the next refresh.
TEST_F(SecretsRefreshTest, AFileDatedAheadIsRebuiltFromOnce) {
  const char kAccounts[] = "usr/orba/etc/rsyncd.account";
  auto date_ahead = [&] {
    struct timespec later[2];
    ::clock_gettime(CLOCK_REALTIME, &later[0]);
    later[0].tv_sec += 24 * 3600;
    later[1] = later[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, kAccounts, later, 0), 0);
  };
  ASSERT_TRUE(Settle());
  date_ahead();
  EXPECT_TRUE(Refresh().rewritten) << "a changed stamp is a change";
  ASSERT_TRUE(Settle());
  orba_seam::RecordCalls(true);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(Refresh().rewritten) << i;
  EXPECT_EQ(orba_seam::CallCount("KLIBCCryptBufDecrypt"), 0);
  orba_seam::RecordCalls(false);

  // A change of the same size, dated ahead again, still counts.
  RsyncAccount alice;
  ASSERT_TRUE(alice.load("alice") && alice.setPassword("pw-new"));
  date_ahead();
  EXPECT_TRUE(Refresh().rewritten);
  EXPECT_EQ(ReadFile(kSecrets), "alice:pw-new\nbob:pw-two\n");
}

// A stamp recorded while a source's change time lay ahead of the clock
// carries the time its trust ends: until then nothing is rebuilt, from then
// on the next refresh rebuilds and records a stamp of its own.
TEST_F(SecretsRefreshTest, AStampWhoseTrustRanOutIsRebuiltFrom) {
  const std::string stamp = std::string(kSecrets) + ".stamp";
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long now_ns = now.tv_sec * 1000000000LL + now.tv_nsec;
  struct Case {
    const char* what;
    std::string tail;
    bool rebuilt;
  } cases[] = {
      {"trusted for an hour more", "until " + std::to_string(now_ns + 3600000000000LL) + "\n", false},
      {"trust ran out", "until " + std::to_string(now_ns - 1) + "\n", true},
      {"a malformed end", "until soon\n", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Settle()) << c.what;
    const std::string settled = ReadFile(stamp);
    ASSERT_EQ(settled.find("until"), std::string::npos) << "trusted for good: " << settled;
    WriteFile(stamp, settled + c.tail, 0600);
    EXPECT_EQ(Refresh().rewritten, c.rebuilt) << c.what;
    if (c.rebuilt) {
      EXPECT_EQ(ReadFile(stamp).find("until"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(ReadFile(stamp), settled + c.tail) << c.what;
      WriteFile(stamp, settled, 0600);
    }
  }
}

// The trust a stamp gets from a source's change time: for good once its tick
// is over, until the clock nears it when it lies ahead of the clock (a clock
// stepped back after the change), and none within 20 ms of now or when the
// file system's clock cannot be read.
TEST(StampTrust, FollowsTheChangeTimeAgainstBothClocks) {
  const long long ms = 1000LL * 1000;
  const long long now = 1700000000LL * 1000 * ms;
  struct Case {
    const char* what;
    long long changed, file_system_now;
    long long until;
  } cases[] = {
      {"a second ago", now - 1000 * ms, now, LLONG_MAX},
      {"21 ms ago", now - 21 * ms, now, LLONG_MAX},
      {"10 ms ago", now - 10 * ms, now, LLONG_MIN},
      {"in the file system's current tick", now - 30 * ms, now - 30 * ms, LLONG_MIN},
      {"now", now, now, LLONG_MIN},
      {"10 ms ahead", now + 10 * ms, now, LLONG_MIN},
      {"a day ahead", now + 86400 * 1000 * ms, now, now + 86400 * 1000 * ms - 20 * ms},
      {"a second ago, file system clock unknown", now - 1000 * ms, -1, LLONG_MIN},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orba_services::StampTrustedUntil(c.changed, c.file_system_now, now), c.until)
        << c.what;
}

TEST_F(SecretsRefreshTest, AListingFailureIsReportedAndNothingIsWritten) {
  orba_seam::InjectFault("KLIBCFileReadLines", -1, KLIBC_ERR_IO);
  orba_services::SecretsRefresh result;
  std::string error;
  EXPECT_FALSE(orba_services::RefreshSecretsFile(kSecrets, &result, &error));
  EXPECT_NE(error.find("cannot list the rsync accounts"), std::string::npos) << error;
  EXPECT_FALSE(FileExists(kSecrets));
  orba_seam::ClearFaults();
  EXPECT_FALSE(orba_services::RefreshSecretsFile("no/such/folder/secrets", &result, &error));
  EXPECT_NE(error.find("no/such/folder/secrets"), std::string::npos) << error;
}

TEST_F(SecretsRefreshTest, StaleCopiesGoWithTheNextRefreshOrTheListenersStart) {
  ASSERT_TRUE(Settle());
  const std::string stale = std::string(kFolder) + "/.rsyncd.secrets.Q9zk2P";
  WriteFile(stale, "alice:an-old-password\n", 0600);
  EXPECT_FALSE(Refresh().rewritten);
  EXPECT_FALSE(FileExists(stale)) << "removed though nothing had to be rebuilt";

  WriteFile(stale, "alice:an-old-password\n", 0600);
  WriteFile(std::string(kFolder) + "/.rsyncd.secrets.stamp.Q9zk2P", "accounts 1 2\n", 0600);
  EXPECT_EQ(orba_services::RemoveStaleSecretCopies(kSecrets), 2);
  EXPECT_FALSE(FileExists(stale));
  EXPECT_EQ(ReadFile(kSecrets), "alice:pw-one\nbob:pw-two\n");
}

// ---- interrupted writes ------------------------------------------------------

// What a writer killed at a random moment may leave in the folder: the
// secrets file, whole (old or new), and at most a whole temporary copy of it
// (a SIGKILL between its naming and its rename) that the next refresh or the
// listener's start removes. A stop signal waits for the write, so it leaves
// no copy at all. Nothing else in the folder ever holds a password.
class InterruptedSecretsWriteTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    MakeDirs(kFolder);
    for (int i = 0; i < 40000; ++i) {  // about 1 MB, so that a write takes a while
      old_text_ += "user" + std::to_string(i) + ":secret-old-" + std::to_string(i) + "\n";
      new_text_ += "user" + std::to_string(i) + ":secret-new-" + std::to_string(i) + "\n";
    }
    std::string error;
    ASSERT_TRUE(orba_services::WriteSecretsFile(kSecrets, old_text_, &error)) << error;
    int probe = ::open(kFolder, O_TMPFILE | O_WRONLY, 0600);
    unnamed_temp_files_ = probe >= 0;
    if (probe >= 0) ::close(probe);
  }

  // A writer process that replaces the file again and again, killed by sig
  // after a random delay.
  void KillAWriter(int sig, std::mt19937* random) {
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int stop : {SIGTERM, SIGINT, SIGHUP})
        ::signal(stop, SIG_DFL);  // even when inherited as ignored
      std::string error;
      for (unsigned i = 0;; ++i)
        (void)orba_services::WriteSecretsFile(kSecrets, i % 2 ? old_text_ : new_text_, &error);
    }
    std::uniform_int_distribution<int> delay_us(0, 40000);
    ::usleep(static_cast<useconds_t>(delay_us(*random)));
    ::kill(writer, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
  }

  // Checks the folder right after a kill; returns how many temporary copies
  // of the secrets file it holds.
  int CheckFolder(const std::string& round) {
    std::string secrets = ReadFile(kSecrets);
    EXPECT_TRUE(secrets == old_text_ || secrets == new_text_) << round << ": a torn secrets file";
    int copies = 0;
    for (const std::string& name : Entries(kFolder)) {
      std::string path = std::string(kFolder) + "/" + name;
      if (path == kSecrets) continue;
      std::string content = ReadFile(path);
      if (klibc_internal::IsTempFileOf(name, kSecrets)) {
        ++copies;
        if (unnamed_temp_files_) {
          EXPECT_TRUE(content == old_text_ || content == new_text_)
              << round << ": a partial copy " << name;
        }
        continue;
      }
      EXPECT_EQ(content.find("secret-"), std::string::npos) << round << ": a password in " << name;
    }
    return copies;
  }

  void ExpectNoCopyLeft(const std::string& round) {
    for (const std::string& name : Entries(kFolder)) {
      std::string path = std::string(kFolder) + "/" + name;
      if (path == kSecrets) continue;
      EXPECT_EQ(ReadFile(path).find("secret-"), std::string::npos)
          << round << ": a password in " << name << " after the sweep";
    }
  }

  std::string old_text_;
  std::string new_text_;
  bool unnamed_temp_files_ = false;
};

TEST_F(InterruptedSecretsWriteTest, AKilledWriterLeavesNoPasswordBehindTheSweep) {
  std::mt19937 random(static_cast<unsigned>(::time(nullptr)));
  int copies_seen = 0;
  const int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    KillAWriter(SIGKILL, &random);
    copies_seen += CheckFolder("SIGKILL round " + std::to_string(round));
    (void)orba_services::RemoveStaleSecretCopies(kSecrets);
    ExpectNoCopyLeft("SIGKILL round " + std::to_string(round));
  }
  std::printf("%d of %d SIGKILLs left a temporary copy until the sweep (unnamed files: %s)\n",
              copies_seen, kRounds, unnamed_temp_files_ ? "yes" : "no");
}

TEST_F(InterruptedSecretsWriteTest, AStopSignalWaitsForTheWrite) {
  std::mt19937 random(static_cast<unsigned>(::time(nullptr)));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (int round = 0; round < 15; ++round) {
      std::string name = std::string(strsignal(sig)) + " round " + std::to_string(round);
      KillAWriter(sig, &random);
      EXPECT_EQ(CheckFolder(name), 0) << name << ": a copy left without any sweep";
    }
  }
}

}  // namespace
