#pragma once
// Ground of the forward and copy tests: local domains of every kind with
// their records and accounts, and the delivery handlers replaced by
// recording ones, so each local delivery, queue hand-off and delivery-agent
// hand-off shows as one line ("user <addr>", "queue <list> ...",
// "agent <list>"); a handler answers false for the addresses the test
// names. Unknown recipients, local dispatch, rules and copies run for real.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "accounts/DomainConfig.h"
#include "lib/SystemFiles.h"
#include "mail/DeliveryHandlers.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace corvane::testing {

struct TForwardRecord {
    std::vector<std::string> Lines;
    std::vector<std::string> Texts;  // the message file each handler was given
    std::set<std::string> Failing;   // addresses (or lists) whose handler answers false
    // Handlers may run on the list sender's threads beside the test's own.
    bool Check(TSMTPConnection& Conn, const std::string& Line, const std::string& Key) {
        static std::mutex lock;
        std::lock_guard<std::mutex> guard(lock);
        Lines.push_back(Line);
        std::string text;
        LoadFileToString(Conn.FileName.View(), false, false, false, nullptr, text);
        Texts.push_back(text);
        return Failing.count(Key) == 0;
    }
};

inline TForwardRecord& ForwardRecord() {
    static TForwardRecord r;
    return r;
}

inline const TDeliveryHandlers& RecordingForwardHandlers() {
    static const TDeliveryHandlers handlers = [] {
        TDeliveryHandlers h = DefaultDeliveryHandlers();
        h.DeliverToUser = [](TSMTPConnection& c, const TUserSetting&, std::string_view a, uint16_t) {
            return ForwardRecord().Check(c, "user " + std::string(a) + " rc" + std::to_string(c.Public.RecurseCount),
                                         std::string(a));
        };
        h.HandleForwards = [](TSMTPConnection& c, std::string_view list, std::string_view, bool, bool, bool) {
            std::string line = "queue " + std::string(list) + " from " + c.Public.From.Str();
            if (c.Public.ForwardToHost) line += " host " + c.DynamicHost;
            return ForwardRecord().Check(c, line, std::string(list));
        };
        h.QueueForDeliveryAgent = [](TSMTPConnection& c, bool, std::string_view list, bool) {
            return ForwardRecord().Check(c, "agent " + std::string(list) + " from " + c.Public.From.Str(),
                                         std::string(list));
        };
        return h;
    }();
    return handlers;
}

class ForwardTest : public MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        ForwardRecord() = {};
        // example.com rejects unknown users and names two postmaster
        // aliases; fwd.com forwards them across domains; del.com drops
        // them; etrn.com collects its mail; backup.com and dist.com relay;
        // the alias domains lead to example.com and to backup.com.
        InstallDomains({"example.com", "other.org", "fwd.com", "del.com", "etrn.com", "backup.com", "dist.com",
                        "alias.com", "toback.com"});
        TDomainConfig c = Domain(dtStandard);
        c.Administrator.PostMaster = "postmaster;Abuse";
        c.Administrator.AdminEmail = "boss@example.com;chief@far.net";
        PutDomain("example.com", c);
        PutDomain("other.org", Domain(dtStandard, uutForward, "helpdesk@far.net"));
        PutDomain("fwd.com",
                  Domain(dtStandard, uutForward, "desk@example.com; out@far.net;lost@other.org;none@fwd.com"));
        PutDomain("del.com", Domain(dtStandard, uutDelete));
        PutDomain("etrn.com", Domain(dtETRNQue));
        PutDomain("backup.com", Domain(dtBackup, uutReject, {}, "mx1.backup.net;[relays]"));
        PutDomain("dist.com", Domain(dtDistributed, uutReject, {}, "peer.dist.net"));
        PutDomain("alias.com", Domain(dtAlias, uutReject, {}, "example.com"));
        PutDomain("toback.com", Domain(dtAlias, uutReject, {}, "backup.com"));
        Put("groups.dat", "[relays]\nmx2.backup.net\n");
        Put("example.com/users.cfg", StoredRecords({MakeUser("boss"), MakeUser("desk"), MakeUser("catch")}));
        Put("etrn.com/users.cfg", StoredRecords({MakeUser("queue;q2"), MakeUser("later")}));
        FiniAccountCaches();
        SetDeliveryHandlersForTesting(&RecordingForwardHandlers());
    }
    void TearDown() override {
        ForwardRecord() = {};
        MailDeliveryTest::TearDown();
    }

    static TDomainConfig Domain(uint8_t Type, uint8_t Unknown = uutReject, const std::string& ForwardTo = {},
                                const std::string& Target = {}) {
        TDomainConfig c;
        std::memset(&c, 0, sizeof c);
        c.DomainType = Type;
        c.Administrator.UnknownUsersForward = Unknown;
        c.Administrator.UnknownUsersForwardTo = ForwardTo;
        c.DomainTo_old = Target;
        return c;
    }
    void PutDomain(const std::string& Name, TDomainConfig C) {
        ScrambleConfigRecord(&C, sizeof C, 0);
        Put(Name + "/domain.cfg", std::string(reinterpret_cast<const char*>(&C), sizeof C));
    }
    // A connection delivering Text (written as msg.tmp) to Recipients.
    std::unique_ptr<TSMTPConnection> Message(const std::string& Recipients = "<x@example.com>",
                                             const std::string& Text = "Subject: hi\r\n\r\nbody\r\n") {
        Put("msg.tmp", Text);
        auto c = std::make_unique<TSMTPConnection>();
        SetConnectionRecipients(*c, Recipients, false, {}, false);
        c->FileName = I("msg.tmp");
        c->Public.From = "<s@far.net>";
        c->Public.Size = static_cast<int32_t>(Text.size());
        c->RemoteAddress = "192.0.2.7";
        return c;
    }
    static std::string Joined(const std::vector<std::string>& Lines) {
        std::string all;
        for (const std::string& l : Lines) all += (all.empty() ? "" : " | ") + l;
        return all;
    }
    static std::string Recorded() { return Joined(ForwardRecord().Lines); }
};

} // namespace corvane::testing
