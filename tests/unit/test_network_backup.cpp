// The network backup API: what get reports from the stored values, and what
// set does for each stored state and request: the exact platform calls in
// their order, the answer, the message of every failure, and the shared
// folder's provisioning. Service starts, stops and restarts answer through
// the seam here, so no daemon runs; the daemon itself is covered by the
// service manager's tests and the end-to-end test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "api/handlers.h"
#include "appliance/services/service_manager.h"
#include "appliance/system/platform_seam.h"
#include "appliance/system/port_number.h"
#include "klibc.h"
#include "support/sandbox_fixture.h"
#include "support/syslog_capture.h"

namespace {

using orba_test::MakeDirs;
using orba_test::ReadFile;
using orba_test::WriteFile;
using Calls = std::vector<std::string>;

// The failure test looks for this file part and for the message text separately, because the
// source line number stands between them; expected messages therefore hold no line number of the
// handler's file.
const char kPrefix[] = "ORBA.Backup.Service.NetworkBackup.cpp:";

// The stored state that set reads before it decides anything. Call() checks these three and cuts
// them off, so the expected sequences below start after them. Sequences are compared as whole
// vectors, so order and repeats count.
const Calls kReads = {"KLIBServiceIsEnabled(rsyncd)", "KLIBCFileGetKeyValue(rsync_sshd_port)",
                      "KLIBCFileGetKeyValue(rsync_account)"};
// A port that differs from the stored one: first the conflict test, then the write. A port equal
// to the stored one makes the first call alone.
const Calls kPortWrite = {"WebUtils::IsPortConflict(ssh)", "KLIBCINFOSetKeyValue(rsync_sshd_port)"};
// Expected when the requested account switch differs from the stored one; unlike the port, it
// needs no test before the write.
const Calls kAccountWrite = {"KLIBCINFOSetKeyValue(rsync_account)"};
// Provisioning when the lookup finds no share: a volume is decided, its share path fetched and the
// folder created. The free at the end is expected although the lookup found nothing, and no
// service link is set.
const Calls kCreateShare = {"ORBAShareGet(NetBackup)", "ORBAVolumeServiceVolumeDecide(NetBackup)",
                            "ORBAShareBinPathGet", "ORBAShareDefaultShareCreate(NetBackup)",
                            "ORBAShareFree"};
// Provisioning when the share is already there: it is linked, and the volume comes from parsing
// the share's own path, so neither a volume decision nor a creation takes place.
const Calls kExistingShare = {"ORBAShareGet(NetBackup)", "ORBAShareServiceLinkSet(NetBackup)",
                              "VolumePathParseEx", "ORBAShareFree"};
// The share resource is registered after the start. The capability question comes last: on a yes,
// VolumePathParseEx follows, and for a USB volume the entry in the service map; on a no, the
// sequence ends here.
const Calls kStart = {"KLIBServiceStart(rsyncd)", "KLIBServiceShareRegister(rsyncd)",
                      "KLIBCSupportGet(support_usb_volume)"};
// Turning off mirrors the start and touches no shared folder. With USB support the removal from
// the service map follows.
const Calls kOff = {"KLIBServiceStop(rsyncd)", "KLIBServiceShareUnregister(rsyncd)",
                    "KLIBCSupportGet(support_usb_volume)"};
// Turning on with no share yet: five provisioning calls, then three for the start. It is built at
// static initialization from the two lists above, so it must stay below them in this file; placed
// earlier, it would read vectors not yet constructed.
const Calls kOn = [] {
  Calls on = kCreateShare;
  on.insert(on.end(), kStart.begin(), kStart.end());
  return on;
}();

// Chains expected sequences in the order given: Join({kPortWrite, kOff}) is 2 + 3 = 5 calls, with
// the port written before the stop.
Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The path is relative to the current directory. A missing path and a regular file both give
// false.
bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A free function because the arrange steps of the failure table are plain function pointers and
// have no fixture object to call.
void SupportUsb() { WriteFile("etc/orba/support.conf", "support_usb_volume=yes\n"); }

// The text must be valid JSON: the parser's result is not checked, so a typo in a table row would
// only show as an unexpected request.
Json::Value ParseParams(const std::string& text) {
  Json::Value params;
  Json::Reader().parse(text, params);
  return params;
}

// The answer of one handler call together with the platform calls it made. The count of outcomes
// lets the tests check that a handler answers exactly once.
struct Outcome {
  int outcomes;
  bool success;
  int code;
  Json::Value data;
  Calls calls;  // after the reads that every set makes first
};

// State is arranged as configuration files in the sandbox, the handler runs through Call(), and
// the tests then compare the answer, the recorded calls and the files left behind.
class NetworkBackupTest : public orba_test::SandboxTest {
 protected:
  // The base runs first, because the files written here belong in the sandbox it sets up.
  void SetUp() override {
    SandboxTest::SetUp();
    StoreVolumes("/volume1=0\n");
    // The asking service holds these ports itself, so they never conflict.
    WriteFile("etc/orba/ports.conf", "ssh=22,2222,2223\nftp=2121\n");
    // A fault with result 0 makes the call answer success without starting or stopping a daemon,
    // and it is still recorded. A test that injects another result for the same name later
    // overrides this default.
    for (const char* call : {"KLIBServiceStart", "KLIBServiceStop", "KLIBServiceRestart"})
      orba_seam::InjectFault(call, 0, 0);
  }
  // The reverse order of SetUp: started services are stopped before the base class takes its part
  // down.
  void TearDown() override {
    ServiceManagerStopStarted();
    SandboxTest::TearDown();
  }

