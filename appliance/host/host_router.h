// Routing a web API call to its row of the module's API table and running
// the handler. The router reads the module's own table on every call and
// keeps no copy of it.
//
// Concurrency: calls may come from many threads. Methods "get" and "list"
// read state and run together; every other method changes state and runs
// alone (no other call runs meanwhile). A change waits only for the reads
// already running: reads that arrive after it wait for it, so a stream of
// reads cannot hold changes off.
#ifndef ORBA_APPLIANCE_HOST_HOST_ROUTER_H_
#define ORBA_APPLIANCE_HOST_HOST_ROUTER_H_

#include <json/json.h>

#include <pthread.h>

#include <string>
#include <utility>
#include <vector>

#include "appliance/host/host_codes.h"
#include "appliance/host/host_request.h"
#include "webapi.h"

namespace orba_host {

// What a call produced: the JSON answer, its HTTP status, the HTTP headers
// that go with it, and the code for the audit line (0 for success, else the
// host's or the module's code).
struct CallAnswer {
  int http_status = 200;
  int code = 0;
  Json::Value body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer for one of the host's own failures; a non-empty reason goes to
// error.reason. A reason names fields or lists what exists, never a value
// of the call (values may be passwords). kHostNotLoggedIn carries
// "WWW-Authenticate: Bearer".
CallAnswer HostError(HostCode code, const std::string& reason = "");

// The paths the host serves and the HTTP methods each takes.
extern const char kWebApiPath[];   // GET (query string) and POST
extern const char kOpenApiPath[];  // GET: the API reference, no token needed

// The value of the Allow header for path ("GET, POST"), or nullptr for a
// path the host does not serve.
const char* AllowedHttpMethods(const std::string& path);

// True when path is served and takes http_method (HEAD goes with GET).
bool IsAllowedHttpMethod(const std::string& path, const std::string& http_method);

// The answer for a served path asked with another HTTP method: 405 with
// Allow, host code kHostBadRequest.
CallAnswer HttpMethodNotAllowed(const std::string& path);

// A reader-writer lock that lets a waiting writer in before readers that
// come after it (the C library's default lets readers in as long as any
// reader holds the lock, which starves writers under steady reads).
class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

class Router {
 public:
  // table: the module's rows, ended by the all-zero row; it must outlive
  // the router.
  explicit Router(const APITableEntry* table) : table_(table) {}

  // The row for the call, or nullptr with *miss set to kHostUnknownApi (no
  // row has the API), kHostUnknownMethod (the API has no such method) or
  // kHostUnknownVersion (the method exists, not at that version).
  const APITableEntry* Find(const ApiCall& call, HostCode* miss) const;

  // The error.reason for a miss of Find: what the table has instead (the
  // APIs; the methods of the call's API; the versions of its method).
  std::string MissReason(const ApiCall& call, HostCode miss) const;

  // Runs the call's handler and turns its outcome into the answer. A
  // handler that throws, or records no outcome or more than one, gets
  // kHostInternalError; the host keeps serving.
  CallAnswer Dispatch(const ApiCall& call);

  // The lock that serialises changes (shared by reads): the host's own
  // changing calls take it as the module's do.
  WriterFirstLock& StateLock() { return state_lock_; }

 private:
  const APITableEntry* table_;
  WriterFirstLock state_lock_;
};

// True for the methods that only read state ("get", "list").
bool IsReadingMethod(const std::string& method);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_ROUTER_H_
