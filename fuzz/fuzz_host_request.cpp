// The host's request decoding, from the bytes of a request to its answer:
// the urlencoded, multipart and JSON decoders on their own, then the whole
// request (framing and head checks, header lookups, Host and token checks,
// decoding, routing into a small table) through HostService, as the
// transport hands it over.
//
// Input: an HTTP request as text, "METHOD TARGET\n", header lines
// "Name: value\n", an empty line, then the body.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "appliance/host/host_audit.h"
#include "appliance/host/host_request.h"
#include "appliance/host/host_router.h"
#include "appliance/host/host_server.h"

namespace {

void Echo(ORBA::APIRequest* request, ORBA::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["name"] = request->GetParam("name", Json::Value()).asString();  // may throw: 108
  data["enable"] = request->GetParam("enable", Json::Value()).asBool();
  response->SetSuccess(data);
}

const APITableEntry kTable[] = {
    {"A", 1, "get", Echo},
    {"A", 1, "set", Echo},
    {nullptr, 0, nullptr, nullptr},
};

const std::string kToken = "t";

// Cuts the next line ("\n" ended, a "\r" before it dropped) off text at *at.
bool NextLine(const std::string& text, size_t* at, std::string* line) {
  if (*at >= text.size()) return false;
  size_t end = text.find('\n', *at);
  if (end == std::string::npos) end = text.size();
  *line = text.substr(*at, end - *at);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  *at = end + 1;
  return true;
}

// A broken promise aborts, so libFuzzer keeps the input.
[[noreturn]] void Fail(int line, const std::string& what) {
  std::fprintf(stderr, "fuzz_host_request.cpp:%d: %s\n", line, what.c_str());
  std::abort();
}

#define CHECK(condition, what) \
  if (!(condition)) Fail(__LINE__, what)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static orba_host::Router router(kTable);
  static orba_host::AuditLog* audit = [] {
    auto* log = new orba_host::AuditLog;
    std::string error;
    // A file of its own, removed at exit: the audit log is only ever a
    // regular file.
    static char folder[] = "/tmp/fuzz_host_request.XXXXXX";
    if (!mkdtemp(folder)) Fail(__LINE__, "cannot make a folder for the audit log");
    std::atexit([] {
      (void)std::system(("rm -rf '" + std::string(folder) + "'").c_str());
    });
    if (!log->Open(std::string(folder) + "/audit.log", &error)) Fail(__LINE__, error);
    return log;
  }();
  static const std::string kNoPage = "/nonexistent";
  static orba_host::HostService service(&router, audit, &kToken, &kNoPage);

  const std::string text(reinterpret_cast<const char*>(data), size);
  orba_host::HttpRequest request;
  size_t at = 0;
  std::string line;
  if (NextLine(text, &at, &line)) {
    size_t space = line.find(' ');
    request.method = line.substr(0, space);
    std::string target = space == std::string::npos ? "" : line.substr(space + 1);
    size_t mark = target.find('?');
    request.path = target.substr(0, mark);
    if (mark != std::string::npos) request.query = target.substr(mark + 1);
  }
  while (NextLine(text, &at, &line) && !line.empty()) {
    size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  if (at < text.size()) request.body = text.substr(at);
  request.peer = "127.0.0.1";

  // The decoders on their own.
  orba_host::FieldMap fields;
  std::string reason;
  orba_host::DecodeUrlEncoded(request.query, &fields, &reason);
  fields.clear();
  const std::string& type = request.Header("Content-Type");
  orba_host::DecodeMultipart(type, request.body, &fields, &reason);
  orba_host::ApiCall call;
  reason.clear();
  if (orba_host::DecodeCall(request.query, type, request.body, &call, &reason)) {
    CHECK(!call.api.empty() && !call.method.empty() && call.version > 0,
          "a decoded call without api, method or version");
    CHECK(call.params.isObject(), "decoded parameters are not an object");
  } else {
    CHECK(!reason.empty(), "a refused call without a reason");
  }

  // The whole request, as the transport hands it over.
  orba_host::HttpAnswer answer;
  orba_host::HttpRequest head = request;
  head.body.clear();
  head.framing_fault = orba_host::FramingFault(head.headers, false);
  const bool refused = service.RefuseHead(head, &answer);
  if (!head.framing_fault.empty()) {
    CHECK(refused && answer.status == 400 && answer.close && answer.before_body,
          "an ambiguous head not refused at once");
  }
  if (!refused) answer = service.Handle(request);
  CHECK(answer.status >= 200 && answer.status < 600, "an answer without a status");
  if (request.path == orba_host::kOpenApiPath && answer.status == 200) return 0;  // the document
  if (answer.content_type != "application/json") {
    // The page's folder does not exist here: no path may name a file.
    CHECK(answer.status == 404 || answer.status == 403, "a page file served from nowhere");
    return 0;
  }
  Json::Value body;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  CHECK(reader->parse(answer.body.data(), answer.body.data() + answer.body.size(), &body,
                      &errors) &&
            body.isObject() && body["success"].isBool(),
        "an answer that is not the host's JSON");
  return 0;
}
