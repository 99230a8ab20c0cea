// Finding a call's row in a module table, and the audit line's fields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "appliance/host/host_audit.h"
#include "appliance/host/host_router.h"

namespace {

// Success with null data, where Other below answers error 1: the code in the answer shows which of
// the two handlers ran.
void Nop(ORBA::APIRequest*, ORBA::APIResponse* response) { response->SetSuccess(Json::Value()); }
void Other(ORBA::APIRequest*, ORBA::APIResponse* response) { response->SetError(1, Json::Value()); }
// Converts its parameter as the module's handlers do, without a type test.
void Text(ORBA::APIRequest* request, ORBA::APIResponse* response) {
  // asString() converts strings and numbers but throws on an object or an array. The exception
  // leaves the handler, and Dispatch has to turn it into an answer.
  response->SetSuccess(request->GetParam("value", Json::Value()).asString());
}
// Not a JSON conversion error, so that the tests can tell a handler's own failure from a parameter
// of the wrong type.
void Fails(ORBA::APIRequest*, ORBA::APIResponse*) { throw std::runtime_error("broken"); }
// A read that takes a while, so that readers on a few threads always overlap.
void SlowRead(ORBA::APIRequest*, ORBA::APIResponse* response) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  response->SetSuccess(Json::Value());
}

// The tests point at rows by index and spell out the names in the reasons they expect, so a row
// added or moved here means changing those too. A has get in versions 1 and 2 but set in version 1
// alone, which gives a miss of each kind.
const APITableEntry kTable[] = {
    {"A", 1, "get", Nop},
    {"A", 2, "get", Other},
    {"A", 1, "set", Nop},
    {"B", 1, "list", Nop},
    {"D", 1, "text", Text},
    {"D", 1, "fails", Fails},
    {"S", 1, "list", SlowRead},
    {"S", 1, "set", Nop},
    {nullptr, 0, nullptr, nullptr},
    {"Hidden", 1, "get", Nop},  // beyond the terminator: never seen
};

// Readers that overlap without a pause keep a reader-preferring lock held
// for as long as they run; a change must get in while they go on.
TEST(RouterTest, AChangeIsNotHeldOffByAStreamOfReads) {
  // Eight readers call a 5 ms read back to back, so one ends while others are still inside. A lock
  // that lets new readers in ahead of a waiting writer would then never come free.
  orba_host::Router router(kTable);
  orba_host::ApiCall read;
  read.api = "S";
  read.version = 1;
  read.method = "list";
  // The same API and version, so the method alone makes the difference: the test relies on the
  // router treating list as a read and set as a change.
  orba_host::ApiCall change = read;
  change.method = "set";

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        router.Dispatch(read);
        ++reads;
      }
    });
  }
  while (reads < 64) std::this_thread::yield();  // the readers are well under way
  std::atomic<bool> changed{false};
  std::thread changer([&] { changed = router.Dispatch(change).code == 0; });
  // The readers go on until the change is through, or for a minute at most.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!changed && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Taken before the readers are stopped. Once they end, the change gets through under an unfair
  // lock as well, and changed would be true without proving anything.
  const bool changed_while_reading = changed;
  stop = true;
  // The readers are joined first, since a change that was held off can finish only after they have
  // let go. The threads use this function's locals by reference, so both joins must come before it
  // returns.
  for (auto& reader : readers) reader.join();
  changer.join();
  EXPECT_TRUE(changed_while_reading);
  // Tells the two failures apart: if this one holds and the one above does not, the change worked
  // but had to wait for the readers to end.
  EXPECT_TRUE(changed);
}

TEST(RouterTest, FindsTheRowOrNamesWhatIsMissing) {
  orba_host::Router router(kTable);
  struct Case {
    const char* api;
    int version;
    const char* method;
    const APITableEntry* row;
    // Compared only when row is null; in the rows that are found it has no meaning.
    orba_host::HostCode miss;
  } cases[] = {
      {"A", 1, "get", &kTable[0], orba_host::kHostUnknownApi},
      {"A", 2, "get", &kTable[1], orba_host::kHostUnknownApi},
      {"B", 1, "list", &kTable[3], orba_host::kHostUnknownApi},
      {"C", 1, "get", nullptr, orba_host::kHostUnknownApi},
      {"a", 1, "get", nullptr, orba_host::kHostUnknownApi},
      {"Hidden", 1, "get", nullptr, orba_host::kHostUnknownApi},
      {"A", 1, "list", nullptr, orba_host::kHostUnknownMethod},
      {"A", 2, "set", nullptr, orba_host::kHostUnknownVersion},
      {"A", 3, "get", nullptr, orba_host::kHostUnknownVersion},
  };
  // The name is looked up first, then the method, then the version. A v2 set is thus an unknown
  // version, because A has a set in version 1, while A v1 list is an unknown method. Names match
  // by case, so "a" is not A.
  for (const auto& c : cases) {
    orba_host::ApiCall call;
    call.api = c.api;
    call.version = c.version;
    call.method = c.method;
    // Has no value until Find reports a miss, so it may be read only after a null row.
    orba_host::HostCode miss;
    const APITableEntry* row = router.Find(call, &miss);
    EXPECT_EQ(row, c.row) << c.api << " v" << c.version << " " << c.method;
    if (c.row == nullptr) {
      EXPECT_EQ(miss, c.miss) << c.api << " v" << c.version << " " << c.method;
    }
  }
}