  // Both folders are made whatever the table lists, so a listed volume without a folder needs a
  // different name, such as "/gone".
  void StoreVolumes(const std::string& table) {
    WriteFile("etc/orba/volumes.conf", table);
    for (const char* volume : {"volume1", "usb1"}) MakeDirs(volume);
  }
  // Sets what KLIBServiceIsEnabled answers, and so whether set sees a change of state or a service
  // that stays as it is.
  void StoreServiceOn(bool on) {
    WriteFile("etc/orba/services.conf", on ? "rsyncd=yes\n" : "rsyncd=no\n");
  }
  // Empty content writes nothing and does not remove an earlier file; a test that loops over cases
  // has to remove it itself.
  void StoreInfo(const std::string& content) {
    if (!content.empty()) WriteFile("etc/orbainfo.conf", content);
  }

  // Parsing is done before recording starts, so the list holds the handler's own calls. Example:
  // set on a stopped service with a new port records five calls; the three reads are checked and
  // removed, and the two of kPortWrite remain for the caller to compare.
  Outcome Call(APIHandler handler, const std::string& params) {
    ORBA::APIRequest request(ParseParams(params));
    ORBA::APIResponse response;
    orba_seam::RecordCalls(true);
    handler(&request, &response);
    orba_seam::RecordCalls(false);
    Calls calls = orba_seam::Calls();
    Outcome outcome{response.OutcomeCount(), response.IsSuccess(), response.ErrorCode(),
                    response.Data(), {}};
    // The size test keeps the iterators below within the vector. A set that made fewer than three
    // calls keeps its whole list, so the difference shows in the caller's comparison.
    if (handler == NetworkBackupSet_v1 && calls.size() >= kReads.size()) {
      EXPECT_EQ(Calls(calls.begin(), calls.begin() + kReads.size()), kReads);
      outcome.calls.assign(calls.begin() + kReads.size(), calls.end());
    } else {
      outcome.calls = calls;
    }
    return outcome;
  }

