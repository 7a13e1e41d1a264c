/*
 * Converts text between character sets through an iconv library that is loaded at run time on
 * first use. LoadIconvLibrary tries the configured names and Bind fills the shared function
 * pointers, which the conversion and the charset check then call. Each conversion opens its own
 * converter and closes it again, so calls share only the library, the name list and the log state.
 * When the library, the charset pair or the input fails, IconvConvert returns the text unchanged.
 */
#include "lib/CharsetUnit.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>

#include "lib/ErrorLines.h"
#include "lib/GuardedValues.h"
#include "lib/LogHooks.h"
#include "platform/Modules.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Types from the library's own header; GNU libiconv's "libiconv_*" entries
// have the same signatures.
using TIconvOpen = decltype(&iconv_open);
using TIconv = decltype(&iconv);
using TIconvClose = decltype(&iconv_close);

// Tried in this order; the platform's loader maps them to the C library.
const char* const DefaultLibraryNames[] = {"libiconv.dll", "libiconv2.dll", "iconv.dll"};

// Set only after the three function pointers below, so a thread that sees a nonzero module also
// sees usable pointers.
std::atomic<HMODULE> IconvModule{0};
std::atomic<TIconvOpen> IconvOpenFn{nullptr};
std::atomic<TIconv> IconvFn{nullptr};
std::atomic<TIconvClose> IconvCloseFn{nullptr};

// Never destroyed: conversions may run from other units' shut-down, after
// static destructors (a shared library's finaliser runs that late).
std::mutex& NamesLock = *new std::mutex;
std::vector<std::string>& LibraryNames =
    *new std::vector<std::string>(std::begin(DefaultLibraryNames), std::end(DefaultLibraryNames));

// A library failure is logged once per process, an unsupported pair once
// until another pair fails. Never destroyed, like the names above.
TCSBoolean& LoadFailureLogged = *new TCSBoolean();
TCSAnsiString& LastFailedPair = *new TCSAnsiString();

// iconv_open reports failure with -1 cast to a pointer, not with null.
const iconv_t InvalidConverter = reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1));
constexpr size_t IconvError = static_cast<size_t>(-1);

struct TAlias {
    const char* Name;
    const char* Library;
};
const TAlias Aliases[] = {
    {"gb2312", "gbk"},        {"gb18030", "gbk"},        {"x-gbk", "gbk"},
    {"unicode", "ucs-2le"},   {"ks_c_5601-1987", "euc-kr"}, {"8859-1", "iso-8859-1"},
    {"big5", "big5-hkscs"},
};

// The presence of "libiconv_open" decides which family of names is used, so the three functions
// are never mixed. The pointers are stored only once all three are found; a module that lacks one
// leaves them as they were.
bool Bind(HMODULE module) {
    auto open = reinterpret_cast<TIconvOpen>(GetProcAddress(module, "libiconv_open"));
    void* conv;
    void* close;
    if (open) {
        conv = GetProcAddress(module, "libiconv");
        close = GetProcAddress(module, "libiconv_close");
    } else {
        open = reinterpret_cast<TIconvOpen>(GetProcAddress(module, "iconv_open"));
        conv = GetProcAddress(module, "iconv");
        close = GetProcAddress(module, "iconv_close");
    }
    if (!open || !conv || !close) return false;
    IconvOpenFn = open;
    IconvFn = reinterpret_cast<TIconv>(conv);
    IconvCloseFn = reinterpret_cast<TIconvClose>(close);
    return true;
}

// Converts the whole input; False on a failure that returns the input.
bool Convert(iconv_t cd, bool ignore, const std::string& text, std::string& out) {
    TIconv conv = IconvFn.load();
    // A first guess at the output size, 66 bytes for a 10-byte text; the loop below doubles it
    // when it proves too small.
    out.assign(text.size() * 5 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    size_t written = 0;
    auto step = [&](char** inp, size_t* inLeftp) -> size_t {
        // Worked out anew from written on each call, because a resize may have moved the buffer.
        char* o = out.data() + written;
        size_t room = out.size() - written;
        size_t r = conv(cd, inp, inLeftp, &o, &room);
        written = static_cast<size_t>(o - out.data());
        return r;
    };
    while (inLeft > 0) {
        char* before = in;
        if (step(&in, &inLeft) != IconvError) break;
        // Read directly after the call, before anything else can change errno.
        int err = errno;
        if (err == E2BIG) {
            // Nothing is lost here: iconv has advanced in, inLeft and written past what it
            // converted, so the next round goes on from that point.
            out.resize(out.size() * 2);
        } else if (ignore && err == EILSEQ) {
            // Bad input was skipped (the library still reports it); when the
            // library stopped on it instead, step over one byte.
            if (in == before && inLeft > 0) {
                ++in;
                --inLeft;
            }
        } else if (ignore && err == EINVAL) {
            break;  // an incomplete sequence at the end is dropped
        } else {
            return false;
        }
    }
    // Return a stateful target to its initial state.
    for (int i = 0; i < 8; ++i) {
        // Null input asks iconv for the closing shift sequence that encodings such as ISO-2022-JP
        // need. It can also run out of room, hence the retries with a doubled buffer, limited to 8
        // rounds.
        if (step(nullptr, nullptr) != IconvError) break;
        if (errno != E2BIG) break;
        out.resize(out.size() * 2);
    }
    // Cuts off the zero bytes that filled the unused room.
    out.resize(written);
    return true;
}

} // namespace

