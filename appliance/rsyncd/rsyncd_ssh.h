// rsync over SSH: the OpenSSH server that the "rsyncd" service runs beside
// the rsync daemon, and its files in the tree.
//
//   ORBA_ROOT "/etc/orba/ssh/ssh_host_ed25519_key"  the server's host key (made
//                                                   at the first start, kept)
//   ORBA_ROOT "/etc/orba/ssh_keys/<user>"            the public keys a system
//                                                   user logs in with, one a line
//                                                   (orba-sandbox user key ...)
//   ORBA_ROOT "/var/orba/rsyncd/ssh/sshd_config"     written at every start
//   ORBA_ROOT "/var/orba/rsyncd/ssh/rsync-over-ssh"  the command every login runs,
//                                                   rewritten with the daemon's
//                                                   configuration
//   ORBA_ROOT "/var/orba/rsyncd/ssh/passwd", "group" the login names sshd knows,
//                                                   refreshed before every
//                                                   connection
//
// The listener (orba-rsyncd) accepts the SSH connections on 127.0.0.1 at
// the stored rsync_sshd_port and runs Debian's sshd in inetd mode on each.
// The sandbox's users are no Unix users: sshd learns them from the passwd
// file above through nss_wrapper, each mapped to the uid the rsync daemon
// transfers as (nobody on a root sandbox, else the sandbox's own user).
// Logins are by public key only; each may run nothing but rsync, confined
// by rrsync to the NetBackup folder, with munged symlinks, no device nodes
// and, where the folder keeps extended attributes, fake super (a client's
// --super or --no-super is refused); no shell, no terminal, no forwarding
// of any kind.
#ifndef ORBA_APPLIANCE_RSYNCD_RSYNCD_SSH_H_
#define ORBA_APPLIANCE_RSYNCD_RSYNCD_SSH_H_

#include <json/json.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace orba_services {

extern const char kSshFolder[];       // ORBA_ROOT "/var/orba/rsyncd/ssh"
extern const char kSshdConfig[];
extern const char kSshCommand[];
extern const char kSshPasswd[];
extern const char kSshGroup[];
extern const char kSshSessionsFolder[];  // where each login leaves its outcome
extern const char kSshHostKey[];
extern const char kSshKeysFolder[];   // ORBA_ROOT "/etc/orba/ssh_keys"
extern const char kSshInfoFile[];     // ORBA_ROOT "/etc/orbainfo.conf"
constexpr int kDefaultSshPort = 22;

struct SshdSettings {
  std::string host_key;     // absolute paths
  std::string keys_folder;
  std::string command;      // the forced command's script
  int login_timeout = 30;
};

// The sshd_config text. Returns false when a path cannot stand in it.
bool BuildSshdConfig(const SshdSettings& settings, std::string* text);

// What the forced command serves.
struct SshServed {
  std::string folder;         // the share's folder; empty: not served
  bool fake_super = false;
  bool own_folders = false;   // each login confined to folder/<login name>
  std::string versions_root;  // non-empty: versions on (see own_folders.h)
  std::string pending;        // the sessions' markers, with versions
  // Non-empty: each login leaves "<direction> <rsync's exit code>" in the
  // file of this folder named by the client's port, when the listener made
  // one (the activity record's outcome of an SSH session).
  std::string outcomes;
};

// The forced command's script for folder (empty: the share is not served,
// every login is refused). Returns false when the folder cannot stand in it.
// With own folders, a login lands in its own folder (made when missing) and
// sees nothing else. With versions, --inplace and the like are refused with
// the reason, a session that may have received files leaves its marker, and
// a pull from "NetBackup-versions/..." reads the login's versions
// read-only.
bool BuildSshCommand(const SshServed& served, std::string* text);
bool BuildSshCommand(const std::string& folder, bool fake_super, std::string* text);

