#include "mail/MailboxFiles.h"

#include <vector>

#include "accounts/AddressPaths.h"
#include "accounts/DirectoryCache.h"
#include "accounts/IMAPTools.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/FileUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "platform/Files.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

constexpr int32_t ConversionBlock = 65536;

void LogError(std::string_view Text) { LogLine(ltError, "smtp.exe", Text); }

std::string Exists(std::string_view Name) { return FileExistsByName(Name, false) ? "1" : "0"; }

// Source into Target through Target + ".cpy", each block passed through
// Convert. The copy is flushed before it takes Target's name and the folder
// after (MoveFileFlush): a caller that deletes the source once this answers
// true can never lose the message to a crash.
bool ConvertFile(std::string_view Target, std::string_view Source, bool KeepDate, TDateTime DateTime, bool Stuff,
                 const char* Caller) {
    const std::string target(Target);
    const std::string copy = target + ".cpy";
    TFile out;
    AssignFile(out, copy, false);
    Rewrite(out, 1);
    if (IOResult() != 0) {
        std::string folder;
        ExtractParentFolder(target, folder);
        if (!folder.empty()) EnsureFolderExists(folder, false);
        Rewrite(out, 1);
        if (IOResult() != 0) {
            LogError(std::string(Caller) + ": Could not open temporary file " + copy +
                     " for writing, exists=" + Exists(copy));
            return false;
        }
    }
    TFile in;
    AssignFileUTF8(in, Source, true);
    ResetFileUTF8(in, fmOpenRead | fmShareDenyNone, 1, true);
    if (IOResult() != 0) {
        CloseFile(out);
        IOResult();
        LogError(std::string(Caller) + ": Could not open source file " + std::string(Source) +
                 " for reading, exists=" + Exists(Source));
        return false;
    }
    const int32_t sourceDate = FileAgeByName(Source, true);
    // Never more than the size the source had when it was opened.
    int64_t left = FileSizeRecords(in);
    bool ok = left >= 0 && IOResult() == 0;
    std::vector<char> block(ConversionBlock);
    std::string converted;
    converted.reserve(ConversionBlock + ConversionBlock / 2);
    bool afterLineFeed = false;
    while (ok && left > 0) {
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(left, ConversionBlock));
        int32_t got = 0;
        BlockRead(in, block.data(), want, &got);
        if (IOResult() != 0 || got <= 0) {
            ok = false;
            break;
        }
        left -= got;
        converted.clear();
        if (Stuff)
            StuffDotsBlock(std::string_view(block.data(), size_t(got)), afterLineFeed, converted);
        else
            UnstuffDotsBlock(std::string_view(block.data(), size_t(got)), afterLineFeed, converted);
        int32_t written = 0;
        if (!converted.empty()) {
            BlockWrite(out, converted.data(), static_cast<int32_t>(converted.size()), &written);
            if (IOResult() != 0 || written != static_cast<int32_t>(converted.size())) ok = false;
        }
    }
    CloseFile(in);
    IOResult();
    // The move below flushes the copy before it takes Target's name.
    CloseFile(out);
    if (IOResult() != 0) ok = false;
    if (!ok) {
        // A short copy must never take the message's place.
        DeleteFileByName(copy, false);
        LogError(std::string(Caller) + ": Could not copy " + std::string(Source) + " to " + copy);
        return false;
    }
    int64_t before = 0, missing = 1;
    GetFileSizeAndState(target, before, missing);
    if (!MoveFileFlush(copy, target, false)) {
        DeleteFileByName(copy, false);
        return false;
    }
    if (KeepDate && sourceDate != -1 && sourceDate != 0 && DateTime == 0)
        SetFileDateByName(target, sourceDate, false);
    else if (DateTime > 0)
        SetFileDateByName(target, DateTimeToFileDate(DateTime), false);
    if (TDirectoryCache* cache = DirectoryCache()) {
        const int64_t after = std::max<int64_t>(0, FileSizeByName(target, false));
        cache->AddFile(CachePathOf(target, false), after - before, missing == 0);
    }
    QueueIMAPFolderUpdate(target, false);
    return true;
}

// The files of Folder ending with Ext, and its subfolders.
void ListFolder(const std::string& Folder, std::string_view Ext, std::vector<std::string>* Files,
                std::vector<std::string>* Folders) {
    TSearchRec sr;
    if (FindFirst(Folder + "*", faAnyFile, sr) != 0) return;
    do {
        if (sr.Attr & faDirectory) {
            if (Folders && !(sr.Attr & faSymLink)) Folders->push_back(sr.Name);
        } else if (Files && sr.Name.size() > Ext.size() &&
                   LowerCaseA(sr.Name.substr(sr.Name.size() - Ext.size())) == Ext) {
            Files->push_back(sr.Name);
        }
    } while (FindNext(sr) == 0);
    FindClose(sr);
}

struct TConversion {
    bool ToPOP3;
    bool CheckOnly;
    bool AllFolders;
    bool Found = false;
    int32_t Depth = 0;
};

