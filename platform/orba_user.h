/* The user database: the appliance's system users, local and from
 * directories.
 *
 * Every function is safe for concurrent use. A lookup reads the database
 * afresh (a change by another process is seen by the next call); a failure
 * sets the last-error record of the system library (klibc.h):
 * KLIBC_ERR_NO_USER when the database has no such user, KLIBC_ERR_USER_DB
 * when the database cannot be read, KLIBC_ERR_BAD_PARAMETER for a null
 * argument.
 */
#ifndef ORBA_PLATFORM_ORBA_USER_H_
#define ORBA_PLATFORM_ORBA_USER_H_

#ifdef __cplusplus
extern "C" {
#endif

/* The kinds of user, as bits: a set of kinds is their bitwise OR. */
typedef enum AUTH_TYPE {
  AUTH_TYPE_NONE = 0x0,
  AUTH_TYPE_LOCAL = 0x1,  /* a user of this appliance */
  AUTH_TYPE_DOMAIN = 0x2, /* a user of a Windows-style domain */
  AUTH_TYPE_LDAP = 0x4,   /* a user of an LDAP directory */
  AUTH_TYPE_ALL = 0x7
} AUTH_TYPE;

/* One user. Callers rely on the position of the first, second, fourth and
 * eighth members. */
typedef struct _ORBA_USER {
  char* szName;        /* 1: the user name */
  unsigned int uid;    /* 2: the uid */
  unsigned int gid;    /* 3: the primary group id */
  char* szDesc;        /* 4: the description ("" when none) */
  char* szHome;        /* 5: the home folder ("" when none) */
  char* szShell;       /* 6: the login shell ("" when none) */
  unsigned int flags;  /* 7: reserved, 0 */
  AUTH_TYPE authType;  /* 8: the user's kind, one AUTH_TYPE bit */
} ORBA_USER, *PORBA_USER;

/* Looks the user up by name. *recordSlot may hold a record from an earlier
 * lookup: it is released first. On success returns 0 and *recordSlot holds a
 * new record that the caller releases with ORBAUserFree. On failure returns
 * below 0 and *recordSlot is null. */
int ORBAUserGet(const char* name, PORBA_USER* recordSlot);

/* The same, by uid. */
int ORBAUserGetByUID(unsigned int uid, PORBA_USER* recordSlot);

/* Releases a record; null is accepted. */
void ORBAUserFree(PORBA_USER record);

#ifdef __cplusplus
}
#endif

#endif /* ORBA_PLATFORM_ORBA_USER_H_ */
