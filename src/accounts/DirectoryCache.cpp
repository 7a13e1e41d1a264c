#include "accounts/DirectoryCache.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/DomainConfig.h"
#include "accounts/IMAPTools.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/AnsiStrings.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/MimeEncodings.h"
#include "lib/NumberUnit.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/ThreadTools.h"
#include "lib/URLCoding.h"
#include "net/DigestUnit.h"
#include "platform/CodePage.h"
#include "platform/Collation.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Modules.h"
#include "platform/Process.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/DBMigration.h"
#include "runtime/DBQueryCache.h"
#include "runtime/FBLSimple.h"
#include "runtime/MySQLDB.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

constexpr TDateTime OneMinute = 1.0 / 1440.0;
constexpr uint32_t JournalPruneIntervalMs = 36000000;
constexpr int64_t JournalKeepSeconds = 259200;

std::mutex ValuesLock;
std::string CacheConnection;
std::string AccountsConnection;
// Counts connection changes, so a cache that is ready for the current one
// knows it without a lock.
std::atomic<uint64_t> CacheConnectionGeneration{1};
int32_t CachePoolSize = 0;
std::atomic<bool> CacheLockAll{false};
std::atomic<bool> CacheMigrationFixUTF8{false};
std::atomic<TDateTime (*)()> CacheClock{nullptr};

TDateTime CacheNow() {
    TDateTime (*clock)() = CacheClock.load();
    return clock ? clock() : Now();
}

// Never destroyed: the scan thread and a host's calls may still log while the
// process exits.
const std::string& ExeName() {
    static const std::string* const name = [] {
        std::string folder;
        auto* file = new std::string;
        SplitPathAndName(GetModuleFileName(0), folder, *file);
        return file;
    }();
    return *name;
}

uint8_t LogMode() { return MailSettings().DirectoryCacheLogMode; }

void DirectoryCacheLog(std::string_view Text, uint8_t Level) {
    LogLine(ltDirectoryCache, ExeName(), Text, Level, 1);
}

void LogSQLError(std::string_view Error, std::string_view Statement) {
    WriteErrorLog(std::string(Error) + " " + std::string(Statement));
}

std::string Lower(std::string_view S) { return LowerCaseA(S); }

// Lower(A) == Lower(B) without the two copies.
bool EqualNoCase(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    // Paths compared here mostly share a long start as written: eight
    // bytes at a time while they are the same.
    size_t i = 0;
    for (uint64_t a, b; i + 8 <= A.size(); i += 8) {
        std::memcpy(&a, A.data() + i, 8);
        std::memcpy(&b, B.data() + i, 8);
        if (a != b) break;
    }
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    for (; i < A.size(); ++i)
        if (lower(A[i]) != lower(B[i])) return false;
    return true;
}

bool IsAsciiText(std::string_view S) {
    // Eight bytes at a time: every change of a folder's size asks.
    size_t i = 0;
    for (; i + 8 <= S.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, S.data() + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < S.size(); ++i)
        if (static_cast<unsigned char>(S[i]) >= 128) return false;
    return true;
}

// The ANSI form of a cache path, for the code that takes ANSI paths (the
// storage roots, black holes, wrapper files, the IMAP queue); false when a
// name lies outside the code page, which that code cannot name.
bool AnsiFormOf(std::string_view Path, std::string& Out) {
    if (IsAsciiText(Path)) {
        Out = Path;
        return true;
    }
    Out = Utf8ToAnsi(Path);
    return AnsiToUtf8(Out) == Path;
}

// Below a storage root: the roots are configured in ANSI, and a name the
// code page lacks below them does not change the answer.
bool InStorage(std::string_view Path) {
    if (IsAsciiText(Path)) return IsInStoragePath(Path);
    std::string ansi;
    AnsiFormOf(Path, ansi);
    return IsInStoragePath(ansi);
}

bool IsHolePath(std::string_view Path, bool Direct) {
    if (IsAsciiText(Path)) return IsBlackHolePath(Path, Direct);
    std::string ansi;
    AnsiFormOf(Path, ansi);
    return IsBlackHolePath(ansi, Direct);
}

// Lexical resolution of "." and ".." components; ".." never climbs above
// the first component (the drive or the share).
std::string ResolveDots(const std::string& Path) {
    std::vector<std::string> parts;
    std::string lead;
    size_t i = 0;
    if (Path.rfind("\\\\", 0) == 0) {
        lead = "\\\\";
        i = 2;
    } else if (!Path.empty() && Path[0] == '\\') {
        lead = "\\";
        i = 1;
    }
    std::string cur;
    auto flush = [&] {
        if (cur == "..") {
            if (parts.size() > 1 || (parts.size() == 1 && !lead.empty() && lead != "\\\\")) parts.pop_back();
        } else if (!cur.empty() && cur != ".") {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (; i < Path.size(); ++i) {
        if (Path[i] == '\\') flush();
        else cur += Path[i];
    }
    flush();
    std::string out = lead;
    for (const std::string& p : parts) out += p + "\\";
    return out;
}

std::string FolderOf(std::string_view FilePath) {
    std::string folder, name;
    SplitPathAndName(FilePath, folder, name);
    return folder;
}

// FolderOf as a view into FilePath.
std::string_view FolderViewOf(std::string_view FilePath) {
    if (!FilePath.empty() && FilePath.back() == '\\') FilePath.remove_suffix(1);
    const size_t p = FilePath.rfind('\\');
    return p == std::string_view::npos ? std::string_view() : FilePath.substr(0, p + 1);
}

std::string NameOf(std::string_view FilePath) {
    std::string folder, name;
    SplitPathAndName(FilePath, folder, name);
    return name;
}

// The key of the memory cache and of the scan marks.
std::string CacheKey(std::string_view Path) {
    std::string key = Lower(NormalizeCachePath(Path));
    NormalizePathSeparators(key);
    return key;
}

std::string ParentKey(const std::string& Key) {
    std::string folder;
    ExtractParentFolder(Key, folder);
    return folder;
}

// Ancestors of a folder from its root down to its parent, each a relative
// path; with LimitFlag only those longer than LimitPath.
std::vector<std::string> AncestorList(std::string_view BasePath, std::string_view DirName, std::string_view LimitPath,
                                      bool LimitFlag) {
    std::vector<std::string> out;
    if (BasePath.empty() && DirName.empty()) return out;
    std::vector<std::string> candidates{""};
    std::string cur;
    for (char c : BasePath) {
        cur += c;
        if (c == '\\') candidates.push_back(Lower(cur));
    }
    for (std::string& c : candidates)
        if (!LimitFlag || c.size() > LimitPath.size()) out.push_back(std::move(c));
    return out;
}

std::string AncestorKey(const std::vector<std::string>& List) {
    std::string key;
    for (const std::string& a : List) key += URLEncode(a) + "&";
    return Lower(key);
}

char LowerByte(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C + ('a' - 'A')) : C; }

// AncestorKey(AncestorList(...)) built in one pass and appended to Key:
// the URL form of each ancestor is the previous one's plus the next
// component's. Enc is a buffer the caller may reuse.
void AppendAncestorKey(std::string& Key, std::string& Enc, std::string_view BasePath, std::string_view DirName,
                       std::string_view LimitPath, bool LimitFlag) {
    if (BasePath.empty() && DirName.empty()) return;
    static const char Hex[] = "0123456789abcdef";
    // The bytes kept as they are (after lower-casing); the others are
    // written as "%xx".
    static constexpr auto Plain = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c)
            t[static_cast<size_t>(c)] =
                (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' || c == '/';
        return t;
    }();
    // Written through a pointer into a buffer sized once for the worst case.
    if (Enc.size() < BasePath.size() * 3) Enc.resize(BasePath.size() * 3);
    char* const out = Enc.data();
    size_t n = 0;
    if (!LimitFlag) Key += '&';
    for (size_t i = 0; i < BasePath.size(); ++i) {
        const auto b = static_cast<unsigned char>(LowerByte(BasePath[i]));
        if (Plain[b]) {
            out[n++] = static_cast<char>(b);
        } else {
            out[n++] = '%';
            out[n++] = Hex[b >> 4];
            out[n++] = Hex[b & 0xF];
        }
        if (b == '\\' && (!LimitFlag || i + 1 > LimitPath.size())) {
            Key.append(out, n);
            Key += '&';
        }
    }
}

// A folder's stored path (see TDirectoryNode::ComposePath) appended to Out.
void AppendComposedPath(std::string& Out, std::string_view BasePath, std::string_view DirName) {
    const size_t start = Out.size();
    Out += BasePath;
    Out += DirName;
    for (size_t i = start; i < Out.size(); ++i) Out[i] = LowerByte(Out[i]);
    if (!DirName.empty()) Out += '\\';
}

// Case-insensitive (ASCII) prefix test without copies.
bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
    if (Text.size() < Prefix.size()) return false;
    for (size_t i = 0; i < Prefix.size(); ++i)
        if (LowerByte(Text[i]) != LowerByte(Prefix[i])) return false;
    return true;
}

void CommonParentPath(std::string_view BasePath, std::string_view DirName, std::string_view BasePath2,
                      std::string_view DirName2, std::string& Common, bool& HasCommon) {
    Common.clear();
    HasCommon = false;
    if ((BasePath.empty() && DirName.empty()) || (BasePath2.empty() && DirName2.empty())) return;
    // The components of both paths side by side, as split at every "\\"
    // (an empty one between doubled separators counts, one after the last
    // separator does not), without copying them.
    for (size_t i = 0, j = 0; i < BasePath.size() && j < BasePath2.size();) {
        const size_t ei = std::min(BasePath.find('\\', i), BasePath.size());
        const size_t ej = std::min(BasePath2.find('\\', j), BasePath2.size());
        const std::string_view a = BasePath.substr(i, ei - i);
        if (!EqualNoCase(a, BasePath2.substr(j, ej - j))) break;
        if (!a.empty()) {
            Common += a;
            Common += '\\';
        }
        i = ei + 1;
        j = ej + 1;
    }
    // Both folders below their roots share at least the root.
    HasCommon = true;
}

std::string PathWithBracket(const std::string& StoredP) {
    std::string s = StoredP;
    if (!s.empty() && s.back() == '\\') s.back() = ']';
    return s;
}

