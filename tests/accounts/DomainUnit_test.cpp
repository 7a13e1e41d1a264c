// The domain table: names and indexes, IP-literal domains, subdomains.dat,
// bind lists and alias groups.
#include <gtest/gtest.h>

#include "AccountsTestSupport.h"
#include "accounts/DomainUnit.h"
#include "net/DNSUnit.h"

namespace corvane {
namespace {

using testing::AccountsTest;
using testing::CheckLayout;
using testing::TLayoutRow;

// One length byte, 94 characters and the flag make 96 bytes, so a domain name in the table can
// have at most 94 characters.
TEST(StoredLayouts, DomainTableEntryIsNameLengthNameAndBindFlag) {
    using TRecord = TDomainTableEntry;
    const std::vector<TLayoutRow<TRecord>> rows = {
        LAYOUT_ROW(Name.Len, 0, 1),
        LAYOUT_ROW(Name.Chars, 1, 94),
        LAYOUT_ROW(Bind, 95, 1),
    };
    CheckLayout(rows);
}

class DomainTableTest : public AccountsTest {};

TEST_F(DomainTableTest, NamesAndIndexesStayInsideTheTable) {
    InstallDomains({"Example.com", "other.org"}, {false, true});
    EXPECT_EQ(GetDomainCount(), 2);
    EXPECT_EQ(GetDomainTableCount(), 2);
    // The indexes just outside the table, -1 and 2, give an empty name and no bind list, so
    // callers may pass on the -1 of a failed lookup.
    struct Case {
        int32_t Index;
        const char* Name;
        bool Bind;
    } cases[] = {{-1, "", false}, {0, "Example.com", false}, {1, "other.org", true}, {2, "", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(GetDomainName(c.Index), c.Name) << c.Index;
        EXPECT_EQ(DomainHasBindList(c.Index), c.Bind) << c.Index;
        // Begins with old text because the overload writes into the caller's string; for an index
        // outside the table it has to empty it.
        std::string runtimeName = "stale";
        GetDomainName(c.Index, runtimeName);  // the runtime's reader answers the same
        EXPECT_EQ(runtimeName, c.Name) << c.Index;
    }
    ClearDomainTable();
    EXPECT_EQ(GetDomainName(0), "");
    EXPECT_EQ(GetDomainIndex("example.com", false), -1);
}

TEST_F(DomainTableTest, LookupsIgnoreCaseAndTakeTheDomainOfAnAddress) {
    InstallDomains({"example.com", "Other.ORG"});
    // The two functions differ on addresses: GetDomainIndex expects a bare domain and gives -1 for
    // an address, while IsLocalDomain looks at the part after "@".
    struct Case {
        const char* Text;
        int32_t Index;
        bool Local;
    } cases[] = {
        {"example.com", 0, true},        {"EXAMPLE.com", 0, true},   {"other.org", 1, true},
        {"john@Other.org", -1, true},    {"", -1, false},            {"nowhere.net", -1, false},
        {"sip:john@other.org", -1, false},  // "@" with ":": the whole text is the name
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetDomainIndex(c.Text, false), c.Index) << c.Text;
        EXPECT_EQ(IsLocalDomain(c.Text, false), c.Local) << c.Text;
    }
    // With false as its second argument an unknown domain falls back to index 0, the primary
    // domain; with true it stays -1.
    EXPECT_EQ(GetDomainIndexOrDefault("nowhere.net", false, false), 0);
    EXPECT_EQ(GetDomainIndexOrDefault("nowhere.net", true, false), -1);
}

TEST_F(DomainTableTest, IPLiteralsStandForThePrimaryDomainOnTheMachinesOwnAddresses) {
    std::string local;
    GetLocalIPAddresses(local);
    if (local.empty()) GTEST_SKIP() << "the machine reports no IPv4 address";
    // The machine may report several addresses separated by ";", of which the first is enough.
    const std::string address = local.substr(0, local.find(';'));
    InstallDomains({"example.com", "other.org"});
    EXPECT_EQ(GetDomainIndex("[" + address + "]", false), -1);  // literals off
    SetIPLiteralDomains(true);
    EXPECT_EQ(GetDomainIndex("[" + address + "]", false), 0);
    // With true as its second argument GetDomainIndex takes the name literally and resolves
    // neither IP literals nor, in the subdomain test below, mapped subdomains.
    EXPECT_EQ(GetDomainIndex("[" + address + "]", true), -1);
    std::string name = "[" + address + "]";
    // The name is replaced by the primary domain although the result is false, so a caller must
    // look at the string and not take false to mean that it is unchanged.
    EXPECT_FALSE(NormalizeDomainName(name));
    EXPECT_EQ(name, "example.com");
    name = "[" + address;  // no closing bracket
    EXPECT_EQ(ResolveIPLiteralDomain(name), -1);
    EXPECT_EQ(name, "[" + address);
    // An address from a block reserved for documentation, which no machine should have as its own.
    name = "[198.51.100.250]";
    EXPECT_EQ(ResolveIPLiteralDomain(name), -1);
}

TEST_F(DomainTableTest, WithABindListOnThePrimaryOnlyBindListsResolveLiterals) {
    Put("example.com/bind.dat", "192.0.2.1\n");
    // Only the first line of a bind list is read. Its outer blanks are trimmed and the inner ones
    // stay in the text, yet the lookup still finds the second address behind " ; ".
    Put("other.org/bind.dat", " 192.0.2.9 ; 192.0.2.7 \nignored\n");
    Put("third.net/bind.dat", "192.0.2.7\n");
    InstallDomains({"example.com", "other.org", "third.net"}, {true, true, true});
    SetIPLiteralDomains(true);
    EXPECT_EQ(GetDomainBindList(1), "192.0.2.9 ; 192.0.2.7");
    EXPECT_EQ(GetDomainIndex("[192.0.2.7]", false), 1);  // the first domain that lists it
    EXPECT_EQ(GetDomainIndex("[192.0.2.1]", false), 0);
    std::string local;
    GetLocalIPAddresses(local);
    const std::string own = local.substr(0, local.find(';'));
    // Once the primary has a bind list, the machine's own address no longer stands for it. The
    // check is skipped where there is no address or where it happens to be the one listed above.
    if (!own.empty() && own != "192.0.2.1") {
        EXPECT_EQ(GetDomainIndex("[" + own + "]", false), -1);
    }
    int32_t index = -1;
    EXPECT_FALSE(FindDomainByBindAddress("203.0.113.1", index));
}

TEST_F(DomainTableTest, TheFirstMatchingSubdomainRuleDecides) {
    // The order of the lines matters: the rule that maps the self host to itself stands above the
    // wildcard that would match it too, and so keeps it out of example.com.
    Put("subdomains.dat",
        "# mail hosts\n"
        "self.example.com=self.example.com\n"
        "*.example.com = Example.com   // every host\n"
        "*.elsewhere.net=unknown.net\n"
        "*.self.example.com=other.org\n");
    InstallDomains({"example.com", "other.org"}, {}, {}, /*Subdomains=*/true);
    struct Case {
        const char* Name;
        int32_t Index;
        const char* After;
    } cases[] = {
        {"mail.example.com", 0, "example.com"},
        {"self.example.com", -1, "self.example.com"},  // mapped to itself: the search ends
        {"a.elsewhere.net", -1, "unknown.net"},        // the target is not local, the name changes all the same
        {"mail.EXAMPLE.com", -1, "mail.EXAMPLE.com"},  // rules are lower-case, the match is not
        {"none.org", -1, "none.org"},
    };
    for (const Case& c : cases) {
        // MapSubdomain rewrites its argument, so each case works on a fresh string and checks the
        // index and the new name separately.
        std::string name = c.Name;
        EXPECT_EQ(MapSubdomain(name), c.Index) << c.Name;
        EXPECT_EQ(name, c.After) << c.Name;
    }
    EXPECT_EQ(GetDomainIndex("pop.example.com", false), 0);
    EXPECT_EQ(GetDomainIndex("pop.example.com", true), -1);
    // The result tells whether the final name is a local domain, not whether it was mapped: this
    // name is rewritten and still gives false, the next one is rewritten and gives true.
    std::string name = "a.elsewhere.net";
    EXPECT_FALSE(NormalizeDomainName(name));
    EXPECT_EQ(name, "unknown.net");
    name = "pop.example.com";
    EXPECT_TRUE(NormalizeDomainName(name));
    EXPECT_EQ(name, "example.com");
    // The rules file is still in place; with the switch off it is not consulted.
    InstallDomains({"example.com", "other.org"}, {}, {}, /*Subdomains=*/false);
    EXPECT_EQ(GetDomainIndex("pop.example.com", false), -1);
}

// An empty name passes, so callers that need a name must check for that themselves. Dots are
// refused when doubled or alone. The literal with the high byte is written in two parts because
// the letter b after it would otherwise be read as another hex digit.
TEST(DomainNames, ValidNamesHoldLettersDigitsDotsDashesAndBrackets) {
    struct Case {
        std::string Name;
        bool Valid;
    } cases[] = {
        {"", true},         {"example.com", true}, {"[192.0.2.7]", true}, {"a-b.C9", true},
        {"a..b", false},    {".", false},          {"a_b", false},        {"a b", false},
        {"a\xc8" "b", true},  // bytes above 126 are not checked
        {"a/b", false},     {"a\\b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidDomainName(c.Name), c.Valid) << c.Name;
}

TEST_F(DomainTableTest, AliasGroupsNeedTwoMembersAndAnswerForTheirPrimary) {
    // Group 0: primary b.com with c.com and d.com; group 1 holds a.com alone.
    InstallDomains({"a.com", "b.com", "c.com", "d.com"}, {}, {{1, 2, 3}, {0}});
    int32_t group = -1;
    bool primary = false;
    // Index 2 is c.com, a member of group 0 but not its primary: the first index listed in a group
    // is the primary.
    EXPECT_TRUE(FindAliasGroupByIndex(2, group, &primary));
    EXPECT_EQ(group, 0);
    EXPECT_FALSE(primary);
    EXPECT_TRUE(FindDomainAliasGroup("B.com", group, primary));
    EXPECT_TRUE(primary);
    // Set to a value that cannot be the answer, to show that a failed call resets it to -1.
    int32_t first = 7;
    EXPECT_FALSE(GetAliasGroupPrimary(1, first));  // a single member is no group
    EXPECT_EQ(first, -1);
    EXPECT_FALSE(GetAliasGroupPrimary(5, first));
    // The 99 must disappear: the list is replaced and not appended to. The primary's own index 1
    // is not among the members returned.
    std::vector<int32_t> members{99};
    EXPECT_TRUE(GetAliasGroupMembersByIndex(1, members));
    EXPECT_EQ(members, (std::vector<int32_t>{2, 3}));
    EXPECT_FALSE(GetAliasGroupMembers("c.com", members));  // only the primary lists them
    EXPECT_TRUE(members.empty());
    struct Case {
        const char* Name;
        const char* Primary;
    } cases[] = {{"c.com", "b.com"}, {"d.com", "b.com"}, {"b.com", "b.com"}, {"a.com", "a.com"},
                 {"x.org", "x.org"}};
    // A domain alone in its group, or not in the table at all, is its own primary, so the result
    // can be used without checking first.
    for (const Case& c : cases) EXPECT_EQ(GetPrimaryDomainName(c.Name), c.Primary) << c.Name;
    EXPECT_EQ(FindAccountDomainInAliasGroup("b.com", "john@b.com"), "b.com");
}

TEST_F(DomainTableTest, GroupNumbersAndMembersOutsideTheTableAreDropped) {
    TDomainTableSource source;
    for (const char* name : {"a.com", "b.com"}) {
        TDomainTableEntry e{};
        e.Name = name;
        source.Entries.push_back(e);
    }
    // Domain 0 names group 7, which does not exist, and domain 1 has no entry. Both count as being
    // in no group although group 0 lists them: the lookup by domain goes by this table, not by the
    // member lists.
    source.AliasGroupOfDomain = {7};  // too short, and a group that does not exist
    source.AliasGroups = {{1, 9, 0}};
    InstallDomainTable(source);
    int32_t group = -1;
    EXPECT_FALSE(FindAliasGroupByIndex(0, group));
    EXPECT_FALSE(FindAliasGroupByIndex(1, group));
    int32_t primary = -1;
    // A group needs two members to have a primary. This call can succeed only if dropping the 9
    // left both 1 and 0 in place.
    ASSERT_TRUE(GetAliasGroupPrimary(0, primary));
    EXPECT_EQ(primary, 1);
}

} // namespace
} // namespace corvane
