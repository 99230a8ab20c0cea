#include "appliance/rsyncd/rsyncd_ssh.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "appliance/rsyncd/rsyncd_config.h"
#include "appliance/shares/appliance_path.h"
#include "appliance/system/file_util.h"
#include "appliance/system/klibc_error.h"
#include "appliance/system/port_number.h"
#include "appliance/system/safe_name.h"
#include "klibc.h"

extern char** environ;

namespace orba_services {

const char kSshFolder[] = ORBA_ROOT "/var/orba/rsyncd/ssh";
const char kSshdConfig[] = ORBA_ROOT "/var/orba/rsyncd/ssh/sshd_config";
const char kSshCommand[] = ORBA_ROOT "/var/orba/rsyncd/ssh/rsync-over-ssh";
const char kSshPasswd[] = ORBA_ROOT "/var/orba/rsyncd/ssh/passwd";
const char kSshGroup[] = ORBA_ROOT "/var/orba/rsyncd/ssh/group";
const char kSshSessionsFolder[] = ORBA_ROOT "/var/orba/rsyncd/ssh/sessions";
const char kSshHostKey[] = ORBA_ROOT "/etc/orba/ssh/ssh_host_ed25519_key";
const char kSshKeysFolder[] = ORBA_ROOT "/etc/orba/ssh_keys";
const char kSshInfoFile[] = ORBA_ROOT "/etc/orbainfo.conf";

namespace {

const char kSshKeygen[] = "/usr/bin/ssh-keygen";
const char kRrsync[] = "/usr/bin/rrsync";
const char kPython[] = "/usr/bin/python3";

// Runs rrsync (its arguments after -c) so that the rsync it starts also logs
// each transferred file and its own byte count to ORBA_SESSION_LOG, the
// session's log that the listener made, in the daemon's file line format
// (the listener's kDaemonFileLineFormat: it reads both alike).
// The options are put right after rsync's name, before any of the client's,
// so that no value the client gives can take them; a client that sends a
// --log-file of its own (which would win) leaves the session uncounted, never
// logged where it says. Anything unexpected here leaves the command as
// rrsync built it: a count that fails never fails the transfer.
const char kCountedRrsync[] =
    "import os, runpy, subprocess, sys\n"
    "log = os.environ.pop(\"ORBA_SESSION_LOG\", \"\")\n"
    "def counted(cmd):\n"
    "    try:\n"
    "        if log and list(cmd[:1]) == [\"/usr/bin/rsync\"] and not any(\n"
    "                a == \"--log-file\" or a.startswith(\"--log-file=\") for a in cmd[1:]):\n"
    "            return (cmd[0], \"--log-file=\" + log, \"--log-file-format=orba-file %o %l\") + tuple(cmd[1:])\n"
    "    except Exception:\n"
    "        pass\n"
    "    return cmd\n"
    "run = subprocess.run\n"
    "subprocess.run = lambda cmd, *args, **options: run(counted(cmd), *args, **options)\n"
    "execlp = os.execlp\n"
    "os.execlp = lambda file, *cmd: execlp(file, *counted(cmd))\n"
    "runpy.run_path(\"/usr/bin/rrsync\", run_name=\"__main__\")\n";

// A path that sshd_config and a single-quoted shell word both take as is.
bool IsPlainPath(const std::string& path) {
  return !path.empty() && path[0] == '/' &&
         path.find_first_of("'\"\\\r\n\t %$`") == std::string::npos;
}

// Runs program with args, input on its standard input; its standard output
// in *output. Returns its exit status, or -1 when it did not run or was
// killed.
int Run(const std::vector<std::string>& args, const std::string& input, std::string* output) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned == 0) {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::close(in[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output != nullptr) output->append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int MakeFolder(const char* path, mode_t mode) {
  std::string folder = path;
  for (size_t end = folder.find('/', 2);; end = folder.find('/', end + 1)) {
    std::string part = folder.substr(0, end);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return KLIBC_FAIL_ERRNO(errno);
    if (end == std::string::npos) return 0;
  }
}

// Makes the host key at key when missing, and checks the one there: a
// regular file of this user that nobody else can read (sshd itself refuses
// others), never a link. A new key is made by ssh-keygen in a private
// folder of its own beside it and renamed into place, so that a start cut
// short never leaves a torn key, and ssh-keygen never writes through a
// name that someone else could have put there.
bool MakeHostKey(const std::string& key, const std::string& key_folder, std::string* error) {
  struct stat st;
  if (::lstat(key.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      *error = "the SSH host key " + key + " is not this user's own private file (a link, "
               "another's file, or readable by others): remove it, and a new one is made";
      return false;
    }
    return true;
  }
  std::string folder = key_folder + "/.new-key.XXXXXX";
  if (::mkdtemp(&folder[0]) == nullptr) {
    *error = "cannot make a folder in " + key_folder + ": " + std::strerror(errno);
    return false;
  }
  const std::string made = folder + "/key";
  bool ok = Run({kSshKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "orba sandbox rsync over SSH",
                 "-f", made}, "", nullptr) == 0 &&
            ::rename((made + ".pub").c_str(), (key + ".pub").c_str()) == 0 &&
            ::rename(made.c_str(), key.c_str()) == 0;
  ::unlink(made.c_str());
  ::unlink((made + ".pub").c_str());
  ::rmdir(folder.c_str());
  if (!ok) *error = "cannot make the SSH host key " + key + " with " + kSshKeygen;
  return ok;
}

}  // namespace

void SshLoginUser(uid_t* uid, gid_t* gid) {
  if (::geteuid() == 0) {
    UnprivilegedUser(uid, gid);
  } else {
    *uid = ::getuid();
    *gid = ::getgid();
  }
}

bool BuildSshdConfig(const SshdSettings& settings, std::string* text) {
  if (!IsPlainPath(settings.host_key) || !IsPlainPath(settings.keys_folder) ||
      !IsPlainPath(settings.command))
    return false;
  *text =
      "# The SSH server of the sandbox appliance's rsync over SSH. Written by its\n"
      "# service manager at every start of the service: edits here are lost.\n"
      "HostKey " + settings.host_key + "\n"
      "AuthorizedKeysFile " + settings.keys_folder + "/%u\n"
      "AuthenticationMethods publickey\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "HostbasedAuthentication no\n"
      "UsePAM no\n"
      "PermitRootLogin no\n"
      "PermitEmptyPasswords no\n"
      "StrictModes yes\n"
      "DisableForwarding yes\n"
      "AllowTcpForwarding no\n"
      "AllowStreamLocalForwarding no\n"
      "AllowAgentForwarding no\n"
      "X11Forwarding no\n"
      "PermitTunnel no\n"
      "PermitListen none\n"
      "PermitOpen none\n"
      "GatewayPorts no\n"
      "PermitTTY no\n"
      "PermitUserRC no\n"
      "PermitUserEnvironment no\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "UseDNS no\n"
      "MaxAuthTries 6\n"
      "LoginGraceTime " + std::to_string(settings.login_timeout) + "\n"
      "PidFile none\n"
      "ForceCommand /bin/sh " + settings.command + "\n";
  return true;
}

bool BuildSshCommand(const std::string& folder, bool fake_super, std::string* text) {
  SshServed served;
  served.folder = folder;
  served.fake_super = fake_super;
  return BuildSshCommand(served, text);
}

bool BuildSshCommand(const SshServed& served, std::string* text) {
  const std::string& folder = served.folder;
  const bool versions = !served.versions_root.empty();
  std::string out =
      "# rsync over SSH of the sandbox appliance: sshd runs this for every login.\n"
      "# Written by its service manager: edits here are lost.\n";
  if (folder.empty()) {
    out += "echo 'the NetBackup share is not served' >&2\nexit 1\n";
    text->swap(out);
    return true;
  }
  if (!IsPlainPath(folder)) return false;
  if (versions && (!IsPlainPath(served.versions_root) || !IsPlainPath(served.pending)))
    return false;
  const bool outcomes = !served.outcomes.empty();
  if (outcomes && !IsPlainPath(served.outcomes)) return false;
  // rrsync as each session runs it: counted where the listener records
  // the session.
  const std::string rrsync = outcomes ? "counted_rrsync" : kRrsync;
  // How each run of rrsync ends the script: exec'd, or run so that its
  // exit code goes to the login's outcome file first.
  auto run = [outcomes](const std::string& rrsync, const std::string& indent) {
    if (!outcomes) return indent + "exec " + rrsync + "\n";
    return indent + rrsync + "\n" + indent + "status=$?\n" + indent + "outcome $status\n" +
           indent + "exit $status\n";
  };
  // What lands is kept as the daemon keeps it: a client may not ask the
  // server to act as the super-user (--super, also sent with -M) or to stop
  // (--no-super), which would undo the fake super added below. Looked for
  // anywhere in the command, since rrsync splits it on more blanks than the
  // shell does: a path holding these words is refused too.
  out +=
      "case \"$SSH_ORIGINAL_COMMAND\" in\n"
      "*--super*|*--no-super*)\n"
      "  echo 'rsync over SSH: --super and --no-super are refused here: owners, groups and "
      "special files are kept as the server keeps them' >&2\n"
      "  exit 1 ;;\n"
      "esac\n";
  if (outcomes) {
    // The listener made the outcome file of this login (named by the
    // client's port, which sshd gives in SSH_CONNECTION) and records what
    // it holds when the session ends.
    out +=
        "direction=\n"
        "case \"$SSH_ORIGINAL_COMMAND\" in\n"
        "\"rsync --server --sender \"*) direction=restore ;;\n"
        "\"rsync --server \"*) direction=backup ;;\n"
        "esac\n"
        // The session's log, made beside the outcome file, for rsync's
        // file lines and byte count.
        "port=${SSH_CONNECTION#* }\n"
        "port=${port%% *}\n"
        "session_log=\n"
        "case \"$port\" in *[!0-9]*|'') ;; *)\n"
        "  session_log='" + served.outcomes + "'/\"$port.log\"\n"
        "  [ -f \"$session_log\" ] && [ -w \"$session_log\" ] || session_log= ;;\n"
        "esac\n"
        "counted_rrsync() {\n"
        "  [ -n \"$session_log\" ] || { " + kRrsync + " \"$@\"; return; }\n"
        "  ORBA_SESSION_LOG=$session_log " + kPython + " -c '" + kCountedRrsync + "' \"$@\"\n"
        "}\n"
        "outcome() {\n"
        "  set -- \"$1\" $SSH_CONNECTION\n"
        "  case \"$3\" in *[!0-9]*|'') return ;; esac\n"
        "  file='" + served.outcomes + "'/\"$3\"\n"
        "  [ -f \"$file\" ] && [ -w \"$file\" ] && echo \"${direction:-none} $1\" > \"$file\"\n"
        "}\n";
  }
  if (served.fake_super) {
    // Owners, groups and special files are kept as extended attributes, as
    // the daemon's fake super keeps them.
    out +=
        "case \"$SSH_ORIGINAL_COMMAND\" in\n"
        "\"rsync --server --sender \"*)\n"
        "  SSH_ORIGINAL_COMMAND=\"rsync --server --sender --fake-super "
        "${SSH_ORIGINAL_COMMAND#rsync --server --sender }\" ;;\n"
        "\"rsync --server \"*)\n"
        "  SSH_ORIGINAL_COMMAND=\"rsync --server --fake-super "
        "${SSH_ORIGINAL_COMMAND#rsync --server }\" ;;\n"
        "esac\n";
  }
  out += "folder='" + folder + "'\n";
  if (served.own_folders || versions) {
    // sshd sets USER to the login's name (a user of the passwd file the
    // listener writes); the client cannot choose it.
    out +=
        "account=$USER\n"
        "case \"$account\" in ''|.*|*/*) echo 'rsync over SSH: this login has no folder' >&2; "
        "exit 1 ;; esac\n";
  }
  if (served.own_folders) {
    out +=
        "folder=\"$folder/$account\"\n"
        "[ -L \"$folder\" ] && { echo 'rsync over SSH: your folder is a symlink; ask the "
        "operator' >&2; exit 1; }\n"
        "[ -d \"$folder\" ] || mkdir -m 0700 \"$folder\" || exit 1\n";
  }
  if (versions) {
    std::string refused;
    for (const char* const* option = kInPlaceOptions; *option; ++option)
      refused += (refused.empty() ? "" : "|") + std::string(*option);
    out += "versions='" + served.versions_root + "'/" +
           (served.own_folders ? "accounts/\"$account\"" : "share") + "\n"
           "pending='" + served.pending + "'\n"
           // The words of the command as rrsync splits them: options, the
           // ".", then the paths.
           "set -f\n"
           "sender=no paths=no old=no live=no command=\n"
           "for word in $SSH_ORIGINAL_COMMAND; do\n"
           "  if [ $paths = yes ]; then\n"
           "    case \"$word\" in\n"
           "    NetBackup-versions|NetBackup-versions/*) old=yes; word=\".${word#NetBackup-versions}\" ;;\n"
           "    *) live=yes ;;\n"
           "    esac\n"
           "  else\n"
           "    case \"$word\" in\n"
           "    " + refused + ")\n"
           "      echo \"rsync over SSH: " + InPlaceRefusal("$word") + "\" >&2\n"
           "      exit 1 ;;\n"
           "    --sender) sender=yes ;;\n"
           "    .) paths=yes ;;\n"
           "    esac\n"
           "  fi\n"
           "  command=\"$command${command:+ }$word\"\n"
           "done\n"
           "set +f\n"
           "if [ $old = yes ]; then\n"
           "  if [ $sender = no ] || [ $live = yes ]; then\n"
           "    echo 'rsync over SSH: NetBackup-versions is read-only; restore from it by "
           "itself' >&2\n"
           "    exit 1\n"
           "  fi\n"
           "  SSH_ORIGINAL_COMMAND=$command\n"
           "  export SSH_ORIGINAL_COMMAND\n"
           + run(rrsync + " -ro -munge \"$versions\"", "  ") +
           "fi\n"
           "export SSH_ORIGINAL_COMMAND\n"
           // A session that may change the backup: its record while it
           // runs (made pending at the next start when it is cut short),
           // its marker once it ended.
           "if [ $sender = no ]; then\n"
           "  printf '%s' \"$account\" > \"$pending/.session.$$\" 2>/dev/null\n"
           "  " + rrsync + " -munge -no-lock \"$folder\"\n"
           "  status=$?\n" +
           (outcomes ? "  outcome $status\n" : "") +
           "  : > \"$pending/$account\" 2>/dev/null\n"
           "  rm -f \"$pending/.session.$$\"\n"
           "  exit $status\n"
           "fi\n";
  } else {
    out += "export SSH_ORIGINAL_COMMAND\n";
  }
  out += run(rrsync + " -munge -no-lock \"$folder\"", "");
  text->swap(out);
  return true;
}

int StoredSshPort(std::string* text) {
  char buffer[64];
  std::memset(buffer, 0, sizeof buffer);
  int found = KLIBCFileGetKeyValue(kSshInfoFile, "rsync_sshd_port", buffer, sizeof buffer, 0);
  if (found < 0) return KLIBCErrGet() == KLIBC_ERR_NO_FILE ? kDefaultSshPort : -2;
  if (found == 0) return kDefaultSshPort;
  *text = buffer;
  int port = 0;
  return orba_ports::ParsePort(*text, &port) ? port : -1;
}

int WriteSshCommand(const SshServed& served) {
  SshServed recorded = served;
  if (recorded.outcomes.empty())
    recorded.outcomes = orba_paths::Absolute("/var/orba/rsyncd/ssh/sessions");
  std::string text;
  if (!BuildSshCommand(recorded, &text)) return KLIBC_FAIL(KLIBC_ERR_BAD_PARAMETER);
  if (MakeFolder(kSshFolder, 0755) != 0 || MakeFolder(kSshSessionsFolder, 0755) != 0) return -1;
  klibc_internal::FileLock lock;
  if (lock.Acquire(kSshCommand) != 0) return -1;
  return ReplaceRuntimeFile(kSshCommand, text, 0644);
}

int MakeSshHostKey(std::string* error) {
  std::string key_folder = orba_paths::Absolute("/etc/orba/ssh");
  if (::mkdir(key_folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + key_folder + ": " + std::strerror(errno);
    return -1;
  }
  return MakeHostKey(orba_paths::Absolute("/etc/orba/ssh/ssh_host_ed25519_key"), key_folder, error)
             ? 0
             : -1;
}

bool ReadSshHostKey(SshHostKey* key) {
  std::string text;
  if (klibc_internal::ReadWholeFile((std::string(kSshHostKey) + ".pub").c_str(), &text) != 0)
    return false;
  std::istringstream fields(text);
  if (!(fields >> key->key.type >> key->key.blob)) return false;
  key->key.comment.clear();
  key->fingerprint = KeyFingerprint(key->key);
  return !key->fingerprint.empty();
}

std::string KnownHostsLine(const SshHostKey& key, const std::string& host, int port) {
  const std::string name = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
  return name + " " + key.key.type + " " + key.key.blob;
}

int PrepareSshd(int login_timeout, std::string* error) {
  if (MakeFolder(kSshFolder, 0755) != 0 || MakeFolder(kSshKeysFolder, 0755) != 0) {
    *error = std::string("cannot create the SSH folders: ") + std::strerror(errno);
    return -1;
  }
  if (MakeSshHostKey(error) != 0) return -1;
  SshdSettings settings;
  settings.host_key = orba_paths::Absolute("/etc/orba/ssh/ssh_host_ed25519_key");
  settings.keys_folder = orba_paths::Absolute("/etc/orba/ssh_keys");
  settings.command = orba_paths::Absolute("/var/orba/rsyncd/ssh/rsync-over-ssh");
  settings.login_timeout = login_timeout;
  std::string text;
  if (!BuildSshdConfig(settings, &text)) {
    *error = "the tree's path cannot stand in an sshd configuration (blanks, quotes, '%' or '$')";
    return -1;
  }
  klibc_internal::FileLock lock;
  if (lock.Acquire(kSshdConfig) != 0 || ReplaceRuntimeFile(kSshdConfig, text, 0644) != 0) {
    *error = "cannot write " + orba_paths::Absolute("/var/orba/rsyncd/ssh/sshd_config");
    return -1;
  }
  return 0;
}

// ---- keys --------------------------------------------------------------------

namespace {

// A key line's three fields: its type, its key and the rest, a comment
// (without the blanks before it); nothing is checked.
PublicKey SplitKeyLine(const std::string& line) {
  std::istringstream fields(line);
  PublicKey key;
  fields >> key.type >> key.blob;
  std::getline(fields, key.comment);
  size_t comment = key.comment.find_first_not_of(" \t");
  key.comment = comment == std::string::npos ? "" : key.comment.substr(comment);
  return key;
}

}  // namespace

bool ParsePublicKey(const std::string& line, PublicKey* key, std::string* error) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  size_t start = text.find_first_not_of(" \t");
  text = start == std::string::npos ? "" : text.substr(start);
  if (text.empty()) {
    *error = "the key is empty";
    return false;
  }
  if (text.find_first_of("\r\n") != std::string::npos) {
    *error = "give one key, on one line";
    return false;
  }
  PublicKey parsed = SplitKeyLine(text);
  bool known_type = parsed.type.compare(0, 4, "ssh-") == 0 ||
                    parsed.type.compare(0, 6, "ecdsa-") == 0 ||
                    parsed.type.compare(0, 3, "sk-") == 0;
  if (!known_type || parsed.blob.empty()) {
    *error = "this is no public key line: it starts with the key's type (ssh-ed25519, ssh-rsa, "
             "ecdsa-sha2-nistp256, ...), then the key; options before it are not taken";
    return false;
  }
  std::string output;
  if (Run({kSshKeygen, "-l", "-f", "-"}, parsed.Line() + "\n", &output) != 0) {
    *error = "ssh-keygen does not read this as a public key (is it cut short, or a private key?)";
    return false;
  }
  *key = parsed;
  return true;
}

namespace {

// The key file of user, or false with *error when the name cannot be one.
bool KeyFilePath(const std::string& user, std::string* path, std::string* error) {
  if (!orba_names::IsSafeName(user)) {
    *error = "'" + user + "' cannot log in over SSH: a name that SSH logs in with is " +
             orba_names::kSafeNameRule;
    return false;
  }
  *path = std::string(kSshKeysFolder) + "/" + user;
  return true;
}

bool ReadKeyFile(const std::string& path, std::vector<PublicKey>* keys, std::string* error) {
  keys->clear();
  std::string text;
  int err = klibc_internal::ReadPlainFile(path.c_str(), &text);
  if (err == ENOENT) return true;
  if (err != 0) {
    *error = "cannot read " + path + ": " + klibc_internal::FileRefusal(err);
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    PublicKey key = SplitKeyLine(line);
    if (!key.blob.empty()) keys->push_back(key);
  }
  return true;
}

std::string KeyText(const std::vector<PublicKey>& keys) {
  std::string text;
  for (const PublicKey& key : keys) text += key.Line() + "\n";
  return text;
}

// Writes the key file; the caller holds its lock.
bool WriteKeyFile(const std::string& path, const std::vector<PublicKey>& keys,
                  std::string* error) {
  if (keys.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  if (ReplaceRuntimeFile(path.c_str(), KeyText(keys), 0644) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool ReadUserKeys(const std::string& user, std::vector<PublicKey>* keys, std::string* error) {
  keys->clear();
  // A name outside the rule never reaches sshd's passwd file: no key of it
  // logs in, whatever a file of that name holds.
  if (!orba_names::IsSafeName(user)) return true;
  std::string path;
  return KeyFilePath(user, &path, error) && ReadKeyFile(path, keys, error);
}

bool ChangeUserKeys(const std::string& user, const KeyChange& change, std::string* error) {
  std::string path;
  if (!KeyFilePath(user, &path, error)) return false;
  if (MakeFolder(kSshKeysFolder, 0755) != 0) {
    *error = std::string("cannot create the keys folder: ") + std::strerror(errno);
    return false;
  }
  klibc_internal::FileLock lock;
  if (lock.Acquire(path.c_str()) != 0) {
    *error = "cannot lock " + path;
    return false;
  }
  std::vector<PublicKey> keys;
  if (!ReadKeyFile(path, &keys, error)) return false;
  const std::string before = KeyText(keys);
  if (!change(&keys, error)) return false;
  if (KeyText(keys) == before) return true;
  return WriteKeyFile(path, keys, error);
}

bool AddUserKey(const std::string& user, const PublicKey& key, bool* added, std::string* error) {
  bool known = false;
  const bool changed = ChangeUserKeys(
      user,
      [&](std::vector<PublicKey>* keys, std::string*) {
        for (const PublicKey& stored : *keys)
          known = known || (stored.type == key.type && stored.blob == key.blob);
        if (!known) keys->push_back(key);
        return true;
      },
      error);
  *added = !known;
  return changed;
}

bool RemoveUserKey(const std::string& user, const std::string& given, bool* found,
                   std::string* error) {
  PublicKey wanted;
  const bool is_fingerprint = given.compare(0, 7, "SHA256:") == 0;
  if (!is_fingerprint && !ParsePublicKey(given, &wanted, error)) {
    *error = "key refused: " + *error;
    return false;
  }
  *found = false;
  return ChangeUserKeys(
      user,
      [&](std::vector<PublicKey>* keys, std::string*) {
        std::vector<PublicKey> kept;
        for (const PublicKey& key : *keys) {
          const bool match = is_fingerprint ? KeyFingerprint(key) == given
                                            : key.type == wanted.type && key.blob == wanted.blob;
          if (!match) kept.push_back(key);
        }
        *found = kept.size() != keys->size();
        keys->swap(kept);
        return true;
      },
      error);
}

bool WriteUserKeys(const std::string& user, const std::vector<PublicKey>& keys,
                   std::string* error) {
  if (keys.empty() && !orba_names::IsSafeName(user)) return true;  // none can log in
  return ChangeUserKeys(
      user,
      [&keys](std::vector<PublicKey>* stored, std::string*) {
        *stored = keys;
        return true;
      },
      error);
}

std::string KeyFingerprint(const PublicKey& key) {
  std::string output;
  if (Run({kSshKeygen, "-l", "-E", "sha256", "-f", "-"}, key.Line() + "\n", &output) != 0)
    return "";
  std::istringstream fields(output);
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  return fingerprint;
}

Json::Value PublicKeyJson(const PublicKey& key) {
  Json::Value item;
  item["type"] = key.type;
  item["fingerprint"] = KeyFingerprint(key);
  item["comment"] = key.comment;
  item["key"] = key.Line();
  return item;
}

}  // namespace orba_services
