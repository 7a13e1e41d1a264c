#include "runtime/ServerPaths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/FileUnit.h"
#include "lib/StringEncodings.h"
#include "lib/SystemFiles.h"
#include "lib/Wildcards.h"
#include "platform/Exceptions.h"
#include "platform/FileStream.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/NewFileNames.h"
#include "platform/ProcessIds.h"
#include "platform/SysUtils.h"
#include "platform/Threads.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/QueueWriting.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"
#include "runtime/ServerLog.h"

namespace corvane {

namespace {
int32_t UniqueNameCounter = 0;  // under named lock 0
// Never destroyed itself: the unit's end may run after the static
// destructors (the API library ends its units at process exit).
std::unique_ptr<TBlackHoleCache>& GlobalBlackHoles = *new std::unique_ptr<TBlackHoleCache>;

constexpr TCharSet ForbiddenBackslashStyle{'"', '*', '/', '<', '>', '?', '|'};
constexpr TCharSet ForbiddenSlashStyle{'"', '*', '<', '>', '?', '|'};

std::string AsFolder(std::string_view Path) {
    std::string folder;
    FormatDirectory(Path, /*KeepTrailingDelimiter=*/true, /*ConvertSlashes=*/true, /*ReplaceSlashes=*/false,
                    /*CollapseDoubled=*/false, folder);
    return folder;
}

void LogQueueError(const std::string& Text) {
    FileLog(GetCurrentThreadId(), ltError, "smtp.exe", "Message was not placed into outgoing queue " + Text, 1, 0);
}
} // namespace

// ---- Paths ----

std::string ConvertPathSeparators(std::string_view Path) {
    std::string path(Path);
    const uint8_t style = MailSettings().PathStyle;
    if (style == psBackslash)
        std::replace(path.begin(), path.end(), '/', '\\');
    else if (style == psSlash)
        std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

void NormalizePathSeparators(std::string& Path) {
    const uint8_t style = MailSettings().PathStyle;
    const char other = style == psSlash ? '\\' : '/';
    if (Path.find(other) != std::string::npos) Path = ConvertPathSeparators(Path);
}

std::string RemoveInvalidPathChars(std::string_view Text, char Replacement, const TCharSet& Extra) {
    const TCharSet& forbidden = MailSettings().PathStyle == psSlash ? ForbiddenSlashStyle : ForbiddenBackslashStyle;
    std::string result;
    result.reserve(Text.size());
    for (char c : Text) {
        if (!forbidden.Contains(c) && !Extra.Contains(c))
            result += c;
        else if (Replacement != '\0')
            result += Replacement;
    }
    return result;
}

std::string SanitizeMailboxDirName(std::string_view Name) {
    std::string name = Trim(Name);
    if (!name.empty() && name.back() == '.') name.back() = '_';
    EscapeReservedName(name);
    return name;
}

namespace {
// One folder name BuildMailboxPath makes from a mailbox: it can name no
// other folder. A delimiter inside it becomes "_", and a final "." too, so
// "." and ".." never lead out of the mail folder.
std::string SafeMailboxComponent(std::string_view Name) {
    std::string name(Name);
    for (char& c : name)
        if (c == '\\' || c == '/') c = '_';
    if (!name.empty() && name.back() == '.') name.back() = '_';
    return name;
}
} // namespace

std::string BuildMailboxPath(std::string_view Base, std::string_view Mailbox, std::string_view Explicit) {
    const TmailStructure& s = MailSettings();
    const char delimiter = s.PathDelimiter;
    std::string prefix;
    if (s.MailboxPrefixFolders) {
        const int32_t n = s.MailboxPrefixChars;
        const int32_t w = s.PrefixFolderChars;
        std::string taken = Trim(Mailbox.substr(0, size_t(n)));
        for (char& c : taken)
            if (c == '\\' || c == '/') c = '_';
        if (w != 0 && w < n && !taken.empty()) {
            prefix = SplitIntoChunks(taken, "", std::string(1, delimiter), w, /*UTF8Boundaries=*/false,
                                     /*EscapeReserved=*/true);
        } else {
            prefix = taken;
            EscapeReservedName(prefix);
        }
        if (!prefix.empty() && prefix.back() != delimiter) prefix += delimiter;
        // Each prefix folder on its own: a mailbox starting with ".." makes
        // "._", never a step up.
        std::string safe;
        size_t start = 0;
        for (size_t end; (end = prefix.find(delimiter, start)) != std::string::npos; start = end + 1)
            safe += SafeMailboxComponent(std::string_view(prefix).substr(start, end - start)) + delimiter;
        prefix = std::move(safe);
    }
    const std::string folder = !Explicit.empty() ? AsFolder(Explicit) : std::string(Base) + delimiter;
    const std::string own = SafeMailboxComponent(SanitizeMailboxDirName(GetPrimaryAlias(Mailbox)));
    return RemoveInvalidPathChars(folder + prefix + own + delimiter, '\0', TCharSet());
}

void ExpandConfigPath(std::string_view Path, std::string_view Base, bool, bool KeepEmpty, std::string& Result) {
    if (Path.empty() && !KeepEmpty) {
        Result.clear();
        return;
    }
    std::string path(Path);
    NormalizePathSeparators(path);
    if (IsAbsolutePath(path))
        Result = path;
    else
        Result = (Base.empty() ? GetConfigPath() : std::string(Base)) + path;
}

void ResolveRelativePath(std::string_view Base, std::string_view Path, std::string& Result) {
    if (IsAbsolutePath(Path)) {
        Result = Path;
        return;
    }
    ExpandConfigPath(std::string(Base) + std::string(Path), {}, false, false, Result);
}

void ExpandConfigPathPair(std::string_view Pair, std::string_view, bool, std::string& Result) {
    const size_t sep = Pair.find(';');
    ExpandConfigPath(Pair.substr(0, sep), {}, false, false, Result);
    if (sep == std::string_view::npos) return;
    std::string second;
    ExpandConfigPath(Pair.substr(sep + 1), {}, false, false, second);
    Result += ";" + second;
}

// ---- Unique names ----

namespace {

// The node suffix as a part of a file name. A suffix holding a separator
// would put temporary and archive copies into a sub-folder that is not
// there (or "..", ":" and the like make names other code refuses), so
// such a suffix has every byte but letters, digits and "-" replaced by
// "_", the rule of held list messages; a suffix that was safe is kept.
std::string FileNameNodeSuffix() {
    std::string node = GetNodeSuffix();
    bool safe = node.empty() || (node.front() != '.' && node.find("..") == std::string::npos);
    for (const char c : node) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) safe = false;
    }
    if (!safe) ReplaceUnsafeNameBytes(node);
    return node;
}

} // namespace

