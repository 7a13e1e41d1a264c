#pragma once
// The Parcelink action of a content filter: a message's attachments stored
// as file items in a groupware folder and replaced by download links (a
// text and an HTML block at the top and bottom of the message, and one
// "X-Corvane-Parcelink:" header field per link).
//
// The groupware is reached by name over the groupware service's pipe,
// logged in as the groupware super user. Every answer of the service is
// checked before it is used: ids must be ids, a storage path must name the
// attachment file the service just made, a link must be one http(s) link
// without blanks or quotes; anything else fails the attachment.
//
// A part may stand for a file already on the server: its own
// "X-Corvane-Parcelink:" field with "path", "hash" and "copy" parameters.
// It is taken only when "hash" is ParcelinkFileHash of "path" and "copy",
// and the path lies inside ParcelinkStoreFolder; any other part stays an
// ordinary attachment.
//
// Runs on the delivery thread of the message; the groupware calls go one
// at a time. Nothing raises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct TSMTPConnection;
struct TContentFilterParcelink;

// The result code of an attachment the groupware's anti-virus check refused.
constexpr int32_t ParcelinkRefusedByAntiVirus = 1;

// True when the attachments were replaced by links; Code receives the
// action's result code: 0 done, 1 the groupware found a virus in an
// attachment, 2 storing failed otherwise, 4 an S/MIME message, 5 no
// attachment, 6 none left after the exclusions. Whenever the result is
// false the message file is as it was.
bool RunParcelinkAction(TSMTPConnection& Conn, const TContentFilterParcelink& Settings, int32_t& Code);

// ---- Templates ----

// One download link as the templates and the link header show it.
struct TParcelinkLink {
    std::string Name;
    int64_t Size = 0;
    std::string URL;
};

struct TParcelinkTemplateValues {
    std::vector<TParcelinkLink> Links;
    bool HasZip = false;  // Zip holds the link of the ZIP of all attachments
    TParcelinkLink Zip;
    int32_t Expiration = 0;  // days; 0 for no expiry
    std::string ExpireDate;  // today plus Expiration in the short date format
};

// The template with its markup applied: "<parcelink:expire>" and
// "<parcelink:noexpire>" blocks kept or removed by Expiration, the
// "<parcelink:zip count="N">" block once when HasZip and there are at least
// N links, the "<parcelink:template>" block once per link; "%file%",
// "%size%", "%index%", "%count%" and "%url%" inside the blocks,
// "%expire%" and "%expiredate%" anywhere. In HTML every value but the link
// is escaped. Values are inserted once and never read as markup. A block
// without its closing marker is left as written.
std::string ExpandParcelinkTemplate(std::string_view Template, const TParcelinkTemplateValues& Values, bool HTML);
// Whether the template has a ZIP block shown for Count links.
bool ParcelinkTemplateWantsZip(std::string_view Template, size_t Count);
// The built-in header templates.
std::string_view ParcelinkBuiltInHeader(bool HTML);

// The value of the link header (after "X-Corvane-Parcelink: "):
// size="<bytes>"; name="<name>"; url="<link>", and "; all="true"" for the
// ZIP link. Quotes and backslashes of the name are escaped, control bytes
// dropped.
std::string ParcelinkLinkHeader(const TParcelinkLink& Link, bool All);

// ---- Server files ----

// The folder whose files a message part may stand for: "~parcelink\" in the
// mail root.
std::string ParcelinkStoreFolder();
// The lower-case hex HMAC-SHA256 of Copy ("1" or "0") and Path under the
// server's Parcelink key, "parcelink.key" in the configuration folder,
// made at first use (random, readable by the owner only, never replaced).
// Empty when there is no usable key.
std::string ParcelinkFileHash(std::string_view Path, bool Copy);

// A server file a part's "X-Corvane-Parcelink:" value stands for.
struct TParcelinkServerFile {
    std::string Path;  // inside the store, separators made native
    std::string ContentID;
    bool Copy = false;
};
// True when Params (";"-separated parameters) has "path", "hash" and
// "copy", the hash verifies, and the path names a file inside the store
// (no "." or ".." step, no link leading out).
bool ResolveParcelinkServerFile(std::string_view Params, TParcelinkServerFile& File);

} // namespace corvane
