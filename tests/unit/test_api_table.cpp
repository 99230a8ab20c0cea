// The module's API table: its rows, its terminator, and the promise that every
// handler records exactly one outcome, also when its first step fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance/system/platform_seam.h"
#include "klibc.h"
#include "support/sandbox_fixture.h"
#include "webapi.h"

// No row count comes with the pointer: callers walk on until a row whose api is null, and both
// walking loops below stop only there.
extern "C" const APITableEntry* GetAPITable(void);
// Declared without a size, so sizeof cannot count its rows here; the expected count comes from
// kRows instead.
extern "C" const APITableEntry gTable[];

namespace {

struct Row {
  const char* api;
  const char* method;
};

// Order counts: the rows are compared by index, so a row added to the table needs its entry here
// at the same position.
const Row kRows[] = {
    {"ORBA.Core.FileServ.Rsync.Account", "list"},
    {"ORBA.Core.FileServ.Rsync.Account", "create"},
    {"ORBA.Core.FileServ.Rsync.Account", "set"},
    {"ORBA.Core.FileServ.Rsync.Account", "delete"},
    {"ORBA.Backup.Service.NetworkBackup", "get"},
    {"ORBA.Backup.Service.NetworkBackup", "set"},
    {"ORBA.Backup.Service.Chronar", "get"},
    {"ORBA.Backup.Service.Chronar", "set"},
};

// Every row matching the three keys, as the host looks a request up.
std::vector<const APITableEntry*> Lookup(const std::string& api, int version,
                                         const std::string& method) {
  std::vector<const APITableEntry*> found;
  for (const APITableEntry* row = GetAPITable(); row->api != nullptr; ++row) {
    // The std::string on the left makes these comparisons go by content, not by pointer. They also
    // need a non-null method in every row before the terminator.
    if (api == row->api && version == row->version && method == row->method)
      found.push_back(row);
  }
  return found;
}

TEST(ApiTable, SameAddressOnEveryCallAndItIsTheExportedTable) {
  EXPECT_EQ(GetAPITable(), GetAPITable());
  EXPECT_EQ(GetAPITable(), &gTable[0]);
}

TEST(ApiTable, RowsInOrderThenAnAllZeroTerminator) {
  const APITableEntry* table = GetAPITable();
  const size_t count = sizeof kRows / sizeof kRows[0];
  for (size_t i = 0; i < count; ++i) {
    // Asserted, not expected: a table that ends early stops the test here, before the loop reads
    // strings through null or walks past the last row.
    ASSERT_NE(table[i].api, nullptr) << "row " << i + 1;
    EXPECT_STREQ(table[i].api, kRows[i].api) << "row " << i + 1;
    EXPECT_STREQ(table[i].method, kRows[i].method) << "row " << i + 1;
    EXPECT_EQ(table[i].version, 1) << "row " << i + 1;
    EXPECT_NE(table[i].handler, nullptr) << "row " << i + 1;
  }
  // With eight entries in kRows this looks at table[8]; a ninth real row would fail here, so the
  // table cannot grow unnoticed.
  EXPECT_EQ(table[count].api, nullptr);
  EXPECT_EQ(table[count].version, 0);
  EXPECT_EQ(table[count].method, nullptr);
  EXPECT_EQ(table[count].handler, nullptr);
}

TEST(ApiTable, EachApiMethodPairFindsExactlyOneRow) {
  for (const Row& row : kRows) {
    EXPECT_EQ(Lookup(row.api, 1, row.method).size(), 1u) << row.api << " " << row.method;
    EXPECT_TRUE(Lookup(row.api, 2, row.method).empty()) << row.api << " " << row.method;
  }
  // "get" and "set" stand under two APIs and are told apart by the API name.
  const auto chronar = Lookup("ORBA.Backup.Service.Chronar", 1, "get");
  const auto backup = Lookup("ORBA.Backup.Service.NetworkBackup", 1, "get");
  // Both sizes are asserted first because indexing an empty vector below would be undefined.
  ASSERT_EQ(chronar.size(), 1u);
  ASSERT_EQ(backup.size(), 1u);
  EXPECT_NE(chronar[0]->handler, backup[0]->handler);
  EXPECT_TRUE(Lookup("ORBA.Backup.Service.Chronar", 1, "list").empty());
}

// The platform calls a handler may make first; failing them all makes every
// handler fail at its first step.
const char* const kPlatformCalls[] = {
    "KLIBCFileExist",        "KLIBCFileGetLine",         "KLIBCFileSetLine",
    "KLIBCFileAddLine",      "KLIBCFileReadLines",       "KLIBCSzListAlloc",
    "KLIBCFileGetKeyValue",  "KLIBCFileSetKeyValue",     "KLIBCINFOSetKeyValue",
    "KLIBCSupportGet",       "KLIBCCryptBufEncrypt",     "KLIBCCryptBufDecrypt",
    "ORBAUserGet",           "ORBAUserGetByUID",         "KLIBServiceIsEnabled",
    "KLIBServiceStart",      "KLIBServiceStop",          "KLIBServiceRestart",
    "ORBAShareGet",          "ORBAVolumeServiceVolumeDecide", "WebUtils::IsPortConflict",
};

class HandlerOutcome : public orba_test::SandboxTest {};

TEST_F(HandlerOutcome, EveryHandlerRecordsExactlyOneOutcome) {
  // One set serves all the handlers, so each is also given keys meant for others. Appending to the
  // null name_list turns it into an array.
  Json::Value full;
  full["name"] = "nobody";
  full["password"] = "secret";
  full["name_list"].append("nobody");
  full["enable"] = true;
  full["rsync_sshd_port"] = "2222";
  full["enable_rsync_account"] = true;
  const Json::Value param_sets[] = {Json::Value(), full};

  // Two passes, two parameter sets and eight rows make 32 handler calls in one sandbox; files are
  // not reset in between, so a handler may meet what an earlier one left.
  for (bool failing : {false, true}) {
    for (const Json::Value& params : param_sets) {
      for (const APITableEntry* row = GetAPITable(); row->api != nullptr; ++row) {
        // Each run starts without faults and the failing pass injects the whole list again, so no
        // run depends on the one before.
        orba_seam::ClearFaults();
        if (failing) {
          for (const char* call : kPlatformCalls)
            orba_seam::InjectFault(call, -1, KLIBC_ERR_IO);
        }
        ORBA::APIRequest request(params);
        ORBA::APIResponse response;
        row->handler(&request, &response);
        // A path that returns without answering counts 0, and one that records an error and then
        // runs on into success counts 2; both fail here.
        EXPECT_EQ(response.OutcomeCount(), 1)
            << row->api << " " << row->method << (failing ? " (failing)" : "")
            << (params.isNull() ? " without parameters" : " with parameters");
        // Success is not demanded, even without faults, since a handler may refuse the parameters;
        // an error must only carry no data.
        if (!response.IsSuccess()) {
          EXPECT_TRUE(response.Data().isNull()) << row->method;
        }
      }
    }
  }
}

}  // namespace
