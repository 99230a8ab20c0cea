// The sandbox share and volume library over its table files: the conditions
// under which each call fails and what it leaves, and the path rules that keep
// every table entry inside the tree.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "appliance/shares/appliance_path.h"
#include "appliance/shares/share_admin.h"
#include "appliance/shares/table_file.h"
#include "orba_share.h"
#include "support/sandbox_fixture.h"

namespace {

using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;

// stat follows links, so a link to a folder counts as a folder; a missing path gives false.
bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class ShareLibraryTest : public orba_test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // One volume lies inside another, for the innermost rule, and flags appear in both decimal and
    // hexadecimal. The comment line is there to show that edits keep it.
    WriteFile("etc/orba/volumes.conf", "# volumes\n/volume1=0\n/usb1=0x4\n/usb1/inner=4\n");
    MakeDirs("volume1");
    MakeDirs("usb1/inner");
  }
};

// Works on the text alone, so it needs no sandbox. A clean path starts with a slash, names
// something below the root, and has no empty, "." or ".." part, no slash at its end and no line
// feed, which would break a table line in two.
TEST(AppliancePath, OnlyCleanAbsolutePathsAreUsed) {
  struct Case {
    const char* path;
    bool clean;
  } cases[] = {
      {"/volume1", true},       {"/volume1/NetBackup", true}, {"/", false},
      {"volume1", false},       {"/volume1/", false},         {"/volume1//x", false},
      {"/volume1/../etc", false}, {"/./volume1", false},      {"/a\nb", false},
      {"/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orba_paths::IsClean(c.path), c.clean) << c.path;
}

// The rows share one tree and run in order: the second and third depend on the share that the
// first one registered.
TEST_F(ShareLibraryTest, DefaultShareCreateRegistersAndMakesTheFolder) {
  struct Case {
    const char* name;
    const char* share;
    const char* path;
    int result;
    unsigned int code;
  } cases[] = {
      {"new", "NetBackup", "/volume1/NetBackup", 0, 0},
      {"again, same path", "NetBackup", "/volume1/NetBackup", 0, 0},
      {"name taken by another path", "NetBackup", "/usb1/NetBackup", -1, KLIBC_ERR_EXISTS},
      {"a file in the way", "Other", "/volume1/file", -1, KLIBC_ERR_EXISTS},
      {"outside every volume", "Other", "/elsewhere/Other", -1, KLIBC_ERR_NO_VOLUME},
      {"the volume itself", "Other", "/volume1", -1, KLIBC_ERR_NO_VOLUME},
      {"parent missing", "Other", "/volume1/no/Other", -1, KLIBC_ERR_NO_FILE},
      {"path leaving the tree", "Other", "/volume1/../../Other", -1, KLIBC_ERR_BAD_PARAMETER},
      {"unsafe name", "a]b", "/volume1/ab", -1, KLIBC_ERR_BAD_PARAMETER},
      {"a link out in its place", "Other", "/volume1/out", -1, KLIBC_ERR_EXISTS},
      {"a link out on its way", "Other", "/volume1/away/Other", -1, KLIBC_ERR_EXISTS},
  };
  WriteFile("volume1/file", "x");
  // Link targets are relative to the link's own folder, so ../outside from volume1 is this folder.
  // "out" stands where the share's folder would be, "away" on the way to it; both paths look clean
  // as text, and only a look at the tree shows that they leave the volume.
  MakeDirs("outside");
  ASSERT_EQ(::symlink("../outside", "volume1/out"), 0);
  ASSERT_EQ(::symlink("../outside", "volume1/away"), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(ORBAShareDefaultShareCreate(c.share, c.path, 0), c.result) << c.name;
    // The error code is compared after failures only; nothing is expected of it after a success.
    if (c.result != 0) {
      EXPECT_EQ(KLIBCErrGet(), c.code) << c.name;
    }
  }
  // A single line: repeating the first call added no second one, and none of the refused calls
  // left an entry.
  EXPECT_EQ(ReadFile("etc/orba/shares.conf"), "NetBackup=/volume1/NetBackup\n");
  EXPECT_TRUE(IsFolder("volume1/NetBackup"));
  EXPECT_FALSE(orba_test::FileExists("elsewhere"));
  EXPECT_FALSE(orba_test::FileExists("outside/Other")) << "made through the link";
}

TEST_F(ShareLibraryTest, ShareGetFillsARecordAndFreeAcceptsNull) {
  PORBASHARE share = nullptr;
  EXPECT_LT(ORBAShareGet("NetBackup", &share), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_SHARE);
  // A failed call leaves the pointer null, so there is no record to release.
  EXPECT_EQ(share, nullptr);
  ORBAShareFree(nullptr);

  // Written directly, past the checks made when a share is created. ShareGet must therefore test
  // the stored path itself and refuse "Bad".
  WriteFile("etc/orba/shares.conf", "NetBackup=/volume1/NetBackup\nBad=/volume1/../x\n");
  ASSERT_EQ(ORBAShareGet("NetBackup", &share), 0);
  ASSERT_NE(share, nullptr);
  EXPECT_STREQ(share->szName, "NetBackup");
  EXPECT_STREQ(share->szPath, "/volume1/NetBackup");
  // The caller owns the record of a successful call and gives it back here.
  ORBAShareFree(share);

  PORBASHARE bad = nullptr;
  EXPECT_LT(ORBAShareGet("Bad", &bad), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
  EXPECT_EQ(bad, nullptr);
}

TEST_F(ShareLibraryTest, ServiceLinkNeedsTheRegisteredPathAndItsFolder) {
  WriteFile("etc/orba/shares.conf", "NetBackup=/volume1/NetBackup\n");
  // Name and path match the table, but the folder is not there yet, and that alone makes the call
  // fail.
  EXPECT_LT(ORBAShareServiceLinkSet("NetBackup", "/volume1/NetBackup"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_FILE);
  MakeDirs("volume1/NetBackup");
  // With the folder made, a path other than the registered one is refused, although it lies on a
  // listed volume.
  EXPECT_LT(ORBAShareServiceLinkSet("NetBackup", "/usb1/NetBackup"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
  EXPECT_LT(ORBAShareServiceLinkSet("Nope", "/volume1/NetBackup"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_SHARE);
  EXPECT_EQ(ORBAShareServiceLinkSet("NetBackup", "/volume1/NetBackup"), 0);
  // Exactly one entry, so the three failed calls before it wrote nothing.
  EXPECT_EQ(ReadFile("etc/orba/share_links.conf"), "NetBackup=/volume1/NetBackup\n");
  // A registered folder that is a link out of its volume is not linked.
  MakeDirs("outside");
  // The target is an existing folder and the path equals the registered one, so the earlier
  // conditions all hold; only the link itself is a reason to refuse.
  ASSERT_EQ(::symlink("../outside", "volume1/Out"), 0);
  WriteFile("etc/orba/shares.conf", "NetBackup=/volume1/NetBackup\nOut=/volume1/Out\n");
  EXPECT_LT(ORBAShareServiceLinkSet("Out", "/volume1/Out"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
  EXPECT_EQ(ReadFile("etc/orba/share_links.conf"), "NetBackup=/volume1/NetBackup\n");
}

// Three kinds of result: 1 with the path in the buffer, 0 when no volume is usable, and negative
// for an error such as a short buffer. An unusable entry is passed over and does not end the
// search.
TEST_F(ShareLibraryTest, VolumeDecisionTakesTheFirstUsableVolume) {
  struct Case {
    const char* name;
    const char* table;
    int result;
    const char* volume;
  } cases[] = {
      {"first listed", "/volume1=0\n/usb1=4\n", 1, "/volume1"},
      {"missing folder skipped", "/gone=0\n/usb1=0x4\n", 1, "/usb1"},
      {"unclean entry ignored", "/../etc=0\n/volume1=0\n", 1, "/volume1"},
      {"flags not a number", "/volume1=usb\n", 0, ""},
      {"none usable", "/gone=0\n", 0, ""},
      {"empty table", "", 0, ""},
  };
  for (const auto& c : cases) {
    WriteFile("etc/orba/volumes.conf", c.table);
    // A known text, so that a write into the buffer by a call that found nothing would show.
    char buffer[64] = "untouched";
    EXPECT_EQ(ORBAVolumeServiceVolumeDecide("NetBackup", buffer, sizeof buffer), c.result)
        << c.name;
    if (c.result == 1) {
      EXPECT_STREQ(buffer, c.volume) << c.name;
    } else {
      // The code is set for the result 0 as well, although that is not a negative return.
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_VOLUME) << c.name;
      EXPECT_STREQ(buffer, "untouched") << c.name;
    }
  }
  // "/volume1" needs nine bytes with its NUL. The call must fail and not hand back a shortened
  // path.
  char small[4];
  WriteFile("etc/orba/volumes.conf", "/volume1=0\n");
  EXPECT_LT(ORBAVolumeServiceVolumeDecide("NetBackup", small, sizeof small), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BUFFER_SMALL);
}

// Volumes match by whole path parts: /volume10/x begins with the letters of /volume1 but is not
// inside it. For /usb1/inner/NetBackup both /usb1 and /usb1/inner match, and the longer one wins.
TEST_F(ShareLibraryTest, VolumePathParseFindsTheInnermostVolume) {
  struct Case {
    const char* path;
    int result;
    const char* volume;
    uint32_t flags;
  } cases[] = {
      {"/volume1/NetBackup", 0, "/volume1", 0},
      {"/volume1", 0, "/volume1", 0},
      {"/usb1/a/b", 0, "/usb1", 4},
      {"/usb1/inner/NetBackup", 0, "/usb1/inner", 4},
      {"/volume10/x", -1, "", 0},
      {"/elsewhere", -1, "", 0},
  };
  for (const auto& c : cases) {
    VolumePathInfo info;
    // Zeroed for each row, so the rows that fail can expect an empty path and flags 0, which shows
    // that a failure fills nothing in.
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(VolumePathParseEx(c.path, &info), c.result) << c.path;
    EXPECT_STREQ(info.szVolumePath, c.volume) << c.path;
    EXPECT_EQ(info.flags, c.flags) << c.path;
  }
}

TEST_F(ShareLibraryTest, ShareRepositoryIsTheListedVolumesFolder) {
  char buffer[64] = "";
  EXPECT_EQ(ORBAShareBinPathGet("/volume1", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "/volume1");
  // The volume is still in the table, but without its folder it counts as no volume.
  orba_test::RemoveTree("volume1");
  EXPECT_LT(ORBAShareBinPathGet("/volume1", buffer, sizeof buffer), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_VOLUME);
  EXPECT_LT(ORBAShareBinPathGet("/unlisted", buffer, sizeof buffer), 0);
}

TEST_F(ShareLibraryTest, VolumeServiceMapEntriesComeAndGo) {
  VolumePathInfo info;
  std::memset(&info, 0, sizeof info);
  ASSERT_EQ(VolumePathParseEx("/usb1/NetBackup", &info), 0);
  ASSERT_EQ(ORBAServiceVolumeRegister("netbkp", &info, 0), 0);
  // The same registration again succeeds and leaves one line, not two.
  ASSERT_EQ(ORBAServiceVolumeRegister("netbkp", &info, 0), 0);
  EXPECT_EQ(ReadFile("etc/orba/volume_services.conf"), "netbkp=/usb1\n");
  // The caller's structure is not taken at its word: Register checks the path against the volume
  // table, so a changed path fails.
  std::strcpy(info.szVolumePath, "/unlisted");
  EXPECT_LT(ORBAServiceVolumeRegister("netbkp", &info, 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NO_VOLUME);
  EXPECT_EQ(ORBAServiceVolumeUnregister("netbkp", 0), 0);
  EXPECT_EQ(ReadFile("etc/orba/volume_services.conf"), "");
  EXPECT_EQ(ORBAServiceVolumeUnregister("netbkp", 0), 0) << "no entry: success";
}

TEST_F(ShareLibraryTest, AdministeredVolumesKeepTheTablesOtherLines) {
  // A new volume gets its folder as well as a line, and the line goes to the end of the table.
  ASSERT_EQ(orba_shares::AddVolume("/volume2", 0x4), 0);
  EXPECT_TRUE(IsFolder("volume2"));
  // /volume1 is listed with flags 0, so this changes its line where it stands. The other lines
  // keep their own spelling: /usb1/inner=4 does not become 0x4.
  ASSERT_EQ(orba_shares::AddVolume("/volume1", 0x4), 0);
  EXPECT_EQ(ReadFile("etc/orba/volumes.conf"),
            "# volumes\n/volume1=0x4\n/usb1=0x4\n/usb1/inner=4\n/volume2=0x4\n");
  // The result tells what happened: 1 for an entry removed, 0 for none found, which is not an
  // error.
  EXPECT_EQ(orba_shares::RemoveVolume("/usb1/inner"), 1);
  EXPECT_EQ(orba_shares::RemoveVolume("/usb1/inner"), 0);
  EXPECT_LT(orba_shares::AddVolume("/volume1/../x", 0), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
  std::vector<orba_shares::Volume> volumes;
  ASSERT_EQ(orba_shares::ReadVolumes(&volumes), 0);
  ASSERT_EQ(volumes.size(), 3u);
  // Reading keeps the table's order: after the removal /volume1, /usb1 and /volume2 are left, so
  // the new one has index 2.
  EXPECT_EQ(volumes[2].path, "/volume2");
  EXPECT_EQ(volumes[2].flags, 0x4u);
}

TEST_F(ShareLibraryTest, TableValuesNeverAddALine) {
  // Stored as it is, this value would read back as a second entry, b=c. An equals sign in the key
  // would move the split between key and value, and a leading # would turn the entry into a
  // comment.
  EXPECT_LT(orba_tables::Set("etc/orba/t.conf", "key", "a\nb=c"), 0);
  EXPECT_LT(orba_tables::Set("etc/orba/t.conf", "k=x", "v"), 0);
  EXPECT_LT(orba_tables::Set("etc/orba/t.conf", "#k", "v"), 0);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAMETER);
  // The refusal comes before the file is touched: it is not even created.
  EXPECT_FALSE(orba_test::FileExists("etc/orba/t.conf"));
}

// A change in two steps is invisible until committed, and one dropped
// uncommitted leaves the file and its folder as they were.
TEST_F(ShareLibraryTest, APreparedSetChangesTheTableOnlyWhenCommitted) {
  const char kTable[] = "etc/orba/t.conf";
  WriteFile(kTable, "# kept\nrsyncd=no\n");
  // Sorted, because readdir promises no order and the two lists are compared element by element.
  auto folder_entries = [] {
    std::vector<std::string> names;
    DIR* dir = ::opendir("etc/orba");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) names.push_back(entry->d_name);
    if (dir) ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken before the first Prepare, so it holds no lock file or temporary file yet.
  const std::vector<std::string> before = folder_entries();
  {
    // Leaves scope without a commit; its destructor has to clear away whatever Prepare made.
    orba_tables::PreparedSet dropped;
    ASSERT_EQ(dropped.Prepare(kTable, "rsyncd", "yes"), 0);
    EXPECT_EQ(ReadFile(kTable), "# kept\nrsyncd=no\n") << "not in place before the commit";
  }
  EXPECT_EQ(ReadFile(kTable), "# kept\nrsyncd=no\n");
  std::vector<std::string> after = folder_entries();
  // The lock file may stay behind after an edit, so it is taken out before the comparison; any
  // other new name is a failure.
  after.erase(std::remove(after.begin(), after.end(), "t.conf.lock"), after.end());
  EXPECT_EQ(after, before) << "no temporary file is left behind";

  orba_tables::PreparedSet kept;
  ASSERT_EQ(kept.Prepare(kTable, "rsyncd", "yes"), 0);
  ASSERT_EQ(kept.Commit(), 0);
  EXPECT_EQ(ReadFile(kTable), "# kept\nrsyncd=yes\n");
  // The first commit used up the prepared change, so there is nothing left to put in place.
  EXPECT_LT(kept.Commit(), 0) << "a commit puts one change in place";

  orba_tables::PreparedSet same;  // the file says so already: nothing is written
  ASSERT_EQ(same.Prepare(kTable, "rsyncd", "yes"), 0);
  // Succeeds without a write, unlike the second commit above: here a Prepare came first, and it
  // found the wanted value already there.
  EXPECT_EQ(same.Commit(), 0);
  EXPECT_EQ(ReadFile(kTable), "# kept\nrsyncd=yes\n");
  // The rules for values hold here as in Set, and they are checked in Prepare, before there is
  // anything to commit.
  EXPECT_LT(orba_tables::PreparedSet().Prepare(kTable, "rsyncd", "a\nb=c"), 0);
}

}  // namespace
