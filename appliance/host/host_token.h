// The host's login token: 32 random bytes written as 64 hex digits in a
// file of mode 0600, created on first start and reused afterwards.
#ifndef ORBA_APPLIANCE_HOST_HOST_TOKEN_H_
#define ORBA_APPLIANCE_HOST_HOST_TOKEN_H_

#include <string>

namespace orba_host {

// Where the token lives in the appliance tree.
extern const char kTokenPath[];

// Reads the token at path, creating the file (and its folder) first when it
// is missing; the file appears complete or not at all, so two hosts starting
// together agree on one token. On success stores the token in *token and
// returns true. On failure (folder cannot be made, file unreadable, content
// not 64 hex digits) returns false with a reason in *error; an existing file
// is never replaced. A file that is a symbolic link, no regular file, not
// the host's user's own, or open to its group or others is refused so (a
// token that another user wrote or can read is no secret), never adopted.
bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error);

// True when the Authorization header value is "Bearer <token>" for exactly
// this token. Compares in constant time for a given length.
bool AuthorizationMatches(const std::string& header_value, const std::string& token);

}  // namespace orba_host

#endif  // ORBA_APPLIANCE_HOST_HOST_TOKEN_H_
