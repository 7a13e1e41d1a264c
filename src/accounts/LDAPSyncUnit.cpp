/*
 * Keeps an in-memory list of the Active Directory domains read from syncad.dat and uses it to
 * change directory passwords; it also mirrors mail accounts into an LDAP directory and supplies
 * the server's directory-login driver. A password change runs LoadADSyncSettings, FindADDomain,
 * ConnectADDomain, a search for the one matching entry, and then the write to that entry's DN.
 * Mirroring goes through SyncAccountToLDAP, which takes its target from the mail settings or from
 * slapd.conf and builds the DN and LDIF text itself. The domain list is shared between threads and
 * handed out as copies, so no caller keeps a reference into it. InitLDAPSyncUnit has to run before
 * logins can use the driver, and FiniLDAPSyncUnit withdraws it and empties the list.
 */
#include "accounts/LDAPSyncUnit.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "accounts/AccountRecord.h"
#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DirectoryLogin.h"
#include "lib/Base64.h"
#include "lib/FileUnit.h"
#include "lib/LDAPNames.h"
#include "lib/MailAddresses.h"
#include "lib/StringEncodings.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/XMLUnit.h"
#include "net/WinsockExtras.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerHelpers.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// A syncad.dat larger than this is not read: it holds no domain list a
// server would keep, and reading it would only cost memory.
constexpr size_t MaxSyncADSize = 16 * 1024 * 1024;

std::mutex ListLock;  // guards the list and its time stamp between readers and a reload
TADDomains DomainList;
// The file's stamp at the last load: its last-write time at full resolution
// and its size, rather than a DOS date-time. A second edit within the same
// two seconds is then seen too, and so is an editor that empties the file
// and writes it within one clock tick; with the DOS time the list read in
// between (maybe empty) was kept until the next edit. -1 when missing.
struct TFileStamp {
    int64_t Time = -1;
    int64_t Size = -1;
    bool operator==(const TFileStamp&) const = default;
};
TFileStamp DomainListAge;
// The file of the last load: another file of the same time stamp is no
// unchanged file.
std::string DomainListPath;

// Null until a hook is installed. Callers load the cell once into a local, so the pointer they
// test is the pointer they call even if another thread replaces it in between.
std::atomic<TLDIFDNHook> DNHook{nullptr};
std::atomic<TListFileMatchHook> ListFileHook{nullptr};

// Kept slapd.conf values, under lock 1, with the file they came from: two
// files of the same time stamp (two seconds apart at most) are not one.
TLDAPInfo SlapdValues;
int32_t SlapdAge = -1;
std::string SlapdPath;

// Cuts blanks and control characters (bytes up to 32) from both ends. The comparison is on
// unsigned bytes: as signed chars the bytes of UTF-8 letters would be negative and would be
// trimmed too.
std::string TrimCtl(std::string_view S) {
    size_t a = 0, b = S.size();
    while (a < b && static_cast<unsigned char>(S[a]) <= 32) ++a;
    while (b > a && static_cast<unsigned char>(S[b - 1]) <= 32) --b;
    return std::string(S.substr(a, b - a));
}