  // Reads the stored state back through the API, so the tests of set compare what a client would
  // see. It returns the data alone and does not check for success.
  Json::Value Get() { return Call(NetworkBackupGet_v1, "{}").data; }
};

// ---- get -------------------------------------------------------------------

TEST_F(NetworkBackupTest, GetReportsStoredValuesAndDefaults) {
  // The port is reported as the stored text without being judged, hence "ssh!" comes back
  // unchanged, and "22" stands in for a missing key. The account switch is on for exactly "yes":
  // upper case, a tail or an empty value all read as off.
  struct Case {
    const char* name;
    const char* info;  // orbainfo.conf, "" for none
    bool service_on;
    const char* port;
    bool accounts;
  } cases[] = {
      {"no file", "", false, "22", false},
      {"no keys", "other=1\n", true, "22", false},
      {"stored port and yes", "rsync_sshd_port=2222\nrsync_account=yes\n", false, "2222", true},
      {"port not a number", "rsync_sshd_port=ssh!\n", false, "ssh!", false},
      {"no", "rsync_account=no\n", false, "22", false},
      {"upper case", "rsync_account=YES\n", false, "22", false},
      {"yes with a tail", "rsync_account=yes please\n", false, "22", false},
      {"empty value", "rsync_account=\n", false, "22", false},
  };
  for (const auto& c : cases) {
    // StoreInfo writes nothing for "", so without this the content of the previous case would
    // remain for a "no file" case.
    orba_test::RemoveTree("etc/orbainfo.conf");
    StoreInfo(c.info);
    StoreServiceOn(c.service_on);
    Outcome got = Call(NetworkBackupGet_v1, "{}");
    ASSERT_EQ(got.outcomes, 1) << c.name;
    ASSERT_TRUE(got.success) << c.name;
    // Tested separately because asString would also turn a JSON number into text and hide a change
    // of type.
    ASSERT_TRUE(got.data["rsync_sshd_port"].isString()) << c.name;
    EXPECT_EQ(got.data["rsync_sshd_port"].asString(), c.port) << c.name;
    // Comparing whole Json values checks the type as well: an integer 1 or the text "yes" would
    // not equal true.
    EXPECT_EQ(got.data["enable"], Json::Value(c.service_on)) << c.name;
    EXPECT_EQ(got.data["enable_rsync_account"], Json::Value(c.accounts)) << c.name;
    EXPECT_EQ(got.data["enable_custom_config"], Json::Value(false)) << c.name;
    // Guards against extra fields: the answer has the four checked above and no other.
    EXPECT_EQ(got.data.size(), 4u) << c.name;
  }
}

// The stored key "enable" is there to mislead: the answer has to stay false because the service
// manager says the service is off.
TEST_F(NetworkBackupTest, GetTakesEnableFromTheServiceManagerAlone) {
  StoreInfo("rsync_account=yes\nenable=yes\n");
  StoreServiceOn(false);
  EXPECT_FALSE(Get()["enable"].asBool());
  // Any non-zero answer counts as on, a failure included.
  orba_seam::InjectFault("KLIBServiceIsEnabled", -1, KLIBC_ERR_IO);
  Outcome got = Call(NetworkBackupGet_v1, "{}");
  EXPECT_TRUE(got.success);
  EXPECT_TRUE(got.data["enable"].asBool());
  EXPECT_TRUE(orba_test::LogLines().empty());
}

// ---- set: the lifecycle ----------------------------------------------------

struct LifecycleCase {
  // Becomes part of the test's name, so it must be unique in its table and made of letters, digits
  // and underscores.
  const char* name;
  bool service_on;
  // Empty leaves the file unwritten, which means port 22 and the account switch off.
  const char* info;    // orbainfo.conf before the call
  // An absent "enable" counts as false, so "{}" turns a running service off, while an absent port
  // or account switch leaves the stored value alone.
  const char* params;  // JSON
  Calls calls;         // after the reads
  const char* port;    // stored afterwards, as get reports it
  bool accounts;
};

// GoogleTest finds this function by the argument's type; without it a failing row would be shown
// as the raw bytes of the struct.
void PrintTo(const LifecycleCase& c, std::ostream* out) { *out << c.name; }

class NetworkBackupLifecycleTest : public NetworkBackupTest,
                                   public ::testing::WithParamInterface<LifecycleCase> {};

// Compares the complete call list, so an additional restart or a repeated write fails a row just
// as a missing call does.
TEST_P(NetworkBackupLifecycleTest, MakesExactlyTheCallsTheStateNeeds) {
  const LifecycleCase& c = GetParam();
  StoreServiceOn(c.service_on);
  StoreInfo(c.info);
  Outcome set = Call(NetworkBackupSet_v1, c.params);
  EXPECT_EQ(set.outcomes, 1);
  EXPECT_TRUE(set.success) << "code " << set.code;
  EXPECT_TRUE(set.data.isNull());
  EXPECT_EQ(set.calls, c.calls);
  // The calls of set were already copied into the outcome, so the reads this makes do not disturb
  // them.
  Json::Value after = Get();
  EXPECT_EQ(after["rsync_sshd_port"].asString(), c.port);
  EXPECT_EQ(after["enable_rsync_account"].asBool(), c.accounts);
  EXPECT_TRUE(orba_test::LogLines().empty());
}

// The rows cross the stored state with the requested one. A new port on a running service costs
// one restart: 2 + 1 calls. Together with turning on it costs none, because the port is written
// before the start: 2 + 8 calls. The account switch alone does not restart a running service. With
// several changes the order is port, account, service.
INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkBackupLifecycleTest,
    ::testing::Values(
        LifecycleCase{"OffStaysOffWithoutParameters", false, "", "{}", {}, "22", false},
        LifecycleCase{"OffStaysOffWithNewPort", false, "",
                      R"({"enable":false,"rsync_sshd_port":"2222"})", kPortWrite, "2222", false},
        LifecycleCase{"OffTurnsOn", false, "", R"({"enable":true})", kOn, "22", false},
        LifecycleCase{"OffTurnsOnWithNewPortStartsAndDoesNotRestart", false, "",
                      R"({"enable":true,"rsync_sshd_port":"2222"})", Join({kPortWrite, kOn}),
                      "2222", false},
        LifecycleCase{"OnStaysOnWithDefaultPortGiven", true, "",
                      R"({"enable":true,"rsync_sshd_port":"22"})",
                      {"WebUtils::IsPortConflict(ssh)"}, "22", false},
        LifecycleCase{"OnStaysOnWithStoredPortGiven", true, "rsync_sshd_port=2222\n",
                      R"({"enable":true,"rsync_sshd_port":"2222"})",
                      {"WebUtils::IsPortConflict(ssh)"}, "2222", false},
        LifecycleCase{"OnStaysOnWithNewPortRestartsOnce", true, "",
                      R"({"enable":true,"rsync_sshd_port":"2223"})",
                      Join({kPortWrite, {"KLIBServiceRestart(rsyncd)"}}), "2223", false},
        LifecycleCase{"OnTurnsOffWithoutParameters", true, "", "{}", kOff, "22", false},
        LifecycleCase{"OnTurnsOffWithNewPort", true, "",
                      R"({"enable":false,"rsync_sshd_port":"2222"})", Join({kPortWrite, kOff}),
                      "2222", false},
        LifecycleCase{"AccountSwitchWrittenWithoutRestart", true, "rsync_account=no\n",
                      R"({"enable":true,"enable_rsync_account":true})", kAccountWrite, "22",
                      true},
        LifecycleCase{"AccountSwitchOffWritesNo", false, "rsync_account=yes\n",
                      R"({"enable_rsync_account":false})", kAccountWrite, "22", false},
        LifecycleCase{"AccountSwitchEqualWritesNothing", false, "rsync_account=yes\n",
                      R"({"enable_rsync_account":true})", {}, "22", true},
        LifecycleCase{"AccountSwitchAbsentLeavesStoredValue", false, "rsync_account=yes\n",
                      "{}", {}, "22", true},
        LifecycleCase{"PortThenAccountThenService", false, "",
                      R"({"enable":true,"rsync_sshd_port":"2222","enable_rsync_account":true})",
                      Join({kPortWrite, kAccountWrite, kOn}), "2222", true}),
    [](const ::testing::TestParamInfo<LifecycleCase>& info) { return info.param.name; });

