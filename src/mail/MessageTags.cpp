/*
 * Picks the header and footer texts for a message by its sender's domain, decides per recipient
 * whether the direction of the mail calls for them, and writes the altered copy. LoadMessageTags
 * has to run first, since the record it fills is what the other two functions read. That record is
 * the caller's, so one load can serve every recipient of the message.
 */
#include "mail/MessageTags.h"

#include <string>

#include "accounts/DomainUnit.h"
#include "lib/MailAddresses.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "mail/HeaderFooter.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// A domain taken from a sender names a folder below the configuration
// folder only when it cannot climb out of it.
bool IsFolderSafe(std::string_view Domain) {
    return !Domain.empty() && Domain.find_first_of("\\/:") == std::string_view::npos &&
           Domain.find("..") == std::string_view::npos;
}

// Line Index (0-based) of the file, cut to 255 characters, without comments.
std::string TagLine(std::string_view Data, int32_t Index) {
    size_t start = 0;
    for (int32_t i = 0; i < Index; ++i) {
        const size_t lf = Data.find('\n', start);
        // A file with too few lines gives an empty text, so a missing flags line later reads as 0.
        if (lf == std::string_view::npos) return {};
        start = lf + 1;
    }
    const size_t lf = Data.find('\n', start);
    std::string_view line = Data.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // The cut comes before the comments are removed, so comment characters count towards the 255.
    return Trim(StripComments(line.substr(0, 255), 0));
}

bool IsDecimal(std::string_view Text) {
    if (Text.empty()) return false;
    for (const char c : Text)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

void LoadMessageTags(const TSMTPConnection& Conn, TMessageTags& Tags) {
    Tags = TMessageTags();
    const TSMTPPublicBlock& p = Conn.Public;
    std::string domain = GetAddressDomain(ExtractEmailAddress(p.IsLocal ? p.LocalUserEmail.View() : p.From.View()));
    // An empty envelope sender, as bounces carry, has no domain; SenderLocal is then judged on the
    // primary domain.
    if (domain.empty()) domain = GetDomainName(0);
    Tags.SenderLocal = IsLocalDomain(domain, /*NoFallback=*/false);
    const std::string config = GetConfigPath();
    std::string data;
    if (IsFolderSafe(domain))
        LoadFileToString(config + domain + "\\tags.dat", false, false, false, nullptr, data);
    // An empty domain file also falls through to the global one. The two are never merged: a
    // domain file holding just a header gets no global footer.
    if (data.empty()) LoadFileToString(config + "tags.dat", false, false, false, nullptr, data);
    if (data.empty()) return;
    Tags.Header = TagLine(data, 0);
    Tags.Footer = TagLine(data, 1);
    const std::string flags = TagLine(data, 4);
    Tags.Flags = IsDecimal(flags) ? StrToIntSafe(flags) : 0;
}

bool MessageTagApplies(TSMTPConnection& Conn, int32_t RecipientIndex, const TMessageTags& Tags) {
    if ((Tags.Header.empty() && Tags.Footer.empty()) || Tags.Flags == 0) return false;
    const bool recipientLocal = IsRecipientLocal(Conn, RecipientIndex);
    // With flags 6 (2 + 4), local to remote tests 6 & 2 and is tagged, while local to local tests
    // 6 & 1 and is not.
    const int32_t bit = Tags.SenderLocal ? (recipientLocal ? mtLocalToLocal : mtLocalToRemote)
                                         : (recipientLocal ? mtRemoteToLocal : mtRemoteToRemote);
    return (Tags.Flags & bit) != 0;
}

void ApplyMessageTags(TSMTPConnection& Conn, const TMessageTags& Tags, std::string_view MessageFile,
                      TShortString<255>& NewFile) {
    NewFile = "";
    std::string copy;
    if (!AddHeaderFooter(MessageFile, Tags.Header, Tags.Footer, &Conn, /*DeleteSource=*/false, {},
                         /*TextOnly=*/false, copy) ||
        copy == MessageFile)
        return;
    // A longer name would be cut into the name of some other file.
    if (copy.size() > 255) {
        // The name cannot be handed back, so the copy is deleted here rather than left behind.
        DeleteFile(copy, false);
        return;
    }
    NewFile = copy;
}

} // namespace corvane
