#pragma once
// The C interface of an external synchronisation plug-in: the five entry
// points a plug-in library exports by these names, and the log routine the
// server hands to it. All texts are zero-terminated 8-bit strings; paths are
// the operating system's form. A text returned by GetAccountList belongs to
// the plug-in and is handed back through DestroyString once the server has
// copied it. The server calls a loaded plug-in from several threads at once
// without a lock, so every entry point must be thread-safe; no entry point
// may let an exception or a longjmp out.
#include <stdint.h>

extern "C" {

// Writes Text to the server's synchronisation log at Level.
typedef void (*TSyncLogProc)(const char* Text, uint8_t Level);

// Called once after loading, with the server's install path. The result is
// not used.
int32_t Initialize(TSyncLogProc LogProc, const char* InstallPath);
// Non-zero when the credentials are accepted.
uint8_t Authenticate(const char* AuthModeValue, const char* Pass);
uint8_t EditConfiguration(const char* ConfigFile);
// A text owned by the plug-in, or null on failure; pFull is handed through
// from the caller.
const char* GetAccountList(const char* ConfigFile, int32_t StartIndex, int32_t PageSize, void* pFull);
void DestroyString(const char* Str);

} // extern "C"
