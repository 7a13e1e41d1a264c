#include "mail/FileVirusCheck.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>

#include "lib/AnsiStrings.h"
#include "lib/FileUnit.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "mail/AVEngineLibrary.h"
#include "mail/AntiVirusUnit.h"
#include "mail/SMTPConnection.h"
#include "platform/Exceptions.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/SysUtils.h"
#include "runtime/DataUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

constexpr std::string_view BlockedFileType = "Blocked File Type";
constexpr std::string_view UnknownVirus = "Unknown Virus";
constexpr std::string_view PasswordProtected = "Password Protected";
constexpr std::string_view NotCheckedFinding = "Not Checked";
constexpr uint32_t DefaultScannerTimeLimitMs = 30000;
constexpr size_t ScannerNameSize = 256;
// Fields after the name in a line of LoadArchiveEntries.
constexpr int ArchiveEntryFields = 5;

std::mutex ListsLock;
std::vector<std::string>& BlockedTypes = *new std::vector<std::string>;
std::vector<TAVExternalFilter>& ExternalFilters = *new std::vector<TAVExternalFilter>;
std::atomic<bool> ArchiveErrorLogged{false};

std::string LowerExtension(std::string_view FileName) {
    const std::string name = FileNamePart(FileName);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : LowerCase(std::string_view(name).substr(dot));
}

// Kilobytes with two decimals.
std::string KB(int64_t Size) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, double(Size) / 1024.0, std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

bool Logging() { return SharedSettings().AVLogging != 0; }

bool ParseWhole(std::string_view S, int64_t& Value) {
    if (S.empty()) return false;
    const auto r = std::from_chars(S.data(), S.data() + S.size(), Value);
    return r.ec == std::errc() && r.ptr == S.data() + S.size();
}

// Blocked types among the entries of an archive; the first match names the finding.
bool ArchiveHoldsBlockedType(const std::string& FileName, const std::string& DisplayName, std::string& FindingName) {
    LogLine(ltAV, "SYSTEM",
            SafeFormat("Antivirus blocked extensions archive check - checking file '%s'", {DisplayName}), 4);
    try {
        // ZIP names are listed as UTF-8, the packer's own container's in the
        // system code page; other archive formats list nothing here.
        const bool zip = LowerExtension(DisplayName) == ".zip";
        TAnsiStringList entries;
        LoadArchiveEntries(FileName, &entries, zip);
        std::string dummy;
        for (int32_t i = 0; i < entries.Count(); ++i) {
            const std::string& line = entries[i];
            // The name is what stands before the list's five fields of its
            // own: a name may hold ";" itself ("notes.txt;setup.exe"), and
            // cut at its first one it would pass as ".txt".
            size_t end = line.size();
            for (int field = 0; field < ArchiveEntryFields && end != std::string::npos && end > 0; ++field)
                end = line.rfind(';', end - 1);
            std::string name = line.substr(0, end == std::string::npos ? line.find(';') : end);
            // A ZIP's entry is named as the archive stores it ("a/setup.exe");
            // the packer's list gives the server's separator.
            if (zip)
                for (char& c : name)
                    if (c == '\\') c = '/';
            if (IsBlockedFileType(name, dummy)) {
                FindingName =
                    SafeFormat("%s, %s (%s)", {std::string(BlockedFileType), name, DisplayName});
                return true;
            }
        }
    } catch (const std::exception& E) {
        const std::string text = SafeFormat("Antivirus - archive checking error: '%s'", {std::string(E.what())});
        if (!ArchiveErrorLogged.exchange(true)) LogLine(ltError, "SYSTEM", text, 2);
        LogLine(ltAV, "SYSTEM", text, 1);
    }
    return false;
}

