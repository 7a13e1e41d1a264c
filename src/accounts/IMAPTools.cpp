#include "accounts/IMAPTools.h"

#include <atomic>
#include <mutex>
#include <string>

#include "accounts/AccountRecord.h"
#include "accounts/DirectoryCache.h"
#include "accounts/RecipientRules.h"
#include "lib/Base64.h"
#include "lib/FileUnit.h"
#include "lib/NumberUnit.h"
#include "platform/CodePage.h"
#include "platform/Collation.h"
#include "platform/FolderEntries.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"
#include "runtime/SmallFilesCache.h"

namespace corvane {

namespace {
std::atomic<TSmallFilesCache*> FilesCache{nullptr};

std::mutex SpamNameLock;
constinit ShortString255 SpamFolderName{4, {'S', 'p', 'a', 'm'}};

std::string WithSlash(std::string_view Path) {
    std::string p(Path);
    if (p.empty() || p.back() != '\\') p += '\\';
    return p;
}

bool WrapperFileExists(std::string_view Path) {
    const std::string file = WithSlash(Path) + "wrapper.dat";
    if (TSmallFilesCache* c = FilesCache.load()) return c->GetFileTime(file) > 0;
    return FileExistsByName(file, false);
}
} // namespace

void SetIMAPToolsFilesCache(TSmallFilesCache* Cache) { FilesCache = Cache; }

bool IMAPFolderExists(std::string_view Path) {
    if (TSmallFilesCache* c = FilesCache.load()) {
        const std::string folder = WithSlash(Path);
        if (c->GetFileTime(folder + "imapindex.dat") > 0 || c->GetFileTime(folder + "acl.dat") > 0) return true;
    }
    return DirExistsByName(Path, false);
}

bool IMAPFolderExists(std::string_view Path, bool& Wrapper) {
    Wrapper = false;
    if (FilesCache.load()) {
        if (!IMAPFolderExists(Path)) return false;
        Wrapper = WrapperFileExists(Path);
        return true;
    }
    return FolderHoldsFile(Path, "wrapper.dat", /*UTF8=*/false, Wrapper);
}

bool IsWrapperFolder(std::string_view Path, TDirectoryNode* Node) {
    if (Node && (Node->FolderFlags & ffWrapperKnown)) return (Node->FolderFlags & ffWrapper) != 0;
    const bool answer = WrapperFileExists(Path);
    if (Node) {
        if (TDirectoryCache* c = DirectoryCache()) c->SetDirectoryWrapper(CachePathOf(Path, false), answer, false);
        Node->FolderFlags |= answer ? (ffWrapperKnown | ffWrapper) : ffWrapperKnown;
    }
    return answer;
}

bool IsWrapperFolderByFlags(std::string_view Path, int32_t Flags) {
    if (Flags & ffWrapperKnown) return (Flags & ffWrapper) != 0;
    return WrapperFileExists(Path);
}

std::string GetSpamFolderName() {
    std::lock_guard<std::mutex> lock(SpamNameLock);
    return SpamFolderName.Str();
}

void SetSpamFolderName(std::string_view Name) {
    std::lock_guard<std::mutex> lock(SpamNameLock);
    SpamFolderName.Assign(Name);
}

namespace {
// Whether A and B are equal lower-cased, byte for byte: no lower-cased copy.
bool SameLowerCased(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (AnsiLowerChar(A[i]) != AnsiLowerChar(B[i])) return false;
    return true;
}
} // namespace

void NormalizeIMAPFolderName(std::string& Name, bool MapSpam, char Separator, bool UpperInbox) {
    // The tests read the name as it came: an inbox prefix replaced first
    // does not change whether it is the spam folder.
    // An empty spam folder name means there is none: an empty name is not it.
    const bool spam = MapSpam && [&] {
        const std::string folder = GetSpamFolderName();
        return !folder.empty() && SameLowerCased(Name, folder);
    }();
    const char* inbox = UpperInbox ? "INBOX" : "inbox";
    const std::string_view name(Name);
    if (SameLowerCased(name, "inbox")) {
        Name = inbox;
    } else if (name.size() > 5 && SameLowerCased(name.substr(0, 5), "inbox")) {
        const char sixth = AnsiLowerChar(name[5]);
        if (sixth == '*' || sixth == Separator) Name.replace(0, 5, inbox);
    }
    if (spam) Name = "~spam";
}

bool UsesSpamFolder(const TUserSetting& Setting) {
    // The anti-spam switch is the one the recipient rules keep; the two
    // spam-folder switches live in the shared settings block.
    if (!GetRecipientRuleAntiSpamEnabled() || !SharedSettings().SpamFolderEnabled) return false;
    const bool mode = Setting.SpamFolder == sfmFolder ||
                      (Setting.SpamFolder == sfmDefault && SharedSettings().SpamFolderDefault);
    return mode && !GetSpamFolderName().empty();
}

namespace {
void AppendUTF7Run(std::u16string_view Run, std::string& Out) {
    std::string bytes;
    bytes.reserve(Run.size() * 2);
    for (char16_t c : Run) {
        bytes += static_cast<char>(c >> 8);
        bytes += static_cast<char>(c & 0xFF);
    }
    std::string b64 = Base64Encode(bytes);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    for (char& c : b64)
        if (c == '/') c = ',';
    Out += '&';
    Out += b64;
    Out += '-';
}
} // namespace

std::string EncodeIMAPUTF7(std::u16string_view Name) {
    std::string out;
    size_t runStart = 0;
    bool inRun = false;
    for (size_t i = 0; i < Name.size(); ++i) {
        const char16_t c = Name[i];
        // Only printable ASCII stands for itself: a control character written
        // as itself would be no valid mailbox name.
        if (c < 0x20 || c > 0x7E) {
            if (!inRun) runStart = i;
            inRun = true;
            continue;
        }
        if (inRun) AppendUTF7Run(Name.substr(runStart, i - runStart), out);
        inRun = false;
        if (c == u'&')
            out += "&-";
        else
            out += static_cast<char>(c);
    }
    if (inRun) AppendUTF7Run(Name.substr(runStart), out);
    return out;
}

std::u16string DecodeIMAPUTF7(std::string_view Text) {
    std::u16string out;
    size_t pos = 0;
    while (pos < Text.size()) {
        const size_t amp = Text.find('&', pos);
        out += AnsiToWide(Text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos));
        if (amp == std::string_view::npos) break;
        const size_t dash = Text.find('-', amp + 1);
        if (dash == std::string_view::npos) break;
        if (dash == amp + 1) {
            out += u'&';
        } else {
            std::string b64(Text.substr(amp + 1, dash - amp - 1));
            for (char& c : b64)
                if (c == ',') c = '/';
            const std::string bytes = Base64Decode(b64);
            if (bytes.size() % 2 == 0)
                for (size_t i = 0; i < bytes.size(); i += 2)
                    out += static_cast<char16_t>((static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]));
        }
        pos = dash + 1;
    }
    return out;
}

std::string ConvertFolderSlashes(std::string_view Name) {
    std::string out(Name);
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

std::string MakeIMAPMessageFileName(std::string_view Name, bool UseGiven, int32_t Number, bool Temp, bool NoCreate) {
    std::string tail;
    if (Number != 0) {
        std::string hex;
        IntToHex8(Number, hex);
        tail += '-';
        tail += hex;
    }
    tail += Temp ? ".tmp" : ".imap";
    if (UseGiven) return std::string(Name) + tail;
    // The made name is checked with the suffix and extension it will carry:
    // a check of the bare stamp never finds a stored message, and the stamp
    // repeats when the clock goes back or the counter wraps within a
    // second, so a new message would replace an older one.
    std::string out;
    GetUniqueFileName(Name, tail, /*SkipFolderCheck=*/NoCreate, "", out);
    return out;
}

} // namespace corvane