// The switch is written only when it differs from the stored value, so the order matters: the
// second request finds "yes" stored and therefore has to write "no".
TEST_F(NetworkBackupTest, TurningOnWritesTheAccountKeyValues) {
  Call(NetworkBackupSet_v1, R"({"enable_rsync_account":true})");
  EXPECT_NE(ReadFile("etc/orbainfo.conf").find("rsync_account=yes"), std::string::npos);
  Call(NetworkBackupSet_v1, R"({"enable_rsync_account":false})");
  EXPECT_NE(ReadFile("etc/orbainfo.conf").find("rsync_account=no"), std::string::npos);
}

TEST_F(NetworkBackupTest, UsbVolumesEnterTheServiceInTheVolumeServiceMap) {
  struct Case {
    const char* name;
    const char* volumes;
    bool service_on;
    const char* params;
    Calls calls;
    const char* map;  // volume_services.conf afterwards
  } cases[] = {
      {"internal volume: no entry", "/volume1=0\n", false, R"({"enable":true})",
       Join({kOn, {"VolumePathParseEx"}}), ""},
      {"USB volume: entry", "/usb1=0x4\n", false, R"({"enable":true})",
       Join({kOn, {"VolumePathParseEx", "ORBAServiceVolumeRegister(netbkp)"}}), "netbkp=/usb1\n"},
      {"off: entry removed", "/usb1=0x4\n", true, "{}",
       Join({kOff, {"ORBAServiceVolumeUnregister(netbkp)"}}), ""},
  };
  // Holds for the three cases; without it each sequence would end at the KLIBCSupportGet call that
  // closes kOn and kOff.
  SetCapability("support_usb_volume", true);
  for (const auto& c : cases) {
    // Each case has to start without a share and without a map. Otherwise the second case would
    // find the share the first one created and make the calls of kExistingShare instead of kOn.
    for (const char* file : {"etc/orba/shares.conf", "etc/orba/volume_services.conf"})
      orba_test::RemoveTree(file);
    for (const char* share : {"volume1/NetBackup", "usb1/NetBackup"}) orba_test::RemoveTree(share);
    StoreVolumes(c.volumes);
    StoreServiceOn(c.service_on);
    Outcome set = Call(NetworkBackupSet_v1, c.params);
    EXPECT_TRUE(set.success) << c.name << ": code " << set.code;
    EXPECT_EQ(set.calls, c.calls) << c.name;
    EXPECT_EQ(ReadFile("etc/orba/volume_services.conf"), c.map) << c.name;
  }
}

