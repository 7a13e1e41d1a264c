#include "accounts/IMAPAcl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "accounts/GroupMembership.h"
#include "accounts/RightsLevels.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"

namespace corvane {


namespace {

std::atomic<TSmallFilesCache*> AclFilesCache{nullptr};

constexpr std::array<uint32_t, 256> MakeAclLetterBits() {
    std::array<uint32_t, 256> bits{};
    for (int i = 0; i < 13; ++i) bits[static_cast<unsigned char>(AclRightLetters[i])] = 1u << i;
    return bits;
}
constexpr std::array<uint32_t, 256> AclLetterBits = MakeAclLetterBits();

int64_t AclRemoteInvalidationValue() {
    int64_t value = 0;
    std::memcpy(&value, MailSettings().RemoteChangeNotices, sizeof value);
    return value;
}

std::string_view AclFileNamePart(std::string_view Path) {
    const size_t slash = Path.find_last_of("\\/");
    return slash == std::string_view::npos ? Path : Path.substr(slash + 1);
}

// The identity as written: bare when it reads back as itself, else in angle
// brackets with a full stop the reader takes off again (an identity with a
// blank or a final full stop would otherwise come back changed).
void AppendIdentity(std::string_view Identity, std::string& Out) {
    std::string back, name;
    ParseAclIdentity(Identity, back, name);
    if (back == Identity) {
        Out += Identity;
    } else {
        Out += '<';
        Out += Identity;
        Out += ".>";
    }
}

// Parsed access lists of files left unchanged for the margin, under the
// stamp read before their text. A write after that moves the last-write
// time past the kept one even on file systems that count in 2 s steps, so
// an equal stamp means the same text (unless the clock is set back).
class TParsedAclFiles {
public:
    std::shared_ptr<const TAccessList> Find(std::string_view Path, const TFileChangeStamp& Stamp) {
        const std::lock_guard lock(FLock);
        const auto f = FFiles.find(Path);
        if (f == FFiles.end() || !(f->second.Stamp == Stamp)) return nullptr;
        f->second.Used = ++FClock;
        return f->second.List;
    }
    // Bounded by the text kept as well as by the files: an owner can grow
    // acl.dat with any number of identities, and a huge file is read each time.
    void Keep(std::string_view Path, const TFileChangeStamp& Stamp, std::shared_ptr<const TAccessList> List) {
        if (Stamp.Size > MaxFileBytes) return;
        const std::lock_guard lock(FLock);
        if (const auto old = FFiles.find(Path); old != FFiles.end()) {
            FBytes -= old->second.Stamp.Size;
            FFiles.erase(old);
        }
        while (!FFiles.empty() && (FFiles.size() >= MaxFiles || FBytes + Stamp.Size > MaxBytes)) {
            const auto lru = std::min_element(FFiles.begin(), FFiles.end(),
                                              [](const auto& a, const auto& b) { return a.second.Used < b.second.Used; });
            FBytes -= lru->second.Stamp.Size;
            FFiles.erase(lru);
        }
        FBytes += Stamp.Size;
        FFiles.emplace(std::string(Path), TEntry{Stamp, std::move(List), ++FClock});
    }

private:
    static constexpr size_t MaxFiles = 512;
    static constexpr uint64_t MaxBytes = uint64_t(16) << 20;  // of acl.dat text, over all files
    static constexpr uint64_t MaxFileBytes = MaxBytes / 16;
    struct TEntry {
        TFileChangeStamp Stamp;
        std::shared_ptr<const TAccessList> List;
        uint64_t Used = 0;
    };
    // Looked up by the caller's path as it stands, without a copy.
    struct TPathHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::mutex FLock;
    std::unordered_map<std::string, TEntry, TPathHash, std::equal_to<>> FFiles;
    uint64_t FBytes = 0;  // the sizes of the kept files
    uint64_t FClock = 0;
};

TParsedAclFiles& ParsedAclFiles() {
    static TParsedAclFiles* files = new TParsedAclFiles;  // outlives every thread
    return *files;
}

std::atomic<TFileTime> AclSettleMargin{20000000};  // 2 s in 100 ns steps

} // namespace

void SetIMAPAclFilesCache(TSmallFilesCache* Cache) { AclFilesCache = Cache; }

bool TAclKeyLess::operator()(std::string_view A, std::string_view B) const { return CompareText(A, B) < 0; }

uint32_t RightsTextToMask(std::string_view Text) {
    if (Text == "''") return 0;
    uint32_t mask = 0;
    for (const char c : Text) mask |= AclLetterBits[static_cast<unsigned char>(c)];
    return mask;
}

std::string RightsMaskToText(uint32_t Mask, bool Inherited) {
    std::string text;
    for (int i = 0; i < 13; ++i)
        if (Mask & (1u << i)) text += AclRightLetters[i];
    if (Inherited) text += '8';
    return text;
}

namespace {
void AddImpliedRightTo(std::string& text, char Composite, char PartA, char PartB) {
    const auto has = [&text](char c) { return text.find(c) != std::string::npos; };
    if (!has(Composite) && has(PartA) && has(PartB)) text += Composite;
    if (has(Composite)) {
        if (!has(PartA)) text += PartA;
        if (!has(PartB)) text += PartB;
    }
}
} // namespace

std::string AddImpliedRight(std::string_view Text, char Composite, char PartA, char PartB) {
    std::string text(Text);
    AddImpliedRightTo(text, Composite, PartA, PartB);
    return text;
}

std::string ApplyImpliedRights(std::string_view Text) {
    // Both pairs on one copy.
    std::string text(Text);
    AddImpliedRightTo(text, 'd', 'e', 't');
    AddImpliedRightTo(text, 'c', 'k', 'x');
    return text;
}

uint32_t GroupwareRightsToAclMask(uint32_t GroupwareValue) {
    static constexpr struct {
        uint32_t Bit;
        uint32_t Rights;
    } table[] = {
        {RightWrite, aclInsert | aclPost},
        {RightAdmin, aclAdminister},
        {RightDelete, aclDelete | aclExpunge},
        {RightModify, aclWrite | aclKeep},
        {RightFolderLookup, aclLookup},
        {RightFolderRead, aclRead},
        {RightFolderWrite, aclCreate},
        {RightFolderDelete, aclDeleteMailbox},
        {0x200, aclKeep},
        {0x400, aclPost},
        {0x800, aclExpunge},
    };
    uint32_t mask = 0;
    for (const auto& row : table)
        if (GroupwareValue & row.Bit) mask |= row.Rights;
    return mask;
}

bool AclPut(TAccessList* AccessList, std::string_view FolderKey, std::string_view Identity, uint32_t Value) {
    if (!AccessList) return false;
    auto folder = AccessList->Entries.find(FolderKey);
    if (folder == AccessList->Entries.end()) folder = AccessList->Entries.emplace(FolderKey, TAclIdentities()).first;
    auto id = folder->second.find(Identity);
    if (id == folder->second.end()) folder->second.emplace(Identity, Value);
    else id->second = Value;
    return true;
}

uint32_t AclGet(const TAccessList& AccessList, std::string_view FolderKey, std::string_view Identity) {
    const auto folder = AccessList.Entries.find(FolderKey);
    if (folder == AccessList.Entries.end()) return 0;
    const auto id = folder->second.find(Identity);
    return id == folder->second.end() ? 0 : id->second;
}

TAccessList AclInvert(const TAccessList& AccessList) {
    TAccessList inverted;
    for (const auto& [folder, identities] : AccessList.Entries)
        for (const auto& [identity, value] : identities) AclPut(&inverted, identity, folder, value);
    return inverted;
}

void ParseAclIdentity(std::string_view Field, std::string& Identity, std::string& DisplayName) {
    size_t p = Field.rfind('<');
    if (p == std::string_view::npos) p = Field.rfind(' ');
    if (p == std::string_view::npos) {
        Identity = Trim(ExtractEmailAddress(Field));
        DisplayName.clear();
        return;
    }
    Identity = Trim(ExtractEmailAddress(Field[p] == '<' ? Field.substr(p) : Field.substr(p + 1)));
    DisplayName = Trim(Field.substr(0, p));
    std::erase(DisplayName, '"');
}

TAccessList LoadAclFile(std::string_view Path, bool* Unreadable) {
    TAccessList list;
    if (Unreadable) *Unreadable = false;
    if (Path.empty()) return list;
    std::string text;
    bool read = true;
    if (TSmallFilesCache* cache = AclFilesCache.load()) {
        read = cache->GetFile(Path, text, /*BelieveNonExistence=*/true, nullptr);
    } else {
        bool incomplete = false;
        LoadFileToString(Path, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, &incomplete, text);
        read = !incomplete;
    }
    if (!read && (FileExistsByName(Path, false) || DirExistsByName(Path, false))) {
        if (Unreadable) *Unreadable = true;
        return {};
    }
    std::replace(text.begin(), text.end(), ';', ',');

    std::string identity, name;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        const std::string_view l(line);
        size_t comma = l.find(',');
        // The identity is parsed whole and cut afterwards: cutting the field
        // first could cut a long display name's address in two.
        ParseAclIdentity(Trim(l.substr(0, comma)), identity, name);
        identity = Trim(std::string_view(identity).substr(0, 255));
        identity = LowerCase(identity);
        while (comma != std::string_view::npos) {
            const size_t next = l.find(',', comma + 1);
            const std::string_view piece =
                l.substr(comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1);
            comma = next;
            const std::string folder = URLDecode(GetToken(piece, 0, '='), /*KeepPlus=*/false);
            AclPut(&list, folder, identity, RightsTextToMask(GetToken(piece, 1, '=')) + 1);
        }
    }
    return list;
}

