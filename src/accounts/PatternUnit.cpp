/*
 * Matches addresses against pattern lists and expands group names into their members. A match
 * starts in MatchGroupPattern, which builds a request and a visited list; MatchIn walks the lines
 * of one file or group, MatchLine tests each, and a nested group or include leads back into
 * MatchIn. Expansion walks the same blocks of groups.dat. The cache map is shared between threads:
 * its lock is held while an item is looked up or loaded, not while lines are matched, so a counted
 * reference keeps the item alive meanwhile. FiniPatternUnit must unhook the runtime before it
 * clears the cache.
 */
#include "accounts/PatternUnit.h"

#include <algorithm>
#include <cstring>

#include "lib/FileUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/Wildcards.h"
#include "net/SocketsUnit.h"
#include "net/WinsockExtras.h"
#include "platform/Collation.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"
#include "runtime/HostLists.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

constexpr uint8_t PatternCacheLock = 3;

// Lower-cased path to its item; the cache owns one reference of each.
std::unordered_map<std::string, TPatternItem*>* PatternCache = nullptr;

// Gives the lock back on every way out of a scope, including an exception thrown while a file is
// being read.
class TPatternCacheGuard {
public:
    TPatternCacheGuard() { ThreadLock(PatternCacheLock, "PatternUnit_297"); }
    ~TPatternCacheGuard() { ThreadUnlock(PatternCacheLock); }
};

// Moves the 26 ASCII letters only, as 'Q' (81) to 'q' (113); bytes from 128 up stay as they are.
// Cache keys, group names and visited keys all fold this way, so both sides of a compare must go
// through it.
char AsciiLower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }

std::string AsciiLowerCase(std::string_view S) {
    std::string r(S);
    for (char& c : r) c = AsciiLower(c);
    return r;
}

// A line as groups.dat and pattern files hold it: trimmed, comments removed.
std::string CleanLine(std::string_view Raw) {
    const std::string_view t = TrimView(Raw);
    if (t.empty()) return std::string();
    // The second trim drops the blanks that stood between a pattern and its removed comment; left
    // in place they would spoil the exact compares made on the line later.
    return Trim(StripComments(t, 0));
}

// "{}" passes here as well; MatchLine turns it down when it finds no name between the braces.
bool IsIncludeLine(std::string_view Line) {
    return !Line.empty() && Line[0] == '{' && Line.find('}') != std::string_view::npos;
}

// The first kind that fits wins, so a line that reads as an address or a group reference is not
// tried as a wildcard mask. Whatever fits nothing else is a mask, which makes every non-empty line
// testable.
TPatternItem::TLineInfo ClassifyLine(std::string_view Line) {
    using K = TPatternItem::TLineKind;
    TPatternItem::TLineInfo info;
    if (Line.empty()) info.Kind = K::Empty;
    else if (IsIPAddressMask(Line)) info.Kind = K::IP;
    else if (IsGroupReference(Line)) info.Kind = K::Group;
    else if (IsIncludeLine(Line)) info.Kind = K::Include;
    else info.Kind = K::Mask;
    info.HasAt = Line.find('@') != std::string_view::npos;
    info.Wild = HasWildcards(Line);
    // Without a NUL, find gives npos, the largest size_t, so the minimum is the line's length: 11
    // for an 11-character line.
    info.MaskLength = static_cast<uint32_t>(std::min(Line.find('\0'), Line.size()));
    return info;
}

std::string_view UpToNul(std::string_view Text) { return Text.substr(0, Text.find('\0')); }

std::string GroupsFilePath() { return GetConfigPath() + "groups.dat"; }

// Holds one reference of an item for a scope.
class TPatternRef {
public:
    // The load may answer null, so users test the reference before going through it; the
    // destructor passes null on to ReleasePatternList, which accepts it. Copying is barred because
    // two copies would release one reference twice.
    explicit TPatternRef(std::string_view Path) : FItem(LoadPatternList(Path)) {}
    ~TPatternRef() { ReleasePatternList(FItem); }
    TPatternRef(const TPatternRef&) = delete;
    TPatternRef& operator=(const TPatternRef&) = delete;
    TPatternItem* operator->() const { return FItem; }
    explicit operator bool() const { return FItem != nullptr; }

private:
    TPatternItem* FItem;
};