// The command line of an executable scanner: the quoted path where "%s"
// stands (any case), else after a blank. Replaced as text: the line is
// configuration, never a format pattern.
std::string ScannerCommandLine(const TAVExternalFilter& Filter, const std::string& FileName) {
    std::string line = Filter.FileName + " " + Filter.Parameters;
    const std::string quoted = "\"" + ToOsPath(FileName) + "\"";
    for (size_t i = 0; i + 1 < line.size(); ++i)
        if (line[i] == '%' && (line[i + 1] == 's' || line[i + 1] == 'S')) return line.replace(i, 2, quoted);
    return line + " " + quoted;
}

// What one external scanner made of a file.
enum class TScannerVerdict { Clean, Infected, NotChecked };

// A scanner that could not look at the file (not run, ended at its time
// limit, ended by a signal, an entry that failed or is missing, a kind this
// system cannot call) gives no verdict: the file is not checked, never
// clean. The walk's caller turns that into code 8 (an error of the scanner
// would otherwise count as "clean").
TScannerVerdict NotChecked(const TAVExternalFilter& Filter, const std::string& FileName, const std::string& Why) {
    const std::string scanner = Filter.ExecType == etExecutable ? Filter.FileName
                                                                 : "scanner entry " + std::to_string(int(Filter.ExecType));
    LogLine(ltAV, "SYSTEM",
            "Antivirus - " + SafeFormat("External scanner '%s' could not check '%s': %s", {scanner, FileName, Why}), 1);
    return TScannerVerdict::NotChecked;
}

// Exit codes the process layer gives a program ended by a signal: 128 and
// the signal's number.
bool EndedBySignal(int32_t ExitCode) { return ExitCode > 128 && ExitCode <= 128 + 64; }

TScannerVerdict RunExternalScanner(const TAVExternalFilter& Filter, const std::string& FileName,
                                   std::string& FindingName) {
    switch (Filter.ExecType) {
    case etExecutable: {
        // The path goes between double quotes: one of its own would end the
        // quoting and hand the scanner the rest as arguments of their own.
        if (ToOsPath(FileName).find('"') != std::string::npos)
            return NotChecked(Filter, FileName, "a double quote in the path");
        const TScannerReturnValues values = ParseScannerReturnValues(Filter.ReturnValues);
        const std::string command = ScannerCommandLine(Filter, FileName);
        LogLine(ltAV, "SYSTEM", "Antivirus - " + SafeFormat("Checking '%s'", {command}), 1);
        const int64_t size = FileSizeByName(FileName, true);
        int32_t exitCode = -1;
        if (!RunProcess(command, exitCode, 0, values.TimeLimitMs == 0 ? INFINITE : values.TimeLimitMs, false, false,
                        nullptr, std::string(), true))
            return NotChecked(Filter, FileName, "the scanner could not be run");
        // Ended at the limit, the scanner has no exit code (-1).
        const bool finished = exitCode != -1 && !EndedBySignal(exitCode);
        bool infected;
        if (Filter.DeleteCheck)
            infected = !(FileExistsByName(FileName, true) && FileSizeByName(FileName, true) == size);
        else
            infected = finished && IsInfectedExitCode(values, exitCode);
        LogLine(ltAV, "SYSTEM",
                "Antivirus - " + SafeFormat("Exit code: %s, Status: %s",
                                            {std::to_string(exitCode), std::string(infected ? "1" : "0")}),
                1);
        if (infected) {
            FindingName = UnknownVirus;
            return TScannerVerdict::Infected;
        }
        if (exitCode == -1) return NotChecked(Filter, FileName, "ended at its time limit");
        if (!finished) return NotChecked(Filter, FileName, "ended by signal " + std::to_string(exitCode - 128));
        return TScannerVerdict::Clean;
    }
    case etStdCall:
    case etCdecl: {
        // One calling convention here.
        if (!Filter.Live.pFunc) return NotChecked(Filter, FileName, "no entry");
        uint32_t resultFlags = 0;
        char name[ScannerNameSize + 1] = {};
        const std::string path = ToOsPath(FileName);
        const int32_t rc = Filter.Live.pFunc(path.c_str(), Filter.Live.dwFlags, &resultFlags, name);
        if (rc != 0) return NotChecked(Filter, FileName, "the entry failed (" + std::to_string(rc) + ")");
        if (!(resultFlags & avfVirus)) return TScannerVerdict::Clean;
        FindingName = std::string(name, strnlen(name, ScannerNameSize));
        return TScannerVerdict::Infected;
    }
    case etURL:
        return NotChecked(Filter, FileName, "a scanner reached by URL is not called");
    }
    // A record of a kind this system does not know is a configuration fault.
    throw EArgumentError("Unknown external scanner type " + std::to_string(int(Filter.ExecType)));
}

} // namespace