namespace {

// Fixed parts of unique names (folder, the part before the generated one,
// the part after it) first used by this process, keyed by their folded
// text: whether a letter-case twin of a name made of them can be there.
struct TFixedParts {
    std::string Exact;
    bool TwinFree = false;
};
std::mutex FixedPartsLock;
std::unordered_map<std::string, TFixedParts>& FixedPartsSeen() {
    // Never destroyed: a thread may still make names while the process exits.
    static auto& seen = *new std::unordered_map<std::string, TFixedParts>;
    return seen;
}

// Whether Entry has Head and Tail around something in another letter case
// than given: then a name made of them may be its twin.
bool HasTwinParts(std::string_view Entry, std::string_view Head, std::string_view Tail) {
    if (Entry.size() < Head.size() + Tail.size()) return false;
    const std::string_view head = Entry.substr(0, Head.size()), tail = Entry.substr(Entry.size() - Tail.size());
    return SameText(head, Head) && SameText(tail, Tail) && !(head == Head && tail == Tail);
}

// The folder is read once per process and fixed parts; later names of
// other processes carry their own process id and cannot be twins.
bool FixedPartsTwinFree(std::string_view Folder, std::string_view Head, std::string_view Tail) {
    std::string exact;
    exact.append(Folder).append(1, '\0').append(Head).append(1, '\0').append(Tail);
    const std::string key = LowerCaseA(exact);
    const std::lock_guard lock(FixedPartsLock);
    auto& seen = FixedPartsSeen();
    const auto it = seen.find(key);
    if (it != seen.end()) {
        // The same parts in another letter case, made by this process: its
        // names and these can be twins of each other.
        if (it->second.Exact != exact) it->second.TwinFree = false;
        return it->second.TwinFree;
    }
    bool twinFree = true;
    TSearchRec sr;
    const int32_t found = FindFirst(std::string(Folder) + "*", faAnyFile, sr);
    if (found == 0) {
        do {
            if (HasTwinParts(sr.Name, Head, Tail)) twinFree = false;
        } while (twinFree && FindNext(sr) == 0);
        FindClose(sr);
    } else if (found != int32_t(ERROR_FILE_NOT_FOUND) && found != int32_t(ERROR_PATH_NOT_FOUND) &&
               found != int32_t(ERROR_NO_MORE_FILES)) {
        return false;  // unread: asked again next time
    }
    seen.emplace(key, TFixedParts{std::move(exact), twinFree});
    return twinFree;
}

thread_local const TKeptMessageScope* KeptMessage = nullptr;

} // namespace