// One folder of the walk; false stops it.
bool ConvertFolder(TConversion& C, const std::string& Folder) {
    const std::string_view from = C.ToPOP3 ? ".imap" : ".tmp";
    const std::string_view to = C.ToPOP3 ? ".tmp" : ".imap";
    if (!C.CheckOnly) EnsureFolderExists(Folder, false);
    std::vector<std::string> files, folders;
    ListFolder(Folder, from, &files, C.AllFolders ? &folders : nullptr);
    for (const std::string& name : files) {
        C.Found = true;
        if (C.CheckOnly) return false;
        const std::string source = Folder + name;
        const std::string base = Folder + name.substr(0, name.rfind('.'));
        bool converted;
        if (C.ToPOP3) {
            // A plain IMAP file renamed to ".tmp" would be read as
            // dot-stuffed: a body line "." would end the message and ".."
            // lose a dot. The dots are stuffed again on the way.
            converted = ConvertIMAPToPOP(base + std::string(to), source, true, 0);
        } else {
            converted =
                ConvertPOPToIMAP(MakeIMAPMessageFileName(base, true, 0, false, true), source, true, 0);
        }
        // The source goes only once its converted copy stands.
        if (converted) DeleteFileTracked(source, false, false);
    }
    // Deep trees end the walk rather than the stack.
    if (C.Depth >= 64) return true;
    ++C.Depth;
    for (const std::string& sub : folders) {
        const std::string lower = LowerCaseA(sub);
        if ((lower[0] == '.' || lower[0] == '~') && lower != "~spam") continue;
        if (!ConvertFolder(C, Folder + sub + "\\")) return false;
    }
    --C.Depth;
    return true;
}

} // namespace

// Both copy the runs between line feeds whole: only the byte after a line
// feed is looked at.
void UnstuffDotsBlock(std::string_view Block, bool& AfterLineFeed, std::string& Out) {
    if (Block.empty()) return;
    size_t at = 0;
    if (AfterLineFeed && Block[0] == '.') at = 1;
    while (at < Block.size()) {
        const size_t lf = Block.find('\n', at);
        const size_t end = lf == std::string_view::npos ? Block.size() : lf + 1;
        Out.append(Block.data() + at, end - at);
        at = end;
        if (lf != std::string_view::npos && at < Block.size() && Block[at] == '.') ++at;
    }
    AfterLineFeed = Block.back() == '\n';
}

void StuffDotsBlock(std::string_view Block, bool& AfterLineFeed, std::string& Out) {
    if (Block.empty()) return;
    size_t at = 0;
    if (AfterLineFeed && Block[0] == '.') Out += '.';
    while (at < Block.size()) {
        const size_t lf = Block.find('\n', at);
        const size_t end = lf == std::string_view::npos ? Block.size() : lf + 1;
        Out.append(Block.data() + at, end - at);
        at = end;
        if (lf != std::string_view::npos && at < Block.size() && Block[at] == '.') Out += '.';
    }
    AfterLineFeed = Block.back() == '\n';
}

bool ConvertPOPToIMAP(std::string_view Target, std::string_view Source, bool KeepDate, TDateTime DateTime) {
    return ConvertFile(Target, Source, KeepDate, DateTime, false, "ConvertPOPToIMAP");
}

bool ConvertIMAPToPOP(std::string_view Target, std::string_view Source, bool KeepDate, TDateTime DateTime) {
    return ConvertFile(Target, Source, KeepDate, DateTime, true, "ConvertIMAPToPOP");
}

bool MoveMessageFile(std::string_view Source, std::string_view Target) {
    return MoveFileReplace(Source, Target, false);
}

bool CopyToMailbox(std::string_view Source, std::string_view Folder, std::string_view TargetName,
                   std::string_view Ext, bool QueueIMAPUpdate, TDateTime FileDate) {
    std::string target(TargetName);
    if (target.empty()) GetUniqueFileName(Folder, Ext, true, {}, target);
    // Through a flushed copy renamed into place, the folder flushed after:
    // the pipeline deletes the source once this answers true.
    bool copied = CopyFileTracked(Source, target, false, false, /*ViaTemp=*/true, false);
    if (!copied) {
        EnsureFolderExists(Folder, false);
        copied = CopyFileTracked(Source, target, false, false, /*ViaTemp=*/true, false);
    }
    if (!copied) {
        LogError("CopyToMailbox: Could not copy " + std::string(Source) + " to " + target);
        return false;
    }
    if (FileDate > 0) SetFileDateByName(target, DateTimeToFileDate(FileDate), false);
    if (QueueIMAPUpdate) QueueIMAPFolderUpdate(target, false);
    return true;
}

bool ConvertMailboxType(std::string_view Mailbox, bool ToPOP3, bool CheckOnly, bool AllFolders) {
    std::string root;
    GetMailboxFolderPath(Mailbox, false, "", root);
    // An empty path is no mailbox (never the mail root itself).
    if (root.empty() || Mailbox.empty()) return false;
    const std::string inbox = root + "inbox\\";
    TConversion c{ToPOP3, CheckOnly, AllFolders};
    ConvertFolder(c, ToPOP3 && !AllFolders ? inbox : root);
    if (CheckOnly) return c.Found;
    std::vector<std::string> files;
    if (ToPOP3) {
        ListFolder(inbox, ".tmp", &files, nullptr);
        for (const std::string& name : files) MoveFileTracked(inbox + name, root + name, false, false);
    } else {
        EnsureFolderExists(inbox, false);
        ListFolder(root, ".imap", &files, nullptr);
        for (const std::string& name : files) MoveFileTracked(root + name, inbox + name, false, false);
    }
    return c.Found;
}

} // namespace corvane