std::shared_ptr<const TAccessList> LoadAclFileShared(std::string_view Path, bool* Unreadable) {
    if (Unreadable) *Unreadable = false;
    // The small-files cache keeps the text itself and answers for it.
    if (Path.empty() || AclFilesCache.load()) return std::make_shared<const TAccessList>(LoadAclFile(Path, Unreadable));
    // The clock is read before the stamp: read after it, a pause between the
    // two could make a file changed just before the stamp look settled.
    const TFileTime now = GetSystemTimeAsFileTime();
    TFileChangeStamp stamp;
    const bool stamped = GetFileChangeStamp(Path, /*UTF8=*/false, stamp);
    if (stamped) {
        if (auto kept = ParsedAclFiles().Find(Path, stamp)) return kept;
    }
    bool unreadable = false;
    auto list = std::make_shared<const TAccessList>(LoadAclFile(Path, &unreadable));
    // A change during the read leaves the stamp behind: the next call misses.
    const TFileTime margin = AclSettleMargin.load();
    // On a network file system stat() may answer from an attribute cache
    // for many seconds while the open above saw the new text: a list kept
    // there could grant rights already taken back.
    if (stamped && !unreadable && StampProvesText(stamp, now, margin, Path, /*UTF8=*/false))
        ParsedAclFiles().Keep(Path, stamp, list);
    if (Unreadable) *Unreadable = unreadable;
    return list;
}

