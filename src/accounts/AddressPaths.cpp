/*
 * Turns addresses and account records into mailbox paths and into other forms of the address. An
 * address is resolved to an account or a domain first, then made into a path relative to the mail
 * root, and GetMailboxFolderPath makes that the full path. The path functions report a refusal or
 * an unknown account by an empty Path, so callers test for that before they use it. Sub-address
 * handling depends on the configured separator, and a separator of 0 turns it off.
 */
#include "accounts/AddressPaths.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "accounts/AccountLookup.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/Wildcards.h"
#include "runtime/ServerHelpers.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// A name that stays inside its parent folder.
bool IsSafeComponent(std::string_view Name) { return IsSafeDomainFolder(Name); }

} // namespace

// "Work\Old\" passes as "Work", "Old" and a last empty name. Empty text is refused, since its one
// name is empty at start 0; GetMailboxFolderPath therefore asks only about a folder that is not
// empty.
bool IsSafeMailboxFolder(std::string_view Folder) {
    size_t start = 0;
    while (start <= Folder.size()) {
        size_t end = Folder.find('\\', start);
        if (end == std::string_view::npos) end = Folder.size();
        const std::string_view name = Folder.substr(start, end - start);
        // A trailing "\" leaves an empty last name; any other empty name
        // (a leading or doubled separator) is refused with the unsafe ones.
        if (!(name.empty() && end == Folder.size() && start > 0) && !IsSafeComponent(name)) return false;
        start = end + 1;
    }
    return true;
}

bool HasParentComponent(std::string_view Path) {
    // A path without two dots in a row, the usual one, is answered by one
    // search. Otherwise one pass: a component is ".." when two dots lie
    // between separators (or the ends).
    if (Path.find("..") == std::string_view::npos) return false;
    size_t start = 0;
    // i runs up to Path.size() so that the end closes the last component. In "a\..\b" the
    // separator at 4 closes the component begun at 2, and 4 - 2 = 2 dots gives True; "a..b" is one
    // component of 4 and passes.
    for (size_t i = 0; i <= Path.size(); ++i) {
        if (i < Path.size() && Path[i] != '\\' && Path[i] != '/') continue;
        if (i - start == 2 && Path[start] == '.' && Path[start + 1] == '.') return true;
        start = i + 1;
    }
    return false;
}

namespace {

// The configured path style's separator throughout.
void NormalizeSeparators(std::string& Path) {
    const char from = MailSettings().PathStyle == psSlash ? '\\' : '/';
    const char to = MailSettings().PathStyle == psSlash ? '/' : '\\';
    // A search for the other separator, which a path seldom holds, not a
    // test of every byte.
    char* const end = Path.data() + Path.size();
    for (char* c = Path.data(); (c = static_cast<char*>(std::memchr(c, from, end - c))) != nullptr; ++c) *c = to;
}

// TrueDomainIndex counts from 1 and GetDomainName from 0, hence the - 1.
std::string AccountDomain(const TUserSetting& Setting) { return GetDomainName(Setting.TrueDomainIndex - 1); }

void ReplaceAll(std::string& Text, char From, char To) {
    for (char& c : Text)
        if (c == From) c = To;
}

} // namespace

// With backslash style, root "C:\mail\", RelPath "dom/box" and Folder "Work;Old", Path becomes
// "C:\mail\dom\box\Work\": only the first entry of the ";" list counts. Inbox matters only when
// that entry is empty. RelPath and Folder must not view Path, which is cleared before they are
// read.
void GetMailboxFolderPath(std::string_view RelPath, bool Inbox, std::string_view Folder, std::string& Path) {
    Path.clear();
    if (RelPath.empty()) return;
    const std::string_view folder = Folder.substr(0, Folder.find(';'));
    if (!folder.empty() && !IsSafeMailboxFolder(folder)) return;
    // Built in place: the path in the configured separators, the root in
    // front of a relative one, one trailing separator (as FormatDirectory
    // keeps it), then the folder.
    const std::string_view root = MailSettings().MailRoot.View();
    Path.reserve(root.size() + RelPath.size() + folder.size() + 8);
    Path.assign(RelPath);
    NormalizeSeparators(Path);
    if (!IsAbsolutePath(Path)) {
        // A relative path is below the mail root; a stored one that climbs
        // out of it is refused as a folder that leaves the mailbox is.
        if (HasParentComponent(Path)) {
            Path.clear();
            return;
        }
        // The root goes in front as it stands, so it has to bring its own trailing separator.
        Path.insert(0, root);
    }
    if (Path.back() != '\\' && Path.back() != '/') Path += '\\';
    if (!folder.empty()) {
        Path.append(folder);
        if (Path.back() != '\\') Path += '\\';
    } else if (Inbox) {
        Path += "inbox\\";
    }
}