std::string LikePattern(const std::string& StoredP, int32_t DBType) {
    const std::string set = DBType == dbtMSSQL ? "%[\\]^_" : "%\\_";
    std::string out;
    for (char c : StoredP) {
        if (set.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out + "%";
}

void AppendLikeCondition(TDBQueryBuilder& B, const std::string& StoredP, int32_t DBType) {
    B.Append("search_path LIKE %s " + GetLikeEscapeClause(DBType), {LikePattern(StoredP, DBType)});
}

// " root_id=..." and the range or LIKE condition of a folder's subtree.
std::string AppendSubtreeCondition(TDBQueryBuilder& B, int32_t RootId, std::string_view BasePath,
                                   std::string_view DirName, int32_t MaxDepth, bool ExcludeBase, int32_t DBType) {
    const std::string p = TDirectoryNode::ComposePath(BasePath, DirName);
    B.Append(" root_id=%s", {RootId});
    if (!p.empty()) {
        const std::string stored = EncodeStoredPath(p);
        if (DBType == dbtMSAccess || DBType == dbtSQLite) {
            B.Append(std::string(" AND search_path ") + (ExcludeBase ? ">" : ">=") + " %s AND search_path<%s",
                     {stored, PathWithBracket(stored)});
        } else {
            B.Append(" AND (");
            AppendLikeCondition(B, stored, DBType);
            B.Append(") ");
            if (ExcludeBase) {
                B.Append(" AND ( ");
                B.AppendStringCondition(" NOT ", "search_path", stored);
                B.Append(" )");
            }
        }
    }
    if (MaxDepth > 0)
        B.Append(std::string(" AND depth") + (ExcludeBase ? "=" : "<=") + "%s",
                 {TDirectoryCache::GetDepth(p) + MaxDepth});
    return p;
}

int32_t QueryDBType(TDBQuery& Query) { return Query.Connection ? Query.Connection->DBType : dbtDefault; }

// Whether the failure of the last statement on Query was a lock conflict
// the database may clear: SQLite busy or locked, MariaDB/MySQL lock wait
// time-out (1205) or deadlock (1213), Firebird lock conflict or deadlock.
bool IsDatabaseLockedError(TDBQuery& Query, std::string_view Error) {
    TDBConnection* c = Query.Connection;
    if (c) {
        if (c->DBDriver == dbdMySQL) {
            if (TMySQLDatabase* my = c->MySQL()) {
                const int32_t code = my->ErrNo();
                if (code == 1205 || code == 1213) return true;
            }
        } else if (c->DBDriver == dbdFireBird) {
            const int32_t code = LastFireBirdErrorCode();
            if (code == 335544336 || code == 335544345 || code == 335544451) return true;
        }
    }
    // The SQLite driver names its busy and locked codes "Database is busy".
    return Error.find("Database is busy") != std::string_view::npos ||
           Error.find("database is locked") != std::string_view::npos ||
           Error.find("database table is locked") != std::string_view::npos;
}

bool IsDuplicateRowError(std::string_view Error) {
    return Error.find("'root_uniq'") != std::string_view::npos ||
           Error.find("columns root_id, search_path are not unique") != std::string_view::npos ||
           Error.find("UNIQUE constraint failed") != std::string_view::npos ||
           Error.find("Duplicate entry") != std::string_view::npos ||
           Error.find("violation of PRIMARY or UNIQUE KEY") != std::string_view::npos;
}

// "Trailing blanks" of a stored name are those before the final "\" of
// its path: the stored name is trimmed on the way back.
std::string MatchTrailingBlanks(std::string Name, const std::string& Path) {
    size_t want = 0;
    if (!Path.empty() && Path.back() == '\\')
        for (size_t i = Path.size() - 1; i > 0 && Path[i - 1] == ' '; --i) ++want;
    size_t have = 0;
    while (have < Name.size() && Name[Name.size() - 1 - have] == ' ') ++have;
    Name.resize(Name.size() - have);
    if (!Name.empty()) Name.append(want, ' ');
    return Name;
}

std::string DefaultDirName(const std::string& Name, const std::string& Path) {
    if (!Name.empty()) return Name;
    std::string folder, name;
    SplitPathAndName(Path, folder, name);
    return name;
}

std::string DecodedPath(const std::string& Stored) { return CollapseBackslashes(DecodeStoredPath(Stored)); }

uint32_t UnixOfFileDate(int32_t FileDate) { return FileDate == 0 ? 0 : FileDateToUnixTimeSafe(FileDate); }

std::string JournalBoundKey(std::string_view Domain) {
    // MetaData keys hold 128 characters; long domains go by digest.
    const std::string d = Lower(Domain);
    if (d.size() <= 100) return "accountjournal_bound_" + d;
    return "accountjournal_bound_" + MD5String(d, true);
}

TDirectoryCache* CacheInstance = nullptr;

class TCacheJournal : public TAccountChangeJournal {
public:
    bool InsertIntoAccountCacheJournal(std::string_view Domain, const std::vector<TAccountChangeInfo>& List) override {
        TDirectoryCache* c = DirectoryCache();
        return c && c->InsertIntoAccountCacheJournal(Domain, List);
    }
    bool GetAccountCacheJournal(std::string_view Domain, int32_t OldTimeStamp, int32_t NewTimeStamp,
                                std::vector<TAccountChangeInfo>& List) override {
        TDirectoryCache* c = DirectoryCache();
        return c && c->GetAccountCacheJournal(Domain, OldTimeStamp, NewTimeStamp, List);
    }
};

bool FolderSizeFromCache(std::string_view Folder, int64_t& Bytes) {
    TDirectoryCache* c = DirectoryCache();
    int64_t files = 0;
    // The domain's folder is an ANSI path.
    return c && c->GetDirectoryStats(CachePathOf(Folder, false), Bytes, files, false);
}

} // namespace

// ---- Process-wide values ----

void SetDirectoryCacheConnection(std::string_view Connection) {
    std::lock_guard<std::mutex> lock(ValuesLock);
    CacheConnection = Connection;
    ++CacheConnectionGeneration;
}

std::string GetDirectoryCacheConnection() {
    std::lock_guard<std::mutex> lock(ValuesLock);
    return CacheConnection;
}

void SetAccountsDBConnection(std::string_view Connection) {
    std::lock_guard<std::mutex> lock(ValuesLock);
    AccountsConnection = Connection;
}

std::string GetAccountsDBConnection() {
    std::lock_guard<std::mutex> lock(ValuesLock);
    return AccountsConnection;
}

void SetDirectoryCachePoolSize(int32_t Value) {
    std::lock_guard<std::mutex> lock(ValuesLock);
    CachePoolSize = Value;
}

void SetDirectoryCacheLockAll(bool On) { CacheLockAll = On; }

namespace {
std::atomic<void (*)(TDirectoryCache&)> ScanThreadStopHook{nullptr};
std::atomic<void (*)(TDirectoryCache&)> ScanCheckHook{nullptr};
} // namespace

void SetScanThreadStopHook(void (*Hook)(TDirectoryCache& Cache)) { ScanThreadStopHook = Hook; }
void SetScanCheckHook(void (*Hook)(TDirectoryCache& Cache)) { ScanCheckHook = Hook; }
void SetDirectoryCacheMigrationFixUTF8(bool On) { CacheMigrationFixUTF8 = On; }

void SetDirectoryCacheClock(TDateTime (*Clock)()) { CacheClock = Clock; }

namespace {
std::atomic<void (*)(const std::string&)> WaveListedHook{nullptr};
} // namespace

void SetWaveListedHookForTesting(void (*Hook)(const std::string& Folder)) { WaveListedHook = Hook; }

// ---- Paths ----

namespace {
// NormalizeCachePath into S, whose buffer a caller may reuse.
void NormalizeCachePathInto(std::string_view Path, std::string& s) {
    s.reserve(Path.size() + 1);
    s = Path;
    if (s.empty() || (s.back() != '\\' && s.back() != '/')) s += '\\';
    // Doubled backslashes (a leading pair stays) and "..".
    const bool doubled = s.find("\\\\", 1) != std::string::npos;
    const bool dots = s.find("..") != std::string::npos;
    if (doubled) s = CollapseBackslashes(s);
    // After the collapse only a leading pair is left, so ".." alone decides.
    if (dots) {
        std::string t = s;
        for (char& c : t)
            if (c == '/') c = '\\';
        // Only ".." as a whole component is resolved; "a..b" is a name.
        bool dots = false;
        std::vector<std::string> parts;
        SplitToArray(t, '\\', parts);
        for (const std::string& p : parts)
            if (p == ".." || p == ".") dots = true;
        if (dots) {
            // A relative text that climbs out of itself stays as it was.
            std::string resolved = ResolveDots(t);
            if (!resolved.empty()) s = std::move(resolved);
        }
    }
}
} // namespace

std::string CachePathOf(std::string_view Path, bool UTF8) {
    if (UTF8 || IsAsciiText(Path)) return std::string(Path);
    return AnsiToUtf8(Path);
}

std::string_view CachePathView(std::string_view Path, bool UTF8, std::string& Buffer) {
    if (UTF8 || IsAsciiText(Path)) return Path;
    Buffer = AnsiToUtf8(Path);
    return Buffer;
}

bool IsLegacyNumberFileName(std::string_view Name) {
    return EqualNoCase(Name, "size.dat") || EqualNoCase(Name, "subdirs.dat");
}

bool IsTempCopyFileName(std::string_view Name) { return Name.size() >= 4 && Name.substr(Name.size() - 4) == ".cpy"; }

std::string NormalizeCachePath(std::string_view Path) {
    std::string s;
    NormalizeCachePathInto(Path, s);
    return s;
}

void EncodeStoredPathInto(std::string_view Text, std::string& Out) {
    static const char Hex[] = "0123456789abcdef";
    Out.clear();
    for (unsigned char c : Text) {
        if (c == '=' || c == '?' || c < 32 || c >= 128) {
            Out += '=';
            Out += Hex[c >> 4];
            Out += Hex[c & 15];
        } else {
            Out += static_cast<char>(c);
        }
    }
}

std::string EncodeStoredPath(std::string_view Text) {
    std::string out;
    out.reserve(Text.size());
    EncodeStoredPathInto(Text, out);
    return out;
}

std::string DecodeStoredPath(std::string_view Text) {
    if (Text.find('=') == std::string_view::npos) return std::string(Text);
    return Trim(DecodeQuotedPrintable(Text, false));
}

// ---- TDirectoryNode ----

TDirectoryNode::TDirectoryNode(std::string_view DirName) {
    const bool absolute = !DirName.empty() && (DirName[0] == '\\' || DirName[0] == '/' ||
                                               DirName.find(':') != std::string_view::npos);
    if (!absolute) {
        Name = DirName;
        return;
    }
    std::string base, dir;
    int32_t root = 0;
    if (TDirectoryCache::AnalyzeFolder(DirName, base, root, dir)) {
        Name = dir;
    } else {
        std::string folder;
        SplitPathAndName(NormalizeCachePath(DirName), folder, Name);
    }
}

namespace {
bool SplitFirst(std::string_view RelPath, std::string_view DirName, std::string& First, std::string& Rest) {
    const size_t p = RelPath.find('\\');
    if (p == std::string_view::npos) return false;
    First = RelPath.substr(0, p);
    Rest = RelPath.substr(p + 1);
    if (Rest.empty()) First = DirName;
    return true;
}
} // namespace

bool TDirectoryNode::Add(std::string_view RelPath, std::string_view DirName, int64_t OwnSize_, int64_t OwnCount_,
                         int64_t ChildSize_, int64_t ChildCount_, int32_t FolderFlags_) {
    TDirectoryNode* node = this;
    std::string rel(RelPath);
    while (true) {
        std::string first, rest;
        if (!SplitFirst(rel, DirName, first, rest)) return false;
        const std::string key = Lower(first);
        auto it = node->SubDirs.find(key);
        if (it == node->SubDirs.end()) {
            auto child = std::make_unique<TDirectoryNode>(first);
            if (rest.empty()) {
                child->OwnSize = OwnSize_;
                child->OwnCount = OwnCount_;
                child->ChildSize = ChildSize_;
                child->CHildCount = ChildCount_;
                child->FolderFlags = FolderFlags_;
                child->Real = true;
            }
            it = node->SubDirs.emplace(key, std::move(child)).first;
        }
        if (rest.empty()) return true;
        node = it->second.get();
        rel = rest;
    }
}

TDirectoryNode* TDirectoryNode::GetChildNode(std::string_view RelPath, std::string_view DirName) {
    if (RelPath == ".\\" && DirName == ".") return this;
    TDirectoryNode* node = this;
    std::string rel(RelPath);
    while (true) {
        std::string first, rest;
        if (!SplitFirst(rel, DirName, first, rest) || first.empty()) return nullptr;
        node = node->FindChild(first);
        if (!node || rest.empty()) return node;
        rel = rest;
    }
}

TDirectoryNode* TDirectoryNode::AddPlain(std::string_view DirName) {
    const std::string key = Lower(DirName);
    auto it = SubDirs.find(key);
    if (it == SubDirs.end()) it = SubDirs.emplace(key, std::make_unique<TDirectoryNode>(DirName)).first;
    return it->second.get();
}

TDirectoryNode* TDirectoryNode::FindChild(std::string_view ChildName) const {
    auto it = SubDirs.find(Lower(ChildName));
    return it == SubDirs.end() ? nullptr : it->second.get();
}

std::string TDirectoryNode::ConvertToString(std::string_view RelPath) const {
    const std::string path = ComposePath(RelPath, Name);
    std::string out = path + "\r\n";
    for (const auto& [key, child] : SubDirs) out += child->ConvertToString(path);
    return out;
}

void TDirectoryNode::DetectWrapper(std::string_view FullPath) {
    // The IMAP code names its folders in ANSI; one outside the code page is
    // looked at directly.
    std::string ansi;
    bool wrapper;
    if (AnsiFormOf(FullPath, ansi)) {
        wrapper = IsWrapperFolder(ansi, nullptr);
    } else {
        std::string file(FullPath);
        if (file.empty() || file.back() != '\\') file += '\\';
        wrapper = FileExistsByName(file + "wrapper.dat", true);
    }
    FolderFlags = wrapper ? (ffWrapperKnown | ffWrapper) : ffWrapperKnown;
}

std::unique_ptr<TDirectoryNode> TDirectoryNode::Duplicate() const {
    auto n = std::make_unique<TDirectoryNode>(Name);
    n->Flag = Flag;
    n->Real = Real;
    n->FolderFlags = FolderFlags;
    n->OwnSize = OwnSize;
    n->OwnCount = OwnCount;
    n->ChildSize = ChildSize;
    n->CHildCount = CHildCount;
    return n;
}

std::string TDirectoryNode::ComposePath(std::string_view BasePath, std::string_view DirName) {
    std::string out;
    out.reserve(BasePath.size() + DirName.size() + 1);
    AppendComposedPath(out, BasePath, DirName);
    return out;
}

// ---- TDirectoryTree ----

TDirectoryTree::TDirectoryTree(std::string_view BasePath_, int32_t RootId_, std::string_view DirName)
    : BasePath(BasePath_), BaseNode(std::make_unique<TDirectoryNode>(DirName)), RootId(RootId_) {}

TDirectoryNode* TDirectoryTree::GetNode(std::string_view RelativePath, std::string_view DirName) {
    if (RelativePath.empty() && EqualNoCase(DirName, BaseNode->Name)) return BaseNode.get();
    return BaseNode->GetChildNode(RelativePath, DirName);
}

bool TDirectoryTree::Add(std::string_view RelativePath, std::string_view DirName, int64_t OwnSize, int64_t OwnCount,
                         int64_t ChildSize, int64_t ChildCount, int32_t FolderFlags) {
    if (RelativePath.empty() && EqualNoCase(DirName, BaseNode->Name)) {
        BaseNode->OwnSize = OwnSize;
        BaseNode->OwnCount = OwnCount;
        BaseNode->ChildSize = ChildSize;
        BaseNode->CHildCount = ChildCount;
        BaseNode->FolderFlags = FolderFlags;
        BaseNode->Real = true;
        return true;
    }
    return BaseNode->Add(RelativePath, DirName, OwnSize, OwnCount, ChildSize, ChildCount, FolderFlags);
}

std::string TDirectoryTree::ConvertToString() const {
    return std::to_string(RootId) + "\r\n" + BaseNode->ConvertToString(BasePath);
}

// ---- TDirCacheFileInfo ----

TDirCacheFileInfo::TDirCacheFileInfo(std::string_view Path_, int64_t Size_, bool Replace, int64_t OrigSize_)
    : Path(Path_), ReplaceFlg(Replace), OrigSize(OrigSize_), Size(Size_) {
    PathIsFull = !Path.empty() && (Path[0] == '/' || Path[0] == '\\' || Path.find(':') != std::string::npos);
}

// ---- TMemoryCache ----

TMemoryCache::TMemoryCache() : LastManagementTime(CacheNow()) {}

TMemoryCache::~TMemoryCache() {
    CS.Enter();
    Purge(true);
    CS.Leave();
}

bool TMemoryCache::TItem::IsValid() const { return CacheNow() - OneMinute < TimeStamp; }

TDirectoryTree* TMemoryCache::GetItem(std::string_view FullPath) {
    const std::string key = CacheKey(FullPath);
    TSectionGuard guard(CS);
    if (CacheNow() - LastManagementTime > OneMinute) Purge(false);
    auto it = Hash.find(key);
    if (it == Hash.end()) return nullptr;
    if (it->second.IsValid()) {
        TDirectoryCache::RetainDirectoryTree(it->second.DirTree);
        return it->second.DirTree;
    }
    TDirectoryTree* t = it->second.DirTree;
    Hash.erase(it);
    TDirectoryCache::ReleaseDirectoryTree(t);
    return nullptr;
}

void TMemoryCache::SetItem(std::string_view FullPath, TDirectoryTree* DirTree) {
    if (!DirTree) return;
    const std::string key = CacheKey(FullPath);
    TDirectoryCache::RetainDirectoryTree(DirTree);
    TSectionGuard guard(CS);
    auto it = Hash.find(key);
    if (it != Hash.end()) {
        TDirectoryCache::ReleaseDirectoryTree(it->second.DirTree);
        it->second.DirTree = DirTree;
        it->second.TimeStamp = CacheNow();
    } else {
        Hash.emplace(key, TItem{DirTree, CacheNow()});
    }
}

void TMemoryCache::Invalidate(std::string_view FullPath) {
    std::string key = CacheKey(FullPath);
    while (!key.empty()) {
        {
            TSectionGuard guard(CS);
            auto it = Hash.find(key);
            if (it != Hash.end()) {
                TDirectoryTree* t = it->second.DirTree;
                Hash.erase(it);
                TDirectoryCache::ReleaseDirectoryTree(t);
            }
        }
        const std::string parent = ParentKey(key);
        if (parent.size() >= key.size()) break;
        key = parent;
    }
}

bool TMemoryCache::GetFolderInfo(std::string_view FullPath, bool& FolderExists, int32_t& FolderFlags,
                                 bool& HasSubfolders) {
    const std::string start = CacheKey(FullPath);
    std::string base, dir;
    int32_t root = 0;
    if (!TDirectoryCache::AnalyzeFolder(start, base, root, dir)) return false;
    const std::string rootText = Lower(TDirectoryCache::ComposeFolder("", root, ""));
    std::string key = start;
    while (!key.empty() && key.size() >= rootText.size()) {
        if (TDirectoryTree* t = GetItem(key)) {
            const std::string rel = start.substr(key.size());
            TDirectoryNode* node = t->GetNode(rel, dir);
            FolderExists = node != nullptr;
            FolderFlags = node ? node->FolderFlags : 0;
            HasSubfolders = node && node->HasSubdirs();
            TDirectoryCache::ReleaseDirectoryTree(t);
            return true;
        }
        const std::string parent = ParentKey(key);
        if (parent.size() >= key.size()) break;
        key = parent;
    }
    return false;
}

void TMemoryCache::Purge(bool All) {
    for (auto it = Hash.begin(); it != Hash.end();) {
        if (All || !it->second.IsValid()) {
            TDirectoryTree* t = it->second.DirTree;
            it = Hash.erase(it);
            TDirectoryCache::ReleaseDirectoryTree(t);
        } else {
            ++it;
        }
    }
    LastManagementTime = CacheNow();
}

size_t TMemoryCache::Count() {
    TSectionGuard guard(CS);
    return Hash.size();
}

// ---- TWriteCache ----

void TWriteCache::AddItem(int64_t Size, int64_t Count, int32_t RootId, std::string_view Key, bool Own) {
    std::string key = std::to_string(RootId);
    key += ';';
    key += Key;
    std::lock_guard<std::mutex> guard(CS);
    TItem& item = (Own ? OwnUpdates : CHildUpdates)[std::move(key)];
    item.Size += Size;
    item.Count += Count;
}

void TWriteCache::AddItems(int64_t Size, int64_t Count, int32_t RootId, bool Own, std::string_view OwnKey,
                           std::string_view ChildrenKey) {
    const std::string root = std::to_string(RootId) + ";";
    std::string own, children;
    if (Own) {
        own.reserve(root.size() + OwnKey.size());
        own = root;
        own += OwnKey;
    }
    if (!ChildrenKey.empty()) {
        children.reserve(root.size() + ChildrenKey.size());
        children = root;
        children += ChildrenKey;
    }
    std::lock_guard<std::mutex> guard(CS);
    if (Own) {
        TItem& item = OwnUpdates[std::move(own)];
        item.Size += Size;
        item.Count += Count;
    }
    if (!ChildrenKey.empty()) {
        TItem& item = CHildUpdates[std::move(children)];
        item.Size += Size;
        item.Count += Count;
    }
}

void TWriteCache::AddTo(TItemMap& Map, std::string_view Key, int64_t Size, int64_t Count) {
    auto it = Map.find(Key);
    if (it == Map.end()) it = Map.emplace(std::string(Key), TItem()).first;
    it->second.Size += Size;
    it->second.Count += Count;
}

void TWriteCache::AddKeyed(int64_t Size, int64_t Count, std::string_view OwnKey, std::string_view ChildrenKey) {
    std::lock_guard<std::mutex> guard(CS);
    if (!OwnKey.empty()) AddTo(OwnUpdates, OwnKey, Size, Count);
    if (!ChildrenKey.empty()) AddTo(CHildUpdates, ChildrenKey, Size, Count);
}

bool TWriteCache::IsEmpty() {
    std::lock_guard<std::mutex> guard(CS);
    return OwnUpdates.empty() && CHildUpdates.empty();
}

void TWriteCache::TakeAll(TBatch& Own, TBatch& Children) {
    TItemMap own, children;
    {
        std::lock_guard<std::mutex> guard(CS);
        own.swap(OwnUpdates);
        children.swap(CHildUpdates);
    }
    // Sorted, so every batch updates rows in the same order. The keys move
    // over instead of being copied (extracted nodes own keys that may move).
    const auto take = [](TItemMap& From, TBatch& To) {
        To.clear();
        To.reserve(From.size());
        while (!From.empty()) {
            auto node = From.extract(From.begin());
            To.emplace_back(std::move(node.key()), node.mapped());
        }
        std::sort(To.begin(), To.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
    };
    take(own, Own);
    take(children, Children);
}

void TWriteCache::PutBack(const TBatch& Own, const TBatch& Children) {
    std::lock_guard<std::mutex> guard(CS);
    for (const auto& [k, v] : Own) AddTo(OwnUpdates, k, v.Size, v.Count);
    for (const auto& [k, v] : Children) AddTo(CHildUpdates, k, v.Size, v.Count);
}

void TWriteCache::FollowFolder(TFollow How, int32_t OldRoot, std::string_view OldPath, int32_t NewRoot,
                               std::string_view NewPath) {
    if (OldPath.empty()) return;
    const bool move = How == TFollow::Move;
    const std::string oldRoot = std::to_string(OldRoot) + ";";
    const std::string newRoot = std::to_string(NewRoot) + ";";
    const auto parentOf = [](std::string_view Path) { return Path.substr(0, Path.rfind('\\', Path.size() - 2) + 1); };
    std::string enc;
    // The ancestor-list key of every folder from the root down to Parent,
    // leaving out those up to Common when Limit is set.
    const auto listKey = [&](const std::string& Root, std::string_view Parent, std::string_view Common, bool Limit) {
        std::string k = Root;
        AppendAncestorKey(k, enc, Parent, "-", Common, Limit);
        return k.size() > Root.size() ? k : std::string();
    };
    TBatch own, children;
    std::lock_guard<std::mutex> guard(CS);
    // Every queued change of a folder in the subtree also sits, summed with
    // others, in the ancestor list of that folder's old place. Moved, its own
    // row moves, and its ancestors' share is taken from the old ancestors and
    // given to the new ones; what stays queued under old paths inside the
    // subtree nets to nothing, or meets no row. Copied, the copy and its
    // ancestors get the change too.
    for (auto it = OwnUpdates.begin(); it != OwnUpdates.end();) {
        const std::string_view key = it->first;
        const std::string_view path = key.substr(std::min(key.size(), oldRoot.size()));
        if (key.substr(0, oldRoot.size()) != oldRoot || path.substr(0, OldPath.size()) != OldPath ||
            (How == TFollow::CopyOwnFiles && path.size() != OldPath.size())) {
            ++it;
            continue;
        }
        const TItem item = it->second;
        const std::string_view oldParent = parentOf(path);
        std::string moved, common;
        bool limit = false;
        if (NewRoot > 0) {
            moved = std::string(NewPath) + std::string(path.substr(OldPath.size()));
            own.emplace_back(newRoot + moved, item);
            if (move && NewRoot == OldRoot) {
                // Ancestors of both places keep their share.
                const std::string_view newParent = parentOf(moved);
                size_t n = 0;
                for (size_t i = 0; i < oldParent.size() && i < newParent.size() && oldParent[i] == newParent[i]; ++i)
                    if (oldParent[i] == '\\') n = i + 1;
                common = oldParent.substr(0, n);
                limit = true;
            }
            if (std::string k = listKey(newRoot, parentOf(moved), common, limit); !k.empty())
                children.emplace_back(std::move(k), item);
        }
        if (!move) {
            ++it;
            continue;
        }
        if (std::string k = listKey(oldRoot, oldParent, common, limit); !k.empty())
            children.emplace_back(std::move(k), TItem{-item.Size, -item.Count});
        it = OwnUpdates.erase(it);
    }
    for (const auto& [k, v] : own) AddTo(OwnUpdates, k, v.Size, v.Count);
    for (const auto& [k, v] : children) AddTo(CHildUpdates, k, v.Size, v.Count);
}

bool BuildWriteCacheStatements(int32_t DBType, const TWriteCache::TBatch& Own, const TWriteCache::TBatch& Children,
                               std::vector<TWriteCacheStatement>& Statements) {
    std::map<int32_t, TWriteCache::TItem> rootTotals;
    Statements.reserve(Statements.size() + Own.size() + Children.size() + 1);
    for (const auto& [key, item] : Own) {
        if (item.Size == 0 && item.Count == 0) continue;
        const size_t p = key.find(';');
        TWriteCacheStatement st;
        st.RootId = StrToIntSafe(std::string_view(key).substr(0, p));
        st.Path = std::string_view(key).substr(p + 1);
        st.Size = item.Size;
        st.Count = item.Count;
        // The root folder's own row has the empty path, written as a
        // literal: a template of its own.
        if (st.Path.empty()) {
            st.Builder = std::make_unique<TDBQueryBuilder>();
            st.Builder->Append(
                "UPDATE DirectoryCache SET ownsize=ownsize+(%s),owncount=owncount+(%s) WHERE root_id=%s ",
                {st.Size, st.Count, st.RootId});
            st.Builder->AppendStringCondition("AND ", "search_path", "");
        }
        Statements.push_back(std::move(st));
    }
    for (const auto& [key, item] : Children) {
        if (item.Size == 0 && item.Count == 0) continue;
        const size_t p = key.find(';');
        const int32_t root = StrToIntSafe(std::string_view(key).substr(0, p));
        // Every entry ends with "&"; an empty entry is the root's row.
        std::vector<std::string> entries;
        std::string cur;
        for (char ch : std::string_view(key).substr(p + 1)) {
            if (ch == '&') {
                entries.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        rootTotals.try_emplace(root);
        auto b = std::make_unique<TDBQueryBuilder>();
        const bool oracle = DBType == dbtOracle;
        if (oracle)
            b->Append("UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) "
                      "WHERE root_id=%s AND ",
                      {item.Size, item.Count, root});
        else
            b->Append("UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) "
                      "WHERE root_id=%s AND search_path in (",
                      {item.Size, item.Count, root});
        bool any = false;
        for (const std::string& e : entries) {
            const std::string path = URLDecode(e);
            if (path.empty()) {
                rootTotals[root].Size += item.Size;
                rootTotals[root].Count += item.Count;
                continue;
            }
            if (oracle) b->Append(any ? " OR (search_path = %s)" : "(search_path = %s)", {EncodeStoredPath(path)});
            else b->Append(any ? ",%s" : "%s", {EncodeStoredPath(path)});
            any = true;
        }
        if (!any) continue;
        if (!oracle) b->Append(")");
        TWriteCacheStatement st;
        st.Builder = std::move(b);
        Statements.push_back(std::move(st));
    }
    for (const auto& [root, total] : rootTotals) {
        if (total.Size == 0 && total.Count == 0) continue;
        auto b = std::make_unique<TDBQueryBuilder>();
        b->Append("UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) "
                  "where (root_id=%s) ",
                  {total.Size, total.Count, root});
        b->AppendStringCondition(" AND ", "search_path", "");
        TWriteCacheStatement st;
        st.Builder = std::move(b);
        Statements.push_back(std::move(st));
    }
    return true;
}

TDBQueryBuilder& RunnableBuilder(const TWriteCacheStatement& Statement, std::unique_ptr<TDBQueryBuilder>& OwnRow) {
    if (Statement.Builder) return *Statement.Builder;
    thread_local std::string stored;
    EncodeStoredPathInto(Statement.Path, stored);
    if (!OwnRow) {
        OwnRow = std::make_unique<TDBQueryBuilder>();
        OwnRow->Append("UPDATE DirectoryCache SET ownsize=ownsize+(%s),owncount=owncount+(%s) WHERE root_id=%s ",
                       {Statement.Size, Statement.Count, Statement.RootId});
        OwnRow->AppendStringCondition("AND ", "search_path", stored);
        return *OwnRow;
    }
    OwnRow->SetArg(0, Statement.Size);
    OwnRow->SetArg(1, Statement.Count);
    OwnRow->SetArg(2, Statement.RootId);
    OwnRow->SetArg(3, stored);
    return *OwnRow;
}

// ---- Legacy files ----

namespace {
int64_t ReadNumberLine(const std::string& Line) {
    const std::string t = Trim(Line);
    if (t.empty() || t.size() > 19) return 0;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i == t.size()) return 0;
    for (size_t j = i; j < t.size(); ++j)
        if (t[j] < '0' || t[j] > '9') return 0;
    // Nineteen digits can lie beyond the 64-bit range: such a line is no
    // number of ours either (and must not throw out of a scan).
    int64_t value = 0;
    const char* first = t.data() + (t[0] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(first, t.data() + t.size(), value);
    return error == std::errc() && end == t.data() + t.size() ? value : 0;
}

// Lines of a legacy file; a line longer than this is no name or number of
// ours and is dropped.
constexpr size_t MaxLegacyLine = 4096;

void SplitLines(const std::string& Text, std::vector<std::string>& Lines) {
    std::string cur;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '\r' || c == '\n') {
            Lines.push_back(cur.size() > MaxLegacyLine ? std::string() : cur);
            cur.clear();
            if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) Lines.push_back(cur.size() > MaxLegacyLine ? std::string() : cur);
}

bool ScanFolderFromFilesAt(TDirectoryNode& Node, const std::string& Path, int32_t Depth, int32_t& Budget) {
    std::vector<std::string> names;
    ListSubfolders(Path, names);
    int64_t s = 0, c = 0;
    ReadSizeFile(Path, s, c);
    Node.ChildSize = 0;
    Node.CHildCount = 0;
    for (const std::string& name : names) {
        // A name with a separator would leave the folder, and one with a NUL
        // would name the folder itself (the path ends there); links and depth
        // bound the walk.
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string_view("\\/:\0", 4)) != std::string::npos)
            continue;
        if (Depth >= MaxLegacyScanDepth || Budget <= 0) break;
        // A name listed twice is one folder, counted once.
        if (Node.FindChild(name)) continue;
        // Asked without a trailing separator, so a link reports itself.
        const uint32_t attr = GetFileAttributes(Path + name, true);
        if (attr != INVALID_FILE_ATTRIBUTES && (attr & faSymLink)) continue;
        --Budget;
        TDirectoryNode* child = Node.AddPlain(name);
        ScanFolderFromFilesAt(*child, Path + name + "\\", Depth + 1, Budget);
        Node.ChildSize += child->OwnSize + child->ChildSize;
        Node.CHildCount += child->OwnCount + child->CHildCount;
    }
    Node.OwnSize = s - Node.ChildSize;
    Node.OwnCount = c - Node.CHildCount;
    Node.DetectWrapper(Path);
    return true;
}
} // namespace

bool ReadSizeFile(std::string_view Path, int64_t& Size, int64_t& Count) {
    std::string text;
    LoadFileToString(NormalizeCachePath(Path) + "size.dat", false, true, false, nullptr, text);
    std::vector<std::string> lines;
    SplitLines(text, lines);
    Size = lines.size() > 0 ? ReadNumberLine(lines[0]) : 0;
    Count = lines.size() > 1 ? ReadNumberLine(lines[1]) : 0;
    return true;
}

bool ReadSubdirsFile(std::string_view Path, std::vector<std::string>& List) {
    std::string text;
    LoadFileToString(NormalizeCachePath(Path) + "subdirs.dat", false, true, false, nullptr, text);
    SplitLines(text, List);
    return true;
}

void ListSubfolders(std::string_view Path, std::vector<std::string>& List) {
    const std::string folder = NormalizeCachePath(Path);
    if (InStorage(folder) && FileExistsByName(folder + "subdirs.dat", true)) {
        ReadSubdirsFile(folder, List);
        // The file's names are ANSI, the cache's UTF-8.
        for (std::string& name : List) name = CachePathOf(name, false);
        return;
    }
    TSearchRec sr;
    if (FindFirst(folder + "*.*", faDirectory, sr, true) == 0) {
        do {
            if ((sr.Attr & faDirectory) && !(sr.Attr & faSymLink) && sr.Name != "." && sr.Name != "..")
                List.push_back(sr.Name);
        } while (FindNext(sr) == 0);
        FindClose(sr);
    }
}

bool ScanFolderFromFiles(TDirectoryNode& Node, std::string_view Path) {
    int32_t budget = MaxLegacyScanFolders;
    return ScanFolderFromFilesAt(Node, NormalizeCachePath(Path), 0, budget);
}

// ---- The service object ----

// The state of one transaction of the cache: whether a statement failed (the
// change is then rolled back whole) and whether a failure was a lock.
struct TDirectoryCache::TOpContext {
    bool Failed = false;
    bool Locked = false;
    // A duplicate row is a failure, not a row that is there already.
    bool DuplicateFails = false;
};

// A pooled query of the cache connection, given back on leaving.
class TPooledQuery {
public:
    explicit TPooledQuery(TDBQueryCache* Cache) : FCache(Cache) {
        if (FCache) Query = FCache->GetQuery(GetDirectoryCacheConnection());
    }
    ~TPooledQuery() {
        if (Query) FCache->CloseQuery(Query);
    }
    TPooledQuery(const TPooledQuery&) = delete;
    TPooledQuery& operator=(const TPooledQuery&) = delete;
    TDBQuery* Query = nullptr;

private:
    TDBQueryCache* FCache;
};

// A read of the cache's tables: on the caller's query, or on a pooled one of
// its own, holding the cross-process lock a read outside a transaction takes
// until it ends. Query is nullptr when no connection could be had.
class TCacheTransaction {
public:
    TCacheTransaction(TDirectoryCache& Cache, TDBQuery* Given) : FCache(Cache), Query(Given) {
        if (!Query) {
            FOwn = std::make_unique<TPooledQuery>(FCache.QueryCache.get());
            Query = FOwn->Query;
        }
        if (Query) FLocked = FCache.LockForTransaction(*Query, false);
    }
    ~TCacheTransaction() {
        if (FLocked) FCache.UnlockAfterTransaction(*Query, false);
    }
    TCacheTransaction(const TCacheTransaction&) = delete;
    TCacheTransaction& operator=(const TCacheTransaction&) = delete;

private:
    TDirectoryCache& FCache;
    std::unique_ptr<TPooledQuery> FOwn;
    bool FLocked = false;

public:
    TDBQuery* Query;
};

TDirectoryCache::TDirectoryCache()
    : LastFailuresProcessed(CacheNow()), LastWriteCacheProcessed(CacheNow()), LastWriteCacheSeen(LastWriteCacheProcessed) {}

TDirectoryCache::~TDirectoryCache() {
    StopScanThread();
    if (QueryCache) QueryCache->CloseConnections();
}

namespace {
// AnalyzeFolder of a path NormalizeCachePath has given already.
bool AnalyzeNormalizedFolder(std::string_view Normalized, std::string& BasePath, int32_t& RootId,
                             std::string& DirName) {
    RootId = 0;
    BasePath.clear();
    DirName.clear();
    // Copied only when its separators change.
    std::string converted;
    std::string_view path = Normalized;
    if (path.find(MailSettings().PathStyle == psSlash ? '\\' : '/') != std::string_view::npos) {
        converted = Normalized;
        NormalizePathSeparators(converted);
        path = converted;
    }
    size_t rootLength = 0;
    auto tryRoot = [&](std::string_view AnsiRoot, int32_t Id) {
        if (RootId != 0 || AnsiRoot.empty()) return;
        // The roots are configured in ANSI; the paths here are UTF-8.
        std::string converted;
        std::string_view Root = AnsiRoot;
        if (!IsAsciiText(AnsiRoot)) {
            converted = AnsiToUtf8(AnsiRoot);
            Root = converted;
        }
        // Most paths hold the root as configured: compared whole first.
        if (path.substr(0, Root.size()) == Root || StartsWithNoCase(path, Root)) {
            RootId = Id;
            rootLength = Root.size();
            if (Id == 0) RootId = -1;
        }
    };
    tryRoot(MailSettings().MailRoot.View(), 1);
    if (MailSettings().ArchiveEnabled) tryRoot(ThreadArchivePath(), 2);
    for (const TExternalDirEntry& e : ThreadExternalDirs()) tryRoot(e.Path, e.Id);
    if (RootId < 1) {
        RootId = 0;
        return false;
    }
    const std::string_view rel = std::string_view(path).substr(rootLength);
    if (rel.empty()) return true;
    // No folder name of the store holds ":"; such a path would split into
    // a folder without a name.
    if (rel.find(':') != std::string_view::npos) {
        RootId = 0;
        return false;
    }
    std::string_view body = rel;
    if (!body.empty() && body.back() == '\\') body.remove_suffix(1);
    const size_t p = body.rfind('\\');  // no ":" is left
    DirName.assign(p == std::string_view::npos ? body : body.substr(p + 1));
    BasePath.assign(body.substr(0, body.size() - DirName.size()));
    return true;
}
} // namespace

bool TDirectoryCache::AnalyzeFolder(std::string_view FullPath, std::string& BasePath, int32_t& RootId,
                                    std::string& DirName) {
    return AnalyzeNormalizedFolder(NormalizeCachePath(FullPath), BasePath, RootId, DirName);
}

std::string TDirectoryCache::ComposeFolder(std::string_view BasePath, int32_t RootId, std::string_view DirName) {
    std::string root;
    if (RootId == 1) root = MailSettings().MailRoot.View();
    else if (RootId == 2) root = ThreadArchivePath();
    else if (RootId > 10)
        for (const TExternalDirEntry& e : ThreadExternalDirs())
            if (e.Id == RootId) {
                root = e.Path;
                break;
            }
    return CachePathOf(root, false) + std::string(BasePath) + std::string(DirName);
}

int32_t TDirectoryCache::GetDepth(std::string_view BasePath) {
    return static_cast<int32_t>(std::count(BasePath.begin(), BasePath.end(), '\\'));
}

void TDirectoryCache::RetainDirectoryTree(TDirectoryTree* DirTree) {
    if (!DirTree) return;
    ThreadLock(0, "Directorycache_1664");
    ++DirTree->RefCount;
    ThreadUnlock(0);
}

void TDirectoryCache::ReleaseDirectoryTree(TDirectoryTree*& DirTree) {
    if (!DirTree) return;
    ThreadLock(0, "Directorycache_1645");
    const bool last = --DirTree->RefCount <= 0;
    ThreadUnlock(0);
    if (last) delete DirTree;
    DirTree = nullptr;
}

bool TDirectoryCache::EnsureDatabase() {
    // Every change and read asks first; ready for the current connection
    // string is known without a lock.
    const uint64_t generation = CacheConnectionGeneration.load();
    if (ReadyGeneration.load() == generation) return true;
    if (NoConnectionGeneration.load() == generation) return false;
    TSectionGuard guard(CS);
    const std::string conn = GetDirectoryCacheConnection();
    // A new connection string names another database: it is prepared anew.
    if (dbInitialized && conn == InitializedConnection) {
        ReadyGeneration = generation;
        return true;
    }
    ReadyGeneration = 0;
    dbInitialized = false;
    if (conn.empty()) {
        NoConnectionGeneration = generation;
        return false;
    }
    try {
        if (!QueryCache) {
            int32_t pool;
            {
                std::lock_guard<std::mutex> lock(ValuesLock);
                pool = CachePoolSize / 2;
            }
            QueryCache = std::make_unique<TDBQueryCache>(pool > 0 ? pool : 30, GetInstallPath());
        }
        TDBThreadSessionGuard session;
        UpdateDB(conn);
        dbInitialized = SynchronizeRoots();
        if (dbInitialized) {
            InitializedConnection = conn;
            ReadyGeneration = generation;
        }
    } catch (const std::exception&) {
        dbInitialized = false;
    }
    return dbInitialized;
}

size_t TDirectoryCache::FailedSQLCount() {
    TSectionGuard guard(CS);
    return FailedSQL.size();
}

void TDirectoryCache::ClearConnections() {
    if (QueryCache) QueryCache->CloseConnections();
}

// ---- Statements, locks and transactions ----

bool TDirectoryCache::ExecuteBuilder(TDBQueryBuilder& Builder, TDBQuery& Query, bool Log, TOpContext* Ctx) {
    // Retried statements run only in a transaction of their own: inside a
    // caller's transaction a rollback would lose them a second time.
    if (!Query.InTransaction) RetryFailedSQL(&Query, false);
    // After a deadlock MariaDB has ended the transaction: a later statement
    // would commit on its own, outside the change that is rolled back.
    if (Ctx && Ctx->Locked) return false;
    std::string err;
    if (Builder.ProcessQuery(Query, err, false, nullptr, false)) return true;
    const std::string text = Builder.FormatSQL(Query);
    if (IsDuplicateRowError(err) && !(Ctx && Ctx->DuplicateFails)) {
        HandleFailedSQL(text, err, false, Log && (LogMode() == 1 || LogMode() == 4));
        return true;
    }
    const bool locked = IsDatabaseLockedError(Query, err);
    if (Ctx) {
        Ctx->Failed = true;
        Ctx->Locked = Ctx->Locked || locked;
        if (Log) {
            DirectoryCacheLog(err + " " + text, 1);
            LogSQLError(err, text);
        }
        return false;
    }
    HandleFailedSQL(text, err, locked, Log);
    return false;
}

void TDirectoryCache::HandleFailedSQL(const std::string& Statement, const std::string& Error, bool Locked, bool Log) {
    if (Locked) {
        TSectionGuard guard(CS);
        FailedSQL.push_back(Statement);
        Log = Log && (LogMode() == 1 || LogMode() == 4);
    }
    if (Log) {
        DirectoryCacheLog(Error + " " + Statement, 1);
        LogSQLError(Error, Statement);
    }
}

void TDirectoryCache::RetryFailedSQL(TDBQuery* Query, bool Force) {
    std::vector<std::string> list;
    {
        TSectionGuard guard(CS);
        if (!Force && !(CacheNow() - LastFailuresProcessed > OneMinute)) return;
        LastFailuresProcessed = CacheNow();
        list.swap(FailedSQL);
    }
    if (list.empty()) return;
    std::unique_ptr<TPooledQuery> own;
    if (!Query) {
        own = std::make_unique<TPooledQuery>(QueryCache.get());
        Query = own->Query;
    }
    bool began = false;
    if (Query && !Query->InTransaction) began = BeginCacheTransaction(*Query);
    size_t i = 0;
    bool keep = !Query;
    if (Query) {
        for (; i < list.size(); ++i) {
            std::string err;
            if (TDBQueryCache::GeneralProcessQuery(list[i], *Query, err)) continue;
            if (IsDatabaseLockedError(*Query, err)) {
                keep = true;
                break;
            }
            LogSQLError(err, list[i]);
        }
    }
    if (began) {
        if (keep) {
            // Nothing of the batch is kept half-done: all of it waits again.
            RollbackCacheTransaction(*Query);
            i = 0;
        } else if (!CommitCacheTransaction(*Query)) {
            keep = true;
            i = 0;
        }
    }
    if (keep) {
        TSectionGuard guard(CS);
        FailedSQL.insert(FailedSQL.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), list.end());
    }
}