// Groups and files already followed in one top-level call.
using TVisited = std::vector<std::string>;

// True only the first time a key is seen. Keys carry "g" or "f" in front, so a group and a file of
// the same name stay apart. Marks are not taken back after a group is done: a match would have
// ended the whole call, so a second visit could only fail again.
bool MarkVisited(TVisited& Visited, std::string Key) {
    if (std::find(Visited.begin(), Visited.end(), Key) != Visited.end()) return false;
    Visited.push_back(std::move(Key));
    return true;
}

// Group must come in lower case, since header lines are folded before the compare. Each nesting
// level holds its own reference of the item, so the lines stay valid even if the cache replaces
// the file's item in between.
void ExpandGroupInto(std::string_view Group, char Separator, TVisited& Visited, std::string& Result) {
    TPatternRef item(GroupsFilePath());
    if (!item) return;
    bool blockStart = true;
    bool inGroup = false;
    std::string collected;
    for (const std::string& line : item->List) {
        if (line.empty()) {
            inGroup = false;
            blockStart = true;
            continue;
        }
        // Only the first line of a block can be its header. The same text further down a block is
        // a reference to a group, not the start of one.
        if (blockStart && AsciiLowerCase(line) == Group) {
            inGroup = true;
            blockStart = false;
            continue;
        }
        if (inGroup) {
            if (IsGroupReference(line)) {
                std::string nested = AsciiLowerCase(line);
                // Nested members go into the same collected text at the place of the reference.
                // With "[a]" listing x and "[b]", and "[b]" listing y, expanding "[a]" with ","
                // gives "x,y,".
                if (nested != Group && MarkVisited(Visited, "g" + nested))
                    ExpandGroupInto(nested, Separator, Visited, collected);
            } else {
                collected += line;
                collected += Separator;
            }
        }
        // Usually reached on the header of the next block: once something is collected, a block
        // under another name ends the scan. While nothing is collected, the search goes on for a
        // further block of this name.
        if (!collected.empty() && !inGroup) break;
        blockStart = false;
    }
    Result += collected;
}

// Holds views, not copies, so the strings behind Value and AltValue must outlive the request. The
// requests MatchLine builds for nested lists view the same strings.
struct TMatchRequest {
    TMatchRequest(std::string_view AValue, std::string_view AAltValue, bool ASubstringMode, bool ACaseSensitive,
                  bool AWholeWord)
        : Value(AValue), AltValue(AAltValue), SubstringMode(ASubstringMode), CaseSensitive(ACaseSensitive),
          WholeWord(AWholeWord) {
        // Masks see the value cut to 255 characters, and its domain part when
        // the mask holds no "@"; wildcard masks see both up to a NUL.
        Whole = Value.substr(0, 255);
        const size_t at = Whole.find('@');
        Domain = at == std::string_view::npos ? Whole : Whole.substr(at + 1);
        WholeCut = UpToNul(Whole);
        DomainCut = UpToNul(Domain);
    }
    std::string_view Value;
    std::string_view AltValue;
    bool SubstringMode;
    bool CaseSensitive;
    bool WholeWord;
    std::string_view Whole, Domain, WholeCut, DomainCut;
};

bool MatchIn(const TMatchRequest& R, const std::string& GroupOrFile, bool IsFile, TVisited& Visited);