// Gives a path relative to the mail root. An address without "@", or one whose domain resolves to
// nothing, falls to domain 0. The domain is lowered but the local part keeps its case.
void AddressToMailboxPath(std::string_view Address, bool WithSeparator, std::string& Path) {
    Path.clear();
    const size_t at = Address.find('@');
    std::string local(Address.substr(0, at));
    std::string domain = at == std::string_view::npos ? std::string() : LowerCaseA(Address.substr(at + 1));
    if (!domain.empty()) domain = FindAccountDomainInAliasGroup(domain, Address);
    if (domain.empty()) domain = GetDomainName(0);
    // Both names become folder names below, so one that could leave its parent folder ends here
    // with Path still empty.
    if (!IsSafeComponent(local) || !IsSafeComponent(domain)) return;
    EscapeReservedName(local);
    Path = domain + "\\" + local;
    if (WithSeparator) Path += '\\';
}

// An aaUser record carries its own mailbox path; for other kinds the path is built from the
// primary alias and the domain. Address serves only when TrueDomainIndex is not set, as in a
// record read straight from the store.
void GetAccountMailboxPath(const TUserSetting& Setting, std::string_view Address, std::string& Path) {
    if (Setting.Attribute == aaUser) {
        GetMailboxFolderPath(Setting.MailBoxPath.View(), false, {}, Path);
        return;
    }
    const std::string domain =
        Setting.TrueDomainIndex > 0 ? AccountDomain(Setting) : GetAddressDomain(Address);
    std::string relative;
    AddressToMailboxPath(GetPrimaryAlias(Setting.Alias.View()) + "@" + domain, true, relative);
    GetMailboxFolderPath(relative, false, {}, Path);
}

// StoredOnly gives MailBoxPath just as the record holds it, without the root or separator changes,
// and leaves Path empty for an account that is not aaUser.
void GetMailboxPathOfAddress(std::string_view Address, bool StoredOnly, std::string& Path) {
    Path.clear();
    auto account = std::make_unique<TUserSetting>();
    if (!LookupAccount(Address.substr(0, 255), *account, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false)) return;
    if (!StoredOnly) GetAccountMailboxPath(*account, Address, Path);
    else if (account->Attribute == aaUser) Path = account->MailBoxPath.Str();
}

void GetAccountAddress(const TUserSetting& Setting, std::string& Result) {
    Result = GetPrimaryAlias(Setting.Alias.View()) + "@" + AccountDomain(Setting);
}

void GetAccountPrimaryAddress(const TUserSetting& Setting, std::string_view SubAddress, std::string& Result) {
    Result = GetPrimaryAlias(Setting.Alias.View()) + "@" + GetPrimaryDomainName(AccountDomain(Setting));
    if (!SubAddress.empty()) InsertSubAddress(Result, SubAddress);
}

// An unknown address comes back as the bare address taken from the text, and SubAddress is then
// not inserted.
void GetCanonicalAddress(std::string_view Address, std::string_view SubAddress, std::string& Result) {
    auto account = std::make_unique<TUserSetting>();
    std::string domain;
    if (!LookupAccount(Address.substr(0, 255), *account, /*Follow=*/true, &domain, /*ForwardUnknown=*/false)) {
        Result = ExtractEmailAddress(Address);
        return;
    }
    Result = GetPrimaryAlias(account->Alias.View()) + "@" + GetPrimaryDomainName(domain);
    if (!SubAddress.empty()) InsertSubAddress(Result, SubAddress);
}

// An address with no "@", or with nothing after it, is returned unchanged because there is no
// domain to map.
void MapAddressToAccountDomain(std::string_view Address, std::string& Result) {
    const size_t at = Address.find('@');
    if (at == std::string_view::npos || at + 1 == Address.size()) {
        Result = Address;
        return;
    }
    std::string domain = LowerCaseA(Address.substr(at + 1));
    domain = FindAccountDomainInAliasGroup(domain, Address);
    Result = std::string(Address.substr(0, at)) + "@" + domain;
}