// ---- set: the shared folder ------------------------------------------------

TEST_F(NetworkBackupTest, MissingShareIsCreatedOnTheDecidedVolumeWithoutALink) {
  // The decision has to pass over the first entry and take "/volume1", the first one that has a
  // folder; the USB volume behind it is not chosen.
  StoreVolumes("/gone=0\n/volume1=0\n/usb1=0x4\n");  // "/gone" has no folder
  Outcome set = Call(NetworkBackupSet_v1, R"({"enable":true})");
  ASSERT_TRUE(set.success) << set.code;
  EXPECT_EQ(set.calls, kOn);
  EXPECT_EQ(ReadFile("etc/orba/shares.conf"), "NetBackup=/volume1/NetBackup\n");
  EXPECT_TRUE(IsFolder("volume1/NetBackup"));
  EXPECT_EQ(orba_seam::CallCount("ORBAShareServiceLinkSet"), 0);
  EXPECT_EQ(ReadFile("etc/orba/share_links.conf"), "");
}

TEST_F(NetworkBackupTest, ExistingShareIsLinkedAndItsVolumeParsed) {
  SetCapability("support_usb_volume", true);
  StoreVolumes("/volume1=0\n/usb1=0x4\n");
  // The share lies one folder down and not on the first listed volume. The map entry must
  // therefore be "/usb1", taken from the share's path, and neither "/usb1/backups" nor "/volume1",
  // while the link keeps the full share path.
  MakeDirs("usb1/backups/NetBackup");
  WriteFile("etc/orba/shares.conf", "NetBackup=/usb1/backups/NetBackup\n");
  Outcome set = Call(NetworkBackupSet_v1, R"({"enable":true})");
  ASSERT_TRUE(set.success) << set.code;
  EXPECT_EQ(set.calls, Join({kExistingShare, kStart,
                             {"VolumePathParseEx", "ORBAServiceVolumeRegister(netbkp)"}}));
  EXPECT_EQ(ReadFile("etc/orba/share_links.conf"), "NetBackup=/usb1/backups/NetBackup\n");
  EXPECT_EQ(ReadFile("etc/orba/volume_services.conf"), "netbkp=/usb1\n");
}

// The share is both listed and on disk, yet the failed lookup leads to the creation path. That
// still succeeds, because an existing folder does not stand in the way as a regular file does.
TEST_F(NetworkBackupTest, FailedShareLookupCountsAsMissing) {
  MakeDirs("volume1/NetBackup");
  WriteFile("etc/orba/shares.conf", "NetBackup=/volume1/NetBackup\n");
  orba_seam::InjectFault("ORBAShareGet", -1, KLIBC_ERR_IO);
  Outcome set = Call(NetworkBackupSet_v1, R"({"enable":true})");
  EXPECT_TRUE(set.success) << set.code;
  EXPECT_EQ(set.calls, kOn);
}

// ---- set: failures ---------------------------------------------------------

struct FailureCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. It runs after
  // SetUp and after the service state is stored, and may override both.
  void (*arrange)();
  bool service_on;
  const char* params;
  int code;           // 0: success
  const char* log;    // the message after "<file>:<line> ", nullptr for none
  int stage;          // 0: no share provisioning; 1: it fails; 2: it passes
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class NetworkBackupFailureTest : public NetworkBackupTest,
                                 public ::testing::WithParamInterface<FailureCase> {};

// The stage of a row yields two expected counts. StartFails, for example, has stage 2: the share
// was provisioned and freed once, and the start was tried once, although it failed.
TEST_P(NetworkBackupFailureTest, AnswersAndLogsTheFailure) {
  const FailureCase& c = GetParam();
  StoreServiceOn(c.service_on);
  c.arrange();
  Outcome set = Call(NetworkBackupSet_v1, c.params);
  EXPECT_EQ(set.outcomes, 1);
  EXPECT_EQ(set.success, c.code == 0);
  EXPECT_EQ(set.code, c.code);
  EXPECT_TRUE(set.data.isNull());
  // Prefix and message are looked for separately, but since exactly one line may be logged, both
  // must be in that same line.
  if (c.log != nullptr) {
    EXPECT_TRUE(orba_test::LogContains(std::string(kPrefix), LOG_ERR));
    EXPECT_TRUE(orba_test::LogContains(c.log, LOG_ERR)) << "log lines: " << [] {
      std::string all;
      for (const auto& line : orba_test::LogLines()) all += line.text + "\n";
      return all;
    }();
    EXPECT_EQ(orba_test::LogLines().size(), 1u);
  } else {
    EXPECT_TRUE(orba_test::LogLines().empty());
  }
  // The share is freed once whenever it was looked up, also when provisioning fails halfway.
  EXPECT_EQ(orba_seam::CallCount("ORBAShareFree"), c.stage > 0 ? 1 : 0);
  // Only a provisioned share lets the service start.
  EXPECT_EQ(orba_seam::CallCount("KLIBServiceStart"), c.stage == 2 ? 1 : 0);
}

