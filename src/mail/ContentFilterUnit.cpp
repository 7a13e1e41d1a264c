#include "mail/ContentFilterUnit.h"

#include <memory>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/NumberUnit.h"
#include "lib/XMLText.h"
#include "lib/XMLUnit.h"
#include "mail/BayesianUnit.h"
#include "lib/MimeHeaders.h"
#include "lib/RegEx.h"
#include "lib/StringUnit.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/SysUtils.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// A value for a header field: line breaks a variable brought in (a body, a
// decoded subject, a program's output) are dropped before the RFC 2047
// coding, so neither the field nor its decoded text is split by one; the
// coding's own line breaks go as a single field edit drops them.
std::string FieldValue(std::string_view Value) {
    return HeaderSafe(EncodeHeaderIfNeeded(HeaderSafe(Value), "utf-8", teQuotedPrintable));
}

// Values of a filter file: every value is the text of a child element; a
// missing element (or a missing group) reads as empty.
std::string FilterText(const TXMLObject* Node, std::string_view Tag) {
    return TXMLObject::ChildValueOf(Node, Tag);
}

bool FilterFlag(const TXMLObject* Node, std::string_view Tag) {
    return StrToBoolean(FilterText(Node, Tag));
}

int32_t FilterNumber(const TXMLObject* Node, std::string_view Tag) {
    return StrToNum(FilterText(Node, Tag));
}

void ReadCondition(const TXMLObject* Node, TContentFilterCondition& Cond) {
    Cond.OperatorAnd = FilterFlag(Node, "AND");
    Cond.LogicalNot = FilterFlag(Node, "LOGICALNOT");
    Cond.BracketsLeft = static_cast<uint16_t>(FilterNumber(Node, "BRACKETSLEFT"));
    Cond.BracketsRight = static_cast<uint16_t>(FilterNumber(Node, "BRACKETSRIGHT"));
    Cond.Expression = static_cast<uint8_t>(FilterNumber(Node, "EXPRESSION"));
    Cond.HeaderType = static_cast<uint8_t>(FilterNumber(Node, "HEADERTYPE"));
    Cond.ContainType = static_cast<uint8_t>(FilterNumber(Node, "CONTAINTYPE"));
    Cond.Contain = FilterText(Node, "CONTAIN");
    Cond.Value = FilterText(Node, "DUMMYSTRING");
    Cond.StringAttrib = static_cast<uint8_t>(FilterNumber(Node, "CASE"));
    Cond.MessageSizeSmaller = FilterFlag(Node, "MESSAGESIZESMALLER");
    Cond.MessageSize = FilterNumber(Node, "MESSAGESIZE");
}