TKeptMessageScope::TKeptMessageScope(std::string_view Name, const std::string& Text)
    : Name(Name), Text(Text), FOuter(KeptMessage) {
    KeptMessage = this;
}

TKeptMessageScope::~TKeptMessageScope() { KeptMessage = FOuter; }

bool TakeUniqueNameAsNew(std::string_view Folder, std::string_view Prefix, std::string_view Extension,
                         std::string_view FileName) {
    if (Folder.empty() || (Folder.back() != '\\' && Folder.back() != '/') || !FolderListingScopeActive()) return false;
    const std::string node = FileNameNodeSuffix();
    // Another node sharing the folder may run under the same process id with
    // a suffix that differs from this one in letter case only, and make its
    // files after the check below: a name with a letter in its node suffix
    // gets the full check every time.
    if (std::any_of(node.begin(), node.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
        return false;
    const bool nodeAfterCounter = MailSettings().UniqueNameNodeSuffix != 0;
    const std::string head = std::string(Prefix) + (nodeAfterCounter ? std::string() : node);
    const std::string tail = (nodeAfterCounter ? node : std::string()) + std::string(Extension);
    if (head.find_first_of("\\/") != std::string::npos || tail.find_first_of("\\/") != std::string::npos) return false;
    const size_t fixed = Folder.size() + head.size() + tail.size();
    if (FileName.size() <= fixed || FileName.substr(0, Folder.size()) != Folder ||
        FileName.substr(Folder.size(), head.size()) != head || FileName.substr(FileName.size() - tail.size()) != tail)
        return false;
    // Time, counter and process id: digits and "-" alone, which have no
    // other letter case.
    const std::string_view generated = FileName.substr(Folder.size() + head.size(), FileName.size() - fixed);
    if (generated.find_first_not_of("0123456789-") != std::string_view::npos) return false;
    return FixedPartsTwinFree(Folder, head, tail) && TakeAsNewName(FileName, /*Utf8=*/false);
}

void ReplaceUnsafeNameBytes(std::string& Name) {
    for (char& c : Name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) c = '_';
}

void GetUniqueFileName(std::string_view Folder, std::string_view Extension, bool SkipFolderCheck,
                       std::string_view Prefix, std::string& Result) {
    bool folderChecked = SkipFolderCheck || Folder.empty();
    const std::string node = FileNameNodeSuffix();
    const bool nodeAfterCounter = MailSettings().UniqueNameNodeSuffix != 0;
    // The process id keeps the names of the processes of one machine apart:
    // each process counts from 0. A name that is taken (the counter wrapped
    // within one second) is passed over.
    const std::string process = "-" + std::to_string(GetCurrentProcessId());
    for (int attempt = 0; attempt < 10000; ++attempt) {
        ThreadLock(0, "CommandUnit_2302");
        // Signed and allowed to wrap, as it always was; only its last 4 digits show.
        UniqueNameCounter = int32_t(uint32_t(UniqueNameCounter) + 1);
        const int32_t counter = UniqueNameCounter;
        ThreadUnlock(0);
        char digits[16];
        std::snprintf(digits, sizeof(digits), "%.4d", counter % 10000);
        Result.assign(Folder).append(Prefix);
        if (!nodeAfterCounter) Result += node;
        Result += FormatDateTimeA("yyyymmddhhnnss", Now());
        Result += digits;
        Result += process;
        if (nodeAfterCounter) Result += node;
        Result.append(Extension);
        // Inside a listing scope (a run writing queue files) a name that can
        // have no letter-case twin is checked, created and renamed as
        // written, reading no listing of the folder for each name. Its
        // folder was found there as written: nothing to create.
        const bool asNew = !Folder.empty() && TakeUniqueNameAsNew(Folder, Prefix, Extension, Result);
        if (!folderChecked && !asNew) {
            EnsureFolderExists(Folder, false);
            folderChecked = true;
        }
        if (Folder.empty() || !FileExistsByName(Result, false)) return;
    }
}

void GetServiceTempFolder(std::string& Result) {
    const TServiceType kind = RunningServiceKind();
    if (kind == stNone) {
        GetTempFolder(/*AllowEmpty=*/false, /*UTF8Name=*/false, Result);
        if (!Result.empty() && Result.back() != '\\') Result += '\\';
        return;
    }
    Result = MailSettings().TempPath.Str() + GetServiceName(kind, true) + "\\";
}

void GetUniqueTempFileName(std::string_view Extension, bool SkipFolderCheck, std::string& Result) {
    std::string folder;
    GetServiceTempFolder(folder);
    GetUniqueFileName(folder, Extension, SkipFolderCheck, {}, Result);
}

// ---- Black holes ----

bool TBlackHoleCache::LoadFromFile(std::string_view FileName) {
    std::string data;
    LoadFileToString(FileName, false, false, false, nullptr, data);
    auto set = std::make_shared<std::unordered_set<std::string>>();
    size_t start = 0;
    while (start < data.size()) {
        size_t lf = data.find('\n', start);
        if (lf == std::string::npos) lf = data.size();
        const std::string line = UnquoteString(LowerCaseA(Trim(std::string_view(data).substr(start, lf - start))));
        start = lf + 1;
        if (!line.empty()) set->insert(AsFolder(line));
    }
    TSectionGuard guard(CS);
    Empty.store(set->empty(), std::memory_order_release);
    Hash = std::move(set);
    return true;
}

bool TBlackHoleCache::Contains(std::string_view Path, bool Direct) {
    std::shared_ptr<const std::unordered_set<std::string>> set;
    {
        TSectionGuard guard(CS);
        set = Hash;
    }
    if (set->empty()) return false;
    // This thread's buffer: a lookup allocates nothing on its first step.
    thread_local std::string lowered;
    lowered.assign(Path);
    for (char& c : lowered) c = LowerChar(c);
    if (set->count(lowered)) return true;
    if (Direct) return false;
    std::string path = lowered;
    const std::string root = MailSettings().MailRoot.Str();
    // Strict: the walk stops at the mail root, and every step is shorter.
    while (PathStartsWith(root, path, /*Strict=*/true, /*DotMatchesAll=*/false)) {
        std::string parent;
        ExtractParentFolder(path, parent);
        if (parent.empty() || parent.size() >= path.size()) return false;
        path = std::move(parent);
        if (set->count(path)) return true;
    }
    return false;
}

TBlackHoleCache* BlackHoleCache() { return GlobalBlackHoles.get(); }

namespace {
// "\~webmail\~upload" anywhere in Path, ASCII letters in any case. Sought
// from its first "~", which few paths hold: this runs on every change of a
// folder's size.
bool HoldsUploadFolder(std::string_view Path) {
    constexpr std::string_view Needle = "\\~webmail\\~upload";
    for (size_t p = Path.find('~', 1); p != std::string_view::npos; p = Path.find('~', p + 1)) {
        if (Path.size() - (p - 1) < Needle.size()) return false;
        size_t i = 0;
        while (i < Needle.size() && LowerChar(Path[p - 1 + i]) == Needle[i]) ++i;
        if (i == Needle.size()) return true;
    }
    return false;
}
} // namespace

bool IsBlackHolePath(std::string_view Path, bool Direct) {
    if (HoldsUploadFolder(Path)) return true;
    TBlackHoleCache* cache = BlackHoleCache();
    if (!cache || cache->Empty.load(std::memory_order_acquire)) return false;
    thread_local std::string folder;
    FormatDirectory(Path, /*KeepTrailingDelimiter=*/true, /*ConvertSlashes=*/true, /*ReplaceSlashes=*/false,
                    /*CollapseDoubled=*/false, folder);
    return cache->Contains(folder, Direct);
}

// ---- Files ----

void AppendRenamedLog(std::string_view OldName, std::string_view NewName, std::string_view Domain) {
    const std::string file = GetConfigPath() + std::string(Domain) + "\\renamed.dat";
    const std::string line = std::to_string(int64_t(std::floor(Now()))) + "@" + std::string(OldName) + "@" +
                             std::string(NewName) + "\r\n";
    if (SaveStringToFile(line, file, false, /*Append=*/true, false, false)) return;
    Sleep(100);
    SaveStringToFile(line, file, false, /*Append=*/true, false, false);
}

bool PlaceMessageIntoQueue(std::string_view Target, std::string_view Source, std::string_view Header, bool Flush) {
    const std::string target(Target), source(Source);
    std::unique_ptr<TFileStream> out;
    for (int attempt = 0; attempt < 2 && !out; ++attempt) {
        try {
            // Created new, never over a file that is there: a queued message
            // is never overwritten, and a link at the name is not followed.
            out = std::make_unique<TFileStream>(target, fmCreate | fmExclusive);
        } catch (const Exception&) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) break;
            std::string folder;
            ExtractParentFolder(target, folder);
            if (attempt == 0 && !folder.empty()) EnsureFolderExists(folder, false);
        }
    }
    if (!out) {
        LogQueueError("Can not open file " + target + " for writing");
        return false;
    }
    bool result = false;
    const TKeptMessageScope* kept = KeptMessage;
    try {
        if (kept && kept->Name == Source) {
            // The message as its caller read it once for all its copies:
            // header and message in one write.
            thread_local std::string whole;
            whole.assign(Header).append(kept->Text);
            out->WriteBuffer(whole.data(), int64_t(whole.size()));
            if (whole.capacity() > (1u << 20)) std::string().swap(whole);
            result = true;
        } else {
            if (!Header.empty()) out->WriteBuffer(Header.data(), int64_t(Header.size()));
            std::unique_ptr<TFileStream> in;
            try {
                in = std::make_unique<TFileStream>(source, fmOpenRead | fmShareDenyNone);
            } catch (const Exception&) {
                LogQueueError("Can not open file " + source + " for reading");
            }
            if (in) {
                std::vector<char> block(65536);
                int64_t n;
                while ((n = in->Read(block.data(), int64_t(block.size()))) > 0) out->WriteBuffer(block.data(), n);
                // A failed read is no end of the message.
                if (n < 0) throw EReadError("Stream read error");
                result = true;
            }
        }
    } catch (const Exception&) {
        result = false;
        LogQueueError("Error by joining message to be placed into outgoing queue");
    }
    // Through the handle still open: a flush by name would open the file again.
    if (result && Flush && !FlushFileBuffers(*out)) {
        result = false;
        LogQueueError("Can not flush file " + target);
    }
    out.reset();
    if (!result) DeleteFileByName(target, false);
    return result;
}

void NormalizeLoginName(std::string_view Name, std::string& Result) {
    Result.clear();
    for (char c : Trim(LowerCaseA(Name))) {
        if (c == ' ')
            Result += '_';
        else if (c != '"')
            Result += c;
    }
}

void InitServerPathsUnit() { GlobalBlackHoles = std::make_unique<TBlackHoleCache>(); }
void FiniServerPathsUnit() { GlobalBlackHoles.reset(); }

} // namespace corvane