// The test calls arrange without a null check, so a row with nothing to prepare still needs a
// function.
void NoArrangement() {}

// In these rows 6704 answers a refused port, 6708 a failed volume decision, 6709 a missing
// repository path or a file in the folder's place, and 117 the other failures. Messages that quote
// a platform error end before its line number. The file named there tells an injected fault
// (platform_seam.cpp) from one that really arose in share_library.cpp.
INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkBackupFailureTest,
    ::testing::Values(
        FailureCase{"PortWriteFails",
                    [] { orba_seam::InjectFault("KLIBCINFOSetKeyValue", -1, KLIBC_ERR_IO); },
                    false, R"({"rsync_sshd_port":"2222"})", 117,
                    "set key [rsync_sshd_port] value [2222] error. ", 0},
        FailureCase{"AccountWriteFails",
                    [] { orba_seam::InjectFault("KLIBCINFOSetKeyValue", -1, KLIBC_ERR_IO); },
                    false, R"({"enable_rsync_account":true})", 117,
                    "set key [rsync_account] value [yes] error. ", 0},
        FailureCase{"RestartFails",
                    [] { orba_seam::InjectFault("KLIBServiceRestart", -1, KLIBC_ERR_SERVICE); },
                    true, R"({"enable":true,"rsync_sshd_port":"2222"})", 117,
                    "Failed to KLIBServiceRestart(rsyncd) [0x1200 platform_seam.cpp:", 0},
        FailureCase{"StartFails",
                    [] { orba_seam::InjectFault("KLIBServiceStart", -1, KLIBC_ERR_SERVICE); },
                    false, R"({"enable":true})", 117,
                    "Failed to KLIBServiceStart(rsyncd) [0x1200 platform_seam.cpp:", 2},
        FailureCase{"ShareRegisterFails",
                    [] { orba_seam::InjectFault("KLIBServiceShareRegister", 1, KLIBC_ERR_IO); },
                    false, R"({"enable":true})", 117,
                    "Failed to register share resource (3) to service (rsyncd)", 2},
        FailureCase{"VolumeParseFails",
                    [] {
                      // With USB support off the volume would not be parsed after the start, and
                      // the injected fault would never be met.
                      SupportUsb();
                      orba_seam::InjectFault("VolumePathParseEx", -1, KLIBC_ERR_NO_VOLUME);
                    },
                    false, R"({"enable":true})", 117,
                    "VolumePathParseEx[/volume1]: [0x1300 platform_seam.cpp:", 2},
        FailureCase{"ServiceMapRegisterFails",
                    [] {
                      // The fault is reached only if support is on and the volume is marked 0x4;
                      // an internal volume is parsed but not registered.
                      SupportUsb();
                      orba_test::WriteFile("etc/orba/volumes.conf", "/volume1=0x4\n");
                      orba_seam::InjectFault("ORBAServiceVolumeRegister", -1, KLIBC_ERR_IO);
                    },
                    false, R"({"enable":true})", 117, "Fail to register service map of [netbkp]",
                    2},
        FailureCase{"StopFails",
                    [] { orba_seam::InjectFault("KLIBServiceStop", -1, KLIBC_ERR_SERVICE); },
                    true, "{}", 117, "Failed to KLIBServiceStop(rsyncd) [0x1200 platform_seam.cpp:",
                    0},
        FailureCase{"ShareUnregisterFails",
                    [] { orba_seam::InjectFault("KLIBServiceShareUnregister", -1, KLIBC_ERR_IO); },
                    true, "{}", 117,
                    "Failed to unregister share resource (3) to service (rsyncd)", 0},
        FailureCase{"ServiceMapUnregisterFailsYetSucceeds",
                    [] {
                      // Support must be on for the unregistration to be tried at all. Its failure
                      // is logged, but the answer remains a success with code 0.
                      SupportUsb();
                      orba_seam::InjectFault("ORBAServiceVolumeUnregister", -1, KLIBC_ERR_IO);
                    },
                    true, "{}", 0, "Fail to unregister service map of [netbkp]", 0},
        FailureCase{"PortConflictBeforeAnyWrite", NoArrangement, false,
                    R"({"enable":true,"rsync_sshd_port":"2121","enable_rsync_account":true})",
                    6704, nullptr, 0},
        FailureCase{"PortReadUpToTheFirstNonDigit",
                    [] { orba_test::WriteFile("etc/orba/ports.conf", "ftp=2121\n"); }, false,
                    R"({"rsync_sshd_port":" +2121abc"})", 6704, nullptr, 0},
        // The conflict test comes before the text is judged: a text too long
        // for a port still answers for the port it names, unlogged.
        FailureCase{"LongTextNamingATakenPortIsAConflict",
                    [] { orba_test::WriteFile("etc/orba/ports.conf", "ftp=2121\n"); }, false,
                    R"({"rsync_sshd_port":"2121abcdefghijklmnop"})", 6704, nullptr, 0},
        FailureCase{"PortWithoutDigitsIsPortZero", NoArrangement, false,
                    R"({"rsync_sshd_port":"abc"})", 6704, nullptr, 0},
        // Beyond int, the number stays out of range: cut to 32 bits it would
        // be tested as port 22, which ssh holds itself.
        FailureCase{"PortBeyondIntIsNoSmallPort",
                    [] { orba_test::WriteFile("etc/orba/ports.conf", "ssh=22\n"); }, false,
                    R"({"rsync_sshd_port":"4294967318"})", 6704, nullptr, 0},
        FailureCase{"NoVolumeListed",
                    [] { orba_test::WriteFile("etc/orba/volumes.conf", "# none yet\n"); }, false,
                    R"({"enable":true})", 6708,
                    "ORBAVolumeServiceVolumeDecide(NetBackup)[0x1300 share_library.cpp:", 1},
        FailureCase{"ShareRepositoryPathMissing",
                    [] { orba_seam::InjectFault("ORBAShareBinPathGet", -1, KLIBC_ERR_NO_VOLUME); },
                    false, R"({"enable":true})", 6709,
                    "Fail to get share repo path of volume [/volume1]", 1},
        FailureCase{"ShareCreateFindsAFileInTheWay",
                    [] { orba_test::WriteFile("volume1/NetBackup", "not a folder"); }, false,
                    R"({"enable":true})", 6709,
                    "ORBAShareDefaultShareCreate(NetBackup): [0x0B00 share_library.cpp:", 1},
        FailureCase{"ShareCreateFailsOtherwise",
                    [] {
                      // The same call as in the row above fails with another error, and the answer
                      // changes from 6709 to 117: the code depends on the kind of error, not just
                      // on the step.
                      orba_seam::InjectFault("ORBAShareDefaultShareCreate", -1, KLIBC_ERR_IO);
                    },
                    false, R"({"enable":true})", 117,
                    "ORBAShareDefaultShareCreate(NetBackup): [0x0300 platform_seam.cpp:", 1},
        FailureCase{"ShareLinkFailsForAMissingFolder",
                    [] {
                      // The share is listed, but its folder is never made, so the link step fails
                      // before any volume is parsed.
                      orba_test::WriteFile("etc/orba/shares.conf",
                                           "NetBackup=/volume1/NetBackup\n");
                    },
                    false, R"({"enable":true})", 117, "Fail to set service link for [NetBackup]",
                    1},
        FailureCase{"ShareVolumeUnknown",
                    [] {
                      // The folder exists, so the link step passes; "/outside" is not a listed
                      // volume, so parsing the path is what fails.
                      orba_test::MakeDirs("outside/NetBackup");
                      orba_test::WriteFile("etc/orba/shares.conf",
                                           "NetBackup=/outside/NetBackup\n");
                    },
                    false, R"({"enable":true})", 117,
                    "Fail to parse volume path of [/outside/NetBackup]", 1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The request would also change the account switch and start the service. The single call and the
// unchanged file show that the conflict test comes before both.
TEST_F(NetworkBackupTest, PortConflictWritesNothingAndTouchesNoService) {
  StoreInfo("rsync_account=no\n");
  Outcome set = Call(NetworkBackupSet_v1,
                     R"({"enable":true,"rsync_sshd_port":"2121","enable_rsync_account":true})");
  EXPECT_EQ(set.code, 6704);
  EXPECT_EQ(set.calls, Calls{"WebUtils::IsPortConflict(ssh)"});
  EXPECT_EQ(ReadFile("etc/orbainfo.conf"), "rsync_account=no\n");
}

TEST_F(NetworkBackupTest, PortWriteMessageNamesNoPlatformCode) {
  orba_seam::InjectFault("KLIBCINFOSetKeyValue", -1, KLIBC_ERR_IO);
  Call(NetworkBackupSet_v1, R"({"rsync_sshd_port":"2222"})");
  // An assertion that ends the test, because the next line reads the first entry.
  ASSERT_EQ(orba_test::LogLines().size(), 1u);
  EXPECT_EQ(orba_test::LogLines()[0].text.find("[0x"), std::string::npos);
}

}  // namespace

namespace {

// A port text the service cannot serve would be stored and then stop the
// running service at its restart, for good, while get still said on; it is
// refused as a port that cannot be taken (6704), before anything is
// written, even when the conflict test lets its number pass. The module's
// rule and the service manager's reader (orba_ports::ParsePort) agree on
// every text.
TEST_F(NetworkBackupTest, PortTextsTheServiceCannotServeAreRefusedWritingNothing) {
  // Accepted texts are plain digits from 1 to 65535 without a leading zero. The list tries blanks,
  // signs, other notations, padding, tails and numbers just or far beyond the range.
  const char* const refused[] = {
      "0PORT", " 22",   "22 ",   "+22",   "-22",   "1e3",  "0x16",  "0",     "00",
      "65536", "99999", "022",   "00022", "2222abc", "abc", "22\n",
      "0000000000002222", "22222222222222222222222222222222",
  };
  for (const char* text : refused) {
    StoreInfo("rsync_account=no\n");
    // With the service on and staying on, a port that slipped through would show up as a write and
    // a restart in the call list.
    StoreServiceOn(true);
    // Otherwise the message logged for the previous text could satisfy the check for this one.
    orba_test::ClearLog();
    // The conflict test is made to pass, so a refusal can only come from the rule about the text
    // itself.
    orba_seam::InjectFault("WebUtils::IsPortConflict", 0, 0);
    Json::Value params;
    params["enable"] = true;
    params["rsync_sshd_port"] = text;
    params["enable_rsync_account"] = true;
    // The JSON writer escapes the text, so that "22\n" reaches the handler with its line break
    // intact.
    Outcome set = Call(NetworkBackupSet_v1, Json::writeString(Json::StreamWriterBuilder(), params));
    EXPECT_EQ(set.outcomes, 1) << text;
    EXPECT_EQ(set.code, 6704) << "'" << text << "'";
    // The text is judged after the conflict test and before the first write, hence exactly this
    // one call.
    EXPECT_EQ(set.calls, Calls{"WebUtils::IsPortConflict(ssh)"}) << "'" << text << "'";
    EXPECT_EQ(ReadFile("etc/orbainfo.conf"), "rsync_account=no\n") << text;
    EXPECT_TRUE(orba_test::LogContains("Bad port text for key [rsync_sshd_port]", LOG_ERR))
        << text;
    int port = 0;
    EXPECT_FALSE(orba_ports::ParsePort(text, &port)) << "the service reads '" << text << "'";
  }
  // A NUL inside: the reader would see "2222" only.
  StoreInfo("rsync_account=no\n");
  orba_seam::InjectFault("WebUtils::IsPortConflict", 0, 0);
  // Written as raw JSON because a C string in the list above would end at the NUL; the JSON parser
  // turns the escape into the character.
  Outcome set = Call(NetworkBackupSet_v1, R"({"rsync_sshd_port":"2222\u00009999"})");
  EXPECT_EQ(set.code, 6704);
  EXPECT_EQ(ReadFile("etc/orbainfo.conf"), "rsync_account=no\n");

  // Both ends of the range and two ports between them; "22" is also the default, so it reads back
  // the same whether or not it was written.
  for (const char* text : {"1", "22", "2222", "65535"}) {
    // Clears the port stored by the previous round, so the value read back belongs to this text.
    WriteFile("etc/orbainfo.conf", "");
    orba_seam::InjectFault("WebUtils::IsPortConflict", 0, 0);
    Json::Value params;
    params["rsync_sshd_port"] = text;
    ASSERT_TRUE(Call(NetworkBackupSet_v1, Json::writeString(Json::StreamWriterBuilder(), params)).success) << text;
    EXPECT_EQ(Get()["rsync_sshd_port"].asString(), text);
    int port = 0;
    EXPECT_TRUE(orba_ports::ParsePort(text, &port)) << text;
  }
}

}  // namespace