void ReadFilter(const TXMLObject& Node, TContentFilterItem& Item) {
    const TXMLObject* node = &Node;
    Item.Active = FilterFlag(node, "ACTIVE");
    Item.Title = FilterText(node, "TITLE");
    Item.ContentID = static_cast<uint32_t>(FilterNumber(node, "ID"));
    Item.ReadOnly = FilterFlag(node, "READONLY");
    for (const auto& child : Node.Children) {
        const std::string& tag = child->XMLTagName;
        std::string_view local = tag;
        if (size_t colon = local.rfind(':'); colon != std::string_view::npos)
            local.remove_prefix(colon + 1);
        if (local == "CONDITION")
            ReadCondition(child.get(), Item.Conditions.emplace_back());
    }
    TContentFilterActions& a = Item.Action;
    a.Accept = FilterFlag(node, "ACCEPT") || FilterFlag(node, "MARKGENUINE");
    a.Reject = FilterFlag(node, "REJECT");
    a.Delete = FilterFlag(node, "DELETE");
    a.Encrypt = FilterFlag(node, "ENCRYPT");
    a.Priority = FilterNumber(node, "PRIORITY");
    a.MessageFlags = FilterNumber(node, "FLAGS");
    a.Score = FilterNumber(node, "SCORE");
    a.Spam = FilterNumber(node, "MARKSPAM");
    a.NextFilter = !FilterFlag(node, "STOP");
    a.Execute = FilterFlag(node, "EXECUTE");
    a.ExternalFilterFile = FilterText(node, "EXECUTEFILTER");
    a.ExternalFilterType = static_cast<uint8_t>(FilterNumber(node, "EXTERNALFILTERTYPE"));
    a.ForwardMessageTo = FilterText(node, "FORWARD");
    a.TarpitIP = FilterFlag(node, "TARPITSENDER");
    a.FixRFC822 = FilterFlag(node, "FIXRFC822");
    a.SMTPResponse = FilterFlag(node, "SMTPRESPONSE");
    a.SMTPMessage = FilterText(node, "SMTPMESSAGE");
    a.StripAll = FilterFlag(node, "STRIPALL");
    a.SkipArchive = FilterFlag(node, "SKIPARCHIVE");
    a.MoveToArchive = FilterFlag(node, "MOVETOARCHIVE");
    a.CopyToArchive = FilterFlag(node, "COPYTOARCHIVE");
    a.FolderText = FilterText(node, "MOVETOFOLDER");
    a.Folder = !a.FolderText.empty();
    a.CopyToFolderText = FilterText(node, "COPYTOFOLDER");
    a.CopyToFolder = !a.CopyToFolderText.empty();
    a.MoveToFolderText = FilterText(node, "MOVECOPYTOFOLDER");
    a.MoveToFolder = !a.MoveToFolderText.empty();

    const TXMLObject* group = Node.Child("DB");
    a.DB = group != nullptr;
    a.DBSQL = FilterText(group, "SQL");
    a.DBConn = FilterText(group, "CONN");

    group = Node.Child("RESPOND");
    a.RespondWith = group != nullptr;
    a.RespondFrom = FilterText(group, "FROM");
    a.RespondSubject = FilterText(group, "SUBJECT");
    a.RespondType = FilterFlag(group, "TYPE");
    a.RespondMsg = FilterText(group, "MSG");

    group = Node.Child("SENDMESSAGE");
    a.SendMessage = group != nullptr;
    a.SendMessageFrom = FilterText(group, "FROM");
    a.SendMessageTo = FilterText(group, "TO");
    a.SendMessageSubject = FilterText(group, "SUBJECT");
    a.SendMessageType = FilterFlag(group, "TYPE");
    a.SendMessageMsg = FilterText(group, "MSG");
    a.SendSendType = static_cast<uint8_t>(FilterNumber(group, "SENDTYPE"));

    group = Node.Child("HEADER");
    a.EditHeader = group != nullptr;
    a.EditHeaders = FilterText(group, "VAL");
    if (a.EditHeaders.empty())
        a.EditHeaders = FilterText(group, "VALUE");

    group = Node.Child("HEADERFOOTER");
    a.HeaderFooter = group != nullptr;
    a.HeaderFile = FilterText(group, "HEADERFILE");
    a.FooterFile = FilterText(group, "FOOTERFILE");

    group = Node.Child("COPYMESSAGE");
    a.CopyMessage = group != nullptr;
    a.CopyMessageTo = FilterText(group, "COPYMESSAGETO");

    group = Node.Child("APPEND");
    a.Append = group != nullptr;
    a.AppendText = FilterText(group, "APPENDTEXT");
    a.AppendFile = FilterText(group, "APPENDFILE");
    a.AppendRewrite = FilterFlag(group, "APPENDREWRITE");

    group = Node.Child("EXTRACT");
    a.ExtractAttachments = group != nullptr;
    a.ExtractTo = FilterText(group, "EXTRACTTO");
    a.ExtractFlags = static_cast<uint8_t>(FilterNumber(group, "EXTRACTPACKAGE"));

    group = Node.Child("PARCELINK");
    TContentFilterParcelink& p = a.Parcelink;
    p.Active = group != nullptr;
    p.Account = FilterText(group, "ACCOUNT");
    p.Folder = FilterText(group, "FOLDER");
    p.Expiration = FilterNumber(group, "EXPIRATION");
    p.Anonymous = FilterFlag(group, "ANONYMOUS");
    p.HeaderFile = FilterText(group, "HEADERFILE");
    p.FooterFile = FilterText(group, "FOOTERFILE");
    p.GWParams = FilterText(group, "GWPARAMS");
    if (p.GWParams.empty())
        p.GWParams = "EvnNote=Parcelink";
}

// The parsed tree of a filter file, or null when the file is missing or
// holds no CONTENTFILTER element.
std::unique_ptr<TXMLObject> ParseFilterFile(const std::string& FileName) {
    auto tree = std::make_unique<TXMLObject>();
    if (!tree->ParseXMLFile(FileName) || !tree->Child("CONTENTFILTER"))
        return nullptr;
    return tree;
}

TContentFilters SystemFilterList;

} // namespace

void TWordListFree::operator()(TWordList* List) const {
    FreeWordList(List);
}

TContentFilters& SystemContentFilters() {
    return SystemFilterList;
}

