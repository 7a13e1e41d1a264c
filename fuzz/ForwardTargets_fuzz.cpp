// Target lists of any bytes through AccountForward and EmailCopy, over
// accounts of every kind (users that store, forward only, or forward to
// each other; lists, groups, executables, notification, static-route,
// catalog, list-server and resource accounts) and domains of every kind.
// The first byte picks the options, the rest is the list. The handlers of
// the account kinds, the queue and the delivery agent record and answer by
// their address's length, so failures are taken too. After each input the
// record must be as it was: nesting count, envelope sender, sender-mailbox
// fields, recipients and (for a plain copy) their attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzAccountStore.h"
#include "mail/AccountForward.h"
#include "mail/DeliveryHandlers.h"
#include "mail/EmailCopies.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace {

using namespace corvane;

bool Answer(std::string_view Address) { return Address.size() % 5 != 0; }

bool User(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address, uint16_t) {
    // A user's own forwards run as the real delivery would start them.
    if (Account.Properties.RemoteAddress)
        return AccountForward(Conn, Account.RemoteAddress.View(), {}, false, false, false, nullptr, false);
    if (Account.ForwardTo.Length())
        AccountForward(Conn, Account.ForwardTo.View(), "no-reply=1=x@a.test", false, true, true, &Account, true);
    return Answer(Address);
}
bool Kind(TSMTPConnection&, const TUserSetting&, std::string_view Address) { return Answer(Address); }
bool Queue(TSMTPConnection&, std::string_view List, std::string_view, bool, bool, bool) { return Answer(List); }
bool Agent(TSMTPConnection&, bool, std::string_view List, bool) { return Answer(List); }

const std::string& SetupForwards() {
    static const std::string message = [] {
        using namespace corvane::fuzzing;
        SMTPConfigFolder();
        InstallFuzzDomains({"a.test", "fwd.test", "etrn.test", "backup.test", "alias.test"}, {});
        TDomainConfig c;
        std::memset(&c, 0, sizeof c);
        c.Administrator.PostMaster = "postmaster";
        c.Administrator.AdminEmail = "u@a.test;far@remote.test";
        PutDomainRecord("a.test", c);
        std::memset(&c, 0, sizeof c);
        c.Administrator.UnknownUsersForward = uutForward;
        c.Administrator.UnknownUsersForwardTo = "u@a.test;x@fwd.test;y@alias.test;[g]";
        PutDomainRecord("fwd.test", c);
        std::memset(&c, 0, sizeof c);
        c.DomainType = dtETRNQue;
        PutDomainRecord("etrn.test", c);
        c.DomainType = dtBackup;
        c.DomainTo_old = "mx.backup.test;[g]";
        PutDomainRecord("backup.test", c);
        c.DomainType = dtAlias;
        c.DomainTo_old = "fwd.test";
        PutDomainRecord("alias.test", c);
        PutFile("groups.dat", "[g]\nu@a.test\n[g]\n[h]\n\n[h]\nfar@remote.test\n[g]\n");
        TUserSetting u = ZeroRecord(aaUser, "u;user"), only = ZeroRecord(aaUser, "only"),
                     ping = ZeroRecord(aaUser, "ping"), pong = ZeroRecord(aaUser, "pong"),
                     off = ZeroRecord(aaUser, "off");
        only.Properties.RemoteAddress = 1;
        only.RemoteAddress = "far@remote.test;ping@a.test";
        ping.ForwardTo = "pong@a.test;[g]";
        pong.ForwardTo = "ping@a.test";
        pong.NULL_ = 1;
        off.AccountDisabled = usDisabledReceive;
        std::vector<TUserSetting> records = {u, only, ping, pong, off};
        const char* kinds[] = {"list", "exe", "note", "route", "cat", "server", "group", "res"};
        const uint8_t attributes[] = {aaMailingList, aaExecutable, aaNotification, aaStaticRoute,
                                      aaCatalog,     aaListServer, aaGroup,        aaResource};
        for (int i = 0; i < 8; ++i) records.push_back(ZeroRecord(attributes[i], kinds[i]));
        PutRecords("a.test", records);
        PutRecords("etrn.test", {ZeroRecord(aaUser, "q")});
        static TDeliveryHandlers h = DefaultDeliveryHandlers();
        h.DeliverToUser = User;
        h.DeliverToETRNAccount = h.DeliverToMailingList = h.ProcessListServerMessage = h.DeliverToExecutable =
            h.DeliverToNotification = h.HandleStaticRoute = h.HandleCatalogRequest = h.HandleResourceMail = Kind;
        h.HandleForwards = Queue;
        h.QueueForDeliveryAgent = Agent;
        SetDeliveryHandlersForTesting(&h);
        const std::string file = SMTPConfigFolder() + "/msg.tmp";
        std::ofstream(file, std::ios::binary) << "Subject: x\r\n\r\nbody\r\n..dot\r\n";
        return InsidePath(file);
    }();
    return message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& file = SetupForwards();
    if (size == 0) return 0;
    const uint8_t options = data[0];
    const std::string targets(reinterpret_cast<const char*>(data) + 1, size - 1);
    SharedSettings().UseDeliveryAgent = (options & 4) != 0;
    SharedSettings().DedupeEnabled = (options & 8) != 0;
    SharedSettings().CopyContentFilters = (options & 16) != 0;

    TSMTPConnection conn;
    SetConnectionRecipients(conn, "<u@a.test>;<far@remote.test>", false, {}, false);
    conn.FileName = file;
    conn.Public.From = "<s@remote.test>";
    conn.Public.SenderMailbox = "kept";
    conn.Public.RecurseCount = options >> 5;
    TAttributeValue v;
    v.Text = "Folder";
    SetRecipientAttribute(conn, 0, akFolder, v);
    const TSMTPConnection before = conn;

    const TUserSetting* account = nullptr;
    TUserSetting ping;
    if (options & 2) account = FindReceivingAccount("ping@a.test", ping) ? &ping : nullptr;
    if (options & 1)
        EmailCopy(conn, file, targets, options % 3, (options & 64) != 0, "no-reply=1=x@a.test", (options & 2) != 0);
    else
        AccountForward(conn, targets, "no-reply=1=x@a.test", (options & 64) != 0, false, (options & 16) != 0,
                       account, true);

    if (conn.Public.RecurseCount != before.Public.RecurseCount) abort();
    if (conn.Public.From.View() != before.Public.From.View()) abort();
    if (conn.Public.SenderMailbox.View() != "kept") abort();
    if (conn.Recipient != before.Recipient) abort();
    if (conn.FileName.View() != file) abort();
    if ((options & 1) && (conn.Attributes.empty() || conn.Attributes[0].Folder != "Folder")) abort();
    std::error_code ec;
    std::filesystem::remove_all(corvane::fuzzing::ConfigFolder() + "/mail", ec);
    return 0;
}