// Info must be the entry computed from this same Line, because MaskLength is applied to its bytes
// unchecked.
bool MatchLine(const TMatchRequest& R, const std::string& Line, const TPatternItem::TLineInfo& Info,
               const std::string& GroupOrFile, bool IsFile, TVisited& Visited) {
    using K = TPatternItem::TLineKind;
    // In this mode references and includes are tested as plain text and not followed. The search
    // sees the full Value, not the 255-character cut.
    if (R.SubstringMode)
        return SearchString(Line, R.Value, 0, 0, R.WholeWord, !R.CaseSensitive) > 0;
    switch (Info.Kind) {
    case K::Empty:
        return false;
    case K::IP: {
        // An IP line can only match a value that is itself an address. This lets a caller pass a
        // mail address as Value and the peer's IP as AltValue, and have both tested in one walk
        // over the list.
        const std::string_view candidate = R.AltValue.empty() ? R.Value : R.AltValue;
        return IsIPAddressMask(candidate) && IsRelayAllowed(candidate, Line, /*UseRelayFile=*/false);
    }
    case K::Group: {
        std::string group = AsciiLowerCase(Line);
        if (!IsFile && group == GroupOrFile) return false;
        if (!MarkVisited(Visited, "g" + group)) return false;
        // The three mode flags can be false here, since substring mode has already returned above
        // and the other two matter only in that mode.
        return MatchIn(TMatchRequest(R.Value, R.AltValue, false, false, false), group, false, Visited);
    }
    case K::Include: {
        const size_t open = Line.find('{');
        const size_t close = Line.find('}');
        // Line starts with "{", so open is 0 and "{}" gives close 1, which is refused. For
        // "{a.dat}" close is 6 and the name is the 5 characters from 1 on.
        if (close <= open + 1) return false;
        std::string file = Line.substr(open + 1, close - open - 1);
        if (!IsAbsolutePath(file)) file = GetConfigPath() + file;
        if (!FileExistsByName(file, false)) return false;
        if (!MarkVisited(Visited, "f" + AsciiLowerCase(file))) return false;
        return MatchIn(TMatchRequest(R.Value, R.AltValue, false, false, false), file, true, Visited);
    }
    case K::Mask: {
        if (!Info.Wild) return (Info.HasAt ? R.Whole : R.Domain) == Line;
        const std::string_view text = Info.HasAt ? R.WholeCut : R.DomainCut;
        const std::string_view mask(Line.data(), Info.MaskLength);
        // A literal first character settles most lines of a long list at once.
        if (!mask.empty() && mask[0] != '*' && mask[0] != '?' && (text.empty() || text[0] != mask[0])) return false;
        return MatchMask(text, mask, true);
    }
    }
    return false;
}

// GroupOrFile is a path when IsFile is set, else a lower-cased group name looked up in groups.dat.
// Unlike the expansion, this reads every block headed by the name, until a line matches. The
// reference held here keeps line valid through nested matches.
bool MatchIn(const TMatchRequest& R, const std::string& GroupOrFile, bool IsFile, TVisited& Visited) {
    TPatternRef item(IsFile ? std::string_view(GroupOrFile) : std::string_view(GroupsFilePath()));
    if (!item) return false;
    const std::vector<std::string>& list = item->List;
    bool blockStart = true;
    // A pattern file has no headers: all its lines count from the start, and empty lines do not
    // switch matching off.
    bool inGroup = IsFile;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string& line = list[i];
        if (line.empty()) {
            if (!IsFile) {
                blockStart = true;
                inGroup = false;
            }
            continue;
        }
        if (!IsFile && blockStart) {
            blockStart = false;
            // The header only decides whether the block counts; it is not tested as a pattern
            // itself.
            inGroup = AsciiLowerCase(line) == GroupOrFile;
            continue;
        }
        if (inGroup && MatchLine(R, line, item->Info[i], GroupOrFile, IsFile, Visited)) return true;
    }
    return false;
}

} // namespace

// ---- TPatternItem ----

TPatternItem::TPatternItem() = default;

void TPatternItem::Retain() {
    std::lock_guard<std::mutex> lock(CS);
    ++RefCount;
}

// Reports the last release instead of deleting, because the mutex is a member and must be unlocked
// before the item is destroyed. An item with one holder stands at 2; eviction from the cache makes
// it 1, and the holder's release then makes it 0 and answers true.
bool TPatternItem::Release() {
    std::lock_guard<std::mutex> lock(CS);
    return --RefCount <= 0;
}