bool ReadContentFilters(const TXMLObject* Tree, TContentFilters& Filters, bool Append) {
    if (!Append)
        Filters.clear();
    const TXMLObject* root = Tree ? Tree->Child("CONTENTFILTER") : nullptr;
    if (!root)
        return false;
    bool result = false;
    for (const auto& child : root->Children) {
        if (child->XMLTagName.empty())
            continue;  // a text node is no filter
        ReadFilter(*child, Filters.emplace_back());
        result = true;
    }
    return result;
}

bool LoadContentFilters(std::string_view FileName, TContentFilters& Filters, bool IncludeSystem) {
    Filters.clear();
    bool result = false;
    if (IncludeSystem) {
        if (auto tree = ParseFilterFile(GetConfigPath() + "content-system.xml"))
            result = ReadContentFilters(tree.get(), Filters, /*Append=*/true);
    }
    if (auto tree = ParseFilterFile(std::string(FileName)))
        result = ReadContentFilters(tree.get(), Filters, /*Append=*/true);
    return result;
}

void ClearContentFilters(TContentFilters& Filters) {
    Filters.clear();
    Filters.shrink_to_fit();
}

void ClearContentFilterRecord(TContentFilterRecord& Record) {
    Record.WordList.reset();
    Record.Filters.clear();
    Record.Attachments.clear();
}

void ApplyHeaderEdits(TSMTPConnection& Conn, std::string_view Edits, bool InPlace) {
    std::string text(Edits);
    text += '\n';
    bool deleteOld = InPlace;
    // The edits work on the message in memory and write one copy: a copy per
    // line made thousands of lines rewrite the whole message as often. Each
    // edit and read acts as on the file the lines before it left, and
    // variables, which read the message file, find those edits written.
    // Held by pointer: GCC 12 reads an optional of it as used uninitialized.
    std::unique_ptr<THeaderEditor> editor;
    auto edit = [&]() -> THeaderEditor& {
        if (!editor) editor = std::make_unique<THeaderEditor>(Conn.FileName.Str());
        return *editor;
    };
    auto write = [&] {
        // Only a change makes a copy: the file the edits began with stays
        // unless the edits replace it in place.
        if (editor && editor->Changed() && WriteEditedMessage(Conn.FileName, *editor, deleteOld)) deleteOld = true;
        editor.reset();
    };
    auto expand = [&](std::string_view Text) {
        if (Text.find("%%") != std::string_view::npos) write();
        return ExpandSystemVariables(Conn, Text, /*Restricted=*/false, /*URLEncode=*/false);
    };
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        std::string line = Trim(std::string_view(text).substr(start, end - start));
        if (line.empty()) continue;
        const char op = line[0];
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = Trim(std::string_view(line).substr(1, colon - 1));
        std::string value = Trim(std::string_view(line).substr(colon + 1));
        const bool rewrite = !name.empty() && name[0] == '^';
        if (rewrite) name.erase(0, 1);
        // A name holding a line break would write a second field of its own.
        if (name.empty() || HeaderSafe(name) != name) continue;
        const std::string header = name + ": ";
        if (rewrite) {
            const size_t bars = value.find("||");
            if (bars == std::string::npos) continue;
            const std::string pattern = expand(value.substr(0, bars));
            const std::string replacement = expand(value.substr(bars + 2));
            if (edit().Scan(header, hvCount) == "0") continue;
            const std::string current = edit().Scan(header, hvFirst);
            if (!RegExMatch(pattern, current, RegExDotAll)) continue;
            // The message's own text is never expanded: a header holding
            // "%%" names would run them with the server's rights.
            value = FieldValue(replacement.find('$') != std::string::npos
                                   ? RegExReplace(pattern, current, replacement, RegExDotAll)
                                   : replacement);
        } else {
            value = FieldValue(expand(value));
        }
        if (op == '0') {
            if (rewrite || edit().Scan(header, hvCount) != "0")
                edit().Change(header, value, /*AddIfMissing=*/false, /*Remove=*/false, /*ByPattern=*/false);
            else
                edit().Add(header, value, /*AtTop=*/true);
        } else if (op == '1') {
            edit().Change(header, {}, /*AddIfMissing=*/false, /*Remove=*/true,
                          /*ByPattern=*/name.find('*') != std::string::npos);
        }
    }
    write();
}

int32_t ParseAccountFolderTarget(std::string& Target, TUserSetting& Account) {
    const size_t colon = Target.find(':');
    if (colon != std::string::npos) {
        const std::string address = Target.substr(0, colon);
        if (address.find('@') != std::string::npos && LookupAccount(address, Account, true, nullptr, false)) {
            Target.erase(0, colon + 1);
            return 2;
        }
    }
    if (!Target.empty() && (Target[0] == '/' || Target[0] == '\\' || colon != std::string::npos)) return 1;
    return 0;
}

} // namespace corvane
