#pragma once
// The check of a file taken from a message (an attachment, a whole message
// file, an uploaded item attachment) before it is accepted, in a fixed
// order: the size limit, the blocked file types (of the file itself and of
// the entries of an archive), the anti-virus engines (AntiVirusUnit.h), the
// external scanners, and the rule on password-protected archives. Also the
// content-filter test on a message's anti-virus state.
//
// The blocked types and the external scanners are configuration the host
// fills (SetBlockedFileTypes, SetAVExternalFilters); the check only reads
// them. Thread-safety: every routine may be called from any thread; the
// lists are replaced whole under their own lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountRecord.h"  // TExecutableType

namespace corvane {

struct TSMTPConnection;

// Result codes of the check (the dispatcher adds 8 and 99, the Kaspersky
// engine its values 0 to 10).
constexpr int32_t avcBlockedType = 20;
constexpr int32_t avcEngineFinding = 21;
constexpr int32_t avcExternalScanner = 22;
constexpr int32_t avcSizeUnknown = 23;
constexpr int32_t avcPasswordProtected = 24;


// A scanner library's entry: the file path, the flags of the scanner's
// record, the result flags (bit 1: infected) and a 256-byte name buffer;
// 0 when it ran.
using TAVScannerFunction = int32_t (*)(const char* FileName, uint32_t Flags, uint32_t* ResultFlags, char* Name);

struct TAVLiveData {
    uintptr_t hLib = 0;
    TAVScannerFunction pFunc = nullptr;
    uint32_t dwFlags = 0;
};

struct TAVExternalFilter {
    std::string FileName;      // the scanner program (etExecutable)
    std::string Parameters;    // its parameters; "%s" stands for the quoted file path
    std::string ReturnValues;  // exit codes meaning infected: "1;3-5", and "timeout=<seconds>;"
    bool DeleteCheck = false;  // judged by whether the scanner removed or changed the file
    TExecutableType ExecType = etExecutable;
    TAVLiveData Live;
};

void SetBlockedFileTypes(const std::vector<std::string>& Types);  // ".exe", lower case
std::vector<std::string> GetBlockedFileTypes();
void SetAVExternalFilters(const std::vector<TAVExternalFilter>& Filters);
std::vector<TAVExternalFilter> GetAVExternalFilters();

// The exit codes of a scanner's ReturnValues and its time limit.
struct TScannerReturnValues {
    struct TRange {
        int64_t Low, High;
    };
    std::vector<TRange> Items;  // single numbers are ranges of one
    uint32_t TimeLimitMs = 30000;  // 0: no limit
};
// Reads ReturnValues: lower-cased and trimmed, "," counting as ";", an item
// "timeout=<seconds>" setting the time limit (0: none); items that are no
// number or range are ignored.
TScannerReturnValues ParseScannerReturnValues(std::string_view ReturnValues);
// Without items: infected exactly when the exit code is not 0; else when it
// equals an item or lies within a range (ends included).
bool IsInfectedExitCode(const TScannerReturnValues& Values, int32_t ExitCode);

// True (FindingName "Blocked File Type") when the lower-cased extension of
// FileName equals a blocked type.
bool IsBlockedFileType(std::string_view FileName, std::string& FindingName);

// The check of FileName, shown to users as DisplayName (whose extension
// decides the blocked type), of FileSize bytes (negative: unknown). Flags
// is in/out (bit 1 virus, bit 2 password-protected archive). True when the
// file counts as infected, with FindingName and Code. A file above the size
// limit is not checked and leaves Code as it was; a check that failed, or
// an engine or external scanner that could not scan the file (not run,
// ended at its time limit or by a signal, a failed or missing entry, a
// scanner reached by URL), leaves Code 8 (not checked) when nothing was
// found.
bool ScanFileForViruses(const std::string& FileName, const std::string& DisplayName, bool CheckBlockedTypes,
                        bool CheckArchives, bool UseExternalScanners, uint32_t BudgetMs, int64_t FileSize,
                        uint32_t& Flags, std::string& FindingName, int32_t& Code);

// Whether Code says the file was not checked: 8 (an engine or scanner could
// not scan it, or none was there), 99 (no scan slot in time) or 23 (size
// unknown). A caller must not take such a file as clean.
bool IsAVNotChecked(int32_t Code);

// The content-filter condition on the message's anti-virus state.
bool IsAVCheckedMatch(const TSMTPConnection& Connection, uint8_t Mask);

// The groupware's attachment check, as its hook: the blocked types, the
// archives and the external scanners as the settings say. A file the check
// could not look at (IsAVNotChecked) is refused as well, with the finding
// "Not Checked" and an anti-virus log line.
bool CheckGroupwareAttachment(const std::string& Path, const std::string& DisplayName, int64_t Size,
                              std::string& FindingName);

} // namespace corvane