void SetBlockedFileTypes(const std::vector<std::string>& Types) {
    std::lock_guard<std::mutex> guard(ListsLock);
    BlockedTypes = Types;
}

std::vector<std::string> GetBlockedFileTypes() {
    std::lock_guard<std::mutex> guard(ListsLock);
    return BlockedTypes;
}

void SetAVExternalFilters(const std::vector<TAVExternalFilter>& Filters) {
    std::lock_guard<std::mutex> guard(ListsLock);
    ExternalFilters = Filters;
}

std::vector<TAVExternalFilter> GetAVExternalFilters() {
    std::lock_guard<std::mutex> guard(ListsLock);
    return ExternalFilters;
}

TScannerReturnValues ParseScannerReturnValues(std::string_view ReturnValues) {
    TScannerReturnValues result;
    result.TimeLimitMs = DefaultScannerTimeLimitMs;
    std::string text = LowerCase(Trim(ReturnValues)) + ";";
    for (char& c : text)
        if (c == ',') c = ';';
    const size_t t = text.find("timeout=");
    if (t != std::string::npos) {
        const size_t end = text.find(';', t);
        int64_t seconds = 0;
        if (ParseWhole(std::string_view(text).substr(t + 8, end - t - 8), seconds) && seconds >= 0)
            // Beyond what a wait can count: no limit.
            result.TimeLimitMs = seconds >= int64_t(INFINITE / 1000) ? 0 : uint32_t(seconds * 1000);
        text.erase(t, end - t + 1);
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        int64_t low = 0, high = 0;
        const size_t dash = item.find('-', 1);
        if (dash != std::string::npos) {
            if (ParseWhole(Trim(item.substr(0, dash)), low) && ParseWhole(Trim(item.substr(dash + 1)), high))
                result.Items.push_back({low, high});
        } else if (ParseWhole(item, low)) {
            result.Items.push_back({low, low});
        }
    }
    return result;
}

bool IsInfectedExitCode(const TScannerReturnValues& Values, int32_t ExitCode) {
    if (Values.Items.empty()) return ExitCode != 0;
    for (const auto& r : Values.Items)
        if (ExitCode >= r.Low && ExitCode <= r.High) return true;
    return false;
}

bool IsBlockedFileType(std::string_view FileName, std::string& FindingName) {
    const std::string ext = LowerExtension(FileName);
    if (ext.empty()) return false;
    std::lock_guard<std::mutex> guard(ListsLock);
    for (const std::string& type : BlockedTypes)
        if (type == ext) {
            FindingName = BlockedFileType;
            return true;
        }
    return false;
}