// Aliases match the whole name only: "GB2312" becomes "gbk", but "GB2312//IGNORE" just becomes
// "gb2312//ignore". The lower-casing matters to IconvConvert, which looks for the suffix in that
// form.
std::string IconvCharsetName(std::string_view Charset) {
    std::string name = LowerCase(Charset);
    for (const auto& a : Aliases)
        if (name == a.Name) return a.Library;
    return name;
}

bool LoadIconvLibrary() {
    if (IconvModule.load() != 0) return true;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(NamesLock);
        // Works on a copy so that the lock is not held while libraries load.
        names = LibraryNames;
    }
    for (const auto& name : names) {
        HMODULE m = LoadLibrary(name);
        if (!m) continue;
        if (Bind(m)) {
            IconvModule = m;
            return true;
        }
        // The library loaded but lacks the needed functions; it is released before the next name
        // is tried.
        FreeLibrary(m);
    }
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : "/") + name;
    WriteErrorLog("Cannot load one of libraries: " + list);
    return false;
}

// The output is built in a separate string and assigned at the end, so Text and Result may be the
// same object.
void IconvConvert(std::string_view FromCharset, std::string_view ToCharset, const std::string& Text,
                  std::string& Result) {
    if (!LoadIconvLibrary()) {
        if (LoadFailureLogged.TestSet()) WriteErrorLog("iconv could not be initialized");
        Result = Text;
        return;
    }
    const std::string from = IconvCharsetName(FromCharset);
    const std::string to = IconvCharsetName(ToCharset);
    iconv_t cd = IconvOpenFn.load()(to.c_str(), from.c_str());
    if (cd == InvalidConverter) {
        if (LastFailedPair.TestSet(from + "/" + to))
            WriteErrorLogFmt("iconv could not init conversion from '%s' to '%s'", {from, to});
        Result = Text;
        return;
    }
    std::string out;
    // The suffix on the target charset makes Convert skip bad input instead of giving up at the
    // first invalid sequence.
    bool ok = Convert(cd, to.find("//ignore") != std::string::npos, Text, out);
    // Runs before the outcome is looked at, so the converter is released after a failed conversion
    // too.
    IconvCloseFn.load()(cd);
    if (ok)
        Result = std::move(out);
    else
        Result = Text;
}

// Opens a converter as a probe and closes it at once. An unsupported pair returns False without a
// log entry, unlike in IconvConvert.
bool IsCharsetKnown(std::string_view Charset, std::string_view ToCharset) {
    if (!LoadIconvLibrary()) return false;
    const std::string from = IconvCharsetName(Charset);
    const std::string to = IconvCharsetName(ToCharset);
    iconv_t cd = IconvOpenFn.load()(to.c_str(), from.c_str());
    if (cd == InvalidConverter) return false;
    IconvCloseFn.load()(cd);
    return true;
}

std::string IconvConvert(std::string_view FromCharset, std::string_view ToCharset, const std::string& Text) {
    std::string result;
    IconvConvert(FromCharset, ToCharset, Text, result);
    return result;
}

// Takes effect only while no library is loaded, since LoadIconvLibrary returns early once one is.
// An empty list restores the default names.
void SetIconvLibraryNames(std::vector<std::string> Names) {
    std::lock_guard<std::mutex> guard(NamesLock);
    if (Names.empty()) Names.assign(std::begin(DefaultLibraryNames), std::end(DefaultLibraryNames));
    LibraryNames = std::move(Names);
}

// No conversion may be running, as it would call into the freed library. The function pointers
// keep their old values until LoadIconvLibrary binds again; the logged states are cleared so that
// failures are reported anew.
void ResetIconvLibraryForTesting() {
    HMODULE m = IconvModule.exchange(0);
    if (m) FreeLibrary(m);
    LoadFailureLogged.SetValue(false);
    LastFailedPair.SetValue(std::string());
}

} // namespace corvane
