// The Chronar switch: its reading of the stored value and the capability, and
// what a set writes (nothing when the state is already right).
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "api/handlers.h"
#include "appliance/system/platform_seam.h"
#include "klibc.h"
#include "service/service.h"
#include "support/sandbox_fixture.h"
#include "support/syslog_capture.h"

namespace {

using orba_test::FileExists;
using orba_test::ReadFile;
using orba_test::WriteFile;

const char kConf[] = "usr/orba/etc/chronar/server.conf";
// Tells a missing file from an empty one in the case tables. Store compares it by content, so no
// case may use this text as real file content.
const char kNoFile[] = "<no file>";

class ChronarTest : public orba_test::SandboxTest {
 protected:
  void Store(const std::string& content) {
    // For kNoFile nothing is written, but a file already there is not removed either; the table
    // tests therefore delete the folder before each case.
    if (content != kNoFile) WriteFile(kConf, content);
  }

  // Runs a handler with the given parameters; returns its response state.
  struct Outcome {
    int outcomes;
    bool success;
    int code;
    Json::Value data;
  };
  // Calls the handler directly, without the API table, and copies the response's state out,
  // because request and response end with this function.
  Outcome Call(APIHandler handler, const Json::Value& params) {
    ORBA::APIRequest request(params);
    ORBA::APIResponse response;
    handler(&request, &response);
    return {response.OutcomeCount(), response.IsSuccess(), response.ErrorCode(), response.Data()};
  }
};

struct ReadCase {
  const char* name;
  const char* stored;  // file content, or kNoFile
  bool capability;
  // Expected both from the service function and as "enable" in the get's answer.
  bool enabled;
};

TEST_F(ChronarTest, GetReadsValueIgnoringCaseAndNeedsTheCapability) {
  // Only the whole word counts, in any case: "y", "1" and "true" are off, and so is "yes" followed
  // by a blank, since the blank is not trimmed away.
  const ReadCase cases[] = {
      {"yes", "enable_server=yes\n", true, true},
      {"upper YES", "enable_server=YES\n", true, true},
      {"mixed Yes", "enable_server=Yes\n", true, true},
      {"no", "enable_server=no\n", true, false},
      {"y", "enable_server=y\n", true, false},
      {"1", "enable_server=1\n", true, false},
      {"true", "enable_server=true\n", true, false},
      {"yes and a blank", "enable_server=yes \n", true, false},
      {"empty value", "enable_server=\n", true, false},
      {"key missing", "other=yes\n", true, false},
      {"no file", kNoFile, true, false},
      {"capability off", "enable_server=yes\n", false, false},
  };
  for (const ReadCase& c : cases) {
    // Without this the "no file" case would still find the file that "key missing" stored just
    // before it.
    orba_test::RemoveTree("usr/orba/etc/chronar");
    Store(c.stored);
    SetCapability("support_chronar_server", c.capability);
    EXPECT_EQ(ORBAChronarServiceIsEnable(), c.enabled ? 1 : 0) << c.name;
    Outcome got = Call(ChronarGet_v1, Json::Value());
    EXPECT_EQ(got.outcomes, 1) << c.name;
    EXPECT_TRUE(got.success) << c.name;
    // The whole object is compared, so an additional key in the answer fails too. A missing file
    // or key is still a success with enable false, not an error.
    EXPECT_EQ(got.data, [&] {
      Json::Value expected;
      expected["enable"] = c.enabled;
      return expected;
    }()) << c.name;
  }
}

TEST_F(ChronarTest, CapabilityOffIsDisabledWithoutReadingTheFile) {
  Store("enable_server=yes\n");
  SetCapability("support_chronar_server", false);
  // The stored yes means that the 0 below can come only from the capability, and the call count
  // shows that it is tested before the file is touched.
  orba_seam::RecordCalls(true);
  EXPECT_EQ(ORBAChronarServiceIsEnable(), 0);
  EXPECT_EQ(orba_seam::CallCount("KLIBCFileGetKeyValue"), 0);
}

struct SetCase {
  const char* name;
  const char* stored;
  bool capability;
  Json::Value params;
  // Checked by counting calls, because content alone cannot show it: "capability off rewrites yes"
  // has the same text before and after.
  bool writes;          // expected to call the key writer
  // An absent file is "" here, as ReadFile gives it in "no file, disable".
  const char* after;    // file content afterwards
};

Json::Value Enable(const Json::Value& value) {
  Json::Value params;
  params["enable"] = value;
  return params;
}

TEST_F(ChronarTest, SetWritesOnlyWhenTheStateChanges) {
  // The wanted state is compared with the effective one, not with the stored text. With the
  // capability off the state reads as disabled, so asking for true writes yes over yes. An absent
  // enable counts as false: it switches a running service off.
  const SetCase cases[] = {
      {"off to on", "enable_server=no\n", true, Enable(true), true, "enable_server=yes\n"},
      {"on to off", "enable_server=yes\n", true, Enable(false), true, "enable_server=no\n"},
      {"on stays on", "enable_server=YES\n", true, Enable(true), false, "enable_server=YES\n"},
      {"off stays off", "enable_server=no\n", true, Enable(false), false, "enable_server=no\n"},
      {"absent enable while on", "enable_server=yes\n", true, Json::Value(), true,
       "enable_server=no\n"},
      {"no file, enable", kNoFile, true, Enable(true), true, "enable_server=yes\n"},
      {"no file, disable", kNoFile, true, Enable(false), false, ""},
      {"capability off rewrites yes", "enable_server=yes\n", false, Enable(true), true,
       "enable_server=yes\n"},
      {"other keys kept", "# chronar\nport=9000\nenable_server=no\n", true, Enable(true), true,
       "# chronar\nport=9000\nenable_server=yes\n"},
  };
  for (const SetCase& c : cases) {
    orba_test::RemoveTree("usr/orba/etc/chronar");
    Store(c.stored);
    SetCapability("support_chronar_server", c.capability);
    // Started in each case because the count below is per case: the second writing case must read
    // 1, not 2.
    orba_seam::RecordCalls(true);
    Outcome got = Call(ChronarSet_v1, c.params);
    EXPECT_EQ(got.outcomes, 1) << c.name;
    EXPECT_TRUE(got.success) << c.name;
    EXPECT_TRUE(got.data.isNull()) << c.name;
    EXPECT_EQ(orba_seam::CallCount("KLIBCFileSetKeyValue"), c.writes ? 1 : 0) << c.name;
    EXPECT_EQ(ReadFile(kConf), c.after) << c.name;
  }
}

TEST_F(ChronarTest, CapabilityOffSetStillReadsDisabledAfterwards) {
  Store("enable_server=yes\n");
  SetCapability("support_chronar_server", false);
  // The set succeeds and stores yes, yet the get still answers false, because the capability
  // overrides the file.
  EXPECT_TRUE(Call(ChronarSet_v1, Enable(true)).success);
  EXPECT_FALSE(Call(ChronarGet_v1, Json::Value()).data["enable"].asBool());
}

TEST_F(ChronarTest, FolderThatCannotBeCreatedAnswers117AndWritesNothing) {
  SetCapability("support_chronar_server", true);
  orba_test::RemoveTree("usr/orba");
  // A plain file in place of a parent folder makes mkdir fail with ENOTDIR, also for root, whom
  // missing permissions would not stop.
  WriteFile("usr/orba", "a file where a folder must be");
  // Leaves only the set's own lines in the log, so that exactly one can be demanded below.
  orba_test::ClearLog();

  Outcome got = Call(ChronarSet_v1, Enable(true));

  EXPECT_EQ(got.outcomes, 1);
  EXPECT_FALSE(got.success);
  EXPECT_EQ(got.code, 117);
  EXPECT_TRUE(got.data.isNull());
  EXPECT_EQ(ReadFile("usr/orba"), "a file where a folder must be");
  const auto lines = orba_test::LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  // rfind with position 0 is a prefix test. What follows the colon is left unchecked, so the
  // message may move within its source file.
  EXPECT_EQ(lines[0].text.rfind("service.cpp:", 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find(" mkdir [./usr/orba/etc/chronar/]: Not a directory"),
            std::string::npos)
      << lines[0].text;
}

TEST_F(ChronarTest, ExistingFolderIsAccepted) {
  SetCapability("support_chronar_server", true);
  // mkdir reports EEXIST for a folder already there; that has to count as success and leave no log
  // line.
  orba_test::MakeDirs("usr/orba/etc/chronar");
  EXPECT_EQ(ORBAChronarServiceEnable(), 0);
  EXPECT_EQ(ReadFile(kConf), "enable_server=yes\n");
  EXPECT_TRUE(orba_test::LogLines().empty());
}

TEST_F(ChronarTest, DisableDoesNotCreateTheFolder) {
  // Only enabling creates the folder, so the key write has nowhere to go and fails. The set
  // handler does not meet this when there is no file: the state is already off and it writes
  // nothing.
  EXPECT_EQ(ORBAChronarServiceDisable(), -1);
  EXPECT_FALSE(FileExists("usr/orba/etc/chronar"));
}

TEST_F(ChronarTest, FailedKeyWriteAnswers117WithoutALogLine) {
  SetCapability("support_chronar_server", true);
  orba_seam::InjectFault("KLIBCFileSetKeyValue", -1, KLIBC_ERR_IO);
  for (bool wanted : {true, false}) {
    // Stores the opposite of what is wanted, so that the set has to write; with the state already
    // right it would succeed without ever meeting the fault.
    Store(wanted ? "enable_server=no\n" : "enable_server=yes\n");
    Outcome got = Call(ChronarSet_v1, Enable(wanted));
    EXPECT_EQ(got.outcomes, 1);
    EXPECT_EQ(got.code, 117) << wanted;
  }
  // Unlike the folder that cannot be created, a failed key write is reported through code 117
  // alone.
  EXPECT_TRUE(orba_test::LogLines().empty());
}

TEST_F(ChronarTest, FailedReadCountsAsDisabled) {
  Store("enable_server=yes\n");
  SetCapability("support_chronar_server", true);
  // File and capability both say enabled, so the 0 below can come only from the failed read; its
  // -1 is not passed on to the caller.
  orba_seam::InjectFault("KLIBCFileGetKeyValue", -1, KLIBC_ERR_IO);
  EXPECT_EQ(ORBAChronarServiceIsEnable(), 0);
}

}  // namespace