// With separator "+", "box+news" gives Detail "news" and LocalPart "box". Quotes are taken off
// first and stay off even when the result is False or KeepLocalPart is set.
bool SplitSubAddress(std::string& LocalPart, std::string* Detail, bool KeepLocalPart) {
    if (LocalPart.find('"') != std::string::npos)
        LocalPart = LocalPart.size() >= 2 ? LocalPart.substr(1, LocalPart.size() - 2) : std::string();
    const char separator = MailSettings().SubAddressSeparator;
    if (separator == 0 || LocalPart.find(separator) == std::string::npos) return false;
    // Detail is taken before LocalPart is cut, since the cut drops the text it comes from.
    if (Detail) *Detail = GetToken(LocalPart, 1, separator, /*Rest=*/true);
    if (!KeepLocalPart) LocalPart = GetToken(LocalPart, 0, separator);
    return true;
}

// Address "box@dom" with Source "box+news@other" becomes "box+news@dom". Address stays unchanged
// when Source has no detail or Address has no "@".
void InsertSubAddress(std::string& Address, std::string_view Source) {
    const char separator = MailSettings().SubAddressSeparator;
    if (separator == 0 || Source.find(separator) == std::string_view::npos) return;
    std::string local(Source.substr(0, Source.find('@')));
    std::string detail;
    // The earlier test saw the whole Source, so a separator that occurs only in its domain is
    // turned away here.
    if (!SplitSubAddress(local, &detail, false)) return;
    const size_t at = Address.find('@');
    if (at == std::string::npos) return;
    Address.insert(at, std::string(1, separator) + detail);
}

// The first item goes to Addresses even when it looks like a number: "12;box@dom;+34" gives
// "12;box@dom" and "+34". List must not view either output, as both are cleared first.
bool SplitAddressesAndNumbers(std::string_view List, std::string& Addresses, std::string& Numbers) {
    Addresses.clear();
    Numbers.clear();
    size_t start = 0;
    bool first = true;
    while (start <= List.size()) {
        size_t end = List.find(';', start);
        if (end == std::string_view::npos) end = List.size();
        const std::string_view item = List.substr(start, end - start);
        std::string& target = (!first && IsPhoneNumber(item)) ? Numbers : Addresses;
        target.append(item);
        target += ';';
        first = false;
        start = end + 1;
    }
    if (!Addresses.empty() && Addresses.back() == ';') Addresses.pop_back();
    if (!Numbers.empty() && Numbers.back() == ';') Numbers.pop_back();
    return true;
}

// Empty text answers True, so SplitAddressesAndNumbers puts an empty item after the first into
// Numbers.
bool IsPhoneNumber(std::string_view Text) {
    for (char c : Text)
        if (!((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == '-')) return false;
    return true;
}

// "%" takes precedence: "box%dom&x" becomes "box@dom&x". "&" and "/" are replaced only when the
// name holds neither "@" nor "%".
void AlternativeAtSign(std::string_view Name, std::string& Result) {
    Result = Name;
    if (Result.find('@') != std::string::npos) return;
    ReplaceAll(Result, '%', '@');
    if (Result.find('@') != std::string::npos) return;
    ReplaceAll(Result, '&', '@');
    ReplaceAll(Result, '/', '@');
}

namespace {
std::atomic<TFullNameSplitHook> FullNameSplitHook{nullptr};
} // namespace

void SetFullNameSplitHook(TFullNameSplitHook Hook) { FullNameSplitHook.store(Hook); }

// Without a hook the result is False and both names are empty. The text to split is the first ";"
// entry of Name, or the primary alias when that is empty; title and middle name are dropped.
bool GetAccountNameParts(const TUserSetting& Setting, std::string& LastName, std::string& FirstName) {
    LastName.clear();
    FirstName.clear();
    const TFullNameSplitHook hook = FullNameSplitHook.load();
    if (!hook) return false;
    std::string name = GetToken(Setting.Name.View(), 0, ';');
    if (name.empty()) name = GetPrimaryAlias(Setting.Alias.View());
    std::string title, middle;
    const bool result = hook(name, {}, FirstName, title, middle, LastName);
    // The cut to 255 is made whatever the hook answered, so the limit holds for a False result
    // too.
    if (LastName.size() > 255) LastName.resize(255);
    if (FirstName.size() > 255) FirstName.resize(255);
    return result;
}

} // namespace corvane
