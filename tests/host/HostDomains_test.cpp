// The host fills the domain table from domains.cfg.
#include <gtest/gtest.h>

#include <cstring>

#include "accounts/DomainUnit.h"
#include "host/HostDomains.h"
#include "runtime/StructureUnit.h"
#include "support/FileTestSupport.h"

namespace corvane {
namespace {

class HostDomainsTest : public testing::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        Saved = GetConfigPath();
        SetConfigPath(InsideDir + "\\");
    }
    void TearDown() override {
        ClearDomainTable();
        SetConfigPath(Saved);
        TempFolderTest::TearDown();
    }
    static std::string Entry(const std::string& Name, uint8_t Bind, uint8_t Length) {
        TDomainTableEntry e;
        std::memset(&e, 0, sizeof e);
        e.Name = Name;
        e.Name.Len = Length;
        e.Bind = Bind;
        return std::string(reinterpret_cast<const char*>(&e), sizeof e);
    }
    std::string Saved;
};

TEST_F(HostDomainsTest, WholeEntriesBecomeTheTableWithIndexAndCountsInStep) {
    Put("domains.cfg", Entry("Example.com", 0, 11) + Entry("other.org", 1, 9) +
                           Entry(std::string(94, 'x'), 0, 255) + std::string(50, 'p'));
    int32_t count = 0;
    ASSERT_TRUE(LoadHostDomainTable(&count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(GetDomainTableCount(), 3);
    EXPECT_EQ(MailSettings().DomainCount, 3);
    EXPECT_EQ(GetDomainIndex("example.COM", true), 0);
    EXPECT_EQ(GetDomainIndex("other.org", true), 1);
    EXPECT_TRUE(DomainHasBindList(1));
    EXPECT_EQ(GetDomainName(2), std::string(94, 'x'));  // the length byte is held to the field
    EXPECT_EQ(GetDomainName(3), "");
    std::string name;
    GetDomainName(1, name);
    EXPECT_EQ(name, "other.org");
}

TEST_F(HostDomainsTest, SubdomainsApplyWhenTheirFileExists) {
    Put("domains.cfg", Entry("example.com", 0, 11));
    ASSERT_TRUE(LoadHostDomainTable());
    EXPECT_EQ(GetDomainIndex("www.example.com", false), -1);
    Put("subdomains.dat", "*.example.com=example.com\n");
    ASSERT_TRUE(LoadHostDomainTable());
    EXPECT_EQ(GetDomainIndex("www.example.com", false), 0);
}

TEST_F(HostDomainsTest, MissingFileLeavesNoDomains) {
    int32_t count = 9;
    EXPECT_FALSE(LoadHostDomainTable(&count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(MailSettings().DomainCount, 0);
    EXPECT_FALSE(IsLocalDomain("example.com", false));
}

} // namespace
} // namespace corvane
