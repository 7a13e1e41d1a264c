/*
 * Binds the PCRE2 functions at run time and keeps compiled expressions in a table of numeric
 * handles behind one mutex. The RegEx wrappers load the engine on demand, recomp enters an
 * expression in the table, and regexec_ex takes a shared hold on it and matches without the lock.
 * That hold reaches the library through the expression, so neither can vanish during a match.
 * RegExMatch and RegExReplace compile, run and free a handle within a single call.
 */
#include "lib/RegEx.h"

// pcre2.h needs the code unit width defined before it is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/LogHooks.h"
#include "platform/Modules.h"

namespace corvane {

namespace {

// A runaway pattern ends as "no match" after this many internal match calls
// or this deep a backtracking nest.
constexpr uint32_t MatchLimit = 1000000;
constexpr uint32_t DepthLimit = 100000;

// Taking each type from the pcre2.h declaration keeps calls through the pointers type-checked.
// They are called without null tests, so a slot added here also needs its line in BindAll.
struct TBinding {
    decltype(&pcre2_compile_8) Compile = nullptr;
    decltype(&pcre2_code_free_8) CodeFree = nullptr;
    decltype(&pcre2_match_8) Match = nullptr;
    decltype(&pcre2_match_data_create_from_pattern_8) MatchDataCreate = nullptr;
    decltype(&pcre2_match_data_free_8) MatchDataFree = nullptr;
    decltype(&pcre2_get_ovector_pointer_8) Ovector = nullptr;
    decltype(&pcre2_match_context_create_8) ContextCreate = nullptr;
    decltype(&pcre2_match_context_free_8) ContextFree = nullptr;
    decltype(&pcre2_set_match_limit_8) SetMatchLimit = nullptr;
    decltype(&pcre2_set_depth_limit_8) SetDepthLimit = nullptr;
};

// One loading of the engine. Every compiled expression holds it, and so does
// every match through its expression, so an unload while another thread
// matches only drops the table's hold: the last holder closes the library.
struct TLibrary {
    // Takes over both the module and the context. LoadRegExLibrary builds the object only once
    // both exist, so the destructor needs no null tests.
    TLibrary(HMODULE module, const TBinding& api, pcre2_match_context_8* context)
        : Module(module), Api(api), Context(context) {}
    // The context goes first, because ContextFree is code inside the module that FreeLibrary may
    // unmap.
    ~TLibrary() {
        Api.ContextFree(Context);
        FreeLibrary(Module);
    }
    TLibrary(const TLibrary&) = delete;
    TLibrary& operator=(const TLibrary&) = delete;
    const HMODULE Module;
    const TBinding Api;
    pcre2_match_context_8* const Context;  // the limits; read-only once made
};

// Owns one compiled pattern. The destructor body runs before the Library member is released, so
// CodeFree is still mapped when it is called, even if this is the last holder.
struct TCompiled {
    TCompiled(std::shared_ptr<const TLibrary> library, pcre2_code_8* code) : Library(std::move(library)), Code(code) {}
    ~TCompiled() { Library->Api.CodeFree(Code); }
    TCompiled(const TCompiled&) = delete;
    TCompiled& operator=(const TCompiled&) = delete;
    const std::shared_ptr<const TLibrary> Library;
    pcre2_code_8* const Code;
};

// Lock guards the library pointer, the table and NextHandle. Generation is atomic because
// RegExHandleGeneration reads it without the lock.
struct TState {
    std::mutex Lock;
    std::shared_ptr<const TLibrary> Library;  // null while not loaded
    std::unordered_map<uint32_t, std::shared_ptr<TCompiled>> Table;
    uint32_t NextHandle = 1;
    std::atomic<uint32_t> Generation{0};
};

// Never destroyed: other units' shut-down may still call in after static
// destructors have run.
TState& State = *new TState;

template <typename T>
bool BindOne(HMODULE module, const char* name, T& slot) {
    slot = reinterpret_cast<T>(GetProcAddress(module, name));
    return slot != nullptr;
}

// The chain stops at the first missing symbol and leaves the later slots null, so a table from a
// failed call must not be used.
bool BindAll(HMODULE m, TBinding& a) {
    return BindOne(m, "pcre2_compile_8", a.Compile) && BindOne(m, "pcre2_code_free_8", a.CodeFree) &&
           BindOne(m, "pcre2_match_8", a.Match) &&
           BindOne(m, "pcre2_match_data_create_from_pattern_8", a.MatchDataCreate) &&
           BindOne(m, "pcre2_match_data_free_8", a.MatchDataFree) &&
           BindOne(m, "pcre2_get_ovector_pointer_8", a.Ovector) &&
           BindOne(m, "pcre2_match_context_create_8", a.ContextCreate) &&
           BindOne(m, "pcre2_match_context_free_8", a.ContextFree) &&
           BindOne(m, "pcre2_set_match_limit_8", a.SetMatchLimit) &&
           BindOne(m, "pcre2_set_depth_limit_8", a.SetDepthLimit);
}

// The answer may be outdated as soon as the lock is released, which is why recomp tests the
// library again under its own lock.
bool Loaded() {
    std::lock_guard<std::mutex> g(State.Lock);
    return State.Library != nullptr;
}

// Returns a shared copy, so the expression outlives a regfree or unload that happens after the
// lock is released.
std::shared_ptr<TCompiled> Lookup(uint32_t handle) {
    std::lock_guard<std::mutex> g(State.Lock);
    auto it = State.Table.find(handle);
    return it == State.Table.end() ? nullptr : it->second;
}

// Two threads may both find the engine absent. The second then waits in LoadRegExLibrary, finds
// the library set and returns true.
bool EnsureLoaded() { return Loaded() || LoadRegExLibrary(); }

// A plain cast of a size above INT32_MAX could turn negative, which regexec_ex takes as "measure
// up to the zero byte". Longer texts are matched in their first INT32_MAX bytes.
int32_t ClampLength(size_t n) {
    return static_cast<int32_t>(std::min<size_t>(n, static_cast<size_t>(INT32_MAX)));
}

} // namespace

// The lock is held during the whole load, so two threads cannot both install an engine. Once one
// is loaded, FileName is not looked at and the result is true.
bool LoadRegExLibrary(std::string_view FileName) {
    const std::string name = FileName.empty() ? std::string("regex.dll") : std::string(FileName);
    {
        std::lock_guard<std::mutex> g(State.Lock);
        if (State.Library) return true;
        const HMODULE m = LoadLibrary(name);
        TBinding api;
        if (m != 0 && BindAll(m, api)) {
            pcre2_match_context_8* ctx = api.ContextCreate(nullptr);
            if (ctx) {
                api.SetMatchLimit(ctx, MatchLimit);
                api.SetDepthLimit(ctx, DepthLimit);
                State.Library = std::make_shared<const TLibrary>(m, api, ctx);
                return true;
            }
        }
        // Reached when a symbol is missing or the context could not be made; the module has no
        // owner yet and must be released here.
        if (m != 0) FreeLibrary(m);
    }
    // Logged after the lock is released, so slow log output does not hold up other threads.
    WriteErrorLog("Cannot load library: " + name);
    return false;
}

// Compiles under the lock, so an unload cannot come between the library test and its use. Flags
// are translated bit by bit: 257 is 256 + 1 and sets both options.
uint32_t recomp(const char* Pattern, int32_t Flags) {
    std::lock_guard<std::mutex> g(State.Lock);
    if (!State.Library || !Pattern) return 0;
    uint32_t options = 0;
    if (Flags & RegExCaseless) options |= PCRE2_CASELESS;
    if (Flags & RegExDotAll) options |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code_8* code = State.Library->Api.Compile(reinterpret_cast<PCRE2_SPTR8>(Pattern), PCRE2_ZERO_TERMINATED,
                                                    options, &error, &offset, nullptr);
    if (!code) return 0;
    auto compiled = std::make_shared<TCompiled>(State.Library, code);
    // Handles are not reused while alive; 0 is never handed out.
    uint32_t h = State.NextHandle;
    while (h == 0 || State.Table.count(h)) ++h;
    // After handle 0xFFFFFFFF this wraps to 0, and the loop in the next call moves on to 1 or the
    // next free number.
    State.NextHandle = h + 1;
    State.Table.emplace(h, std::move(compiled));
    return h;
}

// The local shared pointer keeps code and library alive to the end of the call. Match data is made
// per call, so several threads can run the same expression in parallel.
int32_t regexec_ex(uint32_t Handle, const char* Text, int32_t Start, int32_t Length, TRegExMatch* Matches,
                   int32_t Count) {
    const std::shared_ptr<TCompiled> c = Lookup(Handle);
    if (!c || !Text) return 0;
    const TBinding& api = c->Library->Api;
    const size_t length = Length < 0 ? std::strlen(Text) : static_cast<size_t>(Length);
    if (Start < 0 || static_cast<size_t>(Start) > length) return 0;
    // Sized from the pattern, so there is room for every group. Declared after c and therefore
    // freed before it, while the library is certainly still loaded.
    std::unique_ptr<pcre2_match_data_8, decltype(api.MatchDataFree)> md(api.MatchDataCreate(c->Code, nullptr),
                                                                        api.MatchDataFree);
    if (!md) return 0;
    const int rc = api.Match(c->Code, reinterpret_cast<PCRE2_SPTR8>(Text), length, static_cast<PCRE2_SIZE>(Start),
                             0, md.get(), c->Library->Context);
    // A positive rc is the highest matched group plus one: "(a)|(b)" gives 2 on "a" and 3 on "b".
    if (rc <= 0) return 0;  // no match, a limit hit, or another failure
    if (!Matches || Count <= 0) return rc;
    const int32_t n = std::min<int32_t>(rc, Count);
    const PCRE2_SIZE* ov = api.Ovector(md.get());
    for (int32_t i = 0; i < n; ++i) {
        // Marks a group below the highest matched one that took no part, such as group 1 when
        // "(a)|(b)" matches "b".
        if (ov[2 * i] == PCRE2_UNSET)
            Matches[i] = {-1, -1};
        else
            Matches[i] = {static_cast<int32_t>(ov[2 * i]), static_cast<int32_t>(ov[2 * i + 1])};
    }
    return n;
}

int32_t regexec(uint32_t Handle, const char* Text, int32_t Length) {
    return regexec_ex(Handle, Text, 0, Length, nullptr, 0);
}

// The victim is declared before the guard and so destroyed after the unlock. Moving the pointer
// out before the erase keeps the freeing of the expression out of the locked section.
void regfree(uint32_t Handle) {
    std::shared_ptr<TCompiled> victim;
    std::lock_guard<std::mutex> g(State.Lock);
    auto it = State.Table.find(Handle);
    if (it == State.Table.end()) return;
    victim = std::move(it->second);
    State.Table.erase(it);
}

// A view need not end in a zero byte, so the copy supplies one. A zero byte inside Pattern ends it
// early.
uint32_t RegExCompile(std::string_view Pattern, int32_t Flags) {
    if (!EnsureLoaded()) return 0;
    return recomp(std::string(Pattern).c_str(), Flags);
}

int32_t RegExExecute(uint32_t Handle, std::string_view Text) {
    if (!EnsureLoaded()) return 0;
    return regexec(Handle, Text.data(), ClampLength(Text.size()));
}

int32_t RegExExecuteEx(uint32_t Handle, std::string_view Text, TRegExMatch* Matches, int32_t Count) {
    if (!EnsureLoaded()) return 0;
    return regexec_ex(Handle, Text.data(), 0, ClampLength(Text.size()), Matches, Count);
}

// Tests Loaded rather than EnsureLoaded, since freeing must not load an engine; after an unload
// the table is empty anyway.
void RegExFree(uint32_t Handle) {
    if (Loaded()) regfree(Handle);
}

bool RegExMatch(std::string_view Pattern, std::string_view Text, int32_t Flags) {
    const uint32_t h = RegExCompile(Pattern, Flags);
    if (h == 0) return false;
    const int32_t r = RegExExecute(h, Text);
    RegExFree(h);
    return r > 0;
}

// Result is assigned last on every path, so Text and Replacement may be views into it.
void RegExReplace(std::string_view Pattern, std::string_view Text, std::string_view Replacement, int32_t Flags,
                  std::string& Result) {
    std::string out(Text);
    const uint32_t h = RegExCompile(Pattern, Flags);
    if (h == 0) {
        Result = std::move(out);
        return;
    }
    // Not initialised: only the first n entries may be read.
    TRegExMatch m[RegExMaxMatches];
    const int32_t n = RegExExecuteEx(h, Text, m, RegExMaxMatches);
    RegExFree(h);
    if (n <= 0) {
        Result = std::move(out);
        return;
    }
    auto group = [&](int32_t i) -> std::string_view {
        if (m[i].Start < 0 || m[i].End < m[i].Start) return {};
        return Text.substr(static_cast<size_t>(m[i].Start), static_cast<size_t>(m[i].End - m[i].Start));
    };
    // Plain replacement of the first match: "abcd" matched at 1 to 3 with "X" becomes "aXd".
    if (Replacement.find('$') == std::string_view::npos) {
        const size_t at = static_cast<size_t>(m[0].Start);
        out.replace(at, group(0).size(), Replacement);
        Result = std::move(out);
        return;
    }
    // Groups 0 upward, each replacing only the first "$i" of the template
    // (so "$1" is found at the start of "$10"), a group that took no part
    // leaving its reference as written. The references are looked for in
    // the template alone, never in group text already put in: a matched
    // "$1" is the text's own, not a reference.
    struct TReference {
        size_t At, Length;
        int32_t Group;
    };
    std::vector<TReference> refs;
    // With groups 0 to 10 and the template "$10-$1", group 1 takes position 0. Group 10 finds its
    // "$10" there too, searches on and finds none, so the result is group 1 followed by "0-$1".
    for (int32_t g = 0; g < n && g < RegExMaxMatches; ++g) {
        if (m[g].Start < 0 || m[g].End < m[g].Start) continue;
        const std::string needle = "$" + std::to_string(g);
        size_t at = Replacement.find(needle);
        // A "$" taken by a lower group ("$1" of "$10") is that group's.
        while (at != std::string_view::npos &&
               std::any_of(refs.begin(), refs.end(), [&](const TReference& r) { return r.At == at; }))
            at = Replacement.find(needle, at + 1);
        if (at != std::string_view::npos) refs.push_back({at, needle.size(), g});
    }
    // References were collected by group number, but the copy below runs once from left to right:
    // "$2 $1" yields positions 3 and 0, which must become 0 and 3.
    std::sort(refs.begin(), refs.end(), [](const TReference& a, const TReference& b) { return a.At < b.At; });
    out.clear();
    size_t from = 0;
    for (const TReference& r : refs) {
        out.append(Replacement.substr(from, r.At - from));
        out.append(group(r.Group));
        from = r.At + r.Length;
    }
    out.append(Replacement.substr(from));
    Result = std::move(out);
}

std::string RegExReplace(std::string_view Pattern, std::string_view Text, std::string_view Replacement,
                         int32_t Flags) {
    std::string r;
    RegExReplace(Pattern, Text, Replacement, Flags, r);
    return r;
}

void UnloadRegExLibrary() {
    // Released outside the lock; an expression a match still uses lives on
    // with the library until that match ends.
    std::unordered_map<uint32_t, std::shared_ptr<TCompiled>> table;
    std::shared_ptr<const TLibrary> library;
    std::lock_guard<std::mutex> g(State.Lock);
    table.swap(State.Table);
    library.swap(State.Library);
    // Changed under the lock that recomp also takes, so no handle is created between emptying the
    // table and this step. NextHandle is not reset, which keeps old handles from soon matching new
    // expressions.
    State.Generation.fetch_add(1);
}

uint32_t RegExHandleGeneration() { return State.Generation.load(); }

void FiniRegExUnit() { UnloadRegExLibrary(); }

} // namespace corvane