void TPatternItem::Preproc(const std::vector<std::string>& RawLines) {
    std::lock_guard<std::mutex> lock(CS);
    Hash.clear();
    ReverseHash.clear();
    if (RawLines.empty()) return;
    bool blockStart = true;
    std::string header;
    for (const std::string& raw : RawLines) {
        // Tests the raw line, so that a line which only becomes empty once its comment is removed
        // is skipped below without starting a new block.
        if (TrimView(raw).empty()) {
            blockStart = true;
            continue;
        }
        const std::string line = AsciiLowerCase(CleanLine(raw));
        if (line.empty()) continue;
        if (blockStart) {
            header = line;
            Hash[header];
            blockStart = false;
            continue;
        }
        Hash[header].push_back(line);
        ReverseHash[line].push_back(header);
    }
}

// If "[admins]" lists root and "[staff]" lists "[admins]", the value "Root" yields "[admins]" and
// then "[staff]". Headers already in Groups on entry are neither added again nor followed.
void TPatternItem::GetItemGroups(std::string_view Value, std::vector<std::string>& Groups) {
    std::lock_guard<std::mutex> lock(CS);
    // Depth first: a header's own groups come before the next header of the
    // same list. A stack of positions instead of recursion, so a long chain
    // of blocks cannot exhaust the thread's stack.
    struct TFrame {
        const std::vector<std::string>* List;
        size_t Next;
    };
    std::vector<TFrame> stack;
    // The stack keeps pointers into ReverseHash; they hold because the lock is kept and the map is
    // not changed during the walk.
    const auto enter = [&](const std::string& Item) {
        const auto it = ReverseHash.find(Item);
        if (it != ReverseHash.end()) stack.push_back({&it->second, 0});
    };
    enter(AsciiLowerCase(Value));
    while (!stack.empty()) {
        TFrame& frame = stack.back();
        if (frame.Next == frame.List->size()) {
            stack.pop_back();
            continue;
        }
        // The position moves on before enter is called, since a push may move the stack's storage
        // and leave frame dangling. header lives in the map and stays valid.
        const std::string& header = (*frame.List)[frame.Next++];
        // This check also ends cycles: two blocks listing each other add each header once and then
        // find nothing new.
        if (std::find(Groups.begin(), Groups.end(), header) != Groups.end()) continue;
        Groups.push_back(header);
        enter(header);
    }
}

// ---- Cache ----

TPatternItem* LoadPatternList(std::string_view FilePath) {
    TPatternCacheGuard lock;
    TPatternItem* item = nullptr;
    try {
        if (!PatternCache) PatternCache = new std::unordered_map<std::string, TPatternItem*>();
        const std::string key = AsciiLowerCase(FilePath);
        TFileTime written = 0;
        // The time is taken before the content is read, so an edit in between leaves an older
        // stamp on the item and the next call reloads. A missing file gets -1, which differs from
        // the real time once the file appears.
        const int64_t age = GetFileLastWriteTime(FilePath, false, written) ? static_cast<int64_t>(written) : -1;
        auto it = PatternCache->find(key);
        if (it != PatternCache->end() && it->second->TimeStamp != age) {
            TPatternItem* old = it->second;
            PatternCache->erase(it);
            // Only the cache's reference goes. Threads still matching against the old item keep
            // it, and the last of them deletes it.
            if (old->Release()) delete old;
            it = PatternCache->end();
        }
        if (it == PatternCache->end()) {
            auto fresh = std::make_unique<TPatternItem>();
            fresh->TimeStamp = age;
            std::string content;
            LoadFileToString(FilePath, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, content);
            std::vector<std::string> raw;
            if (!content.empty()) {
                size_t start = 0;
                for (;;) {
                    const size_t lf = content.find('\n', start);
                    // "a\nb" gives two lines, and "a\n" gives "a" and an empty one.
                    raw.emplace_back(content, start, lf == std::string::npos ? std::string::npos : lf - start);
                    if (lf == std::string::npos) break;
                    start = lf + 1;
                }
            }
            fresh->Preproc(raw);
            fresh->List.reserve(raw.size());
            fresh->Info.reserve(raw.size());
            for (const std::string& line : raw) {
                // Lines that turn out empty are kept, so that List and Info share one index;
                // MatchIn relies on this.
                fresh->List.push_back(CleanLine(line));
                fresh->Info.push_back(ClassifyLine(fresh->List.back()));
            }
            it = PatternCache->emplace(key, fresh.release()).first;
        }
        item = it->second;
        // The caller's reference is taken while the cache lock is still held. Otherwise another
        // thread could replace the item and delete it first.
        item->Retain();
    } catch (const std::exception&) {
        // An unreadable file reads as none; the caller treats it as empty.
    }
    return item;
}