void TDirectoryCache::LockDatabaseMutex() {
    {
        TSectionGuard guard(CS);
        if (!Mutex) {
            try {
                // Taken by every SQLite read and batch: the lock file stays open
                // between holds instead of being made and removed each time.
                Mutex = std::make_unique<TSystemProcessMutex>("Global\\CorvaneDirectoryCacheMutex",
                                                              /*KeepLockFile=*/true);
            } catch (const std::exception&) {
                Mutex.reset();
            }
        }
    }
    if (Mutex) Mutex->Lock();
}

void TDirectoryCache::UnlockDatabaseMutex() {
    if (Mutex) Mutex->Unlock();
}

bool TDirectoryCache::TransactionLockApplies(TDBQuery& Query, bool Force) {
    if (QueryDBType(Query) != dbtSQLite && !CacheLockAll) return false;
    return Force || !Query.InTransaction;
}

bool TDirectoryCache::LockForTransaction(TDBQuery& Query, bool Force) {
    if (!TransactionLockApplies(Query, Force)) return false;
    const uint32_t start = GetTickCount();
    DirectoryCacheLog("Directory Cache Waiting For Lock", 4);
    LockDatabaseMutex();
    DirectoryCacheLog("Directory Cache Lock Obtained", 4);
    if (MailSettings().PerformanceLogLevel > 0) {
        TransactionStartTime = GetTickCount();
        DirectoryCacheLog("Directory Cache - Waiting for Begin Transaction Lock " +
                              std::to_string(TransactionStartTime - start) + " ms.",
                          4);
    }
    return true;
}

void TDirectoryCache::UnlockAfterTransaction(TDBQuery& Query, bool Force) {
    if (!TransactionLockApplies(Query, Force)) return;
    UnlockDatabaseMutex();
    DirectoryCacheLog("Directory Cache Lock Released", 4);
    if (MailSettings().PerformanceLogLevel > 0)
        DirectoryCacheLog("Directory cache -  locking Duration " +
                              std::to_string(GetTickCount() - TransactionStartTime) + " ms.",
                          4);
}

bool TDirectoryCache::BeginCacheTransaction(TDBQuery& Query) {
    const bool locked = LockForTransaction(Query, true);
    bool began = false;
    try {
        began = Query.BeginTransaction();
    } catch (const std::exception&) {
        began = false;
    }
    if (!began && locked) UnlockAfterTransaction(Query, true);
    return began;
}

bool TDirectoryCache::CommitCacheTransaction(TDBQuery& Query) {
    bool ok = false;
    try {
        ok = Query.Commit();
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok) {
        UnlockAfterTransaction(Query, true);
        return true;
    }
    RollbackCacheTransaction(Query);
    return false;
}

void TDirectoryCache::RollbackCacheTransaction(TDBQuery& Query) {
    try {
        Query.Rollback();
    } catch (const std::exception&) {
    }
    UnlockAfterTransaction(Query, true);
}

// ---- Write cache ----

void TDirectoryCache::ProcessWriteCache(bool Force) {
    if (!dbInitialized) return;
    // Each file-level change asks; most are told "not yet" without a lock.
    if (!Force && !(CacheNow() - LastWriteCacheSeen.load() > OneMinute)) return;
    {
        TSectionGuard guard(CS);
        if (!Force) {
            if (!(CacheNow() - LastWriteCacheProcessed > OneMinute)) return;
            LastWriteCacheProcessed = CacheNow();
            LastWriteCacheSeen = LastWriteCacheProcessed;
        }
    }
    // A batch another thread has taken but not yet written would otherwise
    // be missed: a folder change forcing the flush would then read and move
    // rows that the batch still changes under their old paths.
    TSectionGuard flushGuard(WriteCacheFlushCS);
    if (WriteCache.IsEmpty()) return;
    TPooledQuery pq(QueryCache.get());
    if (!pq.Query) return;
    TDBQuery& q = *pq.Query;
    TWriteCache::TBatch& own = FlushOwn;
    TWriteCache::TBatch& children = FlushChildren;
    std::vector<TWriteCacheStatement>& statements = FlushStatements;
    // Emptied on every way out; a rare huge batch gives its memory back.
    struct TRelease {
        TDirectoryCache& C;
        ~TRelease() {
            constexpr size_t Keep = 1 << 16;
            const auto release = [](auto& V) {
                if (V.capacity() > Keep) std::remove_reference_t<decltype(V)>().swap(V);
                else V.clear();
            };
            release(C.FlushStatements);
            release(C.FlushOwn);
            release(C.FlushChildren);
        }
    } release{*this};
    WriteCache.TakeAll(own, children);
    statements.clear();
    BuildWriteCacheStatements(QueryDBType(q), own, children, statements);
    // The batch's own-row updates share one builder, filled per row.
    std::unique_ptr<TDBQueryBuilder> ownRow;
    // One transaction for the whole batch: a batch that cannot be written
    // whole goes back into the write cache for the next flush, so a locked,
    // deadlocked or unreachable database loses nothing.
    // Own rows that no longer exist: their folder was moved or deleted by
    // another process while the changes waited here (this process's own
    // moves carry them along).
    std::vector<const TWriteCacheStatement*> missing;
    const auto run = [&](const TWriteCacheStatement& St, TOpContext& Ctx) {
        const bool done = ExecuteBuilder(RunnableBuilder(St, ownRow), q, true, &Ctx);
        if (done && !St.Builder && q.AffectedRows() == 0) missing.push_back(&St);
        return done;
    };
    bool ok = BeginCacheTransaction(q);
    if (ok) {
        TOpContext ctx;
        for (const TWriteCacheStatement& st : statements) {
            if (ctx.Failed) break;
            run(st, ctx);
        }
        if (ctx.Failed) {
            RollbackCacheTransaction(q);
            // A statement refused for another reason than a lock would hold
            // the whole batch back at every flush: the batch runs once more,
            // the refused statements logged and dropped. It is kept whole when
            // a lock is met, when nothing goes in or the commit fails.
            ok = !ctx.Locked && BeginCacheTransaction(q);
            missing.clear();
            if (ok) {
                TOpContext again;
                bool written = false;
                for (const TWriteCacheStatement& st : statements) {
                    if (again.Locked) break;
                    TOpContext one;
                    written = run(st, one) || written;
                    again.Locked = again.Locked || one.Locked;
                }
                if (again.Locked || !written) {
                    RollbackCacheTransaction(q);
                    ok = false;
                } else {
                    ok = CommitCacheTransaction(q);
                }
            }
        } else {
            ok = CommitCacheTransaction(q);
        }
    }
    if (!ok) {
        WriteCache.PutBack(own, children);
        DirectoryCacheLog("Write cache batch not written; kept for the next flush", 1);
        return;
    }
    // A row a wave has listed is written over with the listing's numbers:
    // what this batch added to it is added to them again.
    if (!WaveListed.empty())
        for (const auto& [key, item] : own)
            if (const auto it = WaveListed.find(key); it != WaveListed.end()) {
                it->second.Size += item.Size;
                it->second.Count += item.Count;
            }
    // Such a folder's numbers went nowhere, and its ancestors' share went to
    // its old place: a wave of the nearest folder still on the disk puts
    // them right, wholly when the folder was renamed in its own parent. A
    // folder that is on the disk without a row waits for the next wave, as
    // before.
    for (const TWriteCacheStatement* st : missing) {
        const std::string folder = ComposeFolder(st->Path, st->RootId, "");
        if (!DirExistsByName(folder, true)) ScheduleChangedFolder(folder);
    }
}

void TDirectoryCache::FlushQueues() {
    if (!dbInitialized) return;
    ProcessWriteCache(true);
    RetryFailedSQL(nullptr, true);
}

// ---- Ancestor updates and file-level changes ----

bool TDirectoryCache::InternalUpdateDirStats(TOpContext* Ctx, int32_t RootId, bool UpdateOwn,
                                             std::string_view LimitPath, bool LimitFlag, std::string_view Label,
                                             std::string_view DirName, std::string_view BasePath, int64_t SizeDelta,
                                             int64_t CountDelta) {
    (void)Ctx;
    if (SizeDelta == 0 && CountDelta == 0) return true;
    if (LogMode() == 4)
        DirectoryCacheLog(SafeFormat("InternalUpdateDirStats (%s,%s,%s,%d,%d)",
                                     {std::string(Label), std::string(BasePath), std::string(DirName), SizeDelta,
                                      CountDelta}),
                          4);
    // Both keys built in this thread's buffers: a change to a queued row
    // allocates nothing.
    thread_local std::string own, children, enc;
    char prefix[16];
    char* end = std::to_chars(prefix, prefix + sizeof prefix - 1, RootId).ptr;
    *end++ = ';';
    const std::string_view root(prefix, static_cast<size_t>(end - prefix));
    own.clear();
    if (UpdateOwn) {
        own += root;
        AppendComposedPath(own, BasePath, DirName);
    }
    children.assign(root);
    AppendAncestorKey(children, enc, BasePath, DirName, LimitPath, LimitFlag);
    if (children.size() == root.size()) children.clear();
    WriteCache.AddKeyed(SizeDelta, CountDelta, own, children);
    return true;
}

enum : int32_t { fckAdd = 0, fckDelete = 1, fckMove = 2, fckAddTotals = 3 };
// How often a folder change runs while lock conflicts undo it.
constexpr int32_t MaxLockedAttempts = 5;
enum : int32_t {
    dckAddFolder = 0,
    dckCopyOwnFiles = 1,
    dckCopyTree = 2,
    dckMoveTree = 3,
    dckDeleteTree = 4,
    dckSetWrapper = 5,
    dckClearWrapper = 6
};

