/* The system library: configuration files, keyed line files, string lists,
 * the last-error record, capability flags, a buffer cipher and Base64.
 *
 * Every function is safe for concurrent use by several threads and several
 * processes. Every change of a file is atomic (readers see the old file or
 * the new one, never a torn one) and serialised with the other writers of
 * that file, so no concurrent change is lost.
 *
 * Results: unless a function says otherwise, a result below 0 is a failure.
 * Every failure sets the calling thread's last-error record: KLIBCErrGet()
 * then returns one of the KLIBC_ERR_* codes below, and KLIBCErrorGetFile()
 * and KLIBCErrorGetLine() the source place that set it. A success leaves the
 * record as it was.
 *
 * Texts are NUL-terminated byte strings. A key, value or line holding a line
 * feed, a carriage return or a NUL (inside a length-counted buffer) is
 * refused with KLIBC_ERR_BAD_PARAMETER and changes nothing, so one value can
 * never add or alter another key or line.
 */
#ifndef ORBA_PLATFORM_KLIBC_H_
#define ORBA_PLATFORM_KLIBC_H_

#include "orba_root.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Platform error codes (the numbers KLIBCErrGet() returns) ---------- */

#define KLIBC_ERR_NONE          0x0000u
#define KLIBC_ERR_NO_MEMORY     0x0100u /* an allocation failed */
#define KLIBC_ERR_BAD_PARAMETER 0x0200u /* null, malformed or unsafe argument */
#define KLIBC_ERR_IO            0x0300u /* the operating system refused a read or write */
#define KLIBC_ERR_NO_FILE       0x0400u /* the file or folder does not exist */
#define KLIBC_ERR_BUFFER_SMALL  0x0500u /* the caller's buffer cannot hold the result */
#define KLIBC_ERR_NO_LINE       0x0600u /* no line of the file matches the key */
#define KLIBC_ERR_LOCK          0x0800u /* the file's lock could not be taken */
#define KLIBC_ERR_CRYPT         0x0900u /* enciphering or deciphering failed */
#define KLIBC_ERR_BASE64        0x0A00u /* the text is not valid Base64 */
#define KLIBC_ERR_EXISTS        0x0B00u /* the name or path is already taken */
#define KLIBC_ERR_NO_USER       0x1000u /* the user database has no such user */
#define KLIBC_ERR_USER_DB       0x1100u /* the user database cannot be read */
#define KLIBC_ERR_SERVICE       0x1200u /* a service could not be started, stopped or found */
#define KLIBC_ERR_NO_VOLUME     0x1300u /* no volume fits the request */
#define KLIBC_ERR_NO_SHARE      0x1400u /* the shared folder is not registered */
#define KLIBC_ERR_LINE_EXISTS   0x1C00u /* a line of the same key is in the file already */

/* ---- Last-error record (per thread) ------------------------------------ */

/* The code of the calling thread's last failure, or 0 if none. */
unsigned int KLIBCErrGet(void);
/* The source file that set that code ("" if none). Never null. */
const char* KLIBCErrorGetFile(void);
/* The source line that set that code (0 if none). */
int KLIBCErrorGetLine(void);

/* ---- Key/value configuration files -------------------------------------- */
/* A key/value file holds lines "key=value"; lines that are blank or start
 * with '#' are kept as they are. The first '=' ends the key. */

/* Reads key into buffer (size bytes, including the NUL).
 * Returns the value's length plus one (> 0) with the NUL-terminated value in
 * buffer; 0 when the file or the key is absent (buffer untouched); below 0
 * on failure, among them a value that does not fit (KLIBC_ERR_BUFFER_SMALL). */
int KLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags);

/* Sets key to value, adding the key, and creating the file (mode 0644), when
 * missing. Other lines keep their content and order. Returns 0 on success,
 * below 0 on failure with the file unchanged. flags must be 0. */
int KLIBCFileSetKeyValue(const char* path, const char* key, const char* value, int flags);

/* Stores key in the system configuration file ORBA_ROOT "/etc/orbainfo.conf",
 * as KLIBCFileSetKeyValue does. Returns 0 on success, below 0 on failure. */
int KLIBCINFOSetKeyValue(const char* key, const char* value);

/* ---- Keyed line files --------------------------------------------------- */

/* The one matching mode: a line matches when it begins with the key. */
#define KLIBC_LINE_MATCH_PREFIX 2
/* KLIBCFileAddLine: add the line at the end of the file. */
#define KLIBC_LINE_APPEND 0x200

/* Non-zero when path names an existing file; 0 otherwise. Sets no error. */
int KLIBCFileExist(const char* path);

/* Copies the first line matching key into buffer (size bytes including the
 * NUL), without its line feed. Returns the line's length (> 0); 0 when no
 * line matches (last error KLIBC_ERR_NO_LINE, buffer untouched); below 0 on
 * failure (a missing file is KLIBC_ERR_NO_FILE; a line that does not fit is
 * KLIBC_ERR_BUFFER_SMALL). mode must be KLIBC_LINE_MATCH_PREFIX. */
int KLIBCFileGetLine(const char* path, const char* key, char* buffer, int size, int mode);

