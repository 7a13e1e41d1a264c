#pragma once
// The Zarovi client: whether an address of a domain spread over several
// servers lives on another of them (one UDP datagram to each server, sent
// twice, answered by a datagram with a result code), and the member list of
// a group that lives on another server (one length-prefixed request over TLS
// per server, answered by the zlib-compressed list). Around it, the address
// tests of distributed domains that the callout, the instant-messaging code
// and the groupware's address-list synchronisation ask.
//
// Credentials: d is Base64 of MD5(password ":" mailbox); dext is the
// lower-case hex SHA-1 of the decimal square of the five-minute step (low 32
// bits, signed), the mailbox and the password. Replies are outside input:
// a reply is used only when it comes from a queried server and names the
// asked mailbox; an inflated member list is bounded by the zlib reader's cap.
//
// Both client operations keep their state in locals and may run on many
// threads at once; nothing here raises. The unit's start-up makes the
// cipher object, a lock and the once-only flag of the credentials report.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

enum TZaroviResultType : uint8_t { mNoError, mTempError, mPermError };

constexpr uint16_t ZaroviDefaultPort = 4069;
// The largest member-list reply read from a server.
constexpr int32_t MaxMemberListReply = 300000000;
// Each read of a member-list reply waits this long.
constexpr uint32_t MemberListReadTimeout = 100000;

// Unix seconds (UTC); the credentials' clock. nullptr puts the system
// clock back.
using TZaroviClock = int64_t (*)();
void SetZaroviClock(TZaroviClock Clock);
int64_t ZaroviNow();

// The credentials of Mailbox under Password.
std::string ZaroviDigest(std::string_view Mailbox, std::string_view Password);
std::string ZaroviDext(std::string_view Mailbox, std::string_view Password, int64_t UnixSeconds);
// The address-check datagram and the member-list request text.
std::string BuildZaroviQuery(std::string_view Mailbox, std::string_view Password, int64_t UnixSeconds);
std::string BuildMemberListRequest(std::string_view Group, std::string_view Password, int64_t UnixSeconds);

// A reply datagram: true when its first blank-separated word is Mailbox
// exactly; Code then holds the number that follows (0 when none can be
// read).
bool ReadZaroviReply(std::string_view Datagram, std::string_view Mailbox, int32_t& Code);

// A member-list reply: mlrMembers (code 5, Members the inflated list),
// mlrUnknown (code 3), mlrFailed (another mailbox or code, or a list that
// does not inflate within the cap).
enum TMemberListReply : uint8_t { mlrMembers, mlrUnknown, mlrFailed };
TMemberListReply ReadMemberListReply(std::string_view Reply, std::string_view Mailbox, std::string& Members);

class TZaroviClient {
public:
    // The entry of Servers (";"-separated) that answered 5, or empty.
    // Permanent: every server answered about Mailbox (a server's first
    // such answer counts; replies about another mailbox do not); QResult:
    // the code of the last answer, and once every server answered, 3 only
    // when all of them said 3, else a code of one that did not.
    static std::string QueryMultiple(std::string_view Servers, std::string_view Mailbox, std::string_view Password,
                                     bool& Permanent, int32_t& QResult);
    // The member list of QueryMailbox from the first server that has it.
    static TZaroviResultType QueryGALMembers(std::string_view Servers, std::string_view QueryMailbox,
                                             std::string_view Password, std::string& Members);
};

// A text without "@": whether it is a local domain. An address: whether its
// domain is local and, for a distributed domain, the account exists here.
bool IsLocalDomainAddress(std::string_view Address);
// 0 not a distributed local domain, 1 the account is here, 2 found on
// Server, 3 known nowhere, 4 undecided.
int32_t VerifyDistributedAccount(std::string_view Address, std::string& Server);
// 0 not a distributed Zarovi domain, 1 the account is here, 2 Members
// fetched, 3 unknown on every server, 4 a server failed.
int32_t GetRemoteGroupMembers(std::string_view Address, std::string& Members);
// The member lists of the group's members that live on other servers,
// appended as received; false when one cannot be fetched or the group's
// list cannot be read.
bool ExpandRemoteGroupMembers(std::string_view Group, std::string& Members);

// Start-up and shut-down of the unit's process-wide objects.
void InitZaroviUnit();
void FiniZaroviUnit();
// Whether the cipher object is keyed (the unit has started).
bool ZaroviCipherReady();
// Clears the once-only flag of the credentials report, for tests.
void ResetZaroviCredentialsReport();

} // namespace corvane
