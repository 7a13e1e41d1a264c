// Header edits and recipient lists over any bytes. The input is split at
// the first two 0x00 0xFF pairs into a message file, a header value and a
// ";" recipient list; its first byte picks the edit. Every edit leaves the
// source whole and either names a copy or nothing; a value never adds more
// than the one line of its field; the same edit made in memory
// (THeaderEditor) writes the same bytes and reads the field as the copy
// gives it; every recipient kept is one bracketed item without a line
// break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzConfigFolder.h"
#include "lib/MessageFiles.h"
#include "lib/MimeHeaders.h"
#include "mail/MessageIDs.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

size_t Lines(const std::string& Text) {
    size_t n = 0;
    for (const char c : Text) n += c == '\n';
    return n;
}

std::string Part(const std::string& Bytes, size_t& Pos) {
    const size_t end = Bytes.find(std::string("\0\xFF", 2), Pos);
    std::string r = Bytes.substr(Pos, end == std::string::npos ? std::string::npos : end - Pos);
    Pos = end == std::string::npos ? Bytes.size() : end + 2;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    if (size == 0) return 0;
    const std::string& folder = fuzzing::SMTPConfigFolder();
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const uint8_t pick = data[0];
    size_t pos = 0;
    const std::string message = Part(bytes, pos);
    const std::string value = Part(bytes, pos);
    const std::string recipients = Part(bytes, pos);

    fuzzing::PutFile("msg.tmp", message);
    const std::string source = folder + "/msg.tmp";
    const std::string inside = fuzzing::InsidePath(source);
    TShortString<255> name{};
    name = inside;
    static const char* const headers[] = {"Subject: ", "X-Tag: ", "Received: ", "From: "};
    const char* header = headers[(pick >> 2) & 3];
    bool ok = false;
    switch (pick & 3) {
    case 0: ok = ReplaceMessageHeader(name, header, value, false, (pick & 16) != 0); break;
    case 1: ok = RemoveMessageHeader(name, header, false, (pick & 16) != 0); break;
    case 2: ok = AddMessageHeader(name, header, value, false); break;
    default: ok = SetMessageHeader(name, header, value, false, true); break;
    }
    if (fuzzing::ReadAll(source) != message) abort();
    if (ok == (name.View() == inside)) abort();
    if (ok) {
        const std::string copy = fuzzing::ReadAll(fuzzing::OsPath(name.Str()));
        if ((pick & 3) != 1 && Lines(copy) > Lines(message) + 2) abort();
        THeaderEditor editor(inside);
        const std::string safe = HeaderSafe(value);
        bool edited = false;
        switch (pick & 3) {
        case 0: edited = editor.Change(header, safe, (pick & 16) != 0, false, false); break;
        case 1: edited = editor.Change(header, {}, false, true, (pick & 16) != 0); break;
        case 2: edited = editor.Add(header, safe, true); break;
        default: edited = editor.Change(header, safe, true, false, false); break;
        }
        if (!edited) abort();
        for (const char* field : {"Subject:", "X-Tag:", "From:"})
            if (editor.Scan(field, hvRaw) != GetHeaderValueEx({}, field, hvRaw, {}, name.View())) abort();
        const std::string once = folder + "/once.tmp";
        if (!editor.Write(fuzzing::InsidePath(once)) || fuzzing::ReadAll(once) != copy) abort();
        std::filesystem::remove(once);
        std::filesystem::remove(fuzzing::OsPath(name.Str()));
    }

    TSMTPConnection conn;
    SetConnectionRecipients(conn, recipients, (pick & 32) != 0, (pick & 64) ? "<b@x.org>" : "", false);
    int32_t items = 0;
    size_t start = 0;
    while (start < conn.Recipient.size()) {
        const size_t end = conn.Recipient.find(';', start);
        if (end == std::string::npos) abort();  // every item ends with ";"
        const std::string item = conn.Recipient.substr(start, end - start);
        if (item.size() < 2 || item.front() != '<' || item.back() != '>') abort();
        if (item.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) abort();
        ++items;
        start = end + 1;
    }
    if (items != conn.Public.Recipients || conn.State != stDataDone) abort();
    std::string excluded = recipients;
    ExcludeRecipientAccounts(conn, excluded);
    return 0;
}