void ReleasePatternList(TPatternItem* Item) {
    if (Item && Item->Release()) delete Item;
}

// Items still in use outlive this until their holders release them. A later load would simply
// build a new map.
void ClearPatternCache() {
    TPatternCacheGuard lock;
    if (!PatternCache) return;
    for (auto& entry : *PatternCache) ReleasePatternList(entry.second);
    delete PatternCache;
    PatternCache = nullptr;
}

// ---- Groups ----

std::string ExpandPatternGroup(std::string_view GroupName, char Separator) {
    std::string result;
    try {
        const std::string group = AsciiLowerCase(GroupName);
        // Starts with the group itself marked, so a reference back to it from a nested group adds
        // nothing.
        TVisited visited{"g" + group};
        ExpandGroupInto(group, Separator, visited, result);
    } catch (const std::exception&) {
        // What was collected so far stands.
    }
    return result;
}

std::string ExpandListGroups(std::string_view List, char Separator) {
    if (List.find('[') == std::string_view::npos) return std::string(List);
    std::string result;
    size_t start = 0;
    while (start <= List.size()) {
        size_t end = List.find(Separator, start);
        if (end == std::string_view::npos) end = List.size();
        const std::string_view item = TrimView(List.substr(start, end - start));
        if (!item.empty()) {
            // Text from a ";" on is ignored only for telling and naming a group; any other item is
            // copied whole.
            const std::string_view head = item.substr(0, item.find(';'));
            if (IsGroupReference(head)) {
                // Each item starts its own expansion with a fresh visited list, so a group named
                // twice in List is expanded twice. The expansion already ends in Separator, as the
                // plain branch does.
                result += ExpandPatternGroup(head, Separator);
            } else {
                result.append(item);
                result += Separator;
            }
        }
        start = end + 1;
    }
    if (!result.empty() && result.back() == Separator) result.pop_back();
    return result;
}

bool MatchGroupPattern(std::string_view Value, std::string_view GroupOrFile, std::string_view AltValue, bool IsFile,
                       bool SubstringMode, bool CaseSensitive, bool WholeWord) {
    if (GroupOrFile.empty() || (Value.empty() && AltValue.empty())) return false;
    // Groups and files being matched on this thread: an IP line's host list
    // can name a group again, and that nested match starts a request of its
    // own, so a cycle through it would never end.
    thread_local std::vector<std::string> Active;
    const std::string key = (IsFile ? "f" : "g") + AsciiLowerCase(GroupOrFile);
    if (std::find(Active.begin(), Active.end(), key) != Active.end()) return false;
    Active.push_back(key);
    // Takes the key off again on return and on an exception; a key left behind would make this
    // thread refuse the group from then on.
    struct TPop {
        std::vector<std::string>& List;
        ~TPop() { List.pop_back(); }
    } pop{Active};
    try {
        const std::string target = IsFile ? std::string(GroupOrFile) : AsciiLowerCase(GroupOrFile);
        TVisited visited{key};
        const TMatchRequest request(Value, AltValue, SubstringMode, CaseSensitive, WholeWord);
        return MatchIn(request, target, IsFile, visited);
    } catch (const std::exception&) {
        return false;
    }
}