bool TDirectoryCache::UpdateOwnFiles(std::string_view Path, int64_t Size, int64_t Count, std::string_view Label) {
    // This thread's buffers: a change of a folder allocates no path texts.
    thread_local std::string src, base, dir;
    NormalizeCachePathInto(Path, src);
    int32_t root = 0;
    if (!AnalyzeNormalizedFolder(src, base, root, dir) || IsHolePath(src, false)) return true;
    const bool result = InternalUpdateDirStats(nullptr, root, true, "", false, Label, dir, base, Size, Count);
    ProcessWriteCache(false);
    return result;
}

bool TDirectoryCache::UpdateFiles(std::string_view Path, const TDirCacheFileList& Files, bool UpdateOwn,
                                  const TDirectoryNode* Node, int32_t Kind, std::string_view DestPath) {
    if (Kind == fckAdd || Kind == fckDelete) {
        int64_t size = 0, count = 0;
        for (const TDirCacheFileInfo& f : Files) {
            size += f.Size;
            if (!f.ReplaceFlg) ++count;
        }
        return Kind == fckAdd ? UpdateOwnFiles(Path, size, count, "DBFilesUpdateOperation2")
                              : UpdateOwnFiles(Path, -size, -count, "DBFilesUpdateOperation9");
    }
    if (Kind == fckMove) {
        int64_t srcSize = 0, srcCount = 0, dstSize = 0, dstCount = 0;
        for (const TDirCacheFileInfo& f : Files) {
            srcSize -= f.Size;
            --srcCount;
            if (f.ReplaceFlg) {
                dstSize += f.Size - f.OrigSize;
            } else {
                dstSize += f.Size;
                ++dstCount;
            }
        }
        return MoveTotals(Path, DestPath, srcSize, srcCount, dstSize, dstCount);
    }
    std::string base, dir;
    int32_t root = 0;
    const std::string src = NormalizeCachePath(Path);
    const bool srcOk = AnalyzeNormalizedFolder(src, base, root, dir);
    if (Kind != fckAddTotals || !srcOk || IsHolePath(src, false)) return true;
    bool result = true;
    if (Node)
        result = InternalUpdateDirStats(nullptr, root, UpdateOwn, "", false, "DBFilesUpdateOperation1", dir, base,
                                        Node->OwnSize, Node->OwnCount);
    ProcessWriteCache(false);
    return result;
}

bool TDirectoryCache::MoveTotals(std::string_view Path, std::string_view DestPath, int64_t srcSize, int64_t srcCount,
                                 int64_t dstSize, int64_t dstCount) {
    // This thread's buffers: a file moved allocates no path texts. Nothing
    // below calls back in here before they have been read.
    thread_local std::string src, dst, base, dir, base2, dir2, common;
    int32_t root = 0, root2 = 0;
    NormalizeCachePathInto(Path, src);
    const bool srcOk = AnalyzeNormalizedFolder(src, base, root, dir);
    bool dstOk = false;
    if (!DestPath.empty()) {
        NormalizeCachePathInto(DestPath, dst);
        dstOk = AnalyzeNormalizedFolder(dst, base2, root2, dir2);
    }
    const bool srcHole = srcOk && IsHolePath(src, false);
    const bool dstHole = dstOk && IsHolePath(dst, false);
    if (!(srcOk || dstOk) || (srcHole && dstHole)) return true;
    bool result = true;
    if (srcOk && !dstOk) {
        if (!srcHole)
            result = InternalUpdateDirStats(nullptr, root, true, "", false, "DBFilesUpdateOperation3", dir, base,
                                            srcSize, srcCount);
    } else if (!srcOk && dstOk) {
        if (!dstHole)
            result = InternalUpdateDirStats(nullptr, root2, true, "", false, "DBFilesUpdateOperation4", dir2, base2,
                                            dstSize, dstCount);
    } else if (root == root2 && (srcHole || dstHole)) {
        // A file that leaves or enters a black hole is a plain delete or
        // add for the side that counts: its ancestors all change, the
        // common ones included.
        if (!srcHole)
            result = InternalUpdateDirStats(nullptr, root, true, "", false, "DBFilesUpdateOperation5", dir, base,
                                            srcSize, srcCount);
        if (!dstHole)
            result = InternalUpdateDirStats(nullptr, root2, true, "", false, "DBFilesUpdateOperation6", dir2, base2,
                                            dstSize, dstCount);
    } else if (root == root2) {
        bool hasCommon = false;
        CommonParentPath(base, dir, base2, dir2, common, hasCommon);
        const bool netZero = srcCount + dstCount == 0 && srcSize + dstSize == 0;
        // Both folders were analysed, so both were normalized above.
        if (netZero && EqualNoCase(src, dst)) return true;
        if (!netZero && hasCommon) {
            const std::vector<std::string> list = AncestorList(common, "", "", false);
            WriteCache.AddItem(srcSize + dstSize, srcCount + dstCount, root,
                               list.empty() ? std::string("&") : AncestorKey(list), false);
        }
        // Only the length of the limit counts, the same in either case.
        for (char& c : common) c = LowerByte(c);
        bool r1 = true, r2 = true;
        if (!srcHole)
            r1 = InternalUpdateDirStats(nullptr, root, true, common, hasCommon, "DBFilesUpdateOperation5", dir, base,
                                        srcSize, srcCount);
        if (!dstHole)
            r2 = InternalUpdateDirStats(nullptr, root2, true, common, hasCommon, "DBFilesUpdateOperation6", dir2,
                                        base2, dstSize, dstCount);
        result = r1 && r2;
    } else {
        bool r1 = true, r2 = true;
        if (!srcHole)
            r1 = InternalUpdateDirStats(nullptr, root, true, "", false, "DBFilesUpdateOperation7", dir, base, srcSize,
                                        srcCount);
        if (!dstHole)
            r2 = InternalUpdateDirStats(nullptr, root2, true, "", false, "DBFilesUpdateOperation8", dir2, base2,
                                        dstSize, dstCount);
        result = r1 && r2;
    }
    ProcessWriteCache(false);
    return result;
}