TFileTime SetAclSettleMarginForTesting(TFileTime Margin) { return AclSettleMargin.exchange(Margin); }

bool SaveAclFile(const TAccessList& AccessList, std::string_view Path) {
    std::string text;
    for (const auto& [identity, folders] : AclInvert(AccessList).Entries) {
        AppendIdentity(identity, text);
        for (const auto& [folder, value] : folders) {
            text += ',';
            text += URLEncode(folder, /*SpaceAsPlus=*/false);
            text += '=';
            text += ApplyImpliedRights(RightsMaskToText(value - 1, false));
        }
        text += "\r\n";
    }
    // A rewrite in place that dies half-way would cut the file and with it
    // every share of the mailbox: the new text goes to a temporary file
    // that replaces the old one. Missing folders are created by the save.
    const bool saved = SaveStringToFile(text, Path, /*DeleteIfEmpty=*/false, /*Append=*/false, /*UTF8Name=*/false,
                                        /*SafeReplace=*/true);
    // The small-files cache writes in place and keeps new text even when its
    // write failed: it is not given the text but forgets the file, and reads
    // what the disk holds at its next use.
    if (TSmallFilesCache* cache = AclFilesCache.load()) {
        cache->Invalidate(Path);
        return saved;
    }
    if (!saved) return false;
    if (AclRemoteInvalidationValue() > 0 && RunningServiceKind() != stPOP3 && SameText(AclFileNamePart(Path), "acl.dat")) {
        if (TSmallFilesCache* cache = SmallFilesCache()) cache->RemoteInvalidate(stPOP3, Path);
    }
    return true;
}

void SplitFolderPath(std::string_view Path, bool StripTrailing, std::string* Name, std::string& Parent) {
    if (StripTrailing && !Path.empty() && Path.back() == '\\') Path.remove_suffix(1);
    std::string name;
    if (Path == ".") {
        Parent.clear();
        name = ".";
    } else if (const size_t slash = Path.rfind('\\'); slash == std::string_view::npos) {
        Parent = ".";
        name = std::string(Path);
    } else {
        Parent = Trim(Path.substr(0, slash));
        name = Trim(Path.substr(slash + 1));
    }
    if (Name) *Name = std::move(name);
}

uint32_t GetFolderRights(const TAccessList& AccessList, std::string_view Folder, std::string_view Identity,
                         bool& Inherited, bool ExactOnly, std::string* MatchedGroup) {
    if (MatchedGroup) MatchedGroup->clear();
    // The keys compare without regard to case: the identity is looked up as
    // given, and lower-cased only for the group test.
    const std::string_view identity = Identity;
    Inherited = false;
    const std::string_view asked = Folder.empty() ? std::string_view(".") : Folder;
    auto entry = AccessList.Entries.find(asked);
    if (entry == AccessList.Entries.end()) {
        std::string folder(asked);
        while (entry == AccessList.Entries.end() && !folder.empty()) {
            std::string parent;
            SplitFolderPath(folder, /*StripTrailing=*/false, nullptr, parent);
            if (!parent.empty()) Inherited = true;
            folder = std::move(parent);
            if (!folder.empty()) entry = AccessList.Entries.find(folder);
        }
    }
    uint32_t v = 0;
    if (entry != AccessList.Entries.end()) {
        const TAclIdentities& ids = entry->second;
        if (const auto own = ids.find(identity); own != ids.end()) v = own->second;
        if (v == 0 && !ExactOnly) {
            std::string lower;
            for (const auto& [name, value] : ids) {
                if (!IsBracketedName(name)) continue;
                if (lower.empty()) lower = LowerCase(Identity);
                if (IsGroupMember(lower, name, /*UseVisited=*/true, nullptr)) {
                    v = value;
                    if (MatchedGroup) *MatchedGroup = name;
                    break;
                }
            }
        }
        if (v == 0 && !ExactOnly) {
            if (const auto anyone = ids.find("anyone"); anyone != ids.end()) v = anyone->second;
        }
    }
    if (v == 0 && !ExactOnly) {
        v = AclGet(AccessList, "*", identity);
        if (v == 0) v = AclGet(AccessList, "*", "anyone");
    }
    return v != 0 ? v - 1 : 0;
}

} // namespace corvane
