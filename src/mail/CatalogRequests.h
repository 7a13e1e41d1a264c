#pragma once
// Catalog accounts: mail requests for the files of a catalog file, answered
// by one multipart/mixed message with a text part of one result line per
// command and the requested files as base64 attachments.
//
// Request lines: "GET [password] catalog item [item password]",
// "DIR [password] catalog [sub-folder]" and "SENDTO [password] address"
// ("MAILTO" the same); the account's password comes first when it has one.
// Blanks separate the fields, double quotes keep blanks inside one and are
// removed (an unclosed quote runs to the line's end). A catalog's folder
// gives files only below itself: a name holding "..", naming a reserved
// device, passing through a link, or (without RECURSIVE) a sub-folder gives
// "File %s not found". A file is enclosed once however often it is asked for.
//
// Any thread; each request works on its own record and files.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/CatalogItems.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// A file to send with the answer.
struct TCatalogAttachment {
    std::string Path;  // the file, or for Pack the file or folder to pack
    std::string Name;  // the attachment's name
    bool Pack = false;  // sent packed into a ZIP archive named Name
};

// One request: the catalogs and the account's rights going in, the answer
// coming out, command by command.
struct TCatalogRequest {
    std::vector<TCatalogItem> Catalogs;
    std::string Password;  // the account's; every command carries it when set
    bool MayGet = false, MayDir = false, MaySendTo = false;

    int32_t Commands = 0;  // lines recognised as commands
    std::string SendTo;    // the address of the last SENDTO or MAILTO, in angle brackets
    std::string Answer;    // the text part: result lines, each followed by an empty line
    std::vector<TCatalogAttachment> Attachments;
};

// The CATALOG elements of the catalog file FileName (a name in the system
// code page); none when it cannot be read.
void LoadCatalogFile(const std::string& FileName, std::vector<TCatalogItem>& Catalogs);

// Runs one request line against Request: a line whose first field is not a
// command is ignored; any other adds to Commands and, but for a SENDTO that
// passes, one result to Answer.
void ParseCatalogCommand(TCatalogRequest& Request, std::string_view Line);

// Reads the request of Conn's message for the catalog account Catalog
// (Address its address): the decoded subject alone when the account says
// so, else the lines of the body's text (up to 65536 bytes) up to an empty
// line or a line "."; answers when a command was recognised. The answer
// goes to the SENDTO address, else Reply-To, else From, else the envelope
// sender; one that is not a single valid address gets no answer. True.
bool HandleCatalogRequest(TSMTPConnection& Conn, const TUserSetting& Catalog, std::string_view Address);

} // namespace corvane