bool TDirectoryCache::AddFile(std::string_view Destname, int64_t SizeAdd, bool Replace) {
    if (Replace && SizeAdd == 0) return true;
    // The folder as SplitPathAndName gives it, without copies.
    std::string_view folder = Destname;
    if (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
    const size_t p = folder.rfind('\\');
    folder = p == std::string_view::npos ? std::string_view() : folder.substr(0, p + 1);
    if (!EnsureDatabase()) return false;
    try {
        return UpdateOwnFiles(folder, SizeAdd, Replace ? 0 : 1, "DBFilesUpdateOperation2");
    } catch (const std::exception&) {
        return false;
    }
}

bool TDirectoryCache::DeleteFile(std::string_view SourcePath, int64_t Size) {
    return DeleteFiles(FolderOf(SourcePath), {TDirCacheFileInfo(NameOf(SourcePath), Size, false, 0)});
}

bool TDirectoryCache::AddFiles(std::string_view DestPath, const TDirCacheFileList& FilesList) {
    if (!EnsureDatabase()) return false;
    try {
        return UpdateFiles(DestPath, FilesList, true, nullptr, fckAdd, "");
    } catch (const std::exception&) {
        return false;
    }
}

bool TDirectoryCache::DeleteFiles(std::string_view FPath, const TDirCacheFileList& DeletedFiles) {
    if (!EnsureDatabase()) return false;
    try {
        return UpdateFiles(FPath, DeletedFiles, true, nullptr, fckDelete, "");
    } catch (const std::exception&) {
        return false;
    }
}

bool TDirectoryCache::MoveFile(std::string_view SourcePath, std::string_view DestPath, int64_t Size, bool Replace,
                               int64_t OrigSize) {
    if (EqualNoCase(SourcePath, DestPath)) return true;
    if (!EnsureDatabase()) return false;
    try {
        // One file: the sums UpdateFiles would make of a list of it.
        return MoveTotals(FolderViewOf(SourcePath), FolderViewOf(DestPath), -Size, -1,
                          Replace ? Size - OrigSize : Size, Replace ? 0 : 1);
    } catch (const std::exception&) {
        return false;
    }
}

bool TDirectoryCache::MoveFiles(const std::vector<std::string>& SourceFilesList, std::string_view DestPath,
                                const TDirCacheFileList& FilesList) {
    if (SourceFilesList.size() != FilesList.size()) return false;
    if (!EnsureDatabase()) return false;
    try {
        std::map<std::string, TDirCacheFileList> groups;
        for (size_t i = 0; i < SourceFilesList.size(); ++i)
            groups[Lower(FolderOf(SourceFilesList[i]))].emplace_back(NameOf(SourceFilesList[i]), FilesList[i].Size,
                                                                     false, 0);
        bool result = true;
        for (const auto& [path, files] : groups)
            result = UpdateFiles(path, files, true, nullptr, fckMove, DestPath) && result;
        return result;
    } catch (const std::exception&) {
        return false;
    }
}

bool TDirectoryCache::AddFolderTotals(std::string_view Folder, bool UpdateOwn, int64_t Count, int64_t Size) {
    TDirectoryNode node("");
    node.OwnSize = Size;
    node.OwnCount = Count;
    return UpdateFiles(Folder, {}, UpdateOwn, &node, fckAddTotals, "");
}

// ---- Folder-level changes ----

bool TDirectoryCache::DirectoryOperation(std::string_view Source, std::string_view Dest, const TDirectoryNode* Node,
                                         int32_t Kind) {
    std::string base, dir, base2, dir2;
    int32_t root = 0, root2 = 0;
    if (!AnalyzeFolder(Source, base, root, dir)) return false;
    // Files below a black-hole folder are not counted: a folder moved there
    // leaves the numbers as one moved out of the store, and a copy there
    // adds nothing.
    const bool dstOk = !Dest.empty() && AnalyzeFolder(Dest, base2, root2, dir2) && !IsHolePath(Dest, false);
    // A change that moves, removes or copies rows holds the write cache's
    // flush from before its own forced flush until the changes queued
    // meanwhile under the old paths follow the rows: written in between, a
    // moved folder's would meet no row and go to the old ancestors, and a
    // copy would miss them.
    const bool followsQueue = Kind == dckMoveTree || Kind == dckDeleteTree ||
                              ((Kind == dckCopyTree || Kind == dckCopyOwnFiles) && dstOk);
    std::optional<TSectionGuard> flushHold;
    if (followsQueue) flushHold.emplace(WriteCacheFlushCS);
    ProcessWriteCache(true);
    TPooledQuery pq(QueryCache.get());
    // Without a connection the change cannot be recorded; the caller learns
    // it, and the folders wait for a scan.
    if (!pq.Query) return false;
    TDBQuery& q = *pq.Query;
    for (int32_t attempt = 1;; ++attempt) {
        if (!BeginCacheTransaction(q)) {
            ScheduleChangedFolder(NormalizeCachePath(Source));
            if (dstOk) ScheduleChangedFolder(NormalizeCachePath(Dest));
            return false;
        }
        TOpContext ctx;
        bool result = true;
        try {
            switch (Kind) {
            case dckAddFolder:
                result = InsertFolderRow(&ctx, q, dir, Node, base, root, nullptr);
                break;
            case dckCopyOwnFiles: {
                if (!dstOk) break;
                TDirectoryNode node(dir2);
                ReadFolderRow(&q, Source, &node);
                node.ChildSize = 0;
                node.CHildCount = 0;
                if (ReadFolderRow(&q, Dest, nullptr)) {
                    // Deltas of an existing destination row go straight in, in
                    // this transaction.
                    TDBQueryBuilder b;
                    b.Append("UPDATE DirectoryCache SET ownsize=ownsize+(%s),owncount=owncount+(%s) WHERE root_id=%s",
                             {node.OwnSize, node.OwnCount, root2});
                    b.AppendStringCondition(" AND ", "search_path", EncodeStoredPath(TDirectoryNode::ComposePath(base2, dir2)));
                    result = ExecuteBuilder(b, q, true, &ctx);
                    result = UpdateAncestorsDirect(&ctx, q, root2, base2, dir2, "", false, node.OwnSize, node.OwnCount) &&
                             result;
                } else {
                    // The copied files are below the destination's ancestors too.
                    result = InsertTreeRows(&ctx, q, node, nullptr, base2, root2);
                    result = UpdateAncestorsDirect(&ctx, q, root2, base2, dir2, "", false, node.OwnSize, node.OwnCount) &&
                             result;
                }
                break;
            }
            case dckCopyTree: {
                if (!dstOk) break;
                int64_t s = 0, c = 0;
                ReadTotals(&q, Source, s, c);
                const bool r1 = CopySubtreeRows(&ctx, q, Source, Dest);
                const bool r2 = UpdateAncestorsDirect(&ctx, q, root2, base2, dir2, "", false, s, c);
                result = r1 && r2;
                break;
            }
            case dckMoveTree: {
                int64_t s = 0, c = 0;
                ReadTotals(&q, Source, s, c);
                if (!dstOk) {
                    DeleteSubtreeRows(&ctx, q, dir, base, root);
                    result = UpdateAncestorsDirect(&ctx, q, root, base, dir, "", false, -s, -c);
                } else if (root == root2) {
                    std::string common;
                    bool hasCommon = false;
                    CommonParentPath(base, dir, base2, dir2, common, hasCommon);
                    const bool moved = MoveSubtreeRows(&ctx, q, Source, Dest);
                    const bool r1 = UpdateAncestorsDirect(&ctx, q, root, base, dir, Lower(common), true, -s, -c);
                    const bool r2 = UpdateAncestorsDirect(&ctx, q, root2, base2, dir2, Lower(common), true, s, c);
                    result = moved && r1 && r2;
                } else {
                    const bool moved = MoveSubtreeRows(&ctx, q, Source, Dest);
                    const bool r1 = UpdateAncestorsDirect(&ctx, q, root, base, dir, "", false, -s, -c);
                    const bool r2 = UpdateAncestorsDirect(&ctx, q, root2, base2, dir2, "", false, s, c);
                    result = moved && r1 && r2;
                }
                break;
            }
            case dckDeleteTree: {
                TDirectoryNode node(dir);
                if (ReadFolderRow(&q, Source, &node)) {
                    DeleteSubtreeRows(&ctx, q, dir, base, root);
                    UpdateAncestorsDirect(&ctx, q, root, base, dir, "", false, -(node.OwnSize + node.ChildSize),
                                          -(node.OwnCount + node.CHildCount));
                }
                break;
            }
            case dckSetWrapper:
            case dckClearWrapper:
                UpdateFolderFlags(&ctx, q, root, Kind == dckSetWrapper ? 3 : 1, dir, base);
                break;
            }
        } catch (const std::exception& e) {
            ctx.Failed = true;
            DirectoryCacheLog(std::string("Exception: ") + e.what(), 1);
        }
        // A change is recorded whole or not at all: one that could not complete
        // is rolled back and its folders are measured again by a scan.
        if (!ctx.Failed && CommitCacheTransaction(q)) {
            if (followsQueue) {
                std::string from, to;
                AppendComposedPath(from, base, dir);
                if (dstOk) AppendComposedPath(to, base2, dir2);
                const TWriteCache::TFollow how = Kind == dckCopyTree       ? TWriteCache::TFollow::CopyTree
                                                 : Kind == dckCopyOwnFiles ? TWriteCache::TFollow::CopyOwnFiles
                                                                           : TWriteCache::TFollow::Move;
                WriteCache.FollowFolder(how, root, from, Kind != dckDeleteTree && dstOk ? root2 : 0, to);
            }
            return result;
        }
        if (ctx.Failed) RollbackCacheTransaction(q);
        // A deadlock victim's whole transaction was undone by the database
        // (MariaDB, Firebird): run it again. Scheduling alone would keep a
        // deleted folder's rows, whose folder no longer exists to be waved.
        if (ctx.Locked && attempt < MaxLockedAttempts) continue;
        MemoryCache.Invalidate(NormalizeCachePath(Source));
        if (dstOk) MemoryCache.Invalidate(NormalizeCachePath(Dest));
        ScheduleChangedFolder(NormalizeCachePath(Source));
        if (dstOk) ScheduleChangedFolder(NormalizeCachePath(Dest));
        return false;
    }
}

void TDirectoryCache::ScheduleChangedFolder(const std::string& Path) {
    // A folder gone from the disk cannot be scheduled; a wave of the nearest
    // folder above it that still exists drops its rows.
    std::string p = Path;
    while (!p.empty() && !DirExistsByName(p, true)) {
        std::string parent;
        ExtractParentFolder(p, parent);
        if (parent.empty() || parent == p || !InStorage(parent)) return;
        p = parent;
    }
    ScheduleWave(p);
}

bool TDirectoryCache::UpdateAncestorsDirect(TOpContext* Ctx, TDBQuery& Query, int32_t RootId,
                                            std::string_view BasePath, std::string_view DirName,
                                            std::string_view LimitPath, bool LimitFlag, int64_t SizeDelta,
                                            int64_t CountDelta) {
    if (SizeDelta == 0 && CountDelta == 0) return true;
    // The root's own row (an empty path) is updated by its own statement, as
    // the write cache does, so it is reached on every database.
    const std::vector<std::string> list = AncestorList(BasePath, DirName, LimitPath, LimitFlag);
    bool ok = true;
    bool any = false;
    TDBQueryBuilder b;
    b.Append("UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) WHERE "
             "root_id=%s AND search_path in (",
             {SizeDelta, CountDelta, RootId});
    for (const std::string& a : list) {
        if (a.empty()) {
            TDBQueryBuilder r;
            r.Append("UPDATE DirectoryCache SET childrensize=childrensize+(%s), childrencount=childrencount+(%s) "
                     "where (root_id=%s) ",
                     {SizeDelta, CountDelta, RootId});
            r.AppendStringCondition(" AND ", "search_path", "");
            ok = ExecuteBuilder(r, Query, true, Ctx) && ok;
            continue;
        }
        b.Append(any ? ",%s" : "%s", {EncodeStoredPath(a)});
        any = true;
    }
    if (any) {
        b.Append(")");
        ok = ExecuteBuilder(b, Query, true, Ctx) && ok;
    }
    return ok;
}

bool TDirectoryCache::ReadTotals(TDBQuery* Query, std::string_view Folder, int64_t& Size, int64_t& Count) {
    TDirectoryNode node("");
    Size = Count = 0;
    if (!ReadFolderRow(Query, Folder, &node)) return false;
    Size = std::max<int64_t>(0, node.OwnSize + node.ChildSize);
    Count = std::max<int64_t>(0, node.OwnCount + node.CHildCount);
    return true;
}

bool TDirectoryCache::AddDirectory(std::string_view Source, int32_t FolderFlags) {
    if (!EnsureDatabase()) return false;
    TDBThreadSessionGuard session;
    try {
        TDirectoryNode node("");
        node.FolderFlags = FolderFlags;
        return DirectoryOperation(NormalizeCachePath(Source), "", FolderFlags ? &node : nullptr, dckAddFolder);
    } catch (const std::exception&) {
        return false;
    }
}

bool TDirectoryCache::DeleteDirectory(std::string_view Source) {
    if (!EnsureDatabase()) return false;
    TDBThreadSessionGuard session;
    try {
        std::string base, dir;
        int32_t root = 0;
        if (!AnalyzeFolder(Source, base, root, dir)) return true;
        return DirectoryOperation(NormalizeCachePath(Source), "", nullptr, dckDeleteTree);
    } catch (const std::exception&) {
        return false;
    }
}

bool TDirectoryCache::CopyDirectory(std::string_view Source, std::string_view Dest, bool Recursive, bool Move) {
    if (!EnsureDatabase()) return false;
    TDBThreadSessionGuard session;
    try {
        const std::string src = NormalizeCachePath(Source), dst = NormalizeCachePath(Dest);
        const bool destInStorage = InStorage(dst);
        if (!Move && !destInStorage) return true;
        std::string base, dir;
        int32_t root = 0;
        const bool srcUnder = AnalyzeFolder(src, base, root, dir);
        const int32_t kind = Move ? dckMoveTree : Recursive ? dckCopyTree : dckCopyOwnFiles;
        // A tree copied into a folder that already has a row merged with what
        // was there (files of the same name replaced, rows kept): the
        // source's totals are not what the destination grew by, so it is
        // measured like a folder brought in from outside.
        bool merged = false;
        if (srcUnder && kind == dckCopyTree && destInStorage) {
            // The counts queued so far go first, as for every change, so the
            // ones queued from here on follow the copy.
            ProcessWriteCache(true);
            TDBThreadSessionGuard s2;
            merged = ReadFolderRow(nullptr, dst, nullptr);
        }
        if (srcUnder && !merged) {
            // A change that was rolled back has scheduled its folders.
            return DirectoryOperation(src, dst, nullptr, kind);
        }
        if (destInStorage) {
            // A folder brought in from outside the store is measured: a wave
            // of the destination, then its ancestors get what it grew by.
            // Adding its whole totals would count a destination's earlier
            // content twice.
            int64_t oldSize = 0, oldCount = 0;
            {
                TDBThreadSessionGuard s2;
                ReadTotals(nullptr, dst, oldSize, oldCount);
            }
            DoWave(dst, 1000, 0, "");
            int64_t size = 0, count = 0;
            GetDirectoryStats(dst, size, count, false);
            AddFolderTotals(dst, false, count - oldCount, size - oldSize);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TDirectoryCache::SetDirectoryWrapper(std::string_view Source, bool Value, bool InvalidateMemoryCache) {
    if (!EnsureDatabase()) return false;
    TDBThreadSessionGuard session;
    try {
        const std::string src = NormalizeCachePath(Source);
        std::string base, dir;
        int32_t root = 0;
        if (!AnalyzeFolder(src, base, root, dir)) return true;
        const bool ok = DirectoryOperation(src, "", nullptr, Value ? dckSetWrapper : dckClearWrapper);
        if (ok && InvalidateMemoryCache) MemoryCache.Invalidate(src);
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

bool TDirectoryCache::ScheduleWave(std::string_view Path) {
    if (!Path.empty() && !InStorage(Path)) return true;
    if (!AddScheduleRow(Path)) return false;
    DirectoryCacheLog("scheduled " + std::string(Path), 1);
    return true;
}

// ---- Reads ----

bool TDirectoryCache::GetDirectoryStats(std::string_view FPath, int64_t& FStorage, int64_t& FMessage,
                                        bool NoSchedule) {
    FStorage = FMessage = 0;
    const std::string path = NormalizeCachePath(FPath);
    if (!EnsureDatabase()) return false;
    TDirectoryNode node("");
    bool row = false, legacy = false;
    {
        TDBThreadSessionGuard session;
        try {
            row = ReadFolderRow(nullptr, path, &node);
            // A folder named beyond ASCII may still have its row under its
            // ANSI name, as stored before the paths were UTF-8: it answers
            // until a wave of the parent replaces it, rather than nothing
            // (a mailbox's quota would read as empty until then).
            std::string base, dir, ansi;
            int32_t root = 0;
            if (!row && !IsAsciiText(path) && AnalyzeNormalizedFolder(path, base, root, dir) &&
                AnsiFormOf(base + dir, ansi) && ansi != base + dir) {
                const std::string old = NormalizeCachePath(ComposeFolder("", root, "") + ansi);
                row = legacy = ReadFolderRow(nullptr, old, &node);
            }
        } catch (const std::exception&) {
            row = false;
        }
    }
    if (legacy && !NoSchedule) {
        std::string parent;
        ExtractParentFolder(path, parent);
        ScheduleWave(parent);
    }
    if (row) {
        FStorage = node.OwnSize + node.ChildSize;
        FMessage = node.OwnCount + node.CHildCount;
        DirectoryCacheLog("DB: Got directory stats for " + path, 1);
    } else {
        ReadSizeFile(path, FStorage, FMessage);
        DirectoryCacheLog("Disk: Got directory stats for " + path, 1);
        if (!NoSchedule) ScheduleWave(path);
    }
    if (FStorage < 0) FStorage = 0;
    if (FMessage < 0) FMessage = 0;
    return true;
}

bool TDirectoryCache::GetFolderInfo(std::string_view FullPath, bool MemoryOnly, bool& FolderExists,
                                    int32_t& FolderFlags, bool& HasSubfolders) {
    // Without a database there is nothing to look up: the path is not
    // normalised for nothing.
    if (!EnsureDatabase()) return false;
    const std::string path = NormalizeCachePath(FullPath);
    std::string base, dir;
    int32_t root = 0;
    if (!AnalyzeFolder(path, base, root, dir)) return false;
    if (MemoryCache.GetFolderInfo(path, FolderExists, FolderFlags, HasSubfolders)) {
        DirectoryCacheLog("MEMORY: Got directory info for " + path, 1);
        return true;
    }
    if (MemoryOnly) return false;
    TDBThreadSessionGuard session;
    TDirectoryTree* tree = nullptr;
    if (ReadTree(nullptr, path, 1, tree) && tree && tree->BaseNode->Real) {
        FolderExists = true;
        FolderFlags = tree->BaseNode->FolderFlags;
        HasSubfolders = tree->BaseNode->HasSubdirs();
        ReleaseDirectoryTree(tree);
        return true;
    }
    ReleaseDirectoryTree(tree);
    if (ReadFolderRow(nullptr, ComposeFolder("", root, ""), nullptr)) {
        FolderExists = false;
        FolderFlags = 0;
        HasSubfolders = false;
        return true;
    }
    return false;
}

TDirectoryTree* TDirectoryCache::ReadTreeFromDatabase(std::string_view FullPath) {
    TDBThreadSessionGuard session;
    TDirectoryTree* tree = nullptr;
    if (ReadTree(nullptr, FullPath, 0, tree) && tree && tree->BaseNode->Real) return tree;
    ReleaseDirectoryTree(tree);
    return nullptr;
}

bool TDirectoryCache::BeginFolderScan(std::string_view FullPath) {
    TSectionGuard guard(CS);
    return ScannedHash.emplace(CacheKey(FullPath), true).second;
}

void TDirectoryCache::EndFolderScan(std::string_view FullPath) {
    TSectionGuard guard(CS);
    ScannedHash.erase(CacheKey(FullPath));
}

bool TDirectoryCache::IsFolderScanning(std::string_view FullPath) {
    TSectionGuard guard(CS);
    return ScannedHash.count(CacheKey(FullPath)) != 0;
}

TDirectoryTree* TDirectoryCache::GetDirectoryTree(std::string_view FullPath) {
    const std::string path = NormalizeCachePath(FullPath);
    if (!EnsureDatabase()) return nullptr;
    try {
        if (TDirectoryTree* t = MemoryCache.GetItem(path)) {
            DirectoryCacheLog("MEMORY: Got directory tree for " + path, 1);
            return t;
        }
        TDirectoryTree* tree = ReadTreeFromDatabase(path);
        if (tree) {
            DirectoryCacheLog("DATABASE: Got directory tree for " + path, 1);
        } else if (DirExistsByName(path, true)) {
            std::string base, dir;
            int32_t root = 0;
            if (AnalyzeFolder(path, base, root, dir)) {
                while (!tree) {
                    if (BeginFolderScan(path)) {
                        tree = new TDirectoryTree(base, root, dir);
                        try {
                            ScanFolderFromFiles(*tree->BaseNode, path);
                            tree->BaseNode->Real = true;
                            TDBThreadSessionGuard session;
                            WriteTree(nullptr, nullptr, *tree);
                            ScheduleWave(path);
                        } catch (const std::exception&) {
                        }
                        EndFolderScan(path);
                        break;
                    }
                    // Another thread builds this tree; its rows follow.
                    while (IsFolderScanning(path)) Sleep(200);
                    tree = ReadTreeFromDatabase(path);
                }
            } else {
                tree = new TDirectoryTree(path, 0, "");
                ScanFolderFromFiles(*tree->BaseNode, path);
            }
            if (tree) DirectoryCacheLog("DISK: Got directory tree for " + path, 1);
        }
        if (tree) MemoryCache.SetItem(path, tree);
        return tree;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// ---- Account-change journal ----

bool TDirectoryCache::InsertIntoAccountCacheJournal(std::string_view Domain,
                                                     const std::vector<TAccountChangeInfo>& ChangesList) {
    if (ChangesList.empty()) return true;
    if (!EnsureDatabase()) return false;
    TDBThreadSessionGuard session;
    TPooledQuery pq(QueryCache.get());
    if (!pq.Query) return false;
    TDBQuery& q = *pq.Query;
    if (!BeginCacheTransaction(q)) return false;
    TOpContext ctx;
    bool ok = true;
    try {
        for (const TAccountChangeInfo& i : ChangesList) {
            TDBQueryBuilder b;
            b.Append("INSERT INTO AccountCacheJournals (change_timestamp,domain,alias,operation) VALUES(%s,%s,%s,%s)",
                     {static_cast<int64_t>(UnixOfFileDate(i.TimeStamp)), Lower(Domain), i.Alias,
                      static_cast<int32_t>(i.ChangeType)});
            if (!ExecuteBuilder(b, q, true, &ctx)) {
                ok = false;
                break;
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok) return CommitCacheTransaction(q);
    RollbackCacheTransaction(q);
    return false;
}

namespace {

// Stores a journal pruning bound; its MetaData row never reads as missing
// to a reader on another connection while it changes.
bool StoreJournalBound(TDBQuery& Query, const std::string& Key, int64_t Bound) {
    const bool own = !Query.InTransaction;
    try {
        if (own && !Query.BeginTransaction()) return false;
    } catch (const std::exception&) {
        return false;
    }
    bool ok = TDBQueryCache::GeneralDBSetMetaValue(Key, std::to_string(Bound), Query);
    if (own) {
        try {
            if (ok) ok = Query.Commit();
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok && Query.InTransaction) {
            try {
                Query.Rollback();
            } catch (const std::exception&) {
                // Rolled back by the server with the failed commit.
            }
        }
    }
    return ok;
}

} // namespace

bool TDirectoryCache::GetAccountCacheJournal(std::string_view Domain, int32_t OldTimestamp, int32_t NewTimeStamp,
                                             std::vector<TAccountChangeInfo>& ChangesList) {
    ChangesList.clear();
    if (!EnsureDatabase()) return false;
    TDBThreadSessionGuard session;
    TCacheTransaction scope(*this, nullptr);
    if (!scope.Query) return false;
    TDBQuery& q = *scope.Query;
    const std::string domain = Lower(Domain);
    const int64_t oldUnix = UnixOfFileDate(OldTimestamp), newUnix = UnixOfFileDate(NewTimeStamp);
    bool ok = true;
    std::string statement;
    try {
        {
            TDBQueryBuilder b;
            b.Append("SELECT * FROM AccountCacheJournals WHERE domain=%s AND change_timestamp>%s AND "
                     "change_timestamp<=%s",
                     {domain, oldUnix, newUnix});
            statement = b.FormatSQL(q);
            if (LogMode() == 4) DirectoryCacheLog(statement, 4);
            std::string err;
            if (!b.ProcessQuery(q, err, true, nullptr, true)) ok = false;
            while (ok && !q.Eof()) {
                TAccountChangeInfo info;
                info.ChangeType = static_cast<uint8_t>(q.FieldByName("operation").AsInteger());
                info.Alias = q.FieldByName("alias").AsString();
                const int64_t unix = q.FieldByName("change_timestamp").AsLargeInt();
                info.TimeStamp = unix == 0 ? 0 : DateTimeToFileDate(UnixTimeToDateTime(static_cast<uint32_t>(unix)));
                ChangesList.push_back(std::move(info));
                q.Next();
            }
            q.Close();
        }
        // Rows before the domain's pruning bound are gone: a reader whose old
        // stamp lies before it cannot replay and must rebuild. The bound is
        // read after the rows: a pruner stores it before it deletes, so rows
        // missing from the read come with a bound this read sees, even where
        // nothing holds another process's pruner off in between.
        std::string bound;
        if (ok && TDBQueryCache::GeneralDBGetMetaValue(JournalBoundKey(domain), bound, q) &&
            oldUnix < StrToInt64Safe(bound))
            ok = false;
        bool prune = false;
        {
            TSectionGuard guard(CS);
            const uint32_t now = GetTickCount();
            auto it = AccountJournalCleared.find(domain);
            if (it == AccountJournalCleared.end()) {
                AccountJournalCleared[domain] = now;
            } else if (now - it->second > JournalPruneIntervalMs) {
                it->second = now;
                prune = true;
            }
        }
        if (ok && prune && oldUnix > 0 && newUnix > 0) {
            const int64_t low = oldUnix - JournalKeepSeconds;
            TDBQueryBuilder d;
            d.Append("DELETE FROM AccountCacheJournals WHERE domain=%s AND ((change_timestamp < %s) OR "
                     "(change_timestamp > %s))",
                     {domain, low, newUnix + JournalKeepSeconds});
            std::string err;
            std::string previous;
            int64_t kept = 0;
            if (TDBQueryCache::GeneralDBGetMetaValue(JournalBoundKey(domain), previous, q))
                kept = StrToInt64Safe(previous);
            // The bound is stored first, in one transaction (its row is
            // deleted and inserted again), and rows go only once it is in:
            // a reader never sees rows missing without the bound that says so.
            if (low > kept && StoreJournalBound(q, JournalBoundKey(domain), low) &&
                !d.ProcessQuery(q, err, false, nullptr, false))
                LogSQLError(err, d.FormatSQL(q));
        }
    } catch (const std::exception& e) {
        LogSQLError(e.what(), statement);
        ok = false;
    }
    if (!ok) ChangesList.clear();
    return ok;
}

// ---- Schema ----

namespace {
const char* const CreateRoots =
    "CREATE TABLE DirectoryCacheRoots (root_id INTEGER PRIMARY KEY, root_path %VARCHAR%(510))";
const char* const CreateCache =
    "CREATE TABLE DirectoryCache (root_id INTEGER NOT NULL REFERENCES DirectoryCacheRoots(root_id),search_path "
    "%VARCHAR%(510) %ASCII%, dirname %VARCHAR%(255),depth INTEGER, ownsize %BIGINT%, owncount %BIGINT%, childrensize "
    "%BIGINT%, childrencount %BIGINT%, flags INTEGER, CONSTRAINT root_uniq UNIQUE(root_id,search_path) )";
const char* const CreateSchedule =
    "CREATE TABLE DirectoryCacheSchedule (full_path %VARCHAR%(510) %ASCII%, CONSTRAINT full_path_uniq "
    "UNIQUE(full_path))";
const char* const CreateJournal =
    "CREATE TABLE DirectoryCacheJournal (start_timestamp INTEGER PRIMARY KEY, full_path %VARCHAR%(510), "
    "end_timestamp INTEGER, sleeptime INTEGER, safetime INTEGER, totalcount %BIGINT%,totaldirs %BIGINT%,permiles "
    "INTEGER, last_path %VARCHAR%(510))";
const char* const CreateAccountJournal =
    "CREATE TABLE AccountCacheJournals (change_timestamp INTEGER , domain %VARCHAR%(255),alias %VARCHAR%(255), "
    "operation INTEGER)";

std::string IndexStatement(const char* Name, const char* Table, const char* Column) {
    return SafeFormat("CREATE INDEX %s ON %s (%s)", {Name, Table, Column});
}

// A standalone query of Conn with type processing on, freed on leaving.
class TStandaloneQuery {
public:
    explicit TStandaloneQuery(std::string_view Conn) {
        try {
            Query = TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), Conn);
        } catch (const std::exception&) {
            Query = nullptr;
        }
        if (Query) Query->SQLTypesProcessing = true;
    }
    ~TStandaloneQuery() {
        if (Query) TDBQueryCache::CloseQueryWithoutCache(Query);
    }
    TStandaloneQuery(const TStandaloneQuery&) = delete;
    TStandaloneQuery& operator=(const TStandaloneQuery&) = delete;
    TDBQuery* Query = nullptr;
};

// Runs a schema statement. Firebird and InterBase get an ASCII column where
// MySQL does: with their UTF-8 default a 510-character key is too long for an
// index, and a stored path holds only ASCII anyway.
bool Run(TDBQuery& Q, std::string_view SQL, bool Log = true) {
    const int32_t type = QueryDBType(Q);
    if (type == dbtFireBird || type == dbtInterBase) {
        // Nor do they take a statement's closing ";".
        std::string text = ReplaceString(SQL, "%ASCII%", "CHARACTER SET ASCII", ReplaceAllFlag);
        while (!text.empty() && (text.back() == ';' || text.back() == ' ')) text.pop_back();
        return TDBQueryCache::GeneralProcessQuery(text, Q, Log);
    }
    return TDBQueryCache::GeneralProcessQuery(SQL, Q, Log);
}

bool VersionAtLeast(std::string_view V, std::string_view X) { return IsVersionNewerOrEqual(V, X, true); }
} // namespace

bool TDirectoryCache::CreateTables(std::string_view Connection) {
    TStandaloneQuery sq(Connection);
    if (!sq.Query) return false;
    TDBQuery& q = *sq.Query;
    bool ok = Run(q, CreateRoots);
    ok = TDBQueryCache::GeneralProcessQueryWithTemplate(
             "INSERT INTO DirectoryCacheRoots(root_id,root_path) values(%s,%s)", {int32_t(1), "Mail Dir"}, q, true) &&
         ok;
    ok = TDBQueryCache::GeneralProcessQueryWithTemplate(
             "INSERT INTO DirectoryCacheRoots(root_id,root_path) values(%s,%s)", {int32_t(2), "Archive Dir"}, q,
             true) &&
         ok;
    TExternalDirArray dirs = GetExternalDirs();
    int32_t c = 10;
    for (const TExternalDirEntry& e : dirs) c = std::max(c, e.Id);
    for (size_t i = 0; i < dirs.size(); ++i)
        if (dirs[i].Id == 0) {
            dirs[i].Id = ++c;
            SetExternalDirId(i, c);
        }
    for (const TExternalDirEntry& e : dirs)
        ok = TDBQueryCache::GeneralProcessQueryWithTemplate(
                 "INSERT INTO DirectoryCacheRoots(root_id,root_path) values(%s,%s)", {e.Id, EncodeStoredPath(e.Path)},
                 q, true) &&
             ok;
    for (const char* s : {CreateCache, CreateSchedule, CreateJournal, CreateAccountJournal}) ok = Run(q, s) && ok;
    ok = Run(q, IndexStatement("iroot_id", "DirectoryCache", "root_id")) && ok;
    ok = Run(q, IndexStatement("iichange_timestamp", "AccountCacheJournals", "change_timestamp")) && ok;
    TDBQueryCache::GeneralDBSetMetaValue(DirectoryCacheVersionKey, DirectoryCacheVersion, q);
    return ok;
}

bool TDirectoryCache::MigrateDatabase(std::string_view SourceDSN, std::string_view DestinationDSN,
                                      std::string_view LogFile, TDBMigrationStatus* Status) {
    TDBMigrationStatus own;
    bool ok;
    try {
        ok = corvane::MigrateDatabase(SourceDSN, DestinationDSN,
                                      {CreateRoots, CreateCache, CreateSchedule, CreateJournal, CreateAccountJournal},
                                      Status ? *Status : own, CacheMigrationFixUTF8.load(), GetInstallPath(), LogFile,
                                      {IndexStatement("iroot_id", "DirectoryCache", "root_id"),
                                       IndexStatement("iichange_timestamp", "AccountCacheJournals",
                                                      "change_timestamp")});
    } catch (const std::exception&) {
        // The destination could not be opened for its drops.
        return false;
    }
    if (!SameText(SourceDSN, DestinationDSN))
        TDBQueryCache::GeneralDBCloneMetaValue(DirectoryCacheVersionKey, GetInstallPath(), SourceDSN, DestinationDSN);
    return ok;
}

bool TDirectoryCache::DropTables(std::string_view Conn) {
    TStandaloneQuery sq(Conn);
    if (!sq.Query) return false;
    TDBQuery& q = *sq.Query;
    bool ok = true;
    for (const char* s : {"DROP TABLE DirectoryCacheSchedule", "DROP TABLE DirectoryCache",
                          "DROP TABLE DirectoryCacheRoots", "DROP TABLE DirectoryCacheJournal",
                          "DROP TABLE AccountCacheJournals"})
        ok = Run(q, s) && ok;
    TDBQueryCache::GeneralDBSetMetaValue(DirectoryCacheVersionKey, "", q);
    return ok;
}

bool TDirectoryCache::UpdateDB(std::string_view Conn) {
    if (Conn.empty()) return false;
    std::string v;
    {
        TStandaloneQuery sq(Conn);
        if (!sq.Query) return false;
        if (!TDBQueryCache::GeneralDBGetMetaValue(DirectoryCacheVersionKey, v, *sq.Query) || Trim(v).empty()) v.clear();
    }
    if (v.empty()) return CreateTables(Conn);
    if (!VersionAtLeast(v, "10.4.0 (2012-01-06)")) {
        DropTables(Conn);
        return CreateTables(Conn);
    }
    TStandaloneQuery sq(Conn);
    if (!sq.Query) return false;
    TDBQuery& q = *sq.Query;
    const int32_t type = QueryDBType(q);
    bool changed = false, ok = true;
    if (!VersionAtLeast(v, "10.4.0 (2012-03-04)")) {
        ok = Run(q, "ALTER TABLE DirectoryCache ADD flags INTEGER;");
        changed = true;
    }
    const bool hasJournal = IsReleaseCandidate(v) ? VersionAtLeast(v, "10.4.0 RC7")
                                                  : VersionAtLeast(v, "10.4.0 (2012-03-20)");
    if (!hasJournal) {
        const bool a = Run(q, CreateAccountJournal);
        const bool b = Run(q, IndexStatement("iichange_timestamp", "AccountCacheJournals", "change_timestamp"));
        ok = ok && a && b;
        changed = true;
    }
    bool addLastPath = false;
    if (VersionAtLeast(v, "10.4.4 (2012-08-15)"))
        addLastPath = !VersionAtLeast(v, "10.5.0 (2012-06-16)") && VersionAtLeast(v, "10.5.0 (2012-01-01)") &&
                      v != "10.5.0 (2012-01-01)";
    else
        addLastPath = true;
    if (addLastPath) {
        ok = Run(q, "ALTER TABLE DirectoryCacheJournal ADD last_path %VARCHAR%(510);", false) && ok;
        changed = true;
    }
    bool result = ok;
    if (!VersionAtLeast(v, "11.0.0 (2013-07-26)")) {
        std::vector<const char*> list;
        switch (type) {
        case dbtMSSQL:
            list = {"ALTER TABLE DirectoryCache ALTER COLUMN search_path VARCHAR(510) %ASCII%;",
                    "ALTER TABLE DirectoryCacheRoots ALTER COLUMN root_path VARCHAR(510)",
                    "ALTER TABLE DirectoryCacheSchedule ALTER COLUMN full_path VARCHAR(510) %ASCII%",
                    "ALTER TABLE DirectoryCacheJournal ALTER COLUMN full_path VARCHAR(510)",
                    "ALTER TABLE DirectoryCacheJournal ALTER COLUMN last_path VARCHAR(510)"};
            break;
        case dbtMySQL:
            list = {"ALTER TABLE DirectoryCache MODIFY COLUMN search_path VARCHAR(510) %ASCII%;",
                    "ALTER TABLE DirectoryCacheSchedule MODIFY COLUMN full_path VARCHAR(510) %ASCII%",
                    "ALTER TABLE DirectoryCacheRoots MODIFY COLUMN root_path VARCHAR(510)",
                    "ALTER TABLE DirectoryCacheJournal MODIFY COLUMN full_path VARCHAR(510)",
                    "ALTER TABLE DirectoryCacheJournal MODIFY COLUMN last_path VARCHAR(510)"};
            break;
        case dbtInterBase:
        case dbtFireBird:
            // These servers refuse MODIFY COLUMN; they widen a column with
            // ALTER COLUMN ... TYPE, and only while no unique constraint
            // covers it.
            list = {"ALTER TABLE DirectoryCache DROP CONSTRAINT root_uniq",
                    "ALTER TABLE DirectoryCache ALTER COLUMN search_path TYPE VARCHAR(510) %ASCII%",
                    "ALTER TABLE DirectoryCache ADD CONSTRAINT root_uniq UNIQUE(root_id,search_path)",
                    "ALTER TABLE DirectoryCacheSchedule DROP CONSTRAINT full_path_uniq",
                    "ALTER TABLE DirectoryCacheSchedule ALTER COLUMN full_path TYPE VARCHAR(510) %ASCII%",
                    "ALTER TABLE DirectoryCacheSchedule ADD CONSTRAINT full_path_uniq UNIQUE(full_path)",
                    "ALTER TABLE DirectoryCacheRoots ALTER COLUMN root_path TYPE VARCHAR(510)",
                    "ALTER TABLE DirectoryCacheJournal ALTER COLUMN full_path TYPE VARCHAR(510)",
                    "ALTER TABLE DirectoryCacheJournal ALTER COLUMN last_path TYPE VARCHAR(510)"};
            break;
        case dbtOracle:
            list = {"ALTER TABLE DirectoryCache MODIFY search_path VARCHAR2(510) %ASCII%;",
                    "ALTER TABLE DirectoryCacheRoots MODIFY root_path VARCHAR2(510)",
                    "ALTER TABLE DirectoryCacheSchedule MODIFY full_path VARCHAR2(510) %ASCII%",
                    "ALTER TABLE DirectoryCacheJournal MODIFY full_path VARCHAR2(510)",
                    "ALTER TABLE DirectoryCacheJournal MODIFY last_path VARCHAR2(510)"};
            break;
        default: break;
        }
        result = true;
        for (const char* s : list) result = Run(q, s) && result;
        changed = true;
    }
    if (changed) TDBQueryCache::GeneralDBSetMetaValue(DirectoryCacheVersionKey, DirectoryCacheVersion, q);
    return result;
}

void TDirectoryCache::MatchExternalDirs(const std::vector<std::string>& Roots, int32_t& MaxRootId,
                                        std::vector<int32_t>* DeleteList, bool& MailPresent, bool& ArchivePresent) {
    MaxRootId = 0;
    MailPresent = ArchivePresent = false;
    const TExternalDirArray dirs = GetExternalDirs();
    for (const std::string& r : Roots) {
        const size_t p = r.find(':');
        const int32_t id = StrToIntSafe(r.substr(0, p));
        const std::string path = p == std::string::npos ? std::string() : r.substr(p + 1);
        if (id == 1) MailPresent = true;
        if (id == 2) ArchivePresent = true;
        MaxRootId = std::max(MaxRootId, id);
        if (id <= 10) continue;
        bool matched = false;
        for (size_t i = 0; i < dirs.size(); ++i)
            if (EqualNoCase(dirs[i].Path, path)) {
                SetExternalDirId(i, id);
                matched = true;
                break;
            }
        if (!matched && DeleteList) DeleteList->push_back(id);
    }
}

bool TDirectoryCache::SynchronizeRoots() {
    TCacheTransaction scope(*this, nullptr);
    if (!scope.Query) return false;
    TDBQuery& q = *scope.Query;
    bool ok = false;
    try {
        std::vector<std::string> roots;
        TDBQueryBuilder b;
        b.Append("SELECT * FROM DirectoryCacheRoots");
        std::string err;
        ok = b.ProcessQuery(q, err, true, nullptr, false);
        if (!ok) LogSQLError(err, "SELECT * FROM DirectoryCacheRoots");
        while (ok && !q.Eof()) {
            roots.push_back(std::to_string(q.FieldByName("root_id").AsInteger()) + ":" +
                            DecodeStoredPath(q.FieldByName("root_path").AsString()));
            q.Next();
        }
        if (ok) q.Close();
        if (ok) {
            int32_t maxId = 0;
            bool mail = false, archive = false;
            std::vector<int32_t> del;
            MatchExternalDirs(roots, maxId, &del, mail, archive);
            if (!mail)
                TDBQueryCache::GeneralProcessQueryWithTemplate(
                    "INSERT INTO DirectoryCacheRoots(root_id,root_path) values(%s,%s)", {int32_t(1), "Mail Dir"}, q,
                    true);
            if (!archive)
                TDBQueryCache::GeneralProcessQueryWithTemplate(
                    "INSERT INTO DirectoryCacheRoots(root_id,root_path) values(%s,%s)", {int32_t(2), "Archive Dir"}, q,
                    true);
            maxId = std::max(maxId, 10);
            for (int32_t id : del) {
                TDBQueryCache::GeneralProcessQueryWithTemplate("DELETE FROM DirectoryCache WHERE root_id=%s;", {id}, q,
                                                               true);
                TDBQueryCache::GeneralProcessQueryWithTemplate("DELETE FROM DirectoryCacheRoots WHERE root_id=%s",
                                                               {id}, q, true);
            }
            const TExternalDirArray dirs = GetExternalDirs();
            for (size_t i = 0; i < dirs.size(); ++i)
                if (dirs[i].Id == 0) {
                    ++maxId;
                    SetExternalDirId(i, maxId);
                    TDBQueryCache::GeneralProcessQueryWithTemplate(
                        "INSERT INTO DirectoryCacheRoots(root_id,root_path) values(%s,%s)",
                        {maxId, EncodeStoredPath(dirs[i].Path)}, q, true);
                }
        }
    } catch (const std::exception&) {
    }
    return ok;
}

// ---- Schedule table ----

bool TDirectoryCache::AddScheduleRow(std::string_view Path) {
    if (!Path.empty() && !(InStorage(Path) && DirExistsByName(Path, true))) return false;
    if (!EnsureDatabase()) return false;
    TPooledQuery pq(QueryCache.get());
    if (!pq.Query) return false;
    TDBQuery& q = *pq.Query;
    const std::string stored = EncodeStoredPath(Path);
    TDBQueryBuilder s;
    s.Append("SELECT * FROM DirectoryCacheSchedule WHERE ");
    s.AppendStringCondition("", "full_path", stored);
    if (TDBQueryCache::GeneralProcessExistsQueryWithTemplate(s, q, false)) return true;
    TDBQueryBuilder b;
    b.Append("INSERT INTO DirectoryCacheSchedule (full_path) VALUES (%s)", {stored});
    return ExecuteBuilder(b, q, true, nullptr);
}

bool TDirectoryCache::ReadScheduleList(std::vector<std::string>& List) {
    List.clear();
    if (!EnsureDatabase()) return false;
    TCacheTransaction scope(*this, nullptr);
    if (!scope.Query) return false;
    TDBQuery& q = *scope.Query;
    bool ok = false;
    try {
        TDBQueryBuilder b;
        b.Append("SELECT * FROM DirectoryCacheSchedule");
        if (LogMode() == 4) DirectoryCacheLog("SELECT * FROM DirectoryCacheSchedule", 4);
        std::string err;
        ok = b.ProcessQuery(q, err, true, nullptr, false);
        if (!ok) LogSQLError(err, "SELECT * FROM DirectoryCacheSchedule");
        while (ok && !q.Eof()) {
            List.push_back(DecodedPath(q.FieldByName("full_path").AsString()));
            q.Next();
        }
        if (ok) q.Close();
    } catch (const std::exception& e) {
        LogSQLError(e.what(), "SELECT * FROM DirectoryCacheSchedule");
        ok = false;
    }
    return ok;
}

bool TDirectoryCache::DeleteScheduleRows(const std::vector<std::string>& List) {
    if (!EnsureDatabase()) return false;
    TCacheTransaction scope(*this, nullptr);
    if (!scope.Query) return false;
    TDBQuery& q = *scope.Query;
    bool ok = true;
    for (const std::string& p : List) {
        TDBQueryBuilder b;
        b.Append("DELETE FROM DirectoryCacheSchedule WHERE ");
        b.AppendStringCondition("", "full_path", EncodeStoredPath(p));
        ok = ExecuteBuilder(b, q, true, nullptr) && ok;
    }
    return ok;
}

// ---- Row statements ----

bool TDirectoryCache::InsertFolderRow(TOpContext* Ctx, TDBQuery& Query, std::string_view DirName,
                                      const TDirectoryNode* Node, std::string_view BasePath, int32_t RootId,
                                      const std::set<std::string>* Stored) {
    const std::string p = TDirectoryNode::ComposePath(BasePath, DirName);
    if (Stored && Stored->count(p)) return true;
    // A row of a copied or scanned subtree carries the numbers below it, so
    // the rows of the subtree agree with each other at once.
    TDBQueryBuilder b;
    b.Append("INSERT INTO DirectoryCache (root_id,search_path,dirname,depth,ownsize,owncount,childrensize,"
             "childrencount,flags) values(%s,%s,%s,%s,%s,%s,%s,%s,%s);",
             {RootId, EncodeStoredPath(p), EncodeStoredPath(DirName), GetDepth(p), Node ? Node->OwnSize : int64_t(0),
              Node ? Node->OwnCount : int64_t(0), Node ? Node->ChildSize : int64_t(0),
              Node ? Node->CHildCount : int64_t(0), Node ? Node->FolderFlags : int32_t(0)});
    const bool ok = ExecuteBuilder(b, Query, true, Ctx);
    if (ok) MemoryCache.Invalidate(ComposeFolder(BasePath, RootId, DirName));
    return ok;
}

bool TDirectoryCache::UpdateFolderFlags(TOpContext* Ctx, TDBQuery& Query, int32_t RootId, int32_t Flags,
                                        std::string_view DirName, std::string_view BasePath) {
    TDBQueryBuilder b;
    b.Append("UPDATE DirectoryCache SET flags=%s where (root_id=%s) ", {Flags, RootId});
    b.AppendStringCondition("AND ", "search_path", EncodeStoredPath(TDirectoryNode::ComposePath(BasePath, DirName)));
    return ExecuteBuilder(b, Query, true, Ctx);
}

bool TDirectoryCache::DeleteSubtreeRows(TOpContext* Ctx, TDBQuery& Query, std::string_view DirName,
                                        std::string_view BasePath, int32_t RootId) {
    MemoryCache.Invalidate(ComposeFolder(BasePath, RootId, DirName));
    const std::string p = TDirectoryNode::ComposePath(BasePath, DirName);
    const int32_t type = QueryDBType(Query);
    TDBQueryBuilder b;
    b.Append("DELETE FROM DirectoryCache  WHERE root_id=%s", {RootId});
    if (!p.empty()) {
        const std::string stored = EncodeStoredPath(p);
        if (type == dbtMSAccess || type == dbtSQLite) {
            b.Append(" AND search_path>=%s AND search_path<%s", {stored, PathWithBracket(stored)});
        } else {
            b.Append(" AND (");
            AppendLikeCondition(b, stored, type);
            b.Append(")");
        }
    }
    return ExecuteBuilder(b, Query, true, Ctx);
}

bool TDirectoryCache::InsertTreeRows(TOpContext* Ctx, TDBQuery& Query, const TDirectoryNode& Node,
                                     const std::set<std::string>* Stored, std::string_view BasePath, int32_t RootId) {
    bool ok = true;
    const std::string childBase = TDirectoryNode::ComposePath(BasePath, Node.Name);
    for (const auto& [key, child] : Node.SubDirs)
        ok = InsertTreeRows(Ctx, Query, *child, Stored, childBase, RootId) && ok;
    return InsertFolderRow(Ctx, Query, Node.Name, &Node, BasePath, RootId, Stored) && ok;
}

bool TDirectoryCache::WriteTree(TOpContext* Ctx, TDBQuery* Query, TDirectoryTree& Tree) {
    std::unique_ptr<TPooledQuery> own;
    TOpContext ownCtx;
    bool began = false;
    if (!Query) {
        own = std::make_unique<TPooledQuery>(QueryCache.get());
        Query = own->Query;
        if (!Query) return false;
        began = BeginCacheTransaction(*Query);
        if (!began) return false;
        Ctx = &ownCtx;
    }
    TDBQuery& q = *Query;
    std::set<std::string> stored;
    TDBQueryBuilder b;
    b.Append("SELECT * FROM DirectoryCache WHERE ");
    AppendSubtreeCondition(b, Tree.RootId, Tree.BasePath, Tree.BaseNode->Name, 0, false, QueryDBType(q));
    b.Append(" ORDER BY search_path ASC");
    std::string err;
    bool readOk = false;
    try {
        readOk = b.ProcessQuery(q, err, true, nullptr, false);
        if (!readOk) LogSQLError(err, b.FormatSQL(q));
        while (readOk && !q.Eof()) {
            stored.insert(DecodedPath(q.FieldByName("search_path").AsString()));
            q.Next();
        }
        if (readOk) q.Close();
    } catch (const std::exception& e) {
        LogSQLError(e.what(), b.FormatSQL(q));
    }
    bool ok = InsertTreeRows(Ctx, q, *Tree.BaseNode, &stored, Tree.BasePath, Tree.RootId);
    if (began) {
        if (ownCtx.Failed) {
            RollbackCacheTransaction(q);
            ok = false;
        } else {
            ok = CommitCacheTransaction(q) && ok;
        }
    }
    return ok;
}

bool TDirectoryCache::MoveTreeRows(TOpContext* Ctx, TDBQuery& Query, const TDirectoryNode& Node,
                                   const std::string* NewName, std::string_view DestBasePath, int32_t NewRootId,
                                   std::string_view SrcBasePath, int32_t OldRootId) {
    const std::string newPath = TDirectoryNode::ComposePath(DestBasePath, NewName ? *NewName : Node.Name);
    const std::string oldPath = TDirectoryNode::ComposePath(SrcBasePath, Node.Name);
    bool ok = true;
    for (const auto& [key, child] : Node.SubDirs)
        ok = MoveTreeRows(Ctx, Query, *child, nullptr, newPath, NewRootId, oldPath, OldRootId) && ok;
    TDBQueryBuilder b;
    b.Append("UPDATE DirectoryCache SET search_path =%s, depth=%s ", {EncodeStoredPath(newPath), GetDepth(newPath)});
    if (NewRootId != OldRootId) b.Append(", root_id=%s", {NewRootId});
    if (NewName) b.Append(", dirname=%s", {EncodeStoredPath(*NewName)});
    b.Append(" WHERE root_id=%s", {OldRootId});
    b.AppendStringCondition(" and ", "search_path", EncodeStoredPath(oldPath));
    // A row already at the new path would stay as it is, and the moved row
    // with it under its old path while the ancestors take the move: the
    // change fails, so it is rolled back whole and measured by a scan.
    if (!Ctx) return ExecuteBuilder(b, Query, true, Ctx) && ok;
    const bool before = Ctx->DuplicateFails;
    Ctx->DuplicateFails = true;
    const bool moved = ExecuteBuilder(b, Query, true, Ctx);
    Ctx->DuplicateFails = before;
    return moved && ok;
}

bool TDirectoryCache::MoveSubtreeRows(TOpContext* Ctx, TDBQuery& Query, std::string_view Source,
                                      std::string_view Dest) {
    std::string base2, dir2;
    int32_t root2 = 0;
    if (!AnalyzeFolder(Dest, base2, root2, dir2)) return false;
    TDirectoryTree* tree = nullptr;
    bool ok = false;
    if (ReadTree(&Query, Source, 0, tree) && tree && tree->BaseNode->Real) {
        ok = MoveTreeRows(Ctx, Query, *tree->BaseNode, &dir2, base2, root2, tree->BasePath, tree->RootId);
        if (ok) {
            MemoryCache.Invalidate(Source);
            MemoryCache.Invalidate(Dest);
        }
    }
    ReleaseDirectoryTree(tree);
    return ok;
}

bool TDirectoryCache::CopySubtreeRows(TOpContext* Ctx, TDBQuery& Query, std::string_view Source,
                                      std::string_view Dest) {
    std::string base2, dir2;
    int32_t root2 = 0;
    if (!AnalyzeFolder(Dest, base2, root2, dir2)) return false;
    TDirectoryTree* tree = nullptr;
    bool ok = false;
    if (ReadTree(&Query, Source, 0, tree) && tree && tree->BaseNode->Real) {
        tree->BasePath = base2;
        tree->RootId = root2;
        tree->BaseNode->Name = dir2;
        ok = WriteTree(Ctx, &Query, *tree);
    }
    ReleaseDirectoryTree(tree);
    return ok;
}

bool TDirectoryCache::ReadFolderRow(TDBQuery* Query, std::string_view FullPath, TDirectoryNode* Node) {
    std::string base, dir;
    int32_t root = 0;
    if (!AnalyzeFolder(FullPath, base, root, dir)) return false;
    TCacheTransaction scope(*this, Query);
    if (!scope.Query) return false;
    TDBQuery& q = *scope.Query;
    bool found = false;
    TDBQueryBuilder b;
    // Only the columns read, not "*": every read of a folder's totals pays
    // for each column it fetches. The statement an error logs names them.
    b.Append("SELECT ownsize,owncount,childrensize,childrencount,flags FROM DirectoryCache WHERE (root_id=%s) ",
             {root});
    b.AppendStringCondition(" AND ", "search_path", EncodeStoredPath(TDirectoryNode::ComposePath(base, dir)));
    try {
        std::string err;
        if (b.ProcessSelect(q, err, false)) {
            if (!q.Eof()) {
                found = true;
                if (Node) {
                    // In the order the statement names them.
                    Node->OwnSize = q.FieldByIndex(0).AsLargeInt();
                    Node->OwnCount = q.FieldByIndex(1).AsLargeInt();
                    Node->ChildSize = q.FieldByIndex(2).AsLargeInt();
                    Node->CHildCount = q.FieldByIndex(3).AsLargeInt();
                    Node->FolderFlags = q.FieldByIndex(4).AsInteger();
                }
            }
            q.Close();
        } else {
            LogSQLError(err, b.FormatSQL(q));
        }
    } catch (const std::exception& e) {
        LogSQLError(e.what(), b.FormatSQL(q));
        found = false;
    }
    return found;
}

bool TDirectoryCache::ReadTree(TDBQuery* Query, std::string_view FullPath, int32_t MaxDepth, TDirectoryTree*& Tree) {
    Tree = nullptr;
    std::string base, dir;
    int32_t root = 0;
    if (!AnalyzeFolder(FullPath, base, root, dir)) return false;
    TCacheTransaction scope(*this, Query);
    if (!scope.Query) return false;
    TDBQuery& q = *scope.Query;
    Tree = new TDirectoryTree(base, root, dir);
    TDBQueryBuilder b;
    b.Append("SELECT * FROM DirectoryCache WHERE ");
    const std::string p = AppendSubtreeCondition(b, root, base, dir, MaxDepth, false, QueryDBType(q));
    b.Append(" ORDER BY search_path ASC");
    bool ok = false;
    try {
        std::string err;
        ok = b.ProcessQuery(q, err, true, nullptr, false);
        if (!ok) LogSQLError(err, b.FormatSQL(q));
        while (ok && !q.Eof()) {
            const std::string path = DecodedPath(q.FieldByName("search_path").AsString());
            std::string name = DecodeStoredPath(q.FieldByName("dirname").AsString());
            name = DefaultDirName(MatchTrailingBlanks(name, path), path);
            const std::string rel = path.size() >= p.size() ? path.substr(p.size()) : std::string();
            Tree->Add(rel, name, q.FieldByName("ownsize").AsLargeInt(), q.FieldByName("owncount").AsLargeInt(),
                      q.FieldByName("childrensize").AsLargeInt(), q.FieldByName("childrencount").AsLargeInt(),
                      q.FieldByName("flags").IsNull() ? 0 : q.FieldByName("flags").AsInteger());
            q.Next();
        }
        if (ok) q.Close();
    } catch (const std::exception& e) {
        LogSQLError(e.what(), b.FormatSQL(q));
        ok = false;
    }
    return ok;
}

// ---- Scan waves ----

namespace {
std::atomic<int32_t> WaveJournalInterval{20};
std::atomic<bool> ScanWavesForbidden{false};

int32_t UnixNow() { return static_cast<int32_t>(DateTimeToUnixTime(CacheNow())); }

// Paths longer than this are taken as a sign of a loop.
constexpr size_t MaxWavePath = 400;

// Entries no walk may enter: the folder itself, its parent, and names that
// would read as more than one component.
bool IsWalkableName(const std::string& Name) {
    return !Name.empty() && Name != "." && Name != ".." &&
           Name.find_first_of(std::string_view("\\/\0", 3)) == std::string::npos;
}

// Compares two folder paths component by component, each component by the
// user's collation; a path sorts before the paths below it. Comparing whole
// texts would put "a-\" before "a\" while the folder list has "a" first, and
// a resumed wave would skip a folder it never reached.
int32_t CompareFolderPaths(std::string_view A, std::string_view B) {
    size_t i = 0, j = 0;
    while (i < A.size() && j < B.size()) {
        size_t ea = A.find('\\', i), eb = B.find('\\', j);
        if (ea == std::string_view::npos) ea = A.size();
        if (eb == std::string_view::npos) eb = B.size();
        const int32_t c = AnsiCompareText(A.substr(i, ea - i), B.substr(j, eb - j));
        if (c != 0) return c;
        i = ea + 1;
        j = eb + 1;
    }
    const bool aDone = i >= A.size(), bDone = j >= B.size();
    return aDone == bDone ? 0 : aDone ? -1 : 1;
}

// The product of the subfolder counts can exceed any number on a deep tree;
// past this bound the deeper folders add nothing to the thousandths anyway.
constexpr int64_t MaxWaveDepthProduct = int64_t(1) << 52;

void DeleteLegacyFiles(const std::string& Folder) {
    if (FileExistsByName(Folder + "size.dat", true)) DeleteFileByName(Folder + "size.dat", true);
    if (FileExistsByName(Folder + "subdirs.dat", true)) DeleteFileByName(Folder + "subdirs.dat", true);
}
} // namespace

void SetWaveJournalInterval(int32_t Seconds) { WaveJournalInterval = Seconds; }

TWaveProgress::TWaveProgress(TDirectoryCache* Cache, std::string_view Path_, int32_t SleepTime, int32_t SafeCount,
                             bool AutoJournal_)
    : StartTimeStamp(UnixNow()), WaveSafeCount(SafeCount ? SafeCount : 200), WaveSleep(SleepTime ? SleepTime : 5),
      Path(Path_), AutoJournal(AutoJournal_ && Cache), LastSavedProgress(CacheNow()), FCache(Cache) {
    if (AutoJournal) FCache->WaveJournal(*this, TDirectoryCache::wjInsert);
}

TWaveProgress::~TWaveProgress() {
    if (!AutoJournal) return;
    // A wave that ends in the second it started needs no wait here: its key
    // was the first free second, so the next wave takes another one.
    try {
        FCache->WaveJournal(*this, FAbandoned ? TDirectoryCache::wjProgress : TDirectoryCache::wjFinish);
    } catch (const std::exception& e) {
        DirectoryCacheLog(std::string("Directory Cache: journal: ") + e.what(), 2);
    }
}

void TWaveProgress::AddFile() {
    ++TotalFiles;
    if (++CurrentFiles >= WaveSafeCount) {
        if (WaveSleep > 0) Sleep(static_cast<uint32_t>(WaveSleep));
        CurrentFiles = 0;
    }
}

void TWaveProgress::AddDir(int32_t OldPercentage, int32_t Index, std::string_view LastPath_) {
    ++TotalDirs;
    const double share = CurrentDepth > 0 ? static_cast<double>(Index) * 1000.0 / static_cast<double>(CurrentDepth) : 0;
    Percentage = static_cast<int32_t>(std::nearbyint(share + OldPercentage));
    LastPath = LastPath_;
    const int32_t interval = WaveJournalInterval;
    const TDateTime now = CacheNow();
    if (AutoJournal && (interval <= 0 || (now - LastSavedProgress) * 86400.0 > interval)) {
        FCache->WaveJournal(*this, TDirectoryCache::wjProgress);
        LastSavedProgress = now;
    }
}

void TWaveProgress::Abandon() { FAbandoned = true; }

bool TDirectoryCache::WaveJournal(TWaveProgress& Progress, TJournalOp Operation) {
    if (!EnsureDatabase()) return false;
    TDBThreadSessionGuard session;
    TCacheTransaction scope(*this, nullptr);
    if (!scope.Query) return false;
    TDBQuery& q = *scope.Query;
    bool ok = false;
    try {
        if (Operation == wjInsert) {
            // Two waves started in one second (two processes, or a copy's
            // measuring wave beside the scan thread) must not share a row:
            // the first second from now on without a row is taken.
            for (int32_t attempt = 0; attempt < 86400; ++attempt) {
                TDBQueryBuilder b;
                b.Append("INSERT INTO DirectoryCacheJournal (start_timestamp,sleeptime,safetime,full_path) "
                         "VALUES(%s,%s,%s,%s)",
                         {Progress.StartTimeStamp, Progress.WaveSleep, Progress.WaveSafeCount,
                          EncodeStoredPath(Progress.Path)});
                std::string err;
                if (b.ProcessQuery(q, err, false, nullptr, false)) {
                    ok = true;
                    break;
                }
                const bool taken = IsDuplicateRowError(err) || err.find("PRIMARY") != std::string::npos ||
                                   err.find("unique") != std::string::npos;
                if (!taken) {
                    LogSQLError(err, b.FormatSQL(q));
                    break;
                }
                ++Progress.StartTimeStamp;
            }
        } else {
            TDBQueryBuilder b;
            if (Operation == wjFinish)
                b.Append("UPDATE DirectoryCacheJournal SET end_timestamp=%s,totalcount=%s,totaldirs=%s,permiles=%s "
                         "where start_timestamp=%s",
                         {std::max(UnixNow(), Progress.StartTimeStamp), Progress.TotalFiles, Progress.TotalDirs,
                          Progress.Percentage, Progress.StartTimeStamp});
            else
                b.Append("UPDATE DirectoryCacheJournal SET totalcount=%s,totaldirs=%s,permiles=%s, last_path =%s "
                         "where start_timestamp=%s",
                         {Progress.TotalFiles, Progress.TotalDirs, Progress.Percentage,
                          EncodeStoredPath(Progress.LastPath), Progress.StartTimeStamp});
            ok = ExecuteBuilder(b, q, true, nullptr);
        }
    } catch (const std::exception& e) {
        LogSQLError(e.what(), "DirectoryCacheJournal");
        ok = false;
    }
    return ok;
}

namespace {
void ReadJournalRow(TDBQuery& Q, TWaveProgress& P) {
    P.StartTimeStamp = Q.FieldByName("start_timestamp").AsInteger();
    P.Path = DecodedPath(Q.FieldByName("full_path").AsString());
    P.LastPath = Q.FieldByName("last_path").IsNull() ? std::string() : DecodedPath(Q.FieldByName("last_path").AsString());
    P.TotalFiles = Q.FieldByName("totalcount").IsNull() ? 0 : Q.FieldByName("totalcount").AsLargeInt();
    P.TotalDirs = Q.FieldByName("totaldirs").IsNull() ? 0 : Q.FieldByName("totaldirs").AsLargeInt();
    P.Percentage = Q.FieldByName("permiles").IsNull() ? 0 : Q.FieldByName("permiles").AsInteger();
    P.EndTimeStamp = Q.FieldByName("end_timestamp").IsNull() ? 0 : Q.FieldByName("end_timestamp").AsInteger();
}
} // namespace

bool TDirectoryCache::ReadUnfinishedJournal(TWaveProgress& Progress, bool Delete) {
    if (!EnsureDatabase()) return false;
    TDBThreadSessionGuard session;
    TCacheTransaction scope(*this, nullptr);
    if (!scope.Query) return false;
    TDBQuery& q = *scope.Query;
    bool found = false;
    const char* const select =
        "SELECT * FROM DirectoryCacheJournal WHERE (end_timestamp is NULL) Or (end_timestamp=0) ORDER BY "
        "start_timestamp DESC";
    try {
        TDBQueryBuilder b;
        b.Append(select);
        if (LogMode() == 4) DirectoryCacheLog(select, 4);
        std::string err;
        if (b.ProcessQuery(q, err, true, nullptr, false)) {
            if (!q.Eof()) {
                found = true;
                ReadJournalRow(q, Progress);
            }
            q.Close();
        } else {
            LogSQLError(err, select);
        }
        if (Delete) {
            TDBQueryBuilder d;
            d.Append("DELETE FROM DirectoryCacheJournal WHERE (end_timestamp is NULL) Or (end_timestamp=0) ;");
            ExecuteBuilder(d, q, true, nullptr);
        }
    } catch (const std::exception& e) {
        LogSQLError(e.what(), select);
    }
    return found;
}

bool TDirectoryCache::GetCurrentProgress(TWaveProgress& Progress) { return ReadUnfinishedJournal(Progress, false); }

bool TDirectoryCache::GetJournalList(std::vector<std::unique_ptr<TWaveProgress>>& List) {
    if (!EnsureDatabase()) return false;
    TDBThreadSessionGuard session;
    TCacheTransaction scope(*this, nullptr);
    if (!scope.Query) return false;
    TDBQuery& q = *scope.Query;
    bool any = false;
    const char* const select = "SELECT * FROM DirectoryCacheJournal ORDER BY start_timestamp DESC";
    try {
        TDBQueryBuilder b;
        b.Append(select);
        std::string err;
        if (b.ProcessQuery(q, err, true, nullptr, false)) {
            while (!q.Eof()) {
                auto p = std::make_unique<TWaveProgress>();
                ReadJournalRow(q, *p);
                List.push_back(std::move(p));
                any = true;
                q.Next();
            }
            q.Close();
        } else {
            LogSQLError(err, select);
        }
    } catch (const std::exception& e) {
        LogSQLError(e.what(), select);
    }
    return any;
}

bool TDirectoryCache::UpdateOwnRow(TOpContext* Ctx, TDBQuery& Query, const TDirectoryNode& Node,
                                   std::string_view BasePath, int32_t RootId) {
    const std::string p = TDirectoryNode::ComposePath(BasePath, Node.Name);
    TDBQueryBuilder b;
    b.Append("UPDATE DirectoryCache SET ownsize=%s, owncount=%s ", {Node.OwnSize, Node.OwnCount});
    if (Node.FolderFlags != 0) b.Append(", flags=%s", {Node.FolderFlags});
    b.Append(" where (root_id=%s) AND ", {RootId});
    b.AppendStringCondition("", "search_path", EncodeStoredPath(p));
    return ExecuteBuilder(b, Query, true, Ctx);
}

bool TDirectoryCache::RecomputeChildTotals(TOpContext* Ctx, TDBQuery& Query, const TDirectoryNode& Node,
                                           std::string_view BasePath, int32_t RootId) {
    const std::string p = TDirectoryNode::ComposePath(BasePath, Node.Name);
    int64_t size = 0, count = 0;
    {
        const bool locked = LockForTransaction(Query, false);
        TDBQueryBuilder s;
        s.Append("SELECT SUM(ownsize+childrensize) AS sizesum,SUM(owncount+childrencount) AS countsum  from "
                 "DirectoryCache where ");
        AppendSubtreeCondition(s, RootId, BasePath, Node.Name, 1, true, QueryDBType(Query));
        bool ok = false;
        try {
            std::string err;
            ok = s.ProcessQuery(Query, err, true, nullptr, false);
            if (ok) {
                if (!Query.Eof()) {
                    if (!Query.FieldByName("sizesum").IsNull()) size = Query.FieldByName("sizesum").AsLargeInt();
                    if (!Query.FieldByName("countsum").IsNull()) count = Query.FieldByName("countsum").AsLargeInt();
                }
                Query.Close();
            } else {
                LogSQLError(err, s.FormatSQL(Query));
            }
        } catch (const std::exception& e) {
            LogSQLError(e.what(), s.FormatSQL(Query));
            ok = false;
        }
        if (locked) UnlockAfterTransaction(Query, false);
        if (!ok) {
            if (Ctx) Ctx->Failed = true;
            return false;
        }
    }
    TDBQueryBuilder b;
    b.Append("UPDATE DirectoryCache SET childrensize= %s,childrencount=%s where (root_id=%s) ",
             {std::max<int64_t>(0, size), std::max<int64_t>(0, count), RootId});
    b.AppendStringCondition(" AND ", "search_path", EncodeStoredPath(p));
    return ExecuteBuilder(b, Query, true, Ctx);
}

bool TDirectoryCache::UpdateList(const std::string& Folder, std::vector<std::unique_ptr<TDirectoryNode>>& List,
                                 bool DeleteMissing) {
    const std::string prefix = "Directory cache error - wave processing interrupted- ";
    std::string base, dir;
    int32_t root = 0;
    if (!AnalyzeFolder(Folder, base, root, dir)) {
        DirectoryCacheLog(prefix + "updateList - gettree:" + Folder, 2);
        return false;
    }
    TDirectoryTree* tree = nullptr;
    if (!ReadTree(nullptr, Folder, 1, tree)) {
        ReleaseDirectoryTree(tree);
        DirectoryCacheLog(prefix + "updateList - gettree:" + Folder, 2);
        return false;
    }
    if (!tree) {
        DirectoryCacheLog(prefix + "updateList - existingTree = NIl:" + Folder, 2);
        return false;
    }
    std::vector<std::string> stored;
    for (const auto& [key, child] : tree->BaseNode->SubDirs) stored.push_back(child->Name);
    ReleaseDirectoryTree(tree);
    if (List.empty() && (!DeleteMissing || stored.empty())) return true;
    TPooledQuery pq(QueryCache.get());
    if (!pq.Query) {
        DirectoryCacheLog(prefix + "Null query:" + Folder, 2);
        return false;
    }
    TDBQuery& q = *pq.Query;
    // No flush between taking the counts flushed since the listing and
    // writing the rows: its counts would be written over.
    TSectionGuard hold(WriteCacheFlushCS);
    const std::string p = TDirectoryNode::ComposePath(base, dir);
    const std::string rootKey = std::to_string(root) + ";";
    for (const auto& n : List) {
        const TWriteCache::TItem flushed = TakeWaveListed(rootKey + TDirectoryNode::ComposePath(p, n->Name));
        n->OwnSize += flushed.Size;
        n->OwnCount += flushed.Count;
    }
    if (!BeginCacheTransaction(q)) return false;
    TOpContext ctx;
    bool ok = true;
    std::set<std::string> visited;
    try {
        for (size_t i = 0; i < List.size(); ++i) {
            const TDirectoryNode& node = *List[i];
            const std::string key = Lower(node.Name);
            const bool known = std::any_of(stored.begin(), stored.end(),
                                           [&](const std::string& s) { return Lower(s) == key; });
            if (known) {
                visited.insert(key);
                if (!UpdateOwnRow(&ctx, q, node, p, root)) {
                    DirectoryCacheLog(prefix + "InternalUpdateDirectory:" + Folder, 2);
                    ok = false;
                }
            } else if (!InsertFolderRow(&ctx, q, node.Name, &node, p, root, nullptr)) {
                DirectoryCacheLog(prefix + "InternalAddDirectory:" + Folder, 2);
                ok = false;
            }
            ok = RecomputeChildTotals(&ctx, q, node, p, root) && ok;
        }
        if (DeleteMissing)
            for (const std::string& s : stored)
                if (!visited.count(Lower(s)) && !DeleteSubtreeRows(&ctx, q, s, p, root)) {
                    DirectoryCacheLog(prefix + "InternalDeleteDirectory:" + Folder, 2);
                    ok = false;
                }
    } catch (const std::exception& e) {
        DirectoryCacheLog(std::string("Exception: ") + e.what(), 1);
        ok = false;
    }
    if (ok && !ctx.Failed) return CommitCacheTransaction(q);
    RollbackCacheTransaction(q);
    return false;
}

bool TDirectoryCache::SetFolderInfo(const std::string& Folder, TDirectoryNode& Node) {
    std::string base, dir;
    int32_t root = 0;
    if (!AnalyzeFolder(Folder, base, root, dir)) return false;
    Node.Name = dir;
    TPooledQuery pq(QueryCache.get());
    if (!pq.Query) return false;
    TDBQuery& q = *pq.Query;
    bool ok = false;
    try {
        const bool exists = ReadFolderRow(&q, Folder, nullptr);
        if (!BeginCacheTransaction(q)) return false;
        TOpContext ctx;
        ok = exists ? UpdateOwnRow(&ctx, q, Node, base, root) : InsertFolderRow(&ctx, q, dir, &Node, base, root, nullptr);
        ok = RecomputeChildTotals(&ctx, q, Node, base, root) && ok;
        if (ok && !ctx.Failed) {
            ok = CommitCacheTransaction(q);
        } else {
            RollbackCacheTransaction(q);
            ok = false;
        }
    } catch (const std::exception&) {
        ok = false;
    }
    MemoryCache.Invalidate(Folder);
    return ok;
}

bool TDirectoryCache::ListWaveFolder(const std::string& Folder, TDirectoryNode& Node,
                                     std::vector<std::unique_ptr<TDirectoryNode>>* Subs, TWaveProgress& Progress) {
    const std::string& folder = Folder;
    Node.OwnSize = 0;
    Node.OwnCount = 0;
    std::set<std::string> seen;
    TSearchRec sr;
    // Only an empty or vanished folder lists as nothing: one that cannot be
    // read would otherwise lose the rows of the folders it holds.
    // Listed in UTF-8, the form of the cache's keys: in ANSI a name outside
    // the code page would come back with "?" for its characters.
    const int32_t first = FindFirst(folder + "*.*", faAnyFile | faDirectory, sr, true);
    int32_t last = static_cast<int32_t>(ERROR_NO_MORE_FILES);
    if (first == 0) {
        do {
            // Links are neither counted nor followed: a link to an ancestor
            // would loop, and one into another tree would count it twice.
            if (sr.Attr & faSymLink) continue;
            if (sr.Attr & faDirectory) {
                Progress.AddFile();
                if (Subs && IsWalkableName(sr.Name) && seen.insert(Lower(sr.Name)).second)
                    Subs->push_back(std::make_unique<TDirectoryNode>(sr.Name));
            } else if (IsLegacyNumberFileName(sr.Name)) {
                // The legacy number files go once the folder is written;
                // counting them would leave the numbers too high.
            } else if (IsTempCopyFileName(sr.Name)) {
                // Delivery's temporary files: never counted; a stale one is
                // removed.
                if (sr.Time != 0 && FileDateToDateTimeSafe(sr.Time) < CacheNow() - 1.0)
                    DeleteFileByName(folder + sr.Name, true);
            } else {
                Node.OwnSize += sr.Size;
                ++Node.OwnCount;
                Progress.AddFile();
            }
            if (WaveSynchronizer) {
                WaveSynchronizer->Lock();
                WaveSynchronizer->Progres.TotalFiles = Progress.TotalFiles;
                WaveSynchronizer->Unlock();
            }
        } while ((last = FindNext(sr)) == 0);
        FindClose(sr);
    }
    if (Subs)
        std::sort(Subs->begin(), Subs->end(),
                  [](const std::unique_ptr<TDirectoryNode>& A, const std::unique_ptr<TDirectoryNode>& B) {
                      return AnsiCompareText(A->Name, B->Name) < 0;
                  });
    if (first == 0) return last == static_cast<int32_t>(ERROR_NO_MORE_FILES);
    return first == static_cast<int32_t>(ERROR_FILE_NOT_FOUND) || first == static_cast<int32_t>(ERROR_PATH_NOT_FOUND);
}

// The IMAP service rereads a folder the wave listed where it keeps an index.
// That rewrites flagsext.dat, a tracked write whose size change goes through
// the write cache: queued before the folder is listed, it could be counted
// by the listing and again by the change; queued after the listing but
// written before the folder's row, the row would overwrite it. Queued once
// the row holds the listing's numbers, the change adds to them.
namespace {
// The queue takes ANSI paths; a folder outside the code page is not one the
// IMAP service can name.
void QueueWaveFolder(const std::string& Folder) {
    std::string ansi;
    if (AnsiFormOf(Folder, ansi)) QueueIMAPFolderUpdate(ansi + "*", /*DoCheck=*/true);
}
} // namespace

namespace {
// The write cache's own key of a folder ("<root id>;<relative path>"), empty
// for a folder outside the cache's roots.
std::string WaveOwnKey(const std::string& Folder) {
    std::string base, dir;
    int32_t root = 0;
    if (!TDirectoryCache::AnalyzeFolder(Folder, base, root, dir)) return {};
    std::string key = std::to_string(root) + ";";
    AppendComposedPath(key, base, dir);
    return key;
}
} // namespace

// A wave lists a folder and writes its row later, while changes keep being
// queued and flushed. Counts queued before the listing are flushed first (the
// listing then holds them, and the row is written over them); counts flushed
// between the listing and the row are noted (WaveListed) and added to the
// listing's numbers when the row is written. Counts flushed after the row add
// to it as to any row.
bool TDirectoryCache::ListForWave(const std::string& Folder, TDirectoryNode& Node,
                                  std::vector<std::unique_ptr<TDirectoryNode>>* Subs, TWaveProgress& Progress) {
    bool listed;
    {
        TSectionGuard hold(WriteCacheFlushCS);
        ProcessWriteCache(true);
        listed = ListWaveFolder(Folder, Node, Subs, Progress);
        if (const std::string key = WaveOwnKey(Folder); listed && !key.empty()) WaveListed[key] = TWriteCache::TItem();
    }
    if (const auto hook = WaveListedHook.load(); hook && listed) hook(Folder);
    return listed;
}

TWriteCache::TItem TDirectoryCache::TakeWaveListed(const std::string& Key) {
    TSectionGuard hold(WriteCacheFlushCS);
    const auto it = WaveListed.find(Key);
    if (it == WaveListed.end()) return {};
    const TWriteCache::TItem item = it->second;
    WaveListed.erase(it);
    return item;
}

bool TDirectoryCache::ScanFolderWave(const std::string& Folder, TDirectoryNode& Node, const std::string& ResumePath,
                                     bool InsideBlackHole, TWaveProgress& Progress) {
    const std::string prefix = "Directory cache error - wave processing interrupted- ";
    Node.OwnSize = 0;
    Node.OwnCount = 0;
    Node.DetectWrapper(Folder);
    if (!EnsureDatabase()) {
        DirectoryCacheLog(prefix + "initialization Error" + Folder, 2);
        return false;
    }
    std::string folder = NormalizeCachePath(Folder);
    NormalizePathSeparators(folder);
    if (folder.size() > MaxWavePath) {
        const std::string line = prefix + "long path detected - possibility of a loop:" + folder;
        WriteErrorLog(line);
        DirectoryCacheLog(line, 2);
        return false;
    }
    bool result = true;
    if (WaveSynchronizer) {
        WaveSynchronizer->Lock();
        Progress.WaveSafeCount = WaveSynchronizer->Progres.WaveSafeCount;
        Progress.WaveSleep = WaveSynchronizer->Progres.WaveSleep;
        WaveSynchronizer->Unlock();
    }
    const bool hole = InsideBlackHole || IsHolePath(folder, false);
    // The folder is queued for the IMAP service by whoever writes its row
    // (QueueWaveFolder).
    std::vector<std::unique_ptr<TDirectoryNode>> subs;
    if (!ListForWave(folder, Node, &subs, Progress)) {
        DirectoryCacheLog(prefix + "folder cannot be listed:" + folder, 2);
        return false;
    }
    const int64_t savedDepth = Progress.CurrentDepth;
    const int64_t n = static_cast<int64_t>(subs.size());
    Progress.CurrentDepth = n > 0 && savedDepth > MaxWaveDepthProduct / n ? MaxWaveDepthProduct : savedDepth * n;
    const int32_t base = Progress.Percentage;
    bool stopped = false;
    // The subfolders listed here, queued once this folder's list is written.
    std::vector<bool> listed(subs.size(), false);
    // The folders listed so far are queued even when an exception ends the
    // wave here: the wave scheduled again in its place may not reach them
    // before the IMAP service needs them.
    const auto queueListed = [&] {
        for (size_t i = 0; i < subs.size(); ++i)
            if (listed[i]) QueueWaveFolder(folder + subs[i]->Name + "\\");
    };
    try {
        for (size_t i = 0; i < subs.size(); ++i) {
            const std::string child = folder + subs[i]->Name + "\\";
            if (!ResumePath.empty() && !PathStartsWith(child, ResumePath, true, false) &&
                CompareFolderPaths(child, ResumePath) <= 0) {
                // Completed by the interrupted wave, which wrote everything below
                // it; its own row is written with this folder's list only, so
                // its own files are counted again (not its subfolders). It is
                // queued here too: the interrupted wave queued it only once this
                // folder's list was written, which it may not have reached.
                listed[i] = true;
                subs[i]->DetectWrapper(child);
                if (!ListForWave(child, *subs[i], nullptr, Progress)) {
                    DirectoryCacheLog(prefix + "folder cannot be listed:" + child, 2);
                    result = false;
                }
                if (hole) {
                    subs[i]->OwnSize = 0;
                    subs[i]->OwnCount = 0;
                }
            } else {
                // A stop request ends the wave between folders; the folder that
                // was not reached is not recorded as completed.
                if (WaveStopRequested) {
                    stopped = true;
                    result = false;
                    break;
                }
                // Marked first: a scan that an exception ends has listed it too.
                listed[i] = true;
                result = ScanFolderWave(child, *subs[i], ResumePath, hole, Progress) && result;
                if (WaveStopRequested) {
                    stopped = true;
                    result = false;
                    break;
                }
            }
            Progress.AddDir(base, static_cast<int32_t>(i + 1), child);
            if (WaveSynchronizer) {
                WaveSynchronizer->Lock();
                WaveSynchronizer->Progres.Percentage = Progress.Percentage;
                WaveSynchronizer->Progres.LastPath = Progress.LastPath;
                WaveSynchronizer->Progres.TotalDirs = Progress.TotalDirs;
                WaveSynchronizer->Unlock();
            }
        }
        Progress.CurrentDepth = savedDepth;
        if (result && !stopped) {
            TDBThreadSessionGuard session;
            if (!UpdateList(folder, subs, true)) {
                DirectoryCacheLog(prefix + "could not update directory list:" + folder, 2);
                result = false;
            }
        }
    } catch (...) {
        Progress.CurrentDepth = savedDepth;
        queueListed();
        throw;
    }
    queueListed();
    if (result)
        for (const auto& s : subs) DeleteLegacyFiles(folder + s->Name + "\\");
    if (hole) {
        Node.OwnSize = 0;
        Node.OwnCount = 0;
    }
    return result;
}

bool TDirectoryCache::DoWave(std::string_view FPath, int32_t WaveSafeCount, int32_t WaveSleep,
                             std::string_view LastPath) {
    if (!EnsureDatabase()) return false;
    const std::string path = NormalizeCachePath(FPath);
    if (!DirExistsByName(path, true)) return false;
    // Deltas queued before the listing are written first, so the wave's
    // absolute numbers are not added to again later.
    ProcessWriteCache(true);
    bool result = false;
    bool stopped = false;
    {
        TDirectoryNode node("");
        TWaveProgress progress(this, path, WaveSleep, WaveSafeCount, true);
        std::string resume(LastPath);
        if (!resume.empty() && !PathStartsWith(path, resume, false, false)) resume.clear();
        try {
            result = ScanFolderWave(path, node, resume, false, progress);
        } catch (const std::exception& e) {
            LogLine(ltError, "SYSTEM", std::string("Directory Cache: DoWave:") + e.what() + " ", 1, 0);
            result = false;
        }
        stopped = WaveStopRequested;
        if (stopped) progress.Abandon();
        if (result && !stopped) {
            TDBThreadSessionGuard session;
            TSectionGuard hold(WriteCacheFlushCS);
            const TWriteCache::TItem flushed = TakeWaveListed(WaveOwnKey(path));
            node.OwnSize += flushed.Size;
            node.OwnCount += flushed.Count;
            if (!SetFolderInfo(path, node)) {
                DirectoryCacheLog("Directory cache error - wave processing interrupted- Directory info could not be set" +
                                      path,
                                  2);
                result = false;
            }
        }
        if (result && !stopped) DeleteLegacyFiles(path);
        QueueWaveFolder(path);
    }
    {
        TSectionGuard guard(MemoryCache.CS);
        MemoryCache.Purge(true);
    }
    if (!result && !stopped) ScheduleWave(path);
    return result && !stopped;
}

void TDirectoryCache::DoInitialWave(int32_t WaveModeSafeCount, int32_t WaveModeSleep) {
    if (ScanWavesForbidden || !EnsureDatabase()) return;
    TWaveProgress last;
    const bool found = ReadUnfinishedJournal(last, true);
    std::string resume;
    int32_t r = 0;
    if (found) {
        resume = last.LastPath;
        std::string b, d;
        AnalyzeFolder(resume, b, r, d);
    }
    std::vector<std::string> roots;
    if (r <= 1 && !MailSettings().MailRoot.View().empty())
        roots.push_back(CachePathOf(MailSettings().MailRoot.View(), false));
    if (MailSettings().ArchiveEnabled && r <= 2 && !GetArchivePath().empty())
        roots.push_back(CachePathOf(GetArchivePath(), false));
    for (const TExternalDirEntry& e : GetExternalDirs())
        if (e.Id >= r) roots.push_back(CachePathOf(NormalizeCachePath(e.Path), false));
    for (const std::string& root : roots) {
        if (WaveStopRequested) break;
        DoWave(root, WaveModeSafeCount, WaveModeSleep, resume);
    }
}

// ---- Scan thread ----

namespace {
std::atomic<uint16_t> FixedWavePause{0};
std::atomic<uint16_t> FixedWaveCount{0};
std::mutex WaveScheduleLock;
std::unique_ptr<TSchedule> WaveSchedule;

void LogBoth(TLogType Kind, const std::string& Line) {
    LogLine(Kind, "SYSTEM", Line, 2, 0);
    DirectoryCacheLog(Line, 2);
}
} // namespace

void SetFixedWaveSpeed(uint16_t Pause, uint16_t Count) {
    FixedWavePause = Pause;
    FixedWaveCount = Count;
}

void SetWaveSchedule(const TSchedule* Schedule) {
    std::lock_guard<std::mutex> lock(WaveScheduleLock);
    WaveSchedule = Schedule ? std::make_unique<TSchedule>(*Schedule) : nullptr;
}

void SetScanWavesForbidden(bool Forbidden) { ScanWavesForbidden = Forbidden; }

void ReduceWaveWorkList(const std::vector<std::string>& Paths, std::vector<std::string>& ToDo,
                        std::vector<std::string>& Done) {
    for (const std::string& p : Paths) {
        bool covered = false;
        for (size_t i = ToDo.size(); i-- > 0;)
            if (PathStartsWith(ToDo[i], p, false, false)) {
                covered = true;
                break;
            }
        if (covered) {
            Done.push_back(p);
            continue;
        }
        for (size_t i = ToDo.size(); i-- > 0;)
            if (p.empty() || PathStartsWith(p, ToDo[i], false, false)) {
                Done.push_back(ToDo[i]);
                ToDo.erase(ToDo.begin() + static_cast<std::ptrdiff_t>(i));
            }
        ToDo.push_back(p);
    }
}

void ComputeSpeedParams(int64_t FCount, int32_t& WaveModeSafeCount, int32_t& WaveModeSleep) {
    constexpr double HalfDay = 43200000.0;
    const double count = static_cast<double>(std::max<int64_t>(FCount, 2000000));
    int32_t pause = 5;
    const double per = 4.0 * pause * count / HalfDay;
    double safe;
    if (per >= 1) {
        safe = std::nearbyint(per);
    } else {
        safe = 1;
        pause = static_cast<int32_t>(std::nearbyint(HalfDay / (4.0 * count)));
    }
    WaveModeSafeCount = static_cast<int32_t>(std::clamp(safe, 1.0, 200.0));
    WaveModeSleep = std::clamp(pause, 5, 100);
}

// The background thread of the cache: works through its list of folders
// (an empty line: every root), resuming the first after LastPath.
class TDiskCacheThread : public TSafeThread {
public:
    TDiskCacheThread(TDirectoryCache* Cache, std::vector<std::string> Paths, std::string LastPath_)
        : TSafeThread(false), FCache(Cache), BasePaths(std::move(Paths)), LastPath(std::move(LastPath_)) {}

protected:
    void Execute() override {
        try {
            Work();
        } catch (const std::exception& e) {
            LogBoth(ltError, std::string("Directory cache - scan thread: ") + e.what());
        }
    }
    // Running is cleared here rather than at the end of Execute: a stop that
    // comes before the thread has begun skips Execute, and Running would
    // stay set for good, so no later check could start a thread.
    void NotifyTerminate() override {
        {
            TSectionGuard guard(FCache->CS);
            FCache->Running = false;
        }
        TSafeThread::NotifyTerminate();
    }

private:
    void Wave(const std::string& Path, int32_t Count, int32_t Pause, bool& Ok) {
        if (FCache->WaveStopRequested) {
            Ok = false;
            return;
        }
        Ok = FCache->DoWave(Path, Count, Pause, LastPath) && Ok;
    }

    void Work() {
        // The waves need the cache's own database only; the accounts'
        // database provider matters to none of them.
        if (!FCache->EnsureDatabase()) return;
        std::vector<std::string> toDo, done;
        ReduceWaveWorkList(BasePaths, toDo, done);
        {
            TDBThreadSessionGuard session;
            FCache->DeleteScheduleRows(done);
        }
        done.clear();
        for (const std::string& p : toDo) {
            if (FCache->WaveStopRequested || IsTerminated()) break;
            int32_t count = FixedWaveCount, pause = FixedWavePause;
            if (count == 0 || pause == 0) ComputeSpeedParams(FCache->GetTotalFilesCount(), count, pause);
            const std::string label = p.empty() ? std::string(" ALL ") : " " + p;
            LogBoth(ltControl, SafeFormat("Directory cache - Start count=%u sleep=%u", {count, pause}) + label);
            bool ok = true;
            if (!p.empty()) {
                if (InStorage(p) && DirExistsByName(p, true)) Wave(p, count, pause, ok);
            } else {
                if (!MailSettings().MailRoot.View().empty())
                    Wave(CachePathOf(MailSettings().MailRoot.View(), false), count, pause, ok);
                if (MailSettings().ArchiveEnabled && !GetArchivePath().empty())
                    Wave(CachePathOf(GetArchivePath(), false), count, pause, ok);
                for (const TExternalDirEntry& e : GetExternalDirs())
                    Wave(CachePathOf(NormalizeCachePath(e.Path), false), count, pause, ok);
                // A wave of all roots is not repeated before the schedule is
                // due again, whatever its result.
                ok = true;
            }
            if (FCache->WaveStopRequested) break;
            // A failed wave keeps its row (it has scheduled its folder again).
            if (ok) done.push_back(p);
            LogBoth(ltControl, "Directory cache - End" + label);
        }
        TDBThreadSessionGuard session;
        FCache->DeleteScheduleRows(done);
    }

    TDirectoryCache* FCache;
    std::vector<std::string> BasePaths;
    std::string LastPath;
};

int64_t TDirectoryCache::GetTotalFilesCount() {
    std::vector<std::string> roots;
    if (!MailSettings().MailRoot.View().empty()) roots.push_back(CachePathOf(MailSettings().MailRoot.View(), false));
    if (MailSettings().ArchiveEnabled && !GetArchivePath().empty())
        roots.push_back(CachePathOf(GetArchivePath(), false));
    for (const TExternalDirEntry& e : GetExternalDirs())
        roots.push_back(CachePathOf(NormalizeCachePath(e.Path), false));
    int64_t total = 0;
    for (const std::string& r : roots) {
        int64_t size = 0, count = 0;
        GetDirectoryStats(r, size, count, true);
        total += count;
    }
    return total;
}

bool TDirectoryCache::IsRunning() {
    TSectionGuard guard(CS);
    return Running;
}

void TDirectoryCache::CheckDiskCache() {
    uint64_t stops;
    {
        TSectionGuard threadGuard(ScanThreadCS);
        if (WaveStopRequested) return;
        stops = StopCount;
    }
    if (ScanWavesForbidden || !EnsureDatabase()) return;
    {
        // Tested and set in one step: two callers at once would otherwise
        // both see no thread and start one each.
        TSectionGuard guard(CS);
        if (Running) return;
        Running = true;
    }
    if (auto hook = ScanCheckHook.load()) hook(*this);
    std::vector<std::string> work;
    std::string resume;
    try {
        bool found = false;
        if (FirstRun) {
            TWaveProgress last;
            found = ReadUnfinishedJournal(last, true);
            FirstRun = false;
            if (found) {
                work.push_back(last.Path);
                resume = last.LastPath;
            }
        }
        if (!found) {
            TDBThreadSessionGuard session;
            ReadScheduleList(work);
        }
        if (work.empty()) {
            std::lock_guard<std::mutex> lock(WaveScheduleLock);
            if (WaveSchedule && IsScheduleDue(LastSchedule, *WaveSchedule)) {
                // The start of a scheduled full wave is its last run.
                LastSchedule = Now();
                work.emplace_back();
            }
        }
        if (!work.empty()) {
            // The previous thread has finished (Running was clear); it is
            // reaped before the next one starts.
            TSectionGuard threadGuard(ScanThreadCS);
            ScanThread.reset();
            // A stop that came while the work was read starts nothing: once
            // it has returned the library may go. It counts itself under
            // ScanThreadCS, so one of the two sees the other.
            if (!WaveStopRequested && StopCount == stops) {
                ScanThread = {NewSafeThread<TDiskCacheThread>(this, std::move(work), resume),
                              [](TDiskCacheThread* T) { T->Destroy(); }};
                return;
            }
        }
    } catch (const std::exception& e) {
        DirectoryCacheLog(std::string("Directory cache - scan thread not started: ") + e.what(), 2);
    }
    TSectionGuard guard(CS);
    Running = false;
}

void TDirectoryCache::WaitForScanThread() {
    TSectionGuard guard(ScanThreadCS);
    if (ScanThread) ScanThread->WaitFor();
}

void TDirectoryCache::RequestWaveStop(bool Stop) {
    TSectionGuard guard(ScanThreadCS);
    WaveHeld = Stop;
    WaveStopRequested = Stop || StopsUnderWay > 0;
}

void TDirectoryCache::StopScanThread() {
    std::unique_ptr<TDiskCacheThread, void (*)(TDiskCacheThread*)> thread{nullptr, nullptr};
    {
        TSectionGuard guard(ScanThreadCS);
        WaveStopRequested = true;
        ++StopsUnderWay;
        ++StopCount;
        thread = std::move(ScanThread);
        if (thread && ThreadStopsWaiting++ == 0) ThreadStopsDone.ResetEvent();
    }
    if (auto hook = ScanThreadStopHook.load()) hook(*this);
    // Destroy terminates the thread and waits for it; its wave stops at the
    // next folder.
    if (thread) {
        thread.reset();
        TSectionGuard guard(ScanThreadCS);
        if (--ThreadStopsWaiting == 0) ThreadStopsDone.SetEvent();
    }
    // A stop that came while another one waited for the thread found none to
    // take; it must not return before that thread has ended either.
    ThreadStopsDone.WaitFor(INFINITE);
    // Later checks may start waves again (the stop was sticky before, so a
    // server started again in the same process had none); the checks under
    // way are kept off by the count. A hold asked for meanwhile stays, and
    // so does the flag while another stop still waits.
    TSectionGuard guard(ScanThreadCS);
    --StopsUnderWay;
    WaveStopRequested = WaveHeld || StopsUnderWay > 0;
}

// ---- Unit ----

TDirectoryCache* DirectoryCache() { return CacheInstance; }

void InitDirectoryCacheUnit() {
    if (CacheInstance) return;
    CacheInstance = new TDirectoryCache();
    SetAccountChangeJournal(std::make_shared<TCacheJournal>());
    SetFolderSizeSource(FolderSizeFromCache);
    // Files and folders the runtime writes reach the cache.
    InstallMailStoreHooks(true);
}

void FiniDirectoryCacheUnit() {
    // Held before the stop: a check between the stop and the delete below
    // would otherwise start a scan thread again.
    if (CacheInstance) {
        CacheInstance->RequestWaveStop(true);
        CacheInstance->StopScanThread();
    }
    // The scan thread queues IMAP updates, and the queue's last writes reach
    // the cache through the hooks: the queue ends between the two.
    StopIMAPUpdateQueue();
    InstallMailStoreHooks(false);
    if (CacheInstance) CacheInstance->FlushQueues();
    SetFolderSizeSource(nullptr);
    if (std::dynamic_pointer_cast<TCacheJournal>(GetAccountChangeJournal())) SetAccountChangeJournal(nullptr);
    delete CacheInstance;
    CacheInstance = nullptr;
}

// ---- External folders ----

namespace {

// A mailbox path that an external folder would have to cover.
bool IsOutsideUserPath(std::string_view Path) { return IsAbsolutePath(Path) && !IsInStoragePath(Path); }

int32_t PerMille(int64_t Done, int64_t Total) {
    return static_cast<int32_t>(std::nearbyint(static_cast<double>(Done) * 1000.0 / static_cast<double>(Total)));
}

} // namespace

void TDirectoryCache::AnalyzeUserPaths(TAnsiStringList& List) {
    if (WaveSynchronizer) {
        WaveSynchronizer->Lock();
        WaveSynchronizer->Progres.Percentage = 0;
        WaveSynchronizer->Progres.TotalFiles = 0;
        WaveSynchronizer->Progres.TotalDirs = 0;
        WaveSynchronizer->Unlock();
    }
    if (MailSettings().AccountStorageMode != 2) {
        CollectUserPathsFromFiles(List);
        return;
    }
    TStandaloneQuery q(GetAccountsDBConnection());
    if (!q.Query) return;
    try {
        q.Query->SQL().SetText("Select Count(U_MailboxPath) as cnt from users where U_Type=0");
        q.Query->Open();
        const int64_t total = q.Query->Eof() ? 0 : q.Query->FieldByName("cnt").AsLargeInt();
        q.Query->Close();
        q.Query->SQL().SetText("Select U_MailboxPath from users where U_Type=0");
        q.Query->Open();
        int64_t row = 0;
        while (!q.Query->Eof()) {
            ++row;
            const std::string path = q.Query->FieldByName("u_mailboxpath").AsString();
            if (IsOutsideUserPath(path)) List.Add(path);
            // Rows added since the count are counted, but never past 100%
            // nor divided by a count of 0.
            if (row % 100 == 0 && WaveSynchronizer) {
                WaveSynchronizer->Lock();
                WaveSynchronizer->Progres.Percentage = total > 0 ? PerMille(std::min(row, total), total) : 1000;
                WaveSynchronizer->Progres.TotalFiles = row;
                WaveSynchronizer->Unlock();
            }
            q.Query->Next();
        }
        q.Query->Close();
    } catch (const std::exception& E) {
        WriteErrorLog(std::string("AnalyzeUserPaths: ") + E.what());
    }
}

void TDirectoryCache::CollectUserPathsFromFiles(TAnsiStringList& List) {
    const int32_t domains = GetDomainCount();
    auto search = std::make_unique<TAccountSearch>();
    for (int32_t i = 0; i < domains; ++i) {
        int64_t records = 0;
        if (AccountFindInit(GetDomainName(i), *search, "U_Type = 0", 0, /*ProviderOption=*/false, 0,
                            /*UseCache=*/true)) {
            while (!AccountFindNext(*search)) {
                ++records;
                if (search->Setting.Attribute != aaUser) continue;
                const std::string path(search->Setting.MailBoxPath.View());
                if (IsOutsideUserPath(path)) List.Add(path);
            }
            AccountFindDone(*search);
        }
        if (WaveSynchronizer) {
            WaveSynchronizer->Lock();
            WaveSynchronizer->Progres.Percentage = PerMille(i + 1, domains);
            ++WaveSynchronizer->Progres.TotalDirs;
            WaveSynchronizer->Progres.TotalFiles += records;
            WaveSynchronizer->Unlock();
        }
    }
}

void TDirectoryCache::SuggestExternalDirs(const TAnsiStringList& List, TAnsiStringList& ExtDirs) {
    ExtDirs.Clear();
    ExtDirs.SetSorted(true);
    for (int32_t i = 0; i < List.Count(); ++i) {
        std::string parent, grandParent;
        ExtractParentFolder(List[i], parent);
        ExtractParentFolder(parent, grandParent);
        if (!grandParent.empty() && ExtDirs.IndexOf(grandParent) < 0) ExtDirs.Add(grandParent);
    }
}

void TDirectoryCache::FilterUserPaths(TAnsiStringList& List, const TAnsiStringList& ExtDirs) {
    for (int32_t i = List.Count(); i-- > 0;)
        for (int32_t d = 0; d < ExtDirs.Count(); ++d)
            if (PathStartsWith(ExtDirs[d], List[i], false, false)) {
                List.Delete(i);
                break;
            }
}

} // namespace corvane
