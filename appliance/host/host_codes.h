// The host's own error codes, answered as {"success":false,"error":{"code":N}}
// with the HTTP status named here. Codes a module records come back with 200.
#ifndef ORBA_APPLIANCE_HOST_HOST_CODES_H_
#define ORBA_APPLIANCE_HOST_HOST_CODES_H_

namespace orba_host {

enum HostCode {
  kHostInternalError = 100,     // 500: the handler threw or broke its contract
  kHostBadRequest = 101,        // 400: missing api/method/version, bad JSON
  kHostUnknownApi = 102,        // 404
  kHostUnknownMethod = 103,     // 404
  kHostUnknownVersion = 104,    // 404
  kHostNotLoggedIn = 105,       // 401: missing or wrong token
  kHostRequestTooLarge = 106,   // 413
  kHostForbiddenHost = 107,     // 403: Host header is not a loopback name
  kHostWrongParamType = 108,    // 400: a parameter's JSON type has no conversion the
                                //      method needs (the JSON library refused it)
  kHostRefused = 109,           // 409: the host's own change was refused or did not
                                //      complete; error.reason says why in words
};

// The HTTP status that goes with a host code.
int HttpStatusFor(HostCode code);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_CODES_H_
