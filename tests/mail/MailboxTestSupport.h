#pragma once
// Ground of the mailbox tests: example.com with anti-spam on and "+" as
// the sub-address separator; pat a POP3 user, ivy an IMAP user with a
// folder "Projects", nosp an IMAP user without anti-spam, and mary, an IMAP
// user who lets ivy insert into "Shared" but only read "ReadOnly". Helpers
// make a connection for a message and read mailbox folders back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "MailDeliveryTestSupport.h"
#include "accounts/AccountRecord.h"
#include "accounts/DomainConfig.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane::testing {

class MailboxTest : public MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        MailSettings().SubAddressSeparator = '+';
        MailSettings().GroupwareMode = 0;
        TDomainConfig c;
        std::memset(&c, 0, sizeof c);
        c.DomainType = dtStandard;
        c.Administrator.AS_ = 1;
        c.Administrator.GW = 1;  // shared folders need the groupware service
        ScrambleConfigRecord(&c, sizeof c, 0);
        Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
        Put("example.com/users.cfg",
            StoredRecords({User("pat", atPOP3), User("ivy", atIMAP), User("nosp", atIMAP, 0x20),
                           User("mary", atIMAP)}));
        std::filesystem::create_directories(P("mail/example.com/ivy/Projects"));
        std::filesystem::create_directories(P("mail/example.com/mary/Shared"));
        std::filesystem::create_directories(P("mail/example.com/mary/ReadOnly"));
        Put("mail/example.com/mary/acl.dat", "ivy@example.com,Shared=lrswi,ReadOnly=lr\r\n");
        FiniAccountCaches();
    }

    static TUserSetting User(const std::string& Name, uint8_t Type, uint8_t Services = 0) {
        TUserSetting u = MakeUser(Name);
        u.AccountType = Type;
        u.MailBoxPath = "example.com\\" + Name + "\\";
        u.Properties.ServicesAccess = Services;
        return u;
    }

    // A connection delivering Text (written as msg.tmp) to Recipients.
    std::unique_ptr<TSMTPConnection> Message(const std::string& Text, const std::string& Recipients,
                                             const std::string& File = "msg.tmp") {
        Put(File, Text);
        auto c = std::make_unique<TSMTPConnection>();
        c->FileName = I(File);
        c->Public.From = "<s@far.net>";
        c->RemoteAddress = "192.0.2.7";
        SetConnectionRecipients(*c, Recipients, false, {}, false);
        return c;
    }

    // The files of a folder below the test folder (not its subfolders):
    // name to content.
    std::map<std::string, std::string> Files(const std::string& Folder) const {
        std::map<std::string, std::string> files;
        const std::filesystem::path dir = P(Folder);
        if (!std::filesystem::is_directory(dir)) return files;
        for (const auto& f : std::filesystem::directory_iterator(dir))
            if (f.is_regular_file())
                files[f.path().filename().string()] = Get(Folder + "/" + f.path().filename().string());
        return files;
    }
    // The one file of Folder ("" and a note when there is not exactly one).
    std::string OnlyFile(const std::string& Folder, std::string* Name = nullptr) const {
        const auto files = Files(Folder);
        if (files.size() != 1) {
            ADD_FAILURE() << Folder << " holds " << files.size() << " files";
            return {};
        }
        if (Name) *Name = files.begin()->first;
        return files.begin()->second;
    }
};

// The dot-stuffed form of Plain, as the transfer carries it: every "." at
// the start of a line but the first doubled.
inline std::string Stuffed(const std::string& Plain) {
    std::string s;
    for (size_t i = 0; i < Plain.size(); ++i) {
        if (Plain[i] == '.' && i > 0 && Plain[i - 1] == '\n') s += '.';
        s += Plain[i];
    }
    return s;
}

} // namespace corvane::testing