// A miss says what the table has instead, and never repeats a value of the
// call that names nothing in the table.
TEST(RouterTest, AMissListsWhatExists) {
  orba_host::Router router(kTable);
  struct Case {
    const char* api;
    int version;
    const char* method;
    int code;
    const char* reason;
  } cases[] = {
      {"secret-api", 1, "get", 102,
       "field \"api\" names no API of this host; the APIs are A, B, D, S"},
      {"A", 1, "secret-method", 103, "field \"method\" names no method of A; its methods are get, set"},
      {"A", 9, "get", 104, "field \"version\" names no version of A get; its versions are 1, 2"},
  };
  // Each name is listed once however many rows it has: A fills three rows but appears once. The
  // reason for a wrong method may repeat "A", which the table holds, but not "secret-method".
  for (const auto& c : cases) {
    orba_host::ApiCall call;
    call.api = c.api;
    call.version = c.version;
    call.method = c.method;
    orba_host::CallAnswer answer = router.Dispatch(call);
    EXPECT_EQ(answer.code, c.code) << c.reason;
    EXPECT_EQ(answer.http_status, 404) << c.reason;
    EXPECT_EQ(answer.body["error"]["reason"].asString(), c.reason);
  }
}

TEST(RouterTest, HttpMethodsOfEachPath) {
  struct Case {
    const char* path;
    const char* method;
    bool allowed;
  } cases[] = {
      {"/webapi", "GET", true},         {"/webapi", "POST", true},
      {"/webapi", "HEAD", true},        {"/webapi", "PUT", false},
      {"/webapi", "DELETE", false},     {"/openapi.json", "GET", true},
      {"/openapi.json", "POST", false}, {"/elsewhere", "GET", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orba_host::IsAllowedHttpMethod(c.path, c.method), c.allowed)
        << c.method << " " << c.path;
  }
  // A path the host does not serve gives null, not an empty string, so a caller must test the
  // result before using it as text.
  EXPECT_EQ(orba_host::AllowedHttpMethods("/elsewhere"), nullptr);
  orba_host::CallAnswer answer = orba_host::HttpMethodNotAllowed("/webapi");
  EXPECT_EQ(answer.http_status, 405);
  EXPECT_EQ(answer.code, orba_host::kHostBadRequest);
  // An assertion that ends the test, because the lines below index the first header.
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(answer.headers[0].first, "Allow");
  EXPECT_EQ(answer.headers[0].second, "GET, POST");
}

// An error that the handler itself reports still travels with HTTP status 200, and its code is in
// the body. Other statuses, such as 404 for a miss, come from the router.
TEST(RouterTest, DispatchAnswersTheHandlersOutcome) {
  orba_host::Router router(kTable);
  orba_host::ApiCall call;
  call.api = "A";
  call.version = 2;
  call.method = "get";
  orba_host::CallAnswer answer = router.Dispatch(call);
  EXPECT_EQ(answer.http_status, 200);
  EXPECT_EQ(answer.code, 1);
  EXPECT_FALSE(answer.body["success"].asBool());
  EXPECT_EQ(answer.body["error"]["code"].asInt(), 1);

  // Only the version changes, and that alone moves the call from Other's row to Nop's.
  call.version = 1;
  answer = router.Dispatch(call);
  EXPECT_EQ(answer.code, 0);
  EXPECT_TRUE(answer.body["success"].asBool());
  EXPECT_TRUE(answer.body.isMember("data"));
}

TEST(RouterTest, ParameterWithoutTheNeededConversionIsTheCallersFault) {
  orba_host::Router router(kTable);
  orba_host::ApiCall call;
  call.api = "D";
  call.version = 1;
  call.method = "text";
  struct Case {
    const char* name;
    Json::Value value;
    int code;
    int http_status;
  } cases[] = {
      {"text", Json::Value("alice"), 0, 200},
      {"number converts", Json::Value(7), 0, 200},
      {"object", Json::Value(Json::objectValue), orba_host::kHostWrongParamType, 400},
      {"array", Json::Value(Json::arrayValue), orba_host::kHostWrongParamType, 400},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no value from the case before is left in it.
    call.params = Json::Value(Json::objectValue);
    call.params["value"] = c.value;
    orba_host::CallAnswer answer = router.Dispatch(call);
    EXPECT_EQ(answer.code, c.code) << c.name;
    EXPECT_EQ(answer.http_status, c.http_status) << c.name;
    // The reason names the parameter, so the caller can find the mistake, and does not repeat its
    // value.
    if (c.code != 0) {
      EXPECT_EQ(answer.body["error"]["reason"].asString(),
                "parameter \"value\" has a JSON type the method cannot convert")
          << c.name;
    }
  }
  // Any other exception is the module's fault.
  call.method = "fails";
  // The exception must end inside Dispatch as an answer; one that got out would fail this test.
  EXPECT_EQ(router.Dispatch(call).code, orba_host::kHostInternalError);
}

TEST(AuditFieldTest, NamesCannotSplitOrForgeLines) {
  EXPECT_EQ(orba_host::AuditField("ORBA.Backup.Service.Chronar"), "ORBA.Backup.Service.Chronar");
  // An empty field becomes "-", so a line keeps the same number of fields separated by spaces.
  EXPECT_EQ(orba_host::AuditField(""), "-");
  // The space, the line ends, the control bytes and both bytes of the UTF-8 letter each become one
  // "?", so the five bytes after c give five of them.
  EXPECT_EQ(orba_host::AuditField("a b\nc\r\x01\x7f\xc3\xa9"), "a?b?c????\?");
  // A long name is cut to 128 bytes, so one call cannot fill the log with its name.
  EXPECT_EQ(orba_host::AuditField(std::string(500, 'x')).size(), 128u);
}

}  // namespace
