#include "mail/FilterLibrary.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "lib/AnsiStrings.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "net/HTTPUnit.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLog.h"

namespace corvane {

namespace {

std::atomic<int32_t> FilterURLTimeout{0};

constexpr size_t FilterTextLimit = 65534;
constexpr size_t FilterReplyValueLimit = 255;

void FilterCopyRecordText(char (&Field)[256], std::string_view Text) {
    const size_t n = std::min(Text.size(), sizeof Field - 1);
    std::memcpy(Field, Text.data(), n);
    Field[n] = '\0';
}

void AppendFilterItem(std::string& Block, uint16_t Tag, std::string_view Text) {
    const size_t n = std::min(Text.size(), FilterTextLimit);
    const uint16_t length = static_cast<uint16_t>(n + 1);
    Block += static_cast<char>(Tag & 0xFF);
    Block += static_cast<char>(Tag >> 8);
    Block += static_cast<char>(length & 0xFF);
    Block += static_cast<char>(length >> 8);
    Block.append(Text.data(), n);
    Block += '\0';
}

// Up to the first NUL of a record field.
std::string_view FilterRecordText(const char (&Field)[256]) { return std::string_view(Field, strnlen(Field, sizeof Field)); }

uint16_t FilterReadLE16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }

std::string FilterFlagText(uint8_t Flag) { return Flag ? "1" : "0"; }

// Blanks and control bytes of an expanded URL, percent-encoded. Without
// URL encoding a message value (a decoded subject may hold CR LF) goes into
// the URL as it is, and the HTTP client writes the URL into its request
// line: a CR LF there would add header lines or a second request, a blank
// would end the target. No URL holds them raw, so nothing else changes.
std::string FilterURLRequestSafe(std::string_view URL) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string r;
    r.reserve(URL.size());
    for (const char c : URL) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7F) {
            r += '%';
            r += hex[b >> 4];
            r += hex[b & 0x0F];
        } else {
            r += c;
        }
    }
    return r;
}

} // namespace

void FillFilterRequestRecord(const TSMTPConnection& Conn, TFilterRequestRecord& Record) {
    std::memset(&Record, 0, sizeof Record);
    FilterCopyRecordText(Record.From, Conn.Public.From.View());
    FilterCopyRecordText(Record.Recipients, Conn.Recipient);
    // The library opens the file itself: it gets the path the OS knows.
    FilterCopyRecordText(Record.FileName, ToOsPath(Conn.FileName.View()));
}

std::string BuildFilterRequest(const TFilterRequestRecord& Record, const TSMTPConnection* Conn) {
    std::string block;
    AppendFilterItem(block, ftMessageFile, FilterRecordText(Record.FileName));
    if (Conn) {
        std::string remote, local;
        GetRemoteIP(*Conn, remote);
        GetLocalIP(*Conn, local);
        AppendFilterItem(block, ftRemoteIP, remote);
        AppendFilterItem(block, ftSender, Conn->Public.From.View());
        AppendFilterItem(block, ftDynamicHost, Conn->DynamicHost);
        AppendFilterItem(block, ftDynamicHost2, Conn->DynamicHost);
        AppendFilterItem(block, ftAuthenticated, FilterFlagText(Conn->Public.Auth));
        AppendFilterItem(block, ftIsLocalIP, FilterFlagText(Conn->Public.IsLocalIP));
        AppendFilterItem(block, ftSSL, FilterFlagText(Conn->Public.SSL));
        AppendFilterItem(block, ftRecipients, Conn->Recipient);
        AppendFilterItem(block, ftLocalIP, local);
    }
    AppendFilterItem(block, ftEnd, {});
    return block;
}

std::string ReadFilterReplyTag(const uint8_t* Buffer, int32_t Size, uint16_t Tag) {
    if (Size == 0) return {};
    // The library says how much it wrote, but the buffer is all there is:
    // a size above 1024 (or below 0) does not widen the walk, and an item
    // whose header or value would reach past the buffer ends it, its value
    // not taken, so a bad length can neither read outside the buffer nor
    // pass off a value cut short.
    constexpr size_t limit = FilterReplySize;
    size_t at = 0;
    while (at + 4 <= limit) {
        const uint16_t tag = FilterReadLE16(Buffer + at);
        const uint16_t length = FilterReadLE16(Buffer + at + 2);
        if (tag == ftEnd) break;
        if (at + 4 + length > limit) break;
        if (tag == Tag) {
            if (length == 0) return {};
            return std::string(reinterpret_cast<const char*>(Buffer + at + 4),
                               std::min<size_t>(length, FilterReplyValueLimit));
        }
        at += 4 + length;
    }
    return {};
}

