#include "runtime/ConfigSave.h"

#include <cstring>
#include <memory>

#include "lib/FileUnit.h"
#include "lib/SystemDates.h"
#include "platform/Exceptions.h"
#include "platform/FileStream.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "platform/Threads.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServiceCommands.h"
#include "runtime/ServerLog.h"

namespace corvane {

namespace {
constexpr int32_t RecordSize = int32_t(sizeof(TmailStructure));

void LogSaveError(const std::string& Text) { FileLog(GetCurrentThreadId(), ltError, "SYSTEM", Text, 1, 0); }

// Creates or truncates FileName; nullptr when that fails.
std::unique_ptr<TFileStream> Create(const std::string& FileName) {
    try {
        return std::make_unique<TFileStream>(FileName, fmCreate);
    } catch (const Exception&) {
        return nullptr;
    }
}

bool WriteDomainTable(const std::string& FileName) {
    std::unique_ptr<TFileStream> f = Create(FileName);
    if (!f) return false;
    const int64_t bytes = int64_t(MailSettings().DomainCount) * int64_t(sizeof(TDomainTableEntry));
    try {
        if (bytes > 0) f->WriteBuffer(GetDomainTable(), bytes);
    } catch (const Exception&) {
        // A short write leaves what was written; the save goes on.
    }
    return true;
}

bool WriteSettings(const std::string& FileName, TmailStructure* Record, int32_t Size) {
    std::unique_ptr<TFileStream> f = Create(FileName);
    if (!f) {
        EnsureFolderExists(GetConfigPath(), false);
        f = Create(FileName);
    }
    if (!f) return false;
    std::unique_ptr<TmailStructure> copy;
    TmailStructure* buffer = Record;
    if (!buffer) {
        copy = std::make_unique<TmailStructure>();
        std::memcpy(copy.get(), &MailSettings(), sizeof(TmailStructure));
        buffer = copy.get();
        Size = RecordSize;
    } else if (Size < 0 || Size > RecordSize) {
        Size = RecordSize;
    }
    buffer->VersionStamp = SettingsVersionStamp;
    buffer->DomainCount = MailSettings().DomainCount;
    ScrambleConfigRecord(buffer, Size, 0);
    try {
        f->WriteBuffer(buffer, Size);
    } catch (const Exception&) {
        // Swallowed: the result only says that the file was opened.
    }
    ScrambleConfigRecord(buffer, Size, 0);
    return true;
}

// A loaded database plug-in reads the configuration again.
void TellDBPlugin() {
    if (!DBPluginLoaded() || !DBPlugin().DBLoadConfig) return;
    const corvane_shortstring path = MakeShortString(ToOsPath(GetInstallPath()));
    const TDBThreadSessionGuard session;
    DBPlugin().DBLoadConfig(&path);
}
} // namespace

bool SaveConfig(bool SkipDomains, bool TouchOnly, std::string_view Who, TmailStructure* Record, int32_t Size) {
    const std::string exe = GetModuleFileName(0);
    if (!SettingsLoaded()) {
        LogSaveError(exe + ": Attempt to save not loaded Config");
        return false;
    }
    bool result = false;
    const std::string settingsFile = GetConfigPath() + "settings.cfg";
    ThreadLock(0, "CommandUnit_5401");
    if (!SkipDomains && !Record && GetDomainTable()) result = WriteDomainTable(GetConfigPath() + "domains.cfg");
    if (TouchOnly) {
        SetFileDateByName(settingsFile, DateTimeToFileDate(Now()), false);
        LogConfigChange(Who, "Touched", "System", false, 2);
    } else {
        if (MailSettings().ServerName.Empty())
            LogSaveError(exe + " " + " Attempt to save invalid settings into file");
        else if (WriteSettings(settingsFile, Record, Size))
            result = true;
        LogConfigChange(Who, "", "System", false, 2);
    }
    ThreadUnlock(0);
    // Outside lock 0: a thread that holds the last database slot may be
    // waiting for lock 0, and this call waits for a slot.
    TellDBPlugin();
    ApplyServiceStartTypes();
    return result;
}

} // namespace corvane
