#pragma once
// Regular-expression matching and a match-and-replace with numbered groups.
//
// The engine is PCRE2 (8-bit code units, byte mode: no UTF checks, so any
// bytes may be matched), loaded at run time on first use under the system's
// library name "regex.dll" and unloaded by the unit's shut-down. The four
// entry points recomp, regexec, regexec_ex and regfree are this unit's own
// thin layer over it: a compiled expression is a non-zero 32-bit handle
// into a table of ours, 0 meaning "did not compile". Every match runs under
// a match limit and a depth limit, so a pathological pattern gives "no
// match" in bounded time and memory instead of running away.
//
// Flags word (the callers pass 1, 256 and 257): 1 makes letters match
// without regard to ASCII case, 256 lets "." match line ends too; other bits
// are ignored.
//
// Nothing raises. A missing library gives "no match" (RegExMatch False,
// RegExReplace the text unchanged) and one error-log line per attempt.
// Thread-safety: every routine may run on any thread; a handle may be used
// by several threads at once, but not after regfree.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// One sub-match: 0-based offsets into the text, End exclusive; -1 for a
// group that took no part in the match.
struct TRegExMatch {
    int32_t Start;
    int32_t End;
};
constexpr int32_t RegExMaxMatches = 32;

constexpr int32_t RegExCaseless = 1;
constexpr int32_t RegExDotAll = 256;

// Loads the engine if not yet loaded (an empty FileName means "regex.dll")
// and binds it; True when usable. On failure the error log gets
// "Cannot load library: " + the file name, and the next use tries again.
bool LoadRegExLibrary(std::string_view FileName = {});

// ---- The engine's entry points (0 when the engine is not loaded) ----

// Compiles the zero-terminated Pattern; 0 when it does not compile.
uint32_t recomp(const char* Pattern, int32_t Flags);
// More than 0 when the expression matches somewhere in Text (Length bytes,
// or up to its zero byte when Length is -1); 0 for no match, an unknown
// handle, or a match that hit a limit.
int32_t regexec(uint32_t Handle, const char* Text, int32_t Length = -1);
// As regexec from byte Start, filling up to Count entries of Matches
// (entry 0 the whole match, entry n group n); the number of valid entries,
// 0 or less for no match.
int32_t regexec_ex(uint32_t Handle, const char* Text, int32_t Start, int32_t Length, TRegExMatch* Matches,
                   int32_t Count);
void regfree(uint32_t Handle);

// ---- Wrappers that load on demand; 0 when the engine is not usable ----

uint32_t RegExCompile(std::string_view Pattern, int32_t Flags);
int32_t RegExExecute(uint32_t Handle, std::string_view Text);
int32_t RegExExecuteEx(uint32_t Handle, std::string_view Text, TRegExMatch* Matches, int32_t Count);
// Does nothing when the engine is not loaded.
void RegExFree(uint32_t Handle);

// True when Pattern matches somewhere in Text. A pattern that does not
// compile does not match.
bool RegExMatch(std::string_view Pattern, std::string_view Text, int32_t Flags);

// Result := Text when Pattern does not compile or does not match. On a match:
// when Replacement holds "$", Result is Replacement in which, for each group
// n of the match from 0 upward, the first "$n" is replaced by the text of
// group n (the whole match for 0). So only the first occurrence of each
// reference is replaced, "$1" is found at the start of "$10" (which then
// reads as group 1 and "0"), and a reference to a group that took no part,
// or that the pattern does not have, stays as written. Group text is
// inserted as it is, never searched for references. Without "$", the first
// match in Text is replaced by Replacement.
void RegExReplace(std::string_view Pattern, std::string_view Text, std::string_view Replacement, int32_t Flags,
                  std::string& Result);
std::string RegExReplace(std::string_view Pattern, std::string_view Text, std::string_view Replacement,
                         int32_t Flags);

// Frees every compiled expression and unloads the engine; the next use loads
// it again. A match running on another thread meanwhile finishes: its
// expression and the engine are freed when it ends. Run by the unit's
// shut-down; tests use it to reach the load path.
void UnloadRegExLibrary();
void FiniRegExUnit();
// Changes each time UnloadRegExLibrary frees every compiled expression: a
// caller that keeps handles across calls drops them when it differs from
// the value it saw when compiling.
uint32_t RegExHandleGeneration();

} // namespace corvane