bool ScanFileForViruses(const std::string& FileName, const std::string& DisplayName, bool CheckBlockedTypes,
                        bool CheckArchives, bool UseExternalScanners, uint32_t BudgetMs, int64_t FileSize,
                        uint32_t& Flags, std::string& FindingName, int32_t& Code) {
    const TSharedSettings& S = SharedSettings();
    const std::string shownName = FileNamePart(DisplayName);
    try {
        if (S.AVMaxFileSizeKB >= 1 && FileSize >= int64_t(S.AVMaxFileSizeKB) * 1024) {
            if (Logging())
                LogLine(ltAV, "SYSTEM", SafeFormat("File '%s' skipped, too big (%skB)", {shownName, KB(FileSize)}), 1);
            return false;
        }
        Code = avcEngineFinding;
        FindingName.clear();
        bool found = false;
        if (CheckBlockedTypes && IsBlockedFileType(DisplayName, FindingName)) {
            found = true;
            Code = avcBlockedType;
        }
        if (CheckBlockedTypes && CheckArchives && !found && ArchiveHoldsBlockedType(FileName, DisplayName, FindingName)) {
            found = true;
            Code = avcBlockedType;
        }
        if (FileSize >= 0) {
            if (S.AVEngineScanning && !found) found = AVScanFile(FileName, BudgetMs, FindingName, Flags, &Code);
            if (UseExternalScanners && !found) {
                bool unchecked = false;
                for (const TAVExternalFilter& filter : GetAVExternalFilters()) {
                    const TScannerVerdict verdict = RunExternalScanner(filter, FileName, FindingName);
                    if (verdict == TScannerVerdict::Infected) {
                        Flags |= avfVirus;
                        Code = avcExternalScanner;
                        found = true;
                        break;
                    }
                    // The walk goes on: a later scanner may still find one.
                    if (verdict == TScannerVerdict::NotChecked) unchecked = true;
                }
                if (!found && unchecked && !IsAVNotChecked(Code)) Code = avcNotChecked;
            }
        } else if (!found) {
            Code = avcSizeUnknown;
        }
        if ((Flags & avfPasswordProtected) && S.AVPasswordArchivesInfected) {
            found = true;
            Code = avcPasswordProtected;
            FindingName = PasswordProtected;
        }
        if (found) {
            if (FindingName.empty()) FindingName = UnknownVirus;
            if (Logging())
                LogLine(ltAV, "SYSTEM",
                        SafeFormat("Virus '%s' in '%s' (%skB)", {FindingName, shownName, KB(FileSize)}), 2);
            return true;
        }
        if (IsAVNotChecked(Code)) {
            if (Logging())
                LogLine(ltAV, "SYSTEM",
                        SafeFormat("File '%s' not checked (%skB), code %s", {shownName, KB(FileSize), std::to_string(Code)}),
                        1);
        } else if (Logging()) {
            LogLine(ltAV, "SYSTEM", SafeFormat("No virus in '%s' (%skB)", {shownName, KB(FileSize)}), 1);
        }
        return false;
    } catch (const std::exception& E) {
        if (Logging()) LogExceptionMessage(ltAV, "SYSTEM", E);
        // A check that failed must not read as checked and clean (code 21):
        // 8 tells the caller the file was not scanned.
        Code = avcNotChecked;
        return false;
    }
}

bool IsAVCheckedMatch(const TSMTPConnection& Connection, uint8_t Mask) {
    if (!(Connection.AVChecked & 1)) return false;
    if (Mask == 0) return true;
    return (Mask & Connection.AVChecked & 0x0E) != 0;
}

bool IsAVNotChecked(int32_t Code) {
    return Code == avcNotChecked || Code == avcNoSlot || Code == avcSizeUnknown;
}

bool CheckGroupwareAttachment(const std::string& Path, const std::string& DisplayName, int64_t Size,
                              std::string& FindingName) {
    const TSharedSettings& S = SharedSettings();
    uint32_t flags = 0;
    int32_t code = 0;
    if (ScanFileForViruses(Path, DisplayName, S.AVCheckBlockedTypes != 0, S.AVCheckArchives != 0,
                           S.AVUseExternalScanners != 0, 0, Size, flags, FindingName, code))
        return true;
    if (!IsAVNotChecked(code)) return false;
    // An upload the check could not look at is refused like an infected
    // one: taking it would store an unchecked file as checked.
    FindingName = NotCheckedFinding;
    LogLine(ltAV, "SYSTEM",
            SafeFormat("Antivirus - groupware upload '%s' refused: not checked, code %s",
                       {FileNamePart(DisplayName), std::to_string(code)}),
            1);
    return true;
}

} // namespace corvane