/* With line non-null, replaces every line matching key by line; with line
 * null, deletes every such line. Returns the number of lines changed (> 0);
 * 0 when no line matches (last error KLIBC_ERR_NO_LINE, file unchanged);
 * below 0 on failure (file unchanged). mode must be KLIBC_LINE_MATCH_PREFIX. */
int KLIBCFileSetLine(const char* path, const char* key, const char* line, int mode);

/* Adds line as a line of its own. With flags KLIBC_LINE_APPEND it goes at
 * the end of the file; a missing file is created with mode 0600. With key
 * null the line is added whatever the file holds. With a key (which line
 * must begin with) it is added only when no line of the file matches the key
 * as KLIBC_LINE_MATCH_PREFIX does, tested under the file's lock: two writers
 * adding one key at once, in any processes, add one line between them.
 * Returns 1 on success; 0 when a line matches the key (last error
 * KLIBC_ERR_LINE_EXISTS, file unchanged); below 0 on failure (file
 * unchanged). */
int KLIBCFileAddLine(const char* path, const char* key, const char* line, int flags);

/* ---- String lists ------------------------------------------------------- */

/* A growable list of texts. Callers read nItem directly; everything else is
 * the library's. */
typedef struct _SZLIST {
  int nItem;      /* number of items */
  int nCapacity;  /* library's own: slots allocated */
  char** ppItem;  /* library's own: the items */
} SZLIST, *PSZLIST;

/* A new empty list with room for size items to start with (it grows as
 * needed); null on failure (KLIBC_ERR_NO_MEMORY or KLIBC_ERR_BAD_PARAMETER). */
PSZLIST KLIBCSzListAlloc(int size);
/* The text of item index, or null when index is out of range. The text
 * belongs to the list. */
const char* KLIBCSzListGet(PSZLIST list, int index);
/* Adds a copy of text at the end. Returns 0, or below 0 on failure. */
int KLIBCSzListAdd(PSZLIST list, const char* text);
/* Releases the list and its items; null is accepted. */
void KLIBCSzListFree(PSZLIST list);

/* Appends every line of the file to *listHandle, one item each, without line
 * feeds, in file order. The list may be replaced by a larger one: read
 * *listHandle again afterwards. Returns the number of lines read (>= 0), or
 * below 0 on failure (a missing file is KLIBC_ERR_NO_FILE). */
int KLIBCFileReadLines(const char* path, PSZLIST* listHandle);

/* ---- Capability flags --------------------------------------------------- */

/* Non-zero when the appliance has the named capability (for example
 * "support_usb_volume"); 0 when it lacks it or the name is unknown. The flags
 * are kept in ORBA_ROOT "/etc/orba/support.conf" as "name=yes" or "name=no".
 * Sets no error. */
int KLIBCSupportGet(const char* name);

/* ---- Cipher ------------------------------------------------------------- */
/* Authenticated encryption under a key that the library creates on first use
 * and keeps in ORBA_ROOT "/etc/orba/cipher.key" (mode 0600). No key ever
 * passes through a caller. A key is never replaced: a key file of the wrong
 * size fails both calls (KLIBC_ERR_CRYPT), and a missing one is made anew
 * only while the account file ORBA_ROOT "/usr/orba/etc/rsyncd.account" holds
 * no enciphered line; otherwise both calls fail (KLIBC_ERR_NO_FILE) and log
 * that the key is missing. */

/* Largest plain text that fits a cipher buffer of capacity bytes. */
#define KLIBC_CRYPT_OVERHEAD 40

/* Enciphers inputLength bytes into output. *outputLength holds the capacity
 * of output on entry and the number of enciphered bytes on success (input
 * plus KLIBC_CRYPT_OVERHEAD). Returns 0 on success; below 0 on failure, among
 * them a result that does not fit (KLIBC_ERR_BUFFER_SMALL), with output and
 * *outputLength untouched. */
int KLIBCCryptBufEncrypt(const void* input, int inputLength, void* output, int* outputLength);

/* Deciphers into output, followed by a NUL. *outputLength holds the capacity
 * on entry and the plain length on success. Input that was tampered with or
 * enciphered under another key fails (KLIBC_ERR_CRYPT); it never yields a
 * wrong plain text. Returns 0 on success, below 0 on failure. */
int KLIBCCryptBufDecrypt(const void* input, int inputLength, void* output, int* outputLength);

/* ---- Base64 (standard alphabet, with padding) --------------------------- */

/* The Base64 text of the bytes, or null on failure. The text belongs to the
 * library and stays valid until the calling thread's next call of this
 * function: copy it at once. */
const char* KLIBCBase64SzEncodeBuffer(const void* bytes, int length);

/* Decodes textLength characters into output. *outputLength holds the
 * capacity on entry and the decoded length on success. Returns 1 on success,
 * 0 on failure (KLIBC_ERR_BASE64 or KLIBC_ERR_BUFFER_SMALL). */
int KLIBCBase64Decode(const char* text, int textLength, void* output, int* outputLength);

#ifdef __cplusplus
}
#endif

#endif /* ORBA_PLATFORM_KLIBC_H_ */