// Changes A to Z only, so the result does not depend on the locale and multi-byte UTF-8 text
// passes through unaltered.
std::string LowerAscii(std::string_view S) {
    std::string r(S);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

// A flag is set by "1" alone, blanks around it allowed; "true" or "yes" reads as false.
bool Flag(const TXMLObject* Node, const char* Name) {
    return TrimCtl(TXMLObject::ChildValueOf(Node, Name)) == "1";
}

// Gives 0 for text that is not a whole number in the int32 range, so a caller cannot tell a bad
// value from a real 0. "+12" gives 12, while "12a" and a lone "-" give 0.
int32_t Number(const std::string& Text) {
    const std::string t = TrimCtl(Text);
    // Ten characters at most, sign included, keep the sum far inside int64. "9999999999" is
    // therefore added up without overflow and refused by the range check at the end.
    if (t.empty() || t.size() > 10) return 0;
    int64_t v = 0;
    size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
    if (i == t.size()) return 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return 0;
        v = v * 10 + (t[i] - '0');
    }
    if (t[0] == '-') v = -v;
    return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

TADDomain ReadDomain(const TXMLObject* N) {
    auto text = [&](const char* Name) { return TXMLObject::ChildValueOf(N, Name); };
    TADDomain d;
    d.Domain = text("DOMAIN");
    d.Active = Flag(N, "ACTIVE");
    d.Host = text("HOST");
    d.User = text("USER");
    d.Pass = text("PASS");
    d.SecHost = text("SECHOST");
    d.HostDomainActive = Flag(N, "HOSTDOMAINACTIVE");
    d.HostDomain = text("HOSTDOMAIN");
    d.ExternalSync = Flag(N, "EXTERNALSYNC");
    d.ExternalSyncLibrary = text("EXTERNALSYNCLIB");
    d.DN = text("DN");
    d.UserNameFromCN = Flag(N, "USERNAMEFROMCN");
    d.UserName_Prefere_SamAccountName = Flag(N, "USERNAME_PREFERE_SAMACCOUNTNAME");
    d.ADUserNameToAlias = Flag(N, "ADUSERNAMETOALIAS");
    d.CreateGroupsForOUS = Flag(N, "CREATEGROUPSFOROUS");
    d.GroupsForOUSRoot = text("GROUPSFOROUSROOT");
    d.GroupsForOUSRootName = text("GROUPSFOROUSROOTNAME");
    d.UserNameFromADUserName = Flag(N, "USERNAMEFROMADUSERNAME");
    d.UserNameFromSpecialField = text("USERNAMEFROMSPECIALFIELD");
    d.DisplayNameFromADGivenName = Flag(N, "DISPLAYNAMEFROMADGIVENNAME");
    d.GroupSupportRemoteMembers = Flag(N, "GROUPSUPPORTREMOTEMEMBERS");
    d.AllDataDeletion = Flag(N, "ALLDATADELETION");
    d.vCardMap = text("VCARDMAP");
    d.SSOActive = Flag(N, "SSOACTIVE");
    d.SSOAccountMatching = Number(text("SSOMATCHING"));
    d.SSOServiceName = text("SSOSERVICENAME");
    // Keeps what follows the first slash, so "HTTP/mail" is stored as "mail"; a name without a
    // slash stays whole.
    const size_t slash = d.SSOServiceName.find('/');
    if (slash != std::string::npos) d.SSOServiceName.erase(0, slash + 1);
    d.LDAPUserFromDN = Flag(N, "LDAPUSERFROMDN");
    std::string objects = text("OBJECTS");
    // Splits at semicolons and drops blank items: " User ;;Group" gives "User" and "Group". The
    // end test comes after the item is stored, because the last item has no semicolon behind it.
    for (size_t from = 0;;) {
        const size_t semi = objects.find(';', from);
        std::string item = TrimCtl(std::string_view(objects).substr(from, semi == std::string::npos ? std::string::npos
                                                                                             : semi - from));
        if (!item.empty()) d.Objects.push_back(item);
        if (semi == std::string::npos) break;
        from = semi + 1;
    }
    // The list is never left empty: a domain that names no object classes gets users and groups.
    if (d.Objects.empty()) d.Objects = {"User", "Group"};
    return d;
}

// Split host text of a server setting into the host to open and the port.
void ServerTarget(const std::string& Server, std::string& Host, uint16_t& Port, bool& Secure) {
    // Port comes in holding the caller's default and may be replaced twice, first by what the URL
    // implies and then by a port written behind the host. Secure is decided by the URL parser.
    std::string rest;
    ParseLDAPURL(Server, Port, Secure, rest);
    // What follows a host in a URL ("/base?attrs") is no part of the host.
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.erase(slash);
    std::string address, hostName;
    // A variable of its own keeps the result apart from Port, which is passed in the same call as
    // the default.
    uint16_t port = Port;
    ParseHostAddressPort(rest, Port, address, hostName, port);
    Host = address.empty() ? hostName : address;
    Port = port;
}

// Writes the low byte of each UTF-16 unit first, whatever the byte order of the machine: "A"
// becomes the bytes 41 00. No byte order mark is added.
std::string ToUTF16LE(std::string_view UTF8) {
    const std::u16string w = UTF8ToWide(UTF8);
    std::string bytes;
    bytes.reserve(w.size() * 2);
    for (char16_t c : w) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF): the text converts to UTF-16 without a replacement character.
bool IsWellFormedUTF8(std::string_view Text) {
    // Walks one character at a time: the lead byte gives the number n of bytes that follow and the
    // first bits of the code point, and each following byte adds six bits. E2 82 AC starts with 2,
    // becomes 0x82 and ends as 0x20AC.
    size_t i = 0;
    while (i < Text.size()) {
        const auto c = static_cast<unsigned char>(Text[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // Lead bytes C0 and C1 could only start overlong forms and are excluded by the range,
            // so two-byte characters need no check of their minimum value later.
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte counts as one of the remaining bytes, so n further bytes need more than n
        // left. E2 82 at the end of the text has 2 left with n = 2 and is refused before the loop
        // would read past the end.
        if (Text.size() - i <= n) return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto t = static_cast<unsigned char>(Text[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // These ranges can be judged only once the whole code point is known. ED A0 80, for
        // example, has well-formed bytes but yields 0xD800, a surrogate.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The "dn:" (or "dn::") line of the first entry.
std::string FirstDNLine(const std::string& LDIF) {
    // Without a line break the position is npos and substr takes the whole text. The DN is found
    // only when it stands on the very first line; any other start gives an empty string.
    const size_t end = LDIF.find_first_of("\r\n");
    const std::string line = LDIF.substr(0, end);
    if (line.rfind("dn:: ", 0) == 0) return Base64Decode(line.substr(5));
    if (line.rfind("dn: ", 0) == 0) return line.substr(4);
    return {};
}

}  // namespace

void LogADSync(const std::string& Text) { LogDirectoryLine("SYSTEM", Text, 4); }

void SetLDIFDNHook(TLDIFDNHook Hook) { DNHook.store(Hook); }

// An empty result means that no DN was found, and ChangeADPassword then writes nothing. The
// trimming applies to the hook's answer as well as to the built-in reading.
std::string FindLDIFEntryDN(const std::string& LDIF) {
    const TLDIFDNHook hook = DNHook.load();
    return TrimCtl(hook ? hook(LDIF) : FirstDNLine(LDIF));
}
void SetListFileMatchHook(TListFileMatchHook Hook) { ListFileHook.store(Hook); }

namespace {

std::mutex LoadLock;  // one reload at a time in this process
std::atomic<void (*)()> LoadHook{nullptr};

// A missing file and a directory both give the stamp -1/-1. Deleting the file after a load
// therefore changes the stamp and causes a reload.
TFileStamp StampOf(const std::string& Path) {
    TFileStamp stamp;
    TWin32FindData d;
    const TFindHandle h = FindFirstFile(Path, false, d);
    if (h == 0) return stamp;
    FindClose(h);
    if ((d.dwFileAttributes & faDirectory) != 0) return stamp;
    stamp.Time = static_cast<int64_t>(d.ftLastWriteTime);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    stamp.Size = static_cast<int64_t>((uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
    return stamp;
}

// Compares stamp and path under one lock. Before the first load the stored path is empty, so even
// a missing file, whose stamp equals the initial one, is not mistaken for one already loaded.
bool ListIsFrom(const TFileStamp& Age, const std::string& Path) {
    std::lock_guard<std::mutex> g(ListLock);
    return Age == DomainListAge && Path == DomainListPath;
}

}  // namespace

void SetADSyncLoadHookForTests(void (*Hook)()) { LoadHook.store(Hook); }

bool LoadADSyncSettings(const std::string& Path) {
    const std::string path = Path.empty() ? GetConfigPath() + "syncad.dat" : Path;
    // The stamp is taken before the file is read. If the file is edited during the read, the
    // stored stamp is the older one and the next call loads again; a stamp taken afterwards could
    // hide that edit.
    const TFileStamp age = StampOf(path);
    // The stamp is published with the list it belongs to, never before the
    // load: a caller that arrived during a reload would otherwise take the
    // file as unchanged and search the old (or empty) list, failing a
    // password change. A caller arriving during a reload waits for it.
    if (ListIsFrom(age, path)) return false;
    std::lock_guard<std::mutex> load(LoadLock);
    // Asked again because another thread may have loaded this same file while this one waited for
    // LoadLock.
    if (ListIsFrom(age, path)) return false;
    // The locks are taken in the order LoadLock, named lock 3, ListLock. ListLock is not held
    // while the file is read and parsed, so FindADDomain and ADDomainList keep answering from the
    // previous list.
    TNamedLockGuard lock(3, "LDAPSyncUnit_431");
    TADDomains list;
    try {
        std::string text;
        LoadFileToString(path, false, false, true, nullptr, text);
        if (text.size() <= MaxSyncADSize) {
            TXMLObject doc;
            doc.ParseXML(text);
            if (const TXMLObject* domains = doc.Child("DOMAINS")) {
                for (const auto& child : domains->Children)
                    if (!child->XMLTagName.empty()) list.push_back(ReadDomain(child.get()));
                // A domain not served here loses its name but keeps its place, so the positions
                // FindADDomain reports still follow the order of the entries in the file.
                for (TADDomain& d : list)
                    if (!d.Domain.empty() && !IsLocalDomain(d.Domain, false)) d.Domain.clear();
            }
        }
    } catch (const std::exception&) {
        // A broken file ends the load with what was read.
    }
    // Runs with LoadLock held and ListLock free: the hook may read the list, and sees the previous
    // one, but a reload started from it on this thread would lock LoadLock twice.
    if (void (*hook)() = LoadHook.load()) hook();
    std::lock_guard<std::mutex> g(ListLock);
    // List, stamp and path change under one lock, so ListIsFrom cannot see the new stamp while
    // readers still get the old list.
    DomainList = std::move(list);
    DomainListAge = age;
    DomainListPath = path;
    return true;
}

// The copy is complete before the lock is released, so the caller can walk it while a reload
// replaces the shared list.
TADDomains ADDomainList() {
    std::lock_guard<std::mutex> g(ListLock);
    return DomainList;
}

// The index holds for the list as it was during this call; a reload may move entries, so work with
// the copy in Result. When two entries have the same domain, the first one wins.
int FindADDomain(std::string_view Domain, TADDomain& Result) {
    const std::string wanted = LowerAscii(Domain);
    Result = TADDomain();
    // A cleared entry (a domain not served here) is never found.
    if (wanted.empty()) return -1;
    std::lock_guard<std::mutex> g(ListLock);
    for (size_t i = 0; i < DomainList.size(); ++i)
        if (DomainList[i].Domain == wanted) {
            Result = DomainList[i];
            return static_cast<int>(i);
        }
    Result = TADDomain();
    return -1;
}

// A DN set for the domain is taken as it is. Otherwise the base is built from the domain name, and
// the dot put in front gives the first label its "dc=" too: "example.org" becomes
// "cn=Users,dc=example,dc=org".
std::string GetADUsersBaseDN(const TADDomain& Entry, std::string_view Domain) {
    if (!Entry.DN.empty()) return Entry.DN;
    std::string r = "cn=Users";
    std::string dotted = "." + std::string(Domain);
    for (size_t i = 0; i < dotted.size(); ++i) {
        if (dotted[i] == '.')
            r += ",dc=";
        else
            r += dotted[i];
    }
    return r;
}

bool BindADAccountNTLM(TLDAPHandle LD, std::string User, const std::string& Password, std::string Domain,
                       bool Unbind) {
    // A domain written in the user name overrides the Domain argument. It is read first, because
    // the next statement cuts User down to its local part.
    if (User.find('@') != std::string::npos) {
        Domain = LowerAscii(GetAddressDomain(User));
        User = GetAddressLocalPart(User);
    }
    const int rc = LDAPBindNTLM(LD, User, Domain, Password);
    if (rc != 0)
        LogDirectoryLine("SYSTEM", "ldap_dobind_ntlm(username=" + User + ", domain=" + Domain + ") ->" +
                                       std::to_string(static_cast<uint32_t>(rc)));
    // With Unbind set the connection is closed whether or not the bind succeeded, and the caller
    // must not use or unbind LD afterwards.
    if (Unbind) LDAPUnbind(LD);
    return rc == 0;
}

// The caller owns the returned connection and has to end it with LDAPUnbind. Credentials come from
// Entry, while the host comes from Server, so the same entry can be tried against another server.
TLDAPHandle ConnectADDomain(const TADDomain& Entry, const std::string& Server) {
    std::string host;
    uint16_t port = 389;
    bool secure = false;
    ServerTarget(Server, host, port, secure);
    TLDAPHandle ld = LDAPConnect(host, port, secure);
    if (!ld) {
        LogDirectoryLine("SYSTEM", "Could not initialize connection to " + host + ", port " + std::to_string(port));
        return nullptr;
    }
    bool ok;
    // NTLM needs both the setting and support in the client library; if either is missing, a
    // simple bind is made. A failed NTLM bind is not tried again as a simple one.
    if (MailSettings().ADBindNTLM && LDAPIsNTLMSupported())
        ok = BindADAccountNTLM(ld, Entry.User, Entry.Pass, Entry.Domain, false);
    else
        ok = LDAPBind(ld, Entry.User, Entry.Pass, LDAP_AUTH_SIMPLE_METHOD) == 0;
    if (ok) {
        LogDirectoryLine("SYSTEM", "Connection and authentication success");
        return ld;
    }
    LogDirectoryLine("SYSTEM", "Could not connect/authenticate, " + host + ":" + std::to_string(port) + " as " +
                                   Entry.User);
    // The connection was opened although the bind failed, so it is closed here; the caller gets
    // only nullptr and could not do it.
    LDAPUnbind(ld);
    return nullptr;
}

// Replaces the characters that have a meaning in a filter by a backslash and two hex digits:
// "a*(b" becomes "a\2a\28b". Bytes above 127 are left alone, so UTF-8 text stays readable to the
// server.
std::string EscapeLDAPFilterValue(std::string_view Value) {
    static const char Hex[] = "0123456789abcdef";
    std::string r;
    for (char c : Value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            r += '\\';
            r += Hex[(static_cast<unsigned char>(c) >> 4) & 15];
            r += Hex[static_cast<unsigned char>(c) & 15];
        } else {
            r += c;
        }
    }
    return r;
}

bool ChangeADPassword(std::string_view Domain, std::string_view Address, std::string_view NewPassword) {
    LoadADSyncSettings({});
    TADDomain entry;
    // entry is a private copy, so a reload during the network calls below cannot change the host
    // or credentials halfway. No list lock is held while waiting for the server.
    if (FindADDomain(Domain, entry) < 0) return false;
    if (!CreateLDAPDriver(LogADSync)) return false;
    TLDAPHandle ld = ConnectADDomain(entry, entry.Host);
    if (!ld) return false;
    bool result = false;
    // The address is escaped: a pattern such as "support-*" must not find
    // (and change the password of) another user's entry.
    TLDAPMessage res = nullptr;
    const int rc = LDAPSearchToLDIF(ld, GetADUsersBaseDN(entry, Domain),
                                    "(mail=" + EscapeLDAPFilterValue(Address) + ")", res);
    // Stays empty unless exactly one entry was found and its DN could be read; the steps below
    // take an empty dn as the sign to change nothing. It owns its text and so remains valid after
    // res is freed.
    std::string dn;
    if (rc == 0 && res) {
        TLDAPDriver* d = LDAPDriver();
        // Exactly one entry: with two, taking the first could change the
        // password of the wrong person.
        int count = 0;
        for (TLDAPMessage e = d->ldap_first_entry(ld, res); e; e = d->ldap_next_entry(ld, e)) ++count;
        if (count == 1) {
            std::string ldif;
            LDAPEntryToLDIF(ld, res, 0, nullptr, ldif);
            dn = FindLDIFEntryDN(ldif);
        } else if (count > 1) {
            LogDirectoryLine("SYSTEM", "Password not changed: " + std::to_string(count) + " entries hold mail=" +
                                           std::string(Address));
        }
    }
    // A failed search may hand out a result message too.
    LDAPMsgFree(res);
    if (!dn.empty() && !IsWellFormedUTF8(NewPassword)) {
        // The directory holds the password as UTF-16: bytes that are not
        // UTF-8 would be stored as replacement characters, a password nobody
        // could type, and the change would be reported as made. Refused.
        LogDirectoryLine("SYSTEM", "Password not changed: the new password of " + std::string(Address) +
                                       " is not valid UTF-8");
    } else if (!dn.empty()) {
        // Active Directory expects unicodePwd as the password within double quotes, in UTF-16LE.
        // For the password ab the bytes are 22 00 61 00 62 00 22 00; the zero bytes are why the
        // value travels as Base64.
        const std::string bytes = ToUTF16LE("\"" + std::string(NewPassword) + "\"");
        // The last argument asks for a change to an existing entry instead of an add, the same
        // switch that SyncAccountToLDAP sets through its Add flag.
        const int code = LDIFToAttributeList(ld, dn, "unicodePwd::: " + Base64Encode(bytes) + "\r\n", false, false);
        // The log line carries an asterisk in place of the value, which keeps the new password out
        // of the log.
        LogDirectoryLine("SYSTEM", "ldap_ldifaction (" + dn + ",unicodePwd::*) = " + std::to_string(code));
        result = code == 0;
    }
    LDAPUnbind(ld);
    return result;
}

// ---- Account entries in the directory ----

std::string ExpandDomainTemplate(std::string_view Template, std::string_view, std::string_view Domain) {
    // For "example.org", "%domain_dc%" becomes "dc=example,dc=org" and "%domain%" becomes the name
    // itself. The leading dot treats all labels alike and leaves one comma too many in front,
    // which is erased. A template without either mark comes back unchanged.
    std::string r(Template);
    if (r.find("%domain_dc%") != std::string::npos) {
        std::string dc;
        const std::string dotted = "." + std::string(Domain);
        for (char c : dotted) dc += c == '.' ? std::string(",dc=") : std::string(1, c);
        dc.erase(0, 1);
        r = ReplaceString(r, "%domain_dc%", dc, ReplaceAllFlag);
    }
    return ReplaceString(r, "%domain%", Domain, ReplaceAllFlag);
}

// True means the file was read now; false covers both a missing file and an unchanged one, so
// callers look at Info instead. A missing file leaves Base empty, which stops the mirroring. The
// kept values have no lock of their own: call this with named lock 1 held, as SyncAccountToLDAP
// does.
bool ReadSlapdConf(const std::string& Path, TLDAPInfo& Info) {
    Info = TLDAPInfo();
    if (!FileExistsByName(Path, false)) return false;
    const int32_t age = FileAgeByName(Path, false);
    GetPrimaryHostName(Info.Server);
    if (Path == SlapdPath && age == SlapdAge) {
        Info.Base = SlapdValues.Base;
        Info.User = SlapdValues.User;
        Info.Pass = SlapdValues.Pass;
        return false;
    }
    SlapdPath = Path;
    SlapdAge = age;
    // Cleared before parsing, so a keyword removed from the file does not keep its earlier value.
    SlapdValues = TLDAPInfo();
    std::string text;
    LoadFileToString(Path, false, false, false, nullptr, text);
    // Takes the first word of a line as the key and the rest as the value, less one quote at
    // either end: suffix "dc=example,dc=org" gives dc=example,dc=org. Other keywords and comment
    // lines match no key and are passed over. If a key is repeated, the last line counts.
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = TrimCtl(std::string_view(text).substr(from, end - from));
        from = end + 1;
        if (line.empty()) continue;
        // Tabs become blanks so that one search finds the end of the key whichever of them
        // separates it from the value.
        for (char& c : line)
            if (c == '\t') c = ' ';
        const size_t blank = line.find(' ');
        const std::string key = LowerAscii(line.substr(0, blank));
        std::string value;
        if (blank != std::string::npos) {
            const size_t start = line.find_first_not_of(' ', blank);
            if (start != std::string::npos) value = line.substr(start, 255);
        }
        if (!value.empty() && value.front() == '"') value.erase(0, 1);
        if (!value.empty() && value.back() == '"') value.pop_back();
        value = TrimCtl(value);
        if (key == "suffix")
            SlapdValues.Base = value;
        else if (key == "rootdn")
            SlapdValues.User = value;
        else if (key == "rootpw")
            SlapdValues.Pass = value;
    }
    Info.Base = SlapdValues.Base;
    Info.User = SlapdValues.User;
    Info.Pass = SlapdValues.Pass;
    return true;
}

void GetLocalLDAPInfo(TLDAPInfo& Info) {
    const TmailStructure& s = MailSettings();
    // A server in the settings makes all four values come from there, even those left empty; the
    // two sources are not mixed.
    if (!s.LDAPSyncServer.View().empty()) {
        Info.Server = s.LDAPSyncServer.Str();
        Info.Base = s.LDAPSyncBaseDN.Str();
        Info.User = s.LDAPSyncBindDN.Str();
        Info.Pass = s.LDAPSyncPassword.Str();
        return;
    }
    ReadSlapdConf(GetInstallPath() + "ldap\\slapd.conf", Info);
}

// The name of an entry has two parts, cn and mail, so two people of the same name in one domain
// get different entries. It also means that a new display name or a new primary alias changes the
// RDN, and SyncAccountToLDAP then has to rename the entry. Escaping keeps a comma or plus sign in
// a name from being read as DN syntax.
std::string GetAccountLDAPRDN(std::string_view Alias, std::string_view Domain, std::string_view Name) {
    const std::string name = GetToken(Name, 0, ';');
    const std::string primary = GetToken(Alias, 0, ';');
    return "cn=" + EscapeDNValue(name) + "+mail=" + EscapeDNValue(primary + "@" + std::string(Domain));
}

std::string AccountLDAPEntry(const TUserSetting& Account, std::string_view Domain) {
    // Each value goes through the LDIF writer: a line break in a name or an
    // alias must not add attributes of its own.
    std::string ldif = "objectClass: inetOrgPerson\r\n";
    ldif += LDIFAttributeLine("cn", GetToken(Account.Name.View(), 0, ';')) + "\r\n";
    std::string last, first;
    GetAccountNameParts(Account, last, first);
    // Written even when it is the only name part, because inetOrgPerson requires sn as well as cn;
    // givenName is optional and left out when empty.
    ldif += LDIFAttributeLine("sn", last) + "\r\n";
    if (!first.empty()) ldif += LDIFAttributeLine("givenName", first) + "\r\n";
    const std::string aliases(Account.Alias.View());
    // Writes one mail line per alias: "anna;info" gives two, or just the first when
    // LDAPSyncPrimaryAliasOnly is set. The primary alias comes first, the one GetAccountLDAPRDN
    // puts in the DN. An empty item ends the list.
    for (size_t from = 0;;) {
        const size_t semi = aliases.find(';', from);
        const std::string alias = aliases.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
        if (alias.empty()) break;
        ldif += LDIFAttributeLine("mail", alias + "@" + std::string(Domain)) + "\r\n";
        if (MailSettings().LDAPSyncPrimaryAliasOnly || semi == std::string::npos) break;
        from = semi + 1;
    }
    if (ldif.size() >= 2) ldif.resize(ldif.size() - 2);
    return ldif;
}

bool SyncAccountToLDAP(const TUserSetting& OldAccount, const TUserSetting& NewAccount, std::string_view Domain,
                       int Mode) {
    // Both accounts have to be filled in for all modes, adds and deletes included: they must be
    // users and have a name, or nothing is done and false is returned without a log line.
    if (NewAccount.Attribute != aaUser || OldAccount.Attribute != NewAccount.Attribute) return false;
    if (GetToken(OldAccount.Name.View(), 0, ';').empty() || GetToken(NewAccount.Name.View(), 0, ';').empty())
        return false;
    bool result = false;
    const std::string primary = GetPrimaryAlias(NewAccount.Alias.View());
    {
        // Also guards the kept slapd.conf values, which GetLocalLDAPInfo may replace. It is held
        // through the network calls and released before the closing log line.
        TNamedLockGuard lock(1, "LDAPSyncUnit_1814");
        try {
            TLDAPInfo info;
            GetLocalLDAPInfo(info);
            const std::string base = ExpandDomainTemplate(info.Base, NewAccount.Alias.View(), Domain);
            const std::string oldRDN = GetAccountLDAPRDN(OldAccount.Alias.View(), Domain, OldAccount.Name.View());
            const std::string newRDN = GetAccountLDAPRDN(NewAccount.Alias.View(), Domain, NewAccount.Name.View());
            const std::string oldDN = oldRDN + "," + base, newDN = newRDN + "," + base;
            // Without a base the DNs built above would end in a bare comma, so no connection is
            // tried.
            bool go = !base.empty();
            const std::string bypass = GetConfigPath() + "ldapbypass.dat";
            if (go && FileExistsByName(bypass, false)) {
                const TListFileMatchHook hook = ListFileHook.load();
                if (!hook) {
                    // Without the list matcher the listed accounts cannot be
                    // told apart; mirroring none is the safe side.
                    LogMaintenanceLine("SYSTEM", "ldapbypass.dat cannot be read here; accounts are not mirrored");
                    go = false;
                } else if (hook(bypass, primary + "@" + std::string(Domain))) {
                    go = false;
                }
            }
            if (go && CreateLDAPDriver(LogADSync)) {
                std::string host;
                uint16_t port = 389;
                bool secure = false;
                ServerTarget(info.Server, host, port, secure);
                if (TLDAPHandle ld = LDAPConnect(host, port, secure)) {
                    if (LDAPBind(ld, info.User, info.Pass, LDAP_AUTH_SIMPLE_METHOD) == 0) {
                        // Writes the new account's full set of attributes to DN, as a new entry or
                        // as a change to an existing one.
                        auto write = [&](bool Add, const std::string& DN) {
                            return LDIFToAttributeList(ld, DN, AccountLDAPEntry(NewAccount, Domain), true, Add);
                        };
                        int r = 0;
                        // Compares the RDNs alone, since both DNs share the same base. A rename
                        // moves the entry first and then brings its other attributes up to date
                        // under the new DN.
                        if (Mode == 1 && oldRDN != newRDN) {
                            if (LDAPRenameEntry(ld, oldDN, newRDN)) {
                                r = write(false, newDN);
                            } else {
                                // When the rename fails, the new entry is added before the old one
                                // is deleted. If the add fails, the old entry stays, so the
                                // account is not lost from the directory.
                                r = write(true, newDN);
                                // An old entry that is not there any more is
                                // what the delete was for; a "no such object"
                                // from the add itself (its parent missing)
                                // means nothing was written and stays a failure.
                                if (r == 0) {
                                    r = LDAPDeleteEntry(ld, oldDN);
                                    if (r == LDAP_NO_SUCH_OBJECT_CODE) r = 0;
                                }
                            }
                        } else {
                            if (Mode == 1) {
                                r = write(false, oldDN);
                                // An account that was never mirrored has no entry to update;
                                // switching Mode to 0 makes the next step add it.
                                if (r == LDAP_NO_SUCH_OBJECT_CODE) Mode = 0;
                            }
                            if (Mode == 0) r = write(true, newDN);
                            if (Mode == 2) r = LDAPDeleteEntry(ld, oldDN);
                        }
                        result = r == 0;
                    }
                    // Reached after a failed bind too, since the connection exists either way;
                    // result is then still false.
                    LDAPUnbind(ld);
                }
            }
        } catch (const std::exception& e) {
            LogMaintenanceException("SYSTEM", e);
            result = false;
        }
    }
    LogMaintenanceLine("SYSTEM", result ? "AD synchronization of " + primary + " suceeded."
                                        : "AD synchronization of " + primary + " was not performed");
    return result;
}

namespace {

// Directory logins through the LDAP client.
class TLDAPDirectoryLogin : public TDirectoryLoginDriver {
public:
    // Closes a connection that is still open, so a driver can be dropped without a call to Unbind.
    ~TLDAPDirectoryLogin() override { Unbind(); }
    bool Connect(std::string_view Host, uint16_t Port, bool Secure) override {
        if (!CreateLDAPDriver(LogADSync)) return false;
        // Ends an earlier connection first; overwriting FLD would leave it open with nobody to
        // close it.
        Unbind();
        FLD = LDAPConnect(std::string(Host), Port, Secure);
        return FLD != nullptr;
    }
    int32_t SimpleBind(std::string_view BindName, std::string_view Password) override {
        // Not connected is reported as -1, so that it cannot be taken for 0, the code of a
        // successful bind.
        if (!FLD) return -1;
        return LDAPBind(FLD, std::string(BindName), std::string(Password), LDAP_AUTH_SIMPLE_METHOD);
    }
    bool BindNTLM(std::string_view BindName, std::string_view Password, std::string_view Domain) override {
        if (!FLD || !LDAPIsNTLMSupported()) return false;
        // The false keeps BindADAccountNTLM from closing the connection, which this object still
        // owns and will unbind itself.
        return BindADAccountNTLM(FLD, std::string(BindName), std::string(Password), std::string(Domain), false);
    }
    void Unbind() override {
        if (FLD) LDAPUnbind(FLD);
        // Set to null so that a second Unbind, such as the destructor's, does nothing.
        FLD = nullptr;
    }
    std::string ErrorText(int32_t Code) override {
        // Before a driver exists there are no texts to look up, and the bare number is given: 49
        // reads "(49)".
        return LDAPDriver() ? LDAPErrorText(Code) : "(" + std::to_string(Code) + ")";
    }

private:
    TLDAPHandle FLD = nullptr;
};

// Each call makes a driver with a connection of its own, so logins made from the factory do not
// share a handle.
std::unique_ptr<TDirectoryLoginDriver> MakeLDAPDirectoryLogin() { return std::make_unique<TLDAPDirectoryLogin>(); }

}  // namespace

void InitLDAPSyncUnit() { SetDirectoryLoginFactory(MakeLDAPDirectoryLogin); }

void FiniLDAPSyncUnit() {
    // The factory goes first, so no new login driver is made from here while the rest is taken
    // down.
    SetDirectoryLoginFactory(nullptr);
    std::lock_guard<std::mutex> g(ListLock);
    DomainList.clear();
    // Resetting stamp and path along with the list makes the next LoadADSyncSettings read the file
    // again; otherwise it would take the emptied list as current.
    DomainListAge = TFileStamp();
    DomainListPath.clear();
}

}  // namespace corvane
