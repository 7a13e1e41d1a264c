#pragma once
/* The C interface between the server and its database provider plug-in
 * ("db.dll", found as db.so here). The plug-in exports plain C functions
 * under the names below; the server binds each by name and treats a missing
 * one as not provided. Nothing may raise or unwind across these calls.
 *
 * Texts are short strings: a length byte, then that many bytes (8-bit, the
 * system's code page), capacity 255 unless a field says otherwise; they are
 * passed by pointer and the callee must not read past the length. Paths are
 * OS paths. Results typed int32_t are Booleans (non-zero: true) unless said.
 *
 * The server calls an export only inside its database thread session, so
 * the plug-in sees at most as many concurrent calls as that pool allows; it
 * must allow that many. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct corvane_shortstring {
    unsigned char len;
    char chars[255];
} corvane_shortstring;

/* The database connection block of the settings record (256 bytes); the
 * plug-in may keep a copy. */
typedef void (*corvane_DBSetConnection)(void* connection);
/* The installation folder, with its trailing separator. */
typedef void (*corvane_DBLoadConfig)(const corvane_shortstring* install_path);
/* One log line: the database-log target (a short string of capacity 125),
 * the log kind (0 to 47), the level, the node suffix, the source, the thread
 * id as even-length lower-case hex, the time as "yyyy-mm-dd hh:nn:ss" and
 * the first line of the text. */
typedef void (*corvane_DBDoLog)(const unsigned char* target, int32_t kind, int32_t level,
                                const corvane_shortstring* node, const corvane_shortstring* source,
                                const corvane_shortstring* thread_id, const corvane_shortstring* time,
                                const corvane_shortstring* text);
/* Close the connection / release everything; called in this order before
 * the library is unloaded. */
typedef void (*corvane_DBDoneConnection)(void);
typedef void (*corvane_DBTerminate)(void);
/* Marks a domain changed. */
typedef void (*corvane_DBTouchDomain)(const corvane_shortstring* domain);
/* Fills the caller's record (the stored domain record, 2467 bytes, or the
 * stored account record, 2848 bytes) for a domain name or a full address;
 * true when found. The Ex form also fills one 32-bit value. */
typedef int32_t (*corvane_DBGetDomain)(const corvane_shortstring* domain, void* record);
typedef int32_t (*corvane_DBGetLocalUser)(const corvane_shortstring* address, void* record);
typedef int32_t (*corvane_DBGetLocalUserEx)(const corvane_shortstring* address, void* record, int32_t* extra);
/* Runs one SQL statement of a content filter or rule on the database that
 * the connection text names (its meaning is the plug-in's). The statement
 * is a zero-terminated text of any length, its values already escaped by
 * the server. With query set the answer is whether the statement produced a
 * row; without, whether it ran. */
typedef int32_t (*corvane_DBProcessQuery)(const corvane_shortstring* connection, const char* sql, int32_t query);
/* A database mailing list. The connection and query texts are those the
 * server splits from the list's settings (their meaning is the plug-in's).
 * DBEmailFile writes the list's members to the file named by file, one
 * member line each ("address;rights;fields", fields as name=value pairs
 * percent-encoded and joined by "&"), with the fields named in the
 * zero-terminated list fields ("name;" each, empty for none); true when the
 * file was written. DBRemoveEmailList removes one address from the list;
 * true when done. */
typedef int32_t (*corvane_DBEmailFile)(const corvane_shortstring* connection, const corvane_shortstring* query,
                                       const corvane_shortstring* file, const char* fields);
typedef int32_t (*corvane_DBRemoveEmailList)(const corvane_shortstring* connection,
                                             const corvane_shortstring* query,
                                             const corvane_shortstring* address);
/* Renames a user in the challenge-response data: the anti-spam database's
 * connection string, the old and the new address, and a flag; true when
 * done. */
typedef int32_t (*corvane_DBChallengeUpdateUser)(const corvane_shortstring* connection,
                                                 const corvane_shortstring* old_address,
                                                 const corvane_shortstring* new_address, int32_t flag);

/* The login search over every domain's accounts. DBAuthenticateUser starts
 * a search for a login name (a name without "@", or a full address when
 * exact is set) and answers the plug-in's handle of it; null when nothing
 * can match, and then nothing else is called. DBAuthenticateNext fills the
 * next candidate's stored account record (2848 bytes, passwords as the
 * plug-in keeps them), its domain name and its index in that domain; the
 * repeat flag is false on the first call and true afterwards; false when
 * no candidate is left. DBAuthenticateDone ends the search once: whether a
 * candidate passed, and when one did its index, record and domain. */
typedef void* (*corvane_DBAuthenticateUser)(const corvane_shortstring* user, int32_t exact);
typedef int32_t (*corvane_DBAuthenticateNext)(void* handle, int32_t repeat, void* record,
                                              corvane_shortstring* domain, int32_t* index);
typedef void (*corvane_DBAuthenticateDone)(void* handle, int32_t found, int32_t index, const void* record,
                                           const corvane_shortstring* domain);

/* The last-access data of one account: date-times are days since
 * 1899-12-30, local time, 0 for never (in a pending line: not set); an
 * empty address is not set. */
typedef struct corvane_useraccess_info {
    double last_sent;
    double last_received;
    double last_login;
    corvane_shortstring last_ip;
} corvane_useraccess_info;

/* One pending line of the last-access cache, keyed by the account's
 * primary address, with the account's number. The plug-in stores the set
 * fields of each line. */
typedef struct corvane_useraccess_line {
    corvane_shortstring key;
    int32_t user_id;
    double last_sent;
    double last_received;
    double last_login;
    double last_popimap_login;
    corvane_shortstring last_ip;
    corvane_shortstring last_popimap_ip;
} corvane_useraccess_line;

/* Callbacks of the server for DBUserAccessStoreCache, each optional: the
 * fill callback completes a line's unset fields from what the server still
 * holds for the account (its useraccess.dat); the stored callback tells the
 * server that the account's line is now stored, so that it drops that
 * file. Both take the line's key; neither raises. */
typedef void (*corvane_useraccess_fill)(const corvane_shortstring* key, corvane_useraccess_line* line);
typedef void (*corvane_useraccess_stored)(const corvane_shortstring* key);

typedef int32_t (*corvane_DBUserAccessGetUserInfo)(int32_t user_id, corvane_useraccess_info* info);
typedef int32_t (*corvane_DBUserAccessGetIMAPPOPLogin)(int32_t user_id, double* login, corvane_shortstring* ip);
/* Fills the 160-byte useraccess.dat record of the account. */
typedef int32_t (*corvane_DBUserAccessGetAllData)(int32_t user_id, void* record);
typedef int32_t (*corvane_DBUserAccessStoreCache)(corvane_useraccess_line* lines, int32_t count,
                                                  corvane_useraccess_fill fill, corvane_useraccess_stored stored);

#ifdef __cplusplus
}
#endif
