// Support library of the platform: the configuration store, trace contexts and locale-independent
// text conversion.
//
// CONFIGURATION STORE
// One hierarchical store of values addressed by backslash paths such as
// "\config\cades\tsppolicy\StampAccuracy": the last component is the value name, the rest its key.
// Names are case-insensitive for ASCII letters ("\config\CAdES\" and "\config\cades\" are the same
// key). A path starts with a backslash, is valid UTF-8 of at most SUPPORT_REGISTRY_MAX_PATH bytes,
// and its components are not empty, neither start nor end with a blank, and hold no control
// character and none of = [ ] # (which the file format uses); any other path is refused with
// ERROR_INVALID_PARAMETER.
// Values are of four types: long, bool, string and multi-string. A value read with another type's
// getter reads as missing. Missing means "use your default".
//
// The store is loaded lazily, on first use, from the file "trovane.conf" in the platform home (see
// support_platform_home). A missing file is an empty store. The file is UTF-8, line by line:
//
//     # A comment: a whole line starting with '#'. A '#' inside a value is part of the value.
//     [\config\cades\tsppolicy]
//     # long: decimal or hexadecimal (0x...), with an optional sign
//     StampAccuracy = long:180000
//     # bool: true/false, yes/no, on/off or 1/0, in any letter case
//     UseNonceByDefault = bool:true
//     DefaultTSPURL = string:http://tsa.example/tsp
//     # A quoted string keeps its blanks and knows the escapes \\ \" \n \r \t \xHH
//     DefaultPolicyID = string:" 1.2.643.2.2.38.4 "
//     AllowedTSPs = multi:http://a.example/tsp
//     AllowedTSPs = multi:http://b.example/tsp
//     HashAlgsDenied = multi:
//
// Names and types are case-insensitive; blanks around '=' and around a value are ignored. A
// value name may itself hold backslashes (a value in a subkey of the section).
// Each "multi:" line appends one entry; "multi:" with nothing after it declares the list with no
// entry. Unquoted values run to the end of the line without their surrounding blanks. A second
// definition of a long, bool or string value, a value of another type under the same name, a
// value before the first section, an unknown type, a bad number and invalid UTF-8 are errors.
// A malformed file loads nothing at all: the store stays empty (every value reads as missing, so
// defaults apply and no half-read policy takes effect) and one line naming the file and the line
// number goes to stderr; support_registry_reload returns that line number.
//
// Setters, deleters and support_registry_clear change the store in memory only; the file is read
// again by support_registry_reload (which drops those changes) and written by
// support_registry_save.
//
// All functions return 0 on success and a Win32 error code otherwise (also set as the last
// error): ERROR_FILE_NOT_FOUND when the value is missing or of another type,
// ERROR_INVALID_PARAMETER for a bad path or argument, ERROR_MORE_DATA when the buffer is too
// small. The store is safe to use from several threads.
//
// TRACE
// A context is opened with support_print_init and closed with support_print_done. Tracing is off
// unless the store turns it on, read again whenever the store changes:
//     \config\trace\<name>\Level   long: a bit mask of the levels printed (the library uses 8;
//                                  0x7F prints every level); falls back to \config\trace\Level
//     \config\trace\<name>\File    string: a file name inside the platform home (no directory
//                                  part); falls back to \config\trace\File; otherwise stderr
// A file name that would leave the home is ignored and stderr is used. Each line reads
// "<name> <UTC date> <UTC time> <thread> <function>:<line>: <message>" and ends with a newline.
// Nothing is ever traced by the support library about values it stores.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPORT_REGISTRY_MAX_PATH 1024

// ---- configuration store ----

// Reads a long value.
int support_registry_get_long(const char* path, long* value);
// Reads a bool value as 0 or 1; *value is left untouched unless the call succeeds.
int support_registry_get_bool(const char* path, int* value);
// Reads a string. *len is the capacity of buf in bytes on input and the length of the text
// without its NUL on output. With buf null, only the length is returned. When buf cannot hold
// the text and its NUL, ERROR_MORE_DATA is returned, *len is set to the length needed (without
// the NUL) and buf is not written.
int support_registry_get_string(const char* path, size_t* len, char* buf);
// Reads a multi-string: the entries one after another, each followed by a NUL, then one more NUL
// ("a\0b\0\0"; an empty list is "\0"). *len counts every byte except the final extra NUL (4 for
// "a\0b\0\0", 0 for an empty list), so buf needs *len + 1 bytes; otherwise as for a string.
int support_registry_get_multi_string(const char* path, size_t* len, char* buf);

int support_registry_set_long(const char* path, long value);
int support_registry_set_bool(const char* path, int value);  // any non-zero value is true
int support_registry_set_string(const char* path, const char* value);
// value is in the multi-string form above, read up to its double NUL.
int support_registry_set_multi_string(const char* path, const char* value);
// Removes one value; ERROR_FILE_NOT_FOUND when there was none.
int support_registry_delete_value(const char* path);
// Empties the store in memory (the file is left alone).
int support_registry_clear(void);
// Drops every change in memory and reads the file again. Returns 0 (a missing file included),
// the number of the first malformed line (the store is then empty; last error ERROR_BAD_FORMAT),
// or -1 when the file cannot be read (last error ERROR_INVALID_DATA).
int support_registry_reload(void);
// Writes the whole store to the configuration file, creating the platform home when needed
// (mode 0700; the file 0600). Comments and the order of the old file are not kept.
int support_registry_save(void);

// ---- platform home ----

// The platform home: $TROVANE_HOME when set and not empty, else "$HOME/.trovane". The directory
// is not created here. The pointer stays valid for the life of the process. Null when neither
// variable gives a directory.
const char* support_platform_home(void);

// ---- trace ----

typedef struct TSupportDbContext_ TSupportDbContext_;

// Opens a context named name (letters, digits, '_', '-' and '.', at most 64 bytes; otherwise null
// with ERROR_INVALID_PARAMETER). The two numbers are accepted for compatibility and not used.
TSupportDbContext_* support_print_init(void* reserved, const char* name, unsigned a, unsigned b);
void support_print_done(TSupportDbContext_* ctx);
// Non-zero when lines at this level are printed for the context; 0 for a null context.
int support_print_is(TSupportDbContext_* ctx, unsigned level);
// Prints one line, printf style, when the context is on for any level. %S, %ls and %ws print wide
// strings (as UTF-8); %n is not supported and prints nothing. file_or_prefix, when not empty, is
// printed before the function name. A null context prints nothing.
void support_cprint_print_(TSupportDbContext_* ctx, const char* fmt, const char* file_or_prefix,
                           int line, const char* func, ...);

// The platform's own context "pkivalidator", traced into by the chain-policy callbacks; opened
// while the program starts and closed (set to null) when it exits.
extern TSupportDbContext_* pkivalidator_db_ctx;

// ---- text conversion ----

// UTF-32 -> UTF-8 and back, independent of the process locale. src is NUL-terminated. With dst
// null, returns the length of the whole result (without NUL) and n is ignored. Otherwise writes at
// most n units including a terminating NUL (always written when n > 0), cutting on a character
// boundary when the result is longer, and returns the number of units written without the NUL.
// Invalid input (or a null src) returns (size_t)-1 and leaves dst unchanged.
size_t safe_wcsrtombs(char* dst, const wchar_t* src, size_t n);
size_t safe_mbsrtowcs(wchar_t* dst, const char* src, size_t n);

#ifdef __cplusplus
}  // extern "C"
#endif