std::string ComposeFilterReply(const uint8_t* Buffer, int32_t Size) {
    const std::string code = Trim(ReadFilterReplyTag(Buffer, Size, ftReplyCode));
    const std::string enhanced = Trim(ReadFilterReplyTag(Buffer, Size, ftEnhancedCode));
    const std::string text = Trim(ReadFilterReplyTag(Buffer, Size, ftReplyText));
    if (!code.empty()) return code + " " + (enhanced.empty() ? std::string() : enhanced + " ") + text;
    if (!text.empty()) return "554 5.7.1 " + text;
    return {};
}

int32_t CallFilterProc2(decltype(&TovelFilterProc2) Entry, const TFilterRequestRecord& Record,
                        TSMTPConnection* Conn, std::string& Reply) {
    Reply.clear();
    uint8_t buffer[FilterReplySize] = {};
    int32_t size = FilterReplySize;
    const std::string request = BuildFilterRequest(Record, Conn);
    const int32_t result = Entry(reinterpret_cast<const uint8_t*>(request.data()), buffer, &size);
    if (Conn) {
        const std::string score = ReadFilterReplyTag(buffer, size, ftSpamScore);
        // A value shorter than the 4 bytes of a score holds none; reading
        // 4 bytes of it would take bytes that are no part of it.
        if (score.size() >= 4) {
            const auto* p = reinterpret_cast<const uint8_t*>(score.data());
            const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                                       (static_cast<uint32_t>(p[2]) << 16) |
                                                       (static_cast<uint32_t>(p[3]) << 24));
            // Scores add up as the filters' own do: wrapping, never a
            // signed overflow.
            Conn->Public.SpamHits = static_cast<int32_t>(static_cast<uint32_t>(Conn->Public.SpamHits) +
                                                         static_cast<uint32_t>(value));
            Conn->Public.OtherScore = static_cast<int32_t>(static_cast<uint32_t>(Conn->Public.OtherScore) +
                                                           static_cast<uint32_t>(value));
            AddMessageSpamReason(*Conn, srStaticFilter);
            // A lowered score may take a recipient out of spam: the others
            // are then accepted again.
            ApplySpamScore(*Conn, /*Rescore=*/true, /*AcceptOthers=*/value < 0);
        }
    }
    if (result != 0) Reply = ComposeFilterReply(buffer, size);
    return result;
}

bool CallFilterDLL(TSMTPConnection& Conn, std::string_view Path, bool Cdecl, bool& Accepted) {
    (void)Cdecl;  // stdcall and cdecl are the same call on this platform
    Accepted = false;
    if (Path.empty()) return false;
    const std::string path(Path);
    const HMODULE library = LoadLibrary(AnsiToUtf8(path));
    if (!library) {
        LogFunctionError("LoadLibrary", path, false, 0);
        return false;
    }
    decltype(&TovelFilterProc) proc = reinterpret_cast<decltype(&TovelFilterProc)>(GetProcAddress(library, "TovelFilterProc"));
    decltype(&TovelFilterProc2) proc2 =
        reinterpret_cast<decltype(&TovelFilterProc2)>(GetProcAddress(library, "TovelFilterProc2"));
    bool result = false;
    if (proc || proc2) {
        try {
            TFilterRequestRecord record;
            FillFilterRequestRecord(Conn, record);
            if (proc2) {
                std::string reply;
                Accepted = CallFilterProc2(proc2, record, &Conn, reply) != 0;
            } else {
                Accepted = proc(&record) != 0;
            }
            result = true;
        } catch (const std::exception& e) {
            // Code outside the server: what it raised is logged, the
            // results so far stand and the library is still released.
            LogException("External filter library " + path, e);
        } catch (...) {
            LogLine(ltError, "SYSTEM", "External filter library " + path + " raised an exception");
        }
    }
    FreeLibrary(library);
    return result;
}

bool CallFilterURL(TSMTPConnection& Conn, std::string_view Template, int32_t LogKind, int32_t VariableMode) {
    const std::string url =
        FilterURLRequestSafe(ExpandSystemVariables(Conn, Template, /*Restricted=*/false, /*URLEncode=*/VariableMode != 0));
    std::string file;
    int32_t error = 0;
    DownloadURL(url, /*IncludeHeader=*/false, {}, {}, /*Depth=*/0, {}, nullptr, /*ToString=*/false, &error,
                /*NoRetry=*/false, FilterURLTimeout.load(), nullptr, file);
    if (!file.empty()) {
        DeleteFile(file, false);
        return true;
    }
    if (error == deReadTimeout)
        LogLine(static_cast<TLogType>(LogKind), "SYSTEM", "Timeout during execution of url " + url);
    return false;
}

void SetFilterURLTimeoutForTesting(int32_t Milliseconds) { FilterURLTimeout.store(Milliseconds); }

} // namespace corvane
