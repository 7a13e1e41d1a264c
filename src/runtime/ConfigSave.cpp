#include "runtime/ConfigSave.h"

#include <cstring>
#include <memory>

#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "lib/SystemDates.h"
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

// Every save goes through the safe write (a new file, flushed, renamed over
// the old one): a full disk or a crash mid-save leaves the previous file
// whole instead of an empty or cut one, and the result says whether the new
// content is on disk, not merely whether a file could be opened.
bool SafeSave(const std::string& Data, const std::string& FileName) {
    return SaveStringToFile(Data, FileName, /*DeleteIfEmpty=*/false, /*Append=*/false, /*UTF8Name=*/true,
                            /*SafeReplace=*/true);
}

bool WriteDomainTable(const std::string& FileName) {
    // The table and its count are taken together: a table installed between
    // two separate reads would pair one table with another's count.
    const TDomainTableEntry* table = nullptr;
    int32_t count = 0;
    GetDomainTableSnapshot(table, count);
    const size_t bytes = table && count > 0 ? size_t(count) * sizeof(TDomainTableEntry) : 0;
    return SafeSave(std::string(reinterpret_cast<const char*>(table), bytes), FileName);
}

bool WriteSettings(const std::string& FileName, TmailStructure* Record, int32_t Size) {
    std::unique_ptr<TmailStructure> copy;
    TmailStructure* buffer = Record;
    if (!buffer) {
        copy = std::make_unique<TmailStructure>();
        std::memcpy(copy.get(), &MailSettings(), sizeof(TmailStructure));
        buffer = copy.get();
        Size = RecordSize;
    } else if (Size < 0 || Size > RecordSize) {
        Size = RecordSize;
    } else if (Size < RecordSize) {
        // A shorter file would be read back as a damaged record; the file
        // on disk stays as it is.
        LogSaveError(GetModuleFileName(0) + " Attempt to save a cut settings record (" + std::to_string(Size) +
                     " bytes)");
        return false;
    }
    buffer->VersionStamp = SettingsVersionStamp;
    buffer->DomainCount = MailSettings().DomainCount;
    ScrambleConfigRecord(buffer, Size, 0);
    const std::string data(reinterpret_cast<const char*>(buffer), size_t(Size));
    ScrambleConfigRecord(buffer, Size, 0);
    if (SafeSave(data, FileName)) return true;
    LogSaveError(GetModuleFileName(0) + " Cannot save " + FileName);
    return false;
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
    // True only when something was written and no write failed.
    bool wrote = false, failed = false;
    const auto record = [&](bool Ok) { (Ok ? wrote : failed) = true; };
    const std::string settingsFile = GetConfigPath() + "settings.cfg";
    ThreadLock(0, "CommandUnit_5401");
    if (!SkipDomains && !Record && GetDomainTable()) record(WriteDomainTable(GetConfigPath() + "domains.cfg"));
    if (TouchOnly) {
        SetFileDateByName(settingsFile, DateTimeToFileDate(Now()), false);
        LogConfigChange(Who, "Touched", "System", false, 2);
    } else {
        if (MailSettings().ServerName.Empty())
            LogSaveError(exe + " " + " Attempt to save invalid settings into file");
        else
            record(WriteSettings(settingsFile, Record, Size));
        LogConfigChange(Who, "", "System", false, 2);
    }
    ThreadUnlock(0);
    // Outside lock 0: a thread that holds the last database slot may be
    // waiting for lock 0, and this call waits for a slot.
    TellDBPlugin();
    ApplyServiceStartTypes();
    return wrote && !failed;
}

} // namespace corvane