// The port the SSH server serves: the stored rsync_sshd_port, 22 when none
// is stored. Returns -1 with *text set to the stored text when it is no
// port (1 to 65535), -2 when the file cannot be read.
int StoredSshPort(std::string* text);

// Writes the forced command's script (see BuildSshCommand), atomically.
// Returns 0, or -1 with the last error recorded.
int WriteSshCommand(const SshServed& served);

// Makes the host key when missing and writes the configuration. Returns 0,
// or -1 with *error saying why.
int PrepareSshd(int login_timeout, std::string* error);

// The uid and gid a login maps to (see above).
void SshLoginUser(uid_t* uid, gid_t* gid);

// ---- the users' public keys -------------------------------------------------

struct PublicKey {
  std::string type;     // "ssh-ed25519"
  std::string blob;     // the base64 key
  std::string comment;
  std::string Line() const { return type + " " + blob + (comment.empty() ? "" : " " + comment); }
};

// Parses one public key line ("TYPE BASE64 [COMMENT]", no options) and has
// ssh-keygen check it. Returns false with *error in words when it is none.
bool ParsePublicKey(const std::string& line, PublicKey* key, std::string* error);

// The keys of user (none when the file is missing, or when the name breaks
// the rule of safe_name.h: such a user is never in sshd's passwd file).
// Returns false with *error when the file cannot be read (a link at it is
// never followed).
bool ReadUserKeys(const std::string& user, std::vector<PublicKey>* keys, std::string* error);

// Edits the keys it is given; false with *error to leave them as they are.
using KeyChange = std::function<bool(std::vector<PublicKey>* keys, std::string* error)>;

// Changes the keys of user in one step under the key file's lock (its
// sidecar "<file>.lock", which every writer of the file takes): reads
// them, lets change edit them, and writes them back when they changed
// (removes the file when none is left). So concurrent changes never lose
// each other, and once it returns true the file that sshd reads at each
// login holds the keys as changed. Returns false with *error on a failure
// (the file unchanged).
bool ChangeUserKeys(const std::string& user, const KeyChange& change, std::string* error);

// Adds key to the keys of user unless one of the same type and blob is
// there already; *added tells which. False with *error on a failure.
bool AddUserKey(const std::string& user, const PublicKey& key, bool* added, std::string* error);

// Removes from the keys of user the one that given names: a key line (its
// type and blob count) or a fingerprint as KeyFingerprint gives it; *found
// tells whether there was one. False with *error on a failure, "key
// refused: ..." when given is neither.
bool RemoveUserKey(const std::string& user, const std::string& given, bool* found,
                   std::string* error);

// Replaces the keys of user (removes the file when keys is empty; for a
// name outside the rule that is done at once), under the file's lock.
bool WriteUserKeys(const std::string& user, const std::vector<PublicKey>& keys,
                   std::string* error);

// The SHA256 fingerprint of key ("SHA256:..."), or "" when ssh-keygen
// cannot tell.
std::string KeyFingerprint(const PublicKey& key);

// The key as JSON: type, fingerprint, comment and the key line.
Json::Value PublicKeyJson(const PublicKey& key);

// ---- the server's host key, as clients check it ------------------------------

struct SshHostKey {
  PublicKey key;            // the public key, without its comment
  std::string fingerprint;  // "SHA256:..."
};

// Makes the host key when missing (ssh-keygen, ed25519). Returns 0, or -1
// with *error saying why.
int MakeSshHostKey(std::string* error);

// The host key's public half and fingerprint; false while there is none
// (it is made by init and at the service's first start) or it cannot be
// read.
bool ReadSshHostKey(SshHostKey* key);

// The line a client's known_hosts file takes for the server at host:port
// ("[127.0.0.1]:2222 ssh-ed25519 AAAA...", the bare host for port 22).
std::string KnownHostsLine(const SshHostKey& key, const std::string& host, int port);

}  // namespace orba_services

#endif  // ORBA_APPLIANCE_RSYNCD_RSYNCD_SSH_H_