// ---- Address lists ----

namespace {

// Calls Fn with each lower-cased, trimmed, non-empty entry of a ";"-list
// until it answers true. Letters fold as the account caches fold them
// (Windows-1252), so an alias is found alike with and without a cache. Lists
// are short strings, so a fixed buffer holds the lower-cased copy without
// allocating.
template <class TFn>
bool ForEachEntry(std::string_view List, TFn&& Fn) {
    // A list of up to 256 bytes fits the buffer, and a longer one moves to the heap string.
    // Entries handed to Fn are views into this copy and end with the call, so Fn must copy what it
    // keeps.
    char buffer[256];
    std::string heap;
    char* text = buffer;
    if (List.size() > sizeof buffer) {
        heap.resize(List.size());
        text = heap.data();
    }
    for (size_t i = 0; i < List.size(); ++i) text[i] = AnsiLowerChar(List[i]);
    const std::string_view lower(text, List.size());
    size_t start = 0;
    // "A; b;;" gives "a" and "b". At the last entry end is the list's length, so start passes it
    // and the loop ends.
    while (start <= lower.size()) {
        size_t end = lower.find(';', start);
        if (end == std::string_view::npos) end = lower.size();
        const std::string_view entry = TrimView(lower.substr(start, end - start));
        if (!entry.empty() && Fn(entry)) return true;
        start = end + 1;
    }
    return false;
}

} // namespace

TAliasListMatcher::TAliasListMatcher(std::string_view List1) {
    // Answering false makes the walk go on to the last entry.
    ForEachEntry(List1.substr(0, 255), [this](std::string_view Entry) {
        FEntries.emplace_back(Entry);
        return false;
    });
}

bool TAliasListMatcher::Intersects(std::string_view List2, bool AllowGroups, bool Substring) const {
    if (FEntries.empty()) return false;
    // Entries of both lists arrive lower-cased by the same folding. With Substring, the List2
    // entry is looked for inside an own entry, not the other way round: "joe" in List2 hits own
    // "joesmith".
    return ForEachEntry(List2, [&](std::string_view Entry) {
        for (const std::string& own : FEntries)
            if (Substring ? own.find(Entry) != std::string::npos : own == Entry) return true;
        // Tried after the direct compares, since a group match has to go through groups.dat.
        if (AllowGroups && IsGroupReference(Entry))
            for (const std::string& own : FEntries)
                if (MatchGroupPattern(own, Entry, {}, false, false, false, false)) return true;
        return false;
    });
}

// ---- Sockets ----

// The local-address setting comes as an argument rather than being read
// here: no settings block holds it yet, so the caller (the IM service, when
// it lands) passes its own value; the host-name part reads the setting.
void SetSocketBindAddress(TCustomWinSocket& Socket, std::string_view LocalAddressSetting) {
    if (!LocalAddressSetting.empty()) {
        Socket.SetAddress(LocalAddressSetting);
        return;
    }
    const std::string hosts = GetHostNameSetting();
    // first is a view into hosts, which therefore has to be a named local. Without a ";" the whole
    // setting is the first entry; it is compared untrimmed.
    const std::string_view first = std::string_view(hosts).substr(0, hosts.find(';'));
    if (first != "127.0.0.1") Socket.SetAddress(first);
}

namespace {
bool RuntimeGroupMatch(std::string_view Value, std::string_view Pattern) {
    return MatchGroupPattern(Value, Pattern, {}, false, false, false, false);
}
} // namespace

// Until this runs, the runtime's own group matching does not reach this code.
void InitPatternUnit() { SetGroupPatternHook(RuntimeGroupMatch); }

void FiniPatternUnit() {
    // The hook goes first; a runtime match arriving after the clearing would load files into a new
    // cache that nobody drops.
    SetGroupPatternHook(nullptr);
    ClearPatternCache();
}

} // namespace corvane
