#include "groupware/GWAttachmentLinks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "GWAttachmentFixture.h"
#include "accounts/AccountRecord.h"
#include "accounts/PatternUnit.h"
#include "groupware/GWTickets.h"
#include "groupware/GWTransactions.h"
#include "groupware/GWVersitAttachments.h"
#include "lib/URLCoding.h"
#include "net/DigestUnit.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServiceCommands.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::ReadWholeFile;
using testing::TChildProcess;
using testing::TFailingFlushes;

// Every line a peer prints until it ends, joined by "\n".
std::string PeerLines(const std::string& Program, const std::vector<std::string>& Args) {
    TChildProcess P;
    if (!P.Start(Program, Args)) return "cannot start";
    std::string Out;
    for (std::string L = P.ReadLine(); !L.empty(); L = P.ReadLine()) Out += (Out.empty() ? "" : "\n") + L;
    P.Wait();
    return Out;
}

// The anti-virus check the tests install: a file holding the marker is
// infected.
std::string InfectedMarker;
int32_t Scans = 0;
bool MarkerScanner(const std::string& Path, const std::string& DisplayName, int64_t Size, std::string& Finding) {
    ++Scans;
    const std::string Data = ReadWholeFile(ToOsPath(Path));
    EXPECT_EQ(static_cast<int64_t>(Data.size()), Size);
    EXPECT_EQ(DisplayName, Path.substr(Path.rfind('\\') + 1));
    if (InfectedMarker.empty() || Data.find(InfectedMarker) == std::string::npos) return false;
    Finding = "Test.Marker";
    return true;
}

class AttachmentLinks : public testing::TAttachmentFixture {
protected:
    void SetUp() override {
        TAttachmentFixture::SetUp();
        ServeAsCalendar();
        Session->GroupSessions[0].GroupFolder = "Calendar";
        GSID = Session->GroupSessions[0].GroupSessionID;
        InfectedMarker.clear();
        Scans = 0;
    }
    void TearDown() override {
        SetAttachmentVirusCheckHook(nullptr);
        TAttachmentFixture::TearDown();
    }
    // An attachment of Item saved under Name with the description Desc.
    std::string SaveAs(const std::string& Item, const std::string& Name, const std::string& Desc,
                       const std::string& Data) {
        std::string P;
        AppendParam(P, "AttName", Name);
        AppendParam(P, "AttDesc", Desc);
        return SaveItemAttachment(*Session, 0, Group, Item, Data, P);
    }
    std::string Ask(const std::string& Item, const std::string& Name, const std::string& Mode) {
        std::string Result = "stale";
        const bool Found = GetAttachmentPath(GSID, Item, Name, Result, Mode);
        EXPECT_EQ(Found, !Result.empty());
        return Result;
    }
    // The names a bundle holds, as Python's zipfile reads them, each
    // followed by ";".
    std::string BundleNames(const std::string& Bundle) {
        std::string Out;
        const std::string Lines =
            PeerLines("/usr/bin/python3", {std::string(CORVANE_TEST_DATA) + "/zip_peer.py", Os(Bundle)});
        for (size_t At = 0; At < Lines.size();) {
            size_t End = Lines.find('\n', At);
            if (End == std::string::npos) End = Lines.size();
            Out += Lines.substr(At, std::min(Lines.find(' ', At), End) - At) + ";";
            At = End + 1;
        }
        return Out;
    }
    // A client writing the file in place.
    void ClientWrites(const std::string& Path, const std::string& Data) {
        std::ofstream(Os(Path), std::ios::binary | std::ios::trunc) << Data;
    }
    std::string TempFolder() const { return Dir.Path() + "/temp"; }
    size_t LockLines() const {
        size_t N = 0;
        for (int32_t i = 0; i < Session->Params.Count(); ++i)
            if (Session->Params[i].rfind("LOCK", 0) == 0) ++N;
        return N;
    }
    void SwitchAntiVirus(bool On) {
        SharedSettings().AntiVirusEnabled = On;
        SharedSettings().AVScanGroupwareFiles = On;
        Session->AV = On;
        SetAttachmentVirusCheckHook(On ? MarkerScanner : nullptr);
    }
    // The end of a table row of an edit: no copy is left in the temp
    // folder, another session of the row logs out, scanner and quota reset.
    void EndEditCase(TGWSessionRef& Editor, bool OtherSession) {
        EXPECT_TRUE(FilesOnDisk(TempFolder()).empty());
        if (OtherSession) {
            EXPECT_TRUE(LogoutUser(Editor->SessionID));
            Editor.Reset();
        }
        SwitchAntiVirus(false);
        Session->User.Properties.MaxBox = 0;
    }

    std::string GSID;
};

// ---- Modes --------------------------------------------------------------------------

// The mode is the first pair's name in any letter case; its value is
// percent-decoded; unknown modes give nothing.
TEST_P(AttachmentLinks, ModesOfAnyCase) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "hello", "notes.txt"), "notes.txt");
    const std::string File = ItemFolder(Item) + "notes.txt";
    const std::string Revision = ItemFolder(Item) + "~rev\\r1\\notes.txt";
    const std::string URL = "https://mail.example.com/webdav/attachments/jo%40example.com/Calendar/" + Item +
                            "/notes.txt";
    const std::pair<std::string, std::string> Cases[] = {
        {"", File},
        {"REVID=r1", Revision},
        {"revid=r1&rights=2", Revision},
        {"ReVid=r%31", Revision},
        {"URL", URL},
        {"url=ignored", URL},
        {"bogus", ""},
        {"locked", ""},
        {"&LOCK", File},  // an empty first pair is the plain path
    };
    for (const auto& [Mode, Expected] : Cases) EXPECT_EQ(Ask(Item, "notes.txt", Mode), Expected) << Mode;
    // A revision's path is given whether its file exists or not; the plain
    // path only for an existing file.
    EXPECT_EQ(Ask(Item, "other.txt", "REVID=r2"), ItemFolder(Item) + "~rev\\r2\\other.txt");
    EXPECT_EQ(Ask(Item, "other.txt", ""), "");
    EXPECT_EQ(LockLines(), 0u);
}

// Names, item ids, revision ids and ticket targets that would leave the
// item's folder give nothing in any mode (LastError 5), and no lock mark.
TEST_P(AttachmentLinks, NamesAndIdsThatLeaveTheItemFolderAreRefusedInEveryMode) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "hello", "notes.txt"), "notes.txt");
    // A file where an escaping path would land.
    std::ofstream(Os(Mailbox + "~gw\\attachments\\" + Group + "\\notes.txt")) << "outside";
    const std::pair<std::string, std::string> Bad[] = {
        {Item, ".."}, {Item, "../notes.txt"}, {Item, "..\\notes.txt"}, {Item, "a/b"}, {Item, "~index.dat"},
        {"..", "notes.txt"}, {"x/..", "notes.txt"}, {"a\\..\\" + Item, "notes.txt"}, {"?f?i", "notes.txt"},
    };
    for (const std::string Mode : {"", "REVID=r1", "LOCK", "UNLOCK", "URL", "TICKET", "TICKET=&short=1"}) {
        for (const auto& [I, N] : Bad) {
            Session->LastError = 0;
            EXPECT_EQ(Ask(I, N, Mode), "") << Mode << " " << I << " " << N;
            EXPECT_EQ(Session->LastError, 5) << Mode << " " << I << " " << N;
        }
    }
    const std::vector<std::string> BadValues = {"REVID=..", "REVID=a%5Cb", "REVID=", "TICKET=" + Item + "/..%2F..%2Fx",
                                                "TICKET=..%2F" + Item + "/notes.txt",
                                                "TICKET=" + Item + "/notes.txt%7C..%2Fx"};
    for (const std::string& Mode : BadValues) {
        Session->LastError = 0;
        EXPECT_EQ(Ask(Item, "notes.txt", Mode), "") << Mode;
        EXPECT_EQ(Session->LastError, 5) << Mode;
    }
    EXPECT_EQ(LockLines(), 0u);
}

// ---- The edit cycle -----------------------------------------------------------------

// A client grows and shrinks the file between LOCK and UNLOCK; every
// UNLOCK settles the change in the folder-size cache. A shrink runs no
// quota check, so it passes even over the quota; a second UNLOCK, or one
// without LOCK, gives nothing.
TEST_P(AttachmentLinks, UnlockSettlesWhatTheClientWrote) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, std::string(3000, 'a'), "doc.bin"), "doc.bin");
    const std::string File = ItemFolder(Item) + "doc.bin";
    EXPECT_EQ(Ask(Item, "doc.bin", "UNLOCK"), "");

    EXPECT_EQ(Ask(Item, "doc.bin", "lock"), File);
    ClientWrites(File, std::string(5000, 'b'));
    ClientWrites(File, std::string(3010, 'c'));
    EXPECT_EQ(Ask(Item, "doc.bin", "unlock"), "1");
    EXPECT_EQ(ReadWholeFile(Os(File)), std::string(3010, 'c'));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    EXPECT_EQ(Ask(Item, "doc.bin", "UNLOCK"), "");

    Session->User.Properties.MaxBox = 1;
    Session->User.Properties.MaxBoxSize = 1;  // kilobytes: already over
    EXPECT_EQ(Ask(Item, "doc.bin", "Lock"), File);
    ClientWrites(File, std::string(3000, 'd'));
    EXPECT_EQ(Ask(Item, "doc.bin", "UnLock"), "1");
    EXPECT_EQ(ReadWholeFile(Os(File)), std::string(3000, 'd'));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());

    // A second LOCK within one edit keeps the edit's starting point.
    Session->User.Properties.MaxBox = 0;
    EXPECT_EQ(Ask(Item, "doc.bin", "LOCK"), File);
    ClientWrites(File, std::string(4000, 'e'));
    EXPECT_EQ(Ask(Item, "doc.bin", "LOCK"), File);
    ClientWrites(File, std::string(4500, 'f'));
    EXPECT_EQ(Ask(Item, "doc.bin", "UNLOCK"), "1");
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    EXPECT_EQ(LockLines(), 0u);
    // No copy of the file is left behind.
    EXPECT_TRUE(FilesOnDisk(TempFolder()).empty());
}

// In a folder whose items are locked, LOCK is refused (LastError 12)
// while another holds the item's lock, and no mark is made.
TEST_P(AttachmentLinks, LockIsRefusedWhileAnotherHoldsTheItem) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "start", "doc.bin"), "doc.bin");
    Session->GroupSessions[0].FolderType = "F";
    Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EvnTitle, EvnClass) VALUES (" + QuoteSQLString(Item) + ", " +
         QuoteSQLString(Group) + ", 'doc.bin', 'F')");
    for (const auto& [Owner, Allowed] : {std::pair{std::string("someone-else"), false},
                                         std::pair{Session->OwnerID, true}, std::pair{std::string(), true}}) {
        SCOPED_TRACE(Owner);
        Exec("UPDATE Event SET EvnLockOWN_ID = " + QuoteSQLString(Owner));
        Session->LastError = 0;
        EXPECT_EQ(Ask(Item, "doc.bin", "LOCK"), Allowed ? ItemFolder(Item) + "doc.bin" : "");
        if (!Allowed) {
            EXPECT_EQ(Session->LastError, 12);
            EXPECT_EQ(LockLines(), 0u);
        }
        EXPECT_EQ(Ask(Item, "doc.bin", "UNLOCK"), Allowed ? "1" : "");
    }
}

// An edit refused by the quota or by the anti-virus check is undone: the
// file holds what it held at LOCK, its index entry is as it was (also
// after a picture edit was turned into a thumbnail), and the folder-size
// cache agrees with the disk.
TEST_P(AttachmentLinks, AnUndoneEditPutsTheEarlierContentBack) {
    testing::TTempFolder T;
    const std::string Big = [&] {
        const std::string P = T.Path() + "/big.bmp";
        EXPECT_EQ(testing::RunPicturePeer(std::string(CORVANE_TEST_DATA) + "/../../platform/data/picture_peer.py",
                                          {"make", "BMP", "RGB", "800", "400", P})
                      .substr(0, 4),
                  "done");
        return ReadWholeFile(P);
    }();
    struct Case {
        const char* Name;
        bool Picture;
        std::string Edit;
        bool Quota;                 // a quota of 4 KB
        std::string Marker;         // what the scanner calls infected
        int32_t Error;
    };
    const Case Cases[] = {
        {"over quota", false, std::string(9000, 'b'), true, "", 8},
        {"infected", false, "clean start, then X5O!P%@AP EICAR", false, "EICAR", 9},
        {"infected thumbnail", true, Big, false, "JFIF", 9},
    };
    SharedSettings().PictureThumbnailLimit = 8192;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        SwitchAntiVirus(true);
        InfectedMarker = C.Marker;
        Session->User.Properties.MaxBox = 0;
        const std::string Item = GenerateItemID();
        const std::string Name = C.Picture ? "photo.bmp" : "doc.bin";
        std::string P;
        AppendParam(P, "AttName", Name);
        AppendParam(P, "AttType", C.Picture ? "P" : "F");
        AppendParam(P, "AttSize", "3000");
        AppendParam(P, "AttParams", "mimetype=image%2Fbmp");
        ASSERT_EQ(SaveItemAttachment(*Session, 0, Group, Item, std::string(3000, 'a'), P), Name);
        const std::string File = ItemFolder(Item) + Name;
        const auto Before = ItemOnDisk(Item);
        const std::string Index = ReadWholeFile(Os(ItemFolder(Item) + "~index.dat"));
        if (C.Quota) {
            Session->User.Properties.MaxBox = 1;
            Session->User.Properties.MaxBoxSize = static_cast<int32_t>(MailboxSizeOnDisk() / 1024 + 1);
        }
        EXPECT_EQ(Ask(Item, Name, "LOCK"), File);
        ClientWrites(File, C.Edit);
        Session->LastError = 0;
        EXPECT_EQ(Ask(Item, Name, "UNLOCK"), "0");
        EXPECT_EQ(Session->LastError, C.Error);
        EXPECT_EQ(ReadWholeFile(Os(File)), std::string(3000, 'a'));
        EXPECT_EQ(ReadWholeFile(Os(ItemFolder(Item) + "~index.dat")), Index);
        EXPECT_EQ(ItemOnDisk(Item), Before);
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
        EXPECT_EQ(LockLines(), 0u);
        EXPECT_TRUE(FilesOnDisk(TempFolder()).empty());
    }
}

// The file is scanned only when the server's anti-virus is on, it scans
// groupware files and the session's account has anti-virus; with no check
// installed nothing is scanned.
TEST_P(AttachmentLinks, TheScanRunsOnlyWhenAntiVirusCoversGroupwareFiles) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "start", "doc.bin"), "doc.bin");
    const std::string File = ItemFolder(Item) + "doc.bin";
    struct Case {
        bool Server, Groupware, Account, Hook;
    };
    const Case Cases[] = {
        {true, true, true, true},   {false, true, true, true}, {true, false, true, true},
        {true, true, false, true}, {true, true, true, false},
    };
    InfectedMarker = "EICAR";
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Server) + std::to_string(C.Groupware) + std::to_string(C.Account) +
                     std::to_string(C.Hook));
        const bool Scanned = C.Server && C.Groupware && C.Account && C.Hook;
        SharedSettings().AntiVirusEnabled = C.Server;
        SharedSettings().AVScanGroupwareFiles = C.Groupware;
        Session->AV = C.Account;
        SetAttachmentVirusCheckHook(C.Hook ? MarkerScanner : nullptr);
        Scans = 0;
        EXPECT_EQ(Ask(Item, "doc.bin", "LOCK"), File);
        ClientWrites(File, "EICAR " + std::to_string(Scanned));
        EXPECT_EQ(Ask(Item, "doc.bin", "UNLOCK"), Scanned ? "0" : "1");
        EXPECT_EQ(Scans, Scanned ? 1 : 0);
        // Data is scanned through a temporary file that goes afterwards.
        Session->LastError = 0;
        EXPECT_EQ(ScanAttachmentFile(*Session, "data with EICAR", false), !Scanned);
        EXPECT_EQ(Session->LastError, Scanned ? 9 : 0);
        EXPECT_TRUE(ScanAttachmentFile(*Session, "", false));
        EXPECT_TRUE(FilesOnDisk(TempFolder()).empty());
    }
}

// A contact picture the client made larger than the limit becomes its
// thumbnail at UNLOCK, its entry following; the cache counts the thumbnail.
TEST_P(AttachmentLinks, ALargePictureEditBecomesItsThumbnail) {
    testing::TTempFolder T;
    const std::string Peer = std::string(CORVANE_TEST_DATA) + "/../../platform/data/picture_peer.py";
    ASSERT_EQ(testing::RunPicturePeer(Peer, {"make", "BMP", "RGB", "1000", "500", T.Path() + "/big.bmp"}).substr(0, 4),
              "done");
    const std::string Big = ReadWholeFile(T.Path() + "/big.bmp");
    SharedSettings().PictureThumbnailLimit = 8192;
    const std::string Item = GenerateItemID();
    std::string P;
    AppendParam(P, "AttName", "photo.bmp");
    AppendParam(P, "AttType", "P");
    AppendParam(P, "AttParams", "mimetype=image%2Fbmp");
    ASSERT_EQ(SaveItemAttachment(*Session, 0, Group, Item, "tiny", P), "photo.bmp");
    const std::string File = ItemFolder(Item) + "photo.bmp";
    EXPECT_EQ(Ask(Item, "photo.bmp", "LOCK"), File);
    ClientWrites(File, Big);
    EXPECT_EQ(Ask(Item, "photo.bmp", "UNLOCK"), "1");
    EXPECT_EQ(testing::RunPicturePeer(Peer, {"info", Os(File)}), "JPEG 300 150");
    TAttachments A;
    ASSERT_TRUE(LoadItemAttachments(*Session, 0, Group, Item, A, ""));
    ASSERT_EQ(A.size(), 1u);
    EXPECT_EQ(A[0].Params, "mimetype=image/jpeg");
    EXPECT_EQ(A[0].Size, std::filesystem::file_size(Os(File)));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// ---- Links and tickets --------------------------------------------------------------

// The ticket peer's verdict on a ticket (tests/groupware/data/ticket_peer.py).
std::string TicketPeer(const std::string& Ticket, const std::string& StoredParams = {}) {
    std::vector<std::string> Args = {std::string(CORVANE_TEST_DATA) + "/ticket_peer.py", Ticket, "gwadmin",
                                     "Gw-S3cret"};
    if (!StoredParams.empty()) Args.push_back(StoredParams);
    return PeerLines("/usr/bin/python3", Args);
}

// A ticket link: the URL cut after "/webdav/", "ticket/", a ticket that a
// receiving service decodes and whose signature it checks, "/" and the
// strictly encoded name; the ticket grants the item and name.
TEST_P(AttachmentLinks, TicketLinksCarryASignedTicketForTheAttachment) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "pdf", "Q3 report.pdf"), "Q3 report.pdf");
    const std::string Base = "https://mail.example.com/webdav/ticket/";
    const std::string Link = Ask(Item, "Q3 report.pdf", "ticket=&rights=1&expire=1700000000&short=1");
    ASSERT_EQ(Link.substr(0, Base.size()), Base) << Link;
    const size_t Slash = Link.find('/', Base.size());
    ASSERT_NE(Slash, std::string::npos);
    EXPECT_EQ(Link.substr(Slash), "/Q3%20report.pdf");
    const std::string Ticket = Link.substr(Base.size(), Slash - Base.size());
    const std::string Params = "g=" + URLEncode(Group) + "&f=Calendar&c=&s=" + URLEncode(Session->OwnerID) +
                               "&r=-2147483526&e=1700000000&i=" + URLEncode(Item + "/Q3 report.pdf");
    EXPECT_EQ(TicketPeer(Ticket), "text " + Params + "&k=" + SignTicket(Params, false) + "\nparams " + Params +
                                      "\nsignature ok");

    // The stored form keeps its parameters in a Tickets row; a given target
    // replaces the item and name; no name gives the file name "t".
    const std::string Stored = Ask(Item, "", "TICKET=" + URLEncodeStrict(Item + "/Q3 report.pdf") + "&expire=5");
    ASSERT_EQ(Stored.substr(0, Base.size()), Base);
    EXPECT_EQ(Stored.substr(Stored.size() - 2), "/t");
    std::string Text;
    ASSERT_TRUE(DecodeTicket(Stored.substr(Base.size(), Stored.size() - Base.size() - 2), Text));
    ASSERT_EQ(Text.substr(0, 2), "t=");
    const std::string Row = Text.substr(2, Text.find('&') - 2);
    const std::vector<std::string> Kept = Rows("SELECT Tck_Params FROM Tickets WHERE TCK_ID = " + QuoteSQLString(Row));
    ASSERT_EQ(Kept.size(), 1u);
    EXPECT_NE(Kept[0].find("&e=5&i=" + URLEncode(Item + "/Q3 report.pdf")), std::string::npos) << Kept[0];
    EXPECT_EQ(TicketPeer(Stored.substr(Base.size(), Stored.size() - Base.size() - 2), Kept[0]),
              "text " + Text + "\nparams " + Kept[0] + "\nsignature ok");
}

// The file name of a link: strictly encoded, and cut so that the link
// stays within 255 characters, keeping the extension and never ending
// inside an escape.
TEST(AttachmentTicketName, IsCutToKeepTheLinkShort) {
    const std::string U200 = "https://h/webdav/ticket/" + std::string(175, 'T') + "/";  // 200
    const std::string U201 = U200.substr(0, 199) + "T/";
    ASSERT_EQ(U200.size(), 200u);
    const std::string E = "\xc3\xa9";  // encodes to 6 characters
    struct Case {
        std::string URL, Name, Expected;
    };
    const Case Cases[] = {
        {U200, "", U200 + "t"},
        {U200, "a b/c.txt", U200 + "a%20b%2Fc.txt"},
        {U200, std::string(51, 'a') + ".pdf", U200 + std::string(51, 'a') + ".pdf"},  // 255: kept
        {U200, std::string(52, 'a') + ".pdf", U200 + std::string(51, 'a') + ".pdf"},
        {U200, std::string(100, 'a') + ".pdf", U200 + std::string(51, 'a') + ".pdf"},
        {U200, std::string(100, 'a'), U200 + std::string(55, 'a')},
        // 50 characters would end in "%C": the cut goes before the "%".
        {U201, [&] { std::string S; for (int i = 0; i < 20; ++i) S += E; return S + ".txt"; }(),
         U201 + URLEncodeStrict(E + E + E + E + E + E + E + E) + ".txt"},
        // Nothing left before the extension but a "%": "t".
        {std::string(249, 'u') + "/", E + ".pdf", std::string(249, 'u') + "/t.pdf"},
        // A URL too long for the extension: the whole name.
        {std::string(251, 'u') + "/", "ab.pdf", std::string(251, 'u') + "/ab.pdf"},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(AppendTicketFileName(C.URL, C.Name), C.Expected) << C.Name.substr(0, 20);
        if (C.URL.size() <= 250) {
            EXPECT_LE(AppendTicketFileName(C.URL, C.Name).size(), 255u);
        }
    }
}

// Attachments stored under 12 hex digits are renamed to their
// descriptions when a ticket target ends in such digits, and the target
// then names the description of the entry it named. A description that is
// no file name, or names another attachment's file, leaves its entry alone.
TEST_P(AttachmentLinks, HexNamedAttachmentsTakeTheirDescriptions) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(SaveAs(Item, "0123456789ab", "report.pdf", "report"), "0123456789ab");
    ASSERT_EQ(SaveAs(Item, "abcdef012345", "../evil.txt", "evil"), "abcdef012345");
    ASSERT_EQ(SaveAs(Item, "taken.txt", "", "taken"), "taken.txt");
    ASSERT_EQ(SaveAs(Item, "a1b2c3d4e5f6", "TAKEN.txt", "other"), "a1b2c3d4e5f6");
    ASSERT_EQ(SaveAs(Item, "ffffffffffff", "later.txt", "later"), "ffffffffffff");
    // A name the mailbox's folder-size scan would delete as its own file.
    ASSERT_EQ(SaveAs(Item, "bbbbbbbbbbbb", "Size.dat", "scan"), "bbbbbbbbbbbb");
    const std::string Link = Ask(Item, "", "TICKET=" + Item + "%2F0123456789ab&short=1");
    const std::string Base = "https://mail.example.com/webdav/ticket/";
    ASSERT_EQ(Link.substr(0, Base.size()), Base);
    std::string Text;
    ASSERT_TRUE(DecodeTicket(Link.substr(Base.size(), Link.size() - Base.size() - 2), Text));
    EXPECT_NE(Text.find("&i=" + URLEncode(Item + "/report.pdf") + "&k="), std::string::npos) << Text;
    TAttachments A;
    ASSERT_TRUE(LoadItemAttachments(*Session, 0, Group, Item, A, ""));
    std::vector<std::string> Names;
    for (const TAttachment& E : A) Names.push_back(E.Name);
    EXPECT_EQ(Names,
              (std::vector<std::string>{"report.pdf", "abcdef012345", "taken.txt", "a1b2c3d4e5f6", "later.txt",
                                        "bbbbbbbbbbbb"}));
    for (const auto& [Name, Data] : std::vector<std::pair<std::string, std::string>>{
             {"report.pdf", "report"}, {"abcdef012345", "evil"}, {"taken.txt", "taken"},
             {"a1b2c3d4e5f6", "other"}, {"later.txt", "later"}, {"bbbbbbbbbbbb", "scan"}})
        EXPECT_EQ(ReadWholeFile(Os(ItemFolder(Item) + Name)), Data) << Name;
    EXPECT_EQ(ItemOnDisk(Item).size(), 7u);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Hex-named files renamed for a ticket go back to their names when the
// index that would list them under the new ones cannot be written: every
// entry still names its file, and the link names the file as it stays.
TEST_P(AttachmentLinks, HexNamesStayWhenTheirIndexCannotBeWritten) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(SaveAs(Item, "0123456789ab", "report.pdf", "report"), "0123456789ab");
    const auto Before = ItemOnDisk(Item);
    std::string Link;
    {
        TFailingFlushes Failing(Os(ItemFolder(Item) + "~index.dat"), 0);
        Link = Ask(Item, "", "TICKET=" + Item + "%2F0123456789ab&short=1");
    }
    EXPECT_EQ(ItemOnDisk(Item), Before);
    TAttachments A;
    ASSERT_TRUE(LoadItemAttachments(*Session, 0, Group, Item, A, ""));
    ASSERT_EQ(A.size(), 1u);
    EXPECT_EQ(ReadWholeFile(Os(ItemFolder(Item) + A[0].Name)), "report");
    const std::string Base = "https://mail.example.com/webdav/ticket/";
    ASSERT_EQ(Link.substr(0, Base.size()), Base) << Link;
    std::string Text;
    ASSERT_TRUE(DecodeTicket(Link.substr(Base.size(), Link.size() - Base.size() - 2), Text));
    EXPECT_NE(Text.find("&i=" + URLEncode(Item + "/0123456789ab") + "&k="), std::string::npos) << Text;
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A rename that one undo step fails to take back leaves its file where it
// is: the next step, whose old name is where that file now lies, must not
// put its own file over it. Here the second entry's description is the
// first one's hex name, and a folder that appears under the second one's
// old name makes its undo fail.
std::string BlockedUndoTarget;
void BlockUndo(const char* /*OsFrom*/, const char* OsTo) {
    if (BlockedUndoTarget.empty() || OsTo != BlockedUndoTarget) return;
    std::filesystem::create_directories(BlockedUndoTarget + "/in-the-way");
    BlockedUndoTarget.clear();
}

TEST_P(AttachmentLinks, AnUndoneRenameNeverReplacesAnotherAttachment) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(SaveAs(Item, "0123456789ab", "report.pdf", "alpha"), "0123456789ab");
    ASSERT_EQ(SaveAs(Item, "ba9876543210", "0123456789ab", "bravo"), "ba9876543210");
    BlockedUndoTarget = Os(ItemFolder(Item) + "ba9876543210");
    SetRenameHookForTesting(BlockUndo);
    {
        TFailingFlushes Failing(Os(ItemFolder(Item) + "~index.dat"), 0);
        Ask(Item, "", "TICKET=" + Item + "%2F0123456789ab&short=1");
    }
    SetRenameHookForTesting(nullptr);
    ASSERT_TRUE(BlockedUndoTarget.empty()) << "the second entry's undo was never tried";
    std::multiset<std::string> Contents;
    for (const auto& E : std::filesystem::directory_iterator(Os(ItemFolder(Item))))
        if (E.is_regular_file() && E.path().filename() != "~index.dat") Contents.insert(ReadWholeFile(E.path().string()));
    EXPECT_EQ(Contents, (std::multiset<std::string>{"alpha", "bravo"}));
}

// A ticket target names the one attachment asked for: a name holding the
// entries' separator "|", or a description that takes the place of a
// target's hex digits and holds one, would add an entry of its own (another
// item of the folder, or one that is no item), so such a link is refused.
TEST_P(AttachmentLinks, ATicketTargetNamesOnlyTheAttachmentAskedFor) {
    const std::string Other = GenerateItemID(), I1 = GenerateItemID(), I2 = GenerateItemID();
    ASSERT_EQ(Save(Other, "private", "private.txt"), "private.txt");
    struct Case {
        const char* What;
        std::string Item, Stored, Desc, Name, Mode;
    };
    const Case Cases[] = {
        {"a name with the separator", I1, "report|" + Other, "", "report|" + Other, "TICKET=&short=1"},
        {"a description after the hex digits", I2, "0123456789ab", "x.txt|..", "",
         "TICKET=" + I2 + "%2F0123456789ab&short=1"},
    };
    for (const Case& C : Cases) {
        ASSERT_EQ(SaveAs(C.Item, C.Stored, C.Desc, "data"), C.Stored) << C.What;
        Session->LastError = 0;
        EXPECT_EQ(Ask(C.Item, C.Name, C.Mode), "") << C.What;
        EXPECT_EQ(Session->LastError, 5) << C.What;
    }
}

// ---- Bundles ------------------------------------------------------------------------

// unzip -t and Python's zipfile read a bundle; its entries are named by
// the attachments' descriptions (a stored name where a description is
// none or no file name, a number where two would clash).
TEST_P(AttachmentLinks, BundlesHoldTheTicketsAttachments) {
    const std::string I1 = GenerateItemID(), I2 = GenerateItemID();
    ASSERT_EQ(SaveAs(I1, "a.txt", "Alpha.txt", "alpha"), "a.txt");
    ASSERT_EQ(SaveAs(I1, "b.txt", "", "bravo"), "b.txt");
    ASSERT_EQ(SaveAs(I2, "caf\xc3\xa9.txt", "caf\xc3\xa9.txt", "coffee"), "caf%C3%A9.txt");
    ASSERT_EQ(SaveAs(I2, "d.txt", "../../Alpha.txt", "delta"), "d.txt");
    ASSERT_EQ(SaveAs(I2, "e.txt", "alpha.txt", "echo"), "e.txt");
    // Taken by its exact name: as a mask it would take "qz.txt" too.
    ASSERT_EQ(SaveAs(I2, "q?.txt", "", "query"), "q?.txt");
    ASSERT_EQ(SaveAs(I2, "qz.txt", "", "not asked for"), "qz.txt");
    TGroupSession& GS = Session->GroupSessions[0];
    GS.TicketZip = true;
    GS.TicketID = I1 + "/a.txt|" + I2 + "/caf%C3%A9.txt|" + I1 + "/b.txt|" + I1 + "/missing.txt|" + I2 +
                  "/d.txt|" + I2 + "/e.txt|" + I1 + "/a.txt|../x/a.txt|" + I2 + "/q?.txt";
    const std::string Bundle = Ask("TICKET", "", "");
    ASSERT_FALSE(Bundle.empty());
    EXPECT_EQ(Bundle.substr(0, FromOsPath(TempFolder()).size()), FromOsPath(TempFolder()));
    EXPECT_EQ(Bundle.substr(Bundle.size() - 11), "-TICKET.zip");
    EXPECT_EQ(PeerLines("/usr/bin/unzip", {"-tq", Os(Bundle)}).find("No errors detected"), 0u);
    auto Line = [](const std::string& Name, const std::string& Data) {
        return Name + " " + std::to_string(Data.size()) + " " + MD5String(Data, true);
    };
    const std::string Zip = std::string(CORVANE_TEST_DATA) + "/zip_peer.py";
    EXPECT_EQ(PeerLines("/usr/bin/python3", {Zip, Os(Bundle)}),
              Line("Alpha.txt", "alpha") + "\n" + Line("caf\xc3\xa9.txt", "coffee") + "\n" + Line("b.txt", "bravo") +
                  "\n" + Line("d.txt", "delta") + "\n" + Line("alpha (2).txt", "echo") + "\n" + Line("q?.txt", "query") +
                  "\nend");
    // A bundle is no attachment to edit.
    EXPECT_EQ(Ask("TICKET", "", "LOCK"), "");
    EXPECT_EQ(LockLines(), 0u);
}

// Asking again without changed files gives the same archive as it is; a
// newer file rebuilds it. Two tickets that end in the same item get
// bundles of their own files.
TEST_P(AttachmentLinks, BundlesAreReusedUntilAFileChanges) {
    const std::string I1 = GenerateItemID(), I2 = GenerateItemID();
    ASSERT_EQ(Save(I1, "alpha", "a.txt"), "a.txt");
    ASSERT_EQ(Save(I1, "bravo", "b.txt"), "b.txt");
    ASSERT_EQ(Save(I2, "charlie", "c.txt"), "c.txt");
    namespace fs = std::filesystem;
    // Whole seconds, which every file time form holds exactly.
    const auto Now = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(Os(ItemFolder(I2) + "c.txt")));
    fs::last_write_time(Os(ItemFolder(I2) + "c.txt"), Now);
    fs::last_write_time(Os(ItemFolder(I1) + "a.txt"), Now - std::chrono::seconds(20));
    fs::last_write_time(Os(ItemFolder(I1) + "b.txt"), Now - std::chrono::seconds(20));
    TGroupSession& GS = Session->GroupSessions[0];
    GS.TicketZip = true;
    GS.TicketID = I1 + "/a.txt|" + I2 + "/c.txt";
    const std::string First = Ask("TICKET", "", "");
    ASSERT_FALSE(First.empty());
    EXPECT_EQ(BundleNames(First), "a.txt;c.txt;end;");
    EXPECT_EQ(fs::last_write_time(Os(First)), Now);
    // Marked while keeping its time: a rebuild would lose the mark.
    std::ofstream(Os(First), std::ios::binary | std::ios::app) << "MARK";
    fs::last_write_time(Os(First), Now);
    EXPECT_EQ(Ask("TICKET", "", ""), First);
    EXPECT_EQ(ReadWholeFile(Os(First)).substr(ReadWholeFile(Os(First)).size() - 4), "MARK");

    GS.TicketID = I1 + "/b.txt|" + I2 + "/c.txt";
    const std::string Second = Ask("TICKET", "", "");
    EXPECT_NE(Second, First);
    EXPECT_EQ(BundleNames(Second), "b.txt;c.txt;end;");

    GS.TicketID = I1 + "/a.txt|" + I2 + "/c.txt";
    fs::last_write_time(Os(ItemFolder(I1) + "a.txt"), Now + std::chrono::seconds(20));
    EXPECT_EQ(Ask("TICKET", "", ""), First);
    EXPECT_NE(ReadWholeFile(Os(First)).substr(ReadWholeFile(Os(First)).size() - 4), "MARK");
    EXPECT_EQ(PeerLines("/usr/bin/unzip", {"-tq", Os(First)}).find("No errors detected"), 0u);
    EXPECT_EQ(fs::last_write_time(Os(First)), Now + std::chrono::seconds(20));
    // Only the bundles stay in the temporary folder.
    EXPECT_EQ(FilesOnDisk(TempFolder()).size(), 2u);
}

// A bundle holds what its ticket names now: an attachment deleted since
// the last bundle, or one whose description changed, makes a new one,
// even when the newest file time of the rest is what it was.
TEST_P(AttachmentLinks, ABundleFollowsTheAttachmentsItNames) {
    namespace fs = std::filesystem;
    struct Case {
        const char* What;
        bool Delete;
        std::string Desc;
        std::string Expected;
    };
    const Case Cases[] = {
        {"deleted", true, "", "c.txt;end;"},
        {"described anew", false, "Alpha.txt", "Alpha.txt;c.txt;end;"},
    };
    for (const Case& C : Cases) {
        const std::string I1 = GenerateItemID(), I2 = GenerateItemID();
        ASSERT_EQ(Save(I1, "alpha", "a.txt"), "a.txt");
        ASSERT_EQ(Save(I2, "charlie", "c.txt"), "c.txt");
        // The file that changes is not the newest one.
        const auto Now = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(Os(ItemFolder(I2) + "c.txt")));
        fs::last_write_time(Os(ItemFolder(I2) + "c.txt"), Now);
        fs::last_write_time(Os(ItemFolder(I1) + "a.txt"), Now - std::chrono::seconds(20));
        TGroupSession& GS = Session->GroupSessions[0];
        GS.TicketZip = true;
        GS.TicketID = I1 + "/a.txt|" + I2 + "/c.txt";
        const std::string First = Ask("TICKET", "", "");
        ASSERT_EQ(BundleNames(First), "a.txt;c.txt;end;") << C.What;
        if (C.Delete) {
            ASSERT_TRUE(DeleteItemAttachments(*Session, 0, Group, I1, "", "a.txt")) << C.What;
        } else {
            TAttachmentIndexLock Lock(MakeAttachmentPathAbsolute(ItemFolder(I1)));
            TAttachments A;
            ASSERT_TRUE(LoadItemAttachments(*Session, 0, Group, I1, A, ""));
            ASSERT_EQ(A.size(), 1u);
            A[0].Desc = C.Desc;
            ASSERT_TRUE(SaveItemAttachmentIndex(*Session, 0, Group, I1, A, ""));
            fs::last_write_time(Os(ItemFolder(I1) + "a.txt"), Now - std::chrono::seconds(20));
        }
        const std::string Again = Ask("TICKET", "", "");
        ASSERT_FALSE(Again.empty()) << C.What;
        EXPECT_EQ(BundleNames(Again), C.Expected) << C.What;
        GS.TicketZip = false;
    }
}

// A file written anew and given back an older time (as a copy keeping its
// times, or a restore, leaves it) is not the one the bundle holds, though
// the newest time of the files stays what it was: the bundle is made again.
TEST_P(AttachmentLinks, ABundleFollowsAFileReplacedWithAnOlderTime) {
    namespace fs = std::filesystem;
    const std::string I1 = GenerateItemID(), I2 = GenerateItemID();
    ASSERT_EQ(Save(I1, "alpha", "a.txt"), "a.txt");
    ASSERT_EQ(Save(I2, "charlie", "c.txt"), "c.txt");
    const std::string A = Os(ItemFolder(I1) + "a.txt");
    const auto Now = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(Os(ItemFolder(I2) + "c.txt")));
    fs::last_write_time(Os(ItemFolder(I2) + "c.txt"), Now);
    fs::last_write_time(A, Now - std::chrono::seconds(20));
    TGroupSession& GS = Session->GroupSessions[0];
    GS.TicketZip = true;
    GS.TicketID = I1 + "/a.txt|" + I2 + "/c.txt";
    const auto Holds = [&](const std::string& Bundle, const std::string& Data) {
        return PeerLines("/usr/bin/python3", {std::string(CORVANE_TEST_DATA) + "/zip_peer.py", Os(Bundle)})
                   .find("a.txt 5 " + MD5String(Data, true)) != std::string::npos;
    };
    const std::string First = Ask("TICKET", "", "");
    ASSERT_TRUE(Holds(First, "alpha"));
    // Written until its change stamp is later than the bundle's: a coarse
    // clock can give a file written at once the same stamp.
    const TFileChangeStamp Built = [&] {
        TFileChangeStamp S;
        EXPECT_TRUE(GetFileChangeStamp(First, true, S));
        return S;
    }();
    for (TFileChangeStamp Written = Built; Written.Changed <= Built.Changed;) {
        std::ofstream(A, std::ios::binary | std::ios::trunc) << "ALPHA";
        fs::last_write_time(A, Now - std::chrono::seconds(30));
        ASSERT_TRUE(GetFileChangeStamp(FromOsPath(A), true, Written));
    }
    const std::string Again = Ask("TICKET", "", "");
    ASSERT_FALSE(Again.empty());
    EXPECT_TRUE(Holds(Again, "ALPHA"));
}

// An undone edit puts back the file's own content, whatever other edits
// the session holds: the files "a" and "a=1" locked together (an "="
// ends a mark's path), and a name asked in another letter case than the
// disk's, which the scanner must see as the file it is.
TEST_P(AttachmentLinks, AnUndoneEditFindsItsOwnFile) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "first file", "a"), "a");
    ASSERT_EQ(Save(Item, "second file", "a=1"), "a=1");
    ASSERT_EQ(Save(Item, "third file", "doc.bin"), "doc.bin");
    const auto Before = ItemOnDisk(Item);
    const std::string Index = ReadWholeFile(Os(ItemFolder(Item) + "~index.dat"));
    SwitchAntiVirus(true);
    InfectedMarker = "EICAR";
    struct Edit {
        std::string Locked, Written, Unlocked;
    };
    const Edit Edits[] = {{"a=1", "a=1", "a=1"}, {"a", "a", "a"}, {"doc.bin", "doc.bin", "DOC.BIN"},
                          {"DOC.bin", "doc.bin", "doc.BIN"}};
    for (const Edit& E : Edits) EXPECT_FALSE(Ask(Item, E.Locked, "LOCK").empty()) << E.Locked;
    for (const Edit& E : Edits) ClientWrites(ItemFolder(Item) + E.Written, "EICAR in " + E.Written);
    // Unlocked in another order than locked.
    for (const size_t i : {1, 0, 2}) {
        Session->LastError = 0;
        EXPECT_EQ(Ask(Item, Edits[i].Unlocked, "UNLOCK"), "0") << Edits[i].Unlocked;
        EXPECT_EQ(Session->LastError, 9) << Edits[i].Unlocked;
    }
    EXPECT_EQ(ReadWholeFile(Os(ItemFolder(Item) + "a")), "first file");
    EXPECT_EQ(ReadWholeFile(Os(ItemFolder(Item) + "a=1")), "second file");
    EXPECT_EQ(ReadWholeFile(Os(ItemFolder(Item) + "doc.bin")), "third file");
    EXPECT_EQ(ItemOnDisk(Item), Before);
    EXPECT_EQ(ReadWholeFile(Os(ItemFolder(Item) + "~index.dat")), Index);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    // The second LOCK of doc.bin went on with the first's edit: one mark.
    EXPECT_EQ(Ask(Item, "doc.bin", "UNLOCK"), "");
    EXPECT_EQ(LockLines(), 0u);
    EXPECT_TRUE(FilesOnDisk(TempFolder()).empty());
}

// A session that goes (logged out, its last reference let go) with edits
// still locked ends each as its UNLOCK would: an accepted edit stands and
// the folder-size cache counts it, an edit over the quota or found
// infected gives the content from before the edit back, a file deleted
// meanwhile stays deleted; also when the group session that locked it was
// closed first. No copy stays in the temporary folder.
TEST_P(AttachmentLinks, ASessionThatGoesEndsItsLockedEdits) {
    const std::string Before(3000, 'a');
    struct Edit {
        std::string Name, Written;
        bool Stands;  // else the content from before the edit is back
    };
    struct Case {
        const char* Name;
        std::vector<Edit> Edits;
        bool Quota = false;
        bool AntiVirus = false;
        bool Deleted = false;      // the attachments deleted while locked
        bool GroupClosed = false;  // the locking group session closed first
    };
    const Case Cases[] = {
        {"accepted", {{"doc.bin", std::string(5000, 'b'), true}}},
        {"over quota", {{"doc.bin", std::string(9000, 'b'), false}}, /*Quota=*/true},
        {"infected", {{"doc.bin", "clean start, then EICAR", false}}, false, /*AntiVirus=*/true},
        {"two files",
         {{"doc.bin", std::string(4000, 'c'), true}, {"b=2.txt", "EICAR in the second", false}},
         false,
         true},
        {"deleted meanwhile", {{"doc.bin", "", false}}, false, false, /*Deleted=*/true},
        {"group closed first", {{"doc.bin", std::string(100, 'd'), true}}, false, false, false,
         /*GroupClosed=*/true},
    };
    InfectedMarker = "EICAR";
    // Contents are compared by size and hash: a failure would print kilobytes.
    auto Summary = [](const std::string& Data) {
        return std::to_string(Data.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(Data));
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Each row answers for its own change only.
        const int64_t Drift = CachedMailboxSize() - MailboxSizeOnDisk();
        const size_t TempFiles = FilesOnDisk(TempFolder()).size();
        const std::string Item = GenerateItemID();
        for (const Edit& E : C.Edits) ASSERT_EQ(Save(Item, Before, E.Name), E.Name);
        TGWSessionRef Editor = Login("jo@example.com");
        ASSERT_TRUE(Editor);
        ASSERT_EQ(Editor->GroupSessions[0].GroupID, Group);
        Editor->User = Session->User;
        if (C.Quota) {
            Editor->User.Properties.MaxBox = 1;
            Editor->User.Properties.MaxBoxSize = static_cast<int32_t>(MailboxSizeOnDisk() / 1024 + 1);
        }
        SwitchAntiVirus(C.AntiVirus);
        Editor->AV = C.AntiVirus;
        for (const Edit& E : C.Edits) {
            std::string Locked;
            ASSERT_TRUE(GetAttachmentPath(Editor->GroupSessions[0].GroupSessionID, Item, E.Name, Locked, "LOCK"));
            ASSERT_EQ(Locked, ItemFolder(Item) + E.Name);
            if (C.Deleted)
                ASSERT_TRUE(DeleteItemAttachments(*Session, 0, Group, Item, "", E.Name));
            else
                ClientWrites(Locked, E.Written);
        }
        if (C.GroupClosed) CloseGroupSession(*Editor, 0);
        EXPECT_TRUE(LogoutUser(Editor->SessionID));
        Editor.Reset();

        for (const Edit& E : C.Edits) {
            const std::string File = Os(ItemFolder(Item) + E.Name);
            if (C.Deleted)
                EXPECT_FALSE(std::filesystem::exists(File)) << E.Name;
            else
                EXPECT_EQ(Summary(ReadWholeFile(File)), Summary(E.Stands ? E.Written : Before)) << E.Name;
        }
        TAttachments Entries;
        LoadItemAttachments(*Session, 0, Group, Item, Entries, "");
        EXPECT_EQ(Entries.size(), C.Deleted ? 0u : C.Edits.size());
        EXPECT_EQ(CachedMailboxSize() - MailboxSizeOnDisk(), Drift);
        EXPECT_EQ(FilesOnDisk(TempFolder()).size(), TempFiles);
    }
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    EXPECT_TRUE(FilesOnDisk(TempFolder()).empty());
}

// Marks an ended session holds for files outside the attachment folders, or
// whose kept copy is no file of the temporary folder, are no edits of an
// attachment: ending them writes and deletes nothing there, whether the
// edit would be refused (a refusal puts the copy back over the file) or
// accepted (the copy is deleted once the edit stands).
TEST_P(AttachmentLinks, AnEndedSessionsMarksTouchNothingOutsideItsAttachments) {
    const std::string Root = FromOsPath(Dir.Path());
    const std::string Item = GenerateItemID();
    const std::string Grown(5000, 'v');
    ASSERT_EQ(Save(Item, Grown, "doc.bin"), "doc.bin");
    std::string Temp;
    GetServiceTempFolder(Temp);
    const std::string Attachments = Mailbox + "~gw\\attachments\\";
    struct Case {
        const char* Name;
        std::string Marked;  // the file the mark names
        std::string Copy;    // its kept copy
        int64_t Size;        // the size in the mark
    };
    const Case Cases[] = {
        {"outside any mailbox, refused", Root + "\\outside\\grp\\item1\\victim.txt", Temp + "decoy.tmp", 0},
        {"outside any mailbox, accepted", Root + "\\outside\\grp\\item1\\victim.txt", Temp + "decoy.tmp", 5000},
        {"climbing out of the tree",
         Attachments + Group + "\\..\\..\\..\\..\\..\\outside\\~gw\\attachments\\grp\\item1\\victim.txt",
         Temp + "decoy.tmp", 0},
        {"a copy outside the temporary folder", ItemFolder(Item) + "doc.bin", Root + "\\outside\\decoy.tmp", 5000},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        for (const std::string& F : {C.Marked, C.Copy}) {
            std::filesystem::create_directories(std::filesystem::path(Os(F)).parent_path());
            ClientWrites(F, F == C.Copy ? "decoy" : Grown);
        }
        TGWSessionRef Editor = Login("jo@example.com");
        ASSERT_TRUE(Editor);
        Editor->User = Session->User;
        Editor->User.Properties.MaxBox = 1;
        Editor->User.Properties.MaxBoxSize = 1;  // kilobytes: a growth of 5000 bytes is refused
        Editor->Params.Add("LOCK" + C.Marked + "=" + std::to_string(C.Size));
        Editor->Params.Add("LOCKCOPY" + C.Marked + "=" + C.Copy);
        EXPECT_TRUE(LogoutUser(Editor->SessionID));
        Editor.Reset();
        EXPECT_TRUE(ReadWholeFile(Os(C.Marked)) == Grown) << "the marked file was written";
        // A copy in the temporary folder may go with the mark; one elsewhere
        // is no copy of an edit.
        if (C.Copy.rfind(Temp, 0) != 0) {
            EXPECT_EQ(ReadWholeFile(Os(C.Copy)), "decoy");
        }
        std::filesystem::remove(Os(C.Copy));
    }
}

// A session that goes inside a transaction whose import rewrote an
// attachment, with an edit of that attachment still locked: the rollback
// puts back the attachment from before the import, whether the edit would
// stand or be refused (the refusal's copy is the import's content, which
// must not stay), the folder-size cache agrees with the disk and no copy is
// left.
TEST_P(AttachmentLinks, AnEditOnAnImportThatIsRolledBackGoesWithIt) {
    InfectedMarker = "EICAR";
    const std::string Before(3000, '0');
    for (const bool Infected : {false, true}) {
        SCOPED_TRACE(Infected ? "edit refused" : "edit accepted");
        const std::string Item = GenerateItemID();
        ASSERT_EQ(Save(Item, Before, "doc.bin"), "doc.bin");
        TGWSessionRef Editor = Login("jo@example.com");
        ASSERT_TRUE(Editor);
        Editor->User = Session->User;
        SwitchAntiVirus(Infected);
        Editor->AV = Infected;
        ASSERT_TRUE(BeginSessionTransaction(*Editor));
        TItemAttachmentsBackup Backup;
        ASSERT_TRUE(KeepItemAttachmentsUntilCommit(*Editor, 0, Item, Backup));
        std::string P;
        AppendParam(P, "AttName", "doc.bin");
        AppendParam(P, "AttType", "F");
        ASSERT_TRUE(Backup.Write(true, [&] {
            return !SaveItemAttachment(*Editor, 0, Group, Item, std::string(4000, '1'), P).empty();
        }));
        std::string Locked;
        ASSERT_TRUE(GetAttachmentPath(Editor->GroupSessions[0].GroupSessionID, Item, "doc.bin", Locked, "LOCK"));
        ClientWrites(Locked, std::string(6000, '2') + (Infected ? "EICAR" : ""));
        EXPECT_TRUE(LogoutUser(Editor->SessionID));
        Editor.Reset();
        const std::string After = ReadWholeFile(Os(Locked));
        EXPECT_TRUE(After == Before) << After.size() << " bytes, starting " << After.substr(0, 8);
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
        EXPECT_TRUE(FilesOnDisk(TempFolder()).empty());
        SwitchAntiVirus(false);
    }
}

// A locked file deleted through the store ends its edit. Saved again under
// its name, the new save is another file: the UNLOCK finds no edit (an
// empty answer) and neither measures the save against the mark nor, when
// the growth would be over the quota or the new content is infected, puts
// the content from before the LOCK over it. Grown by its client and then
// deleted, by the locking session or another, the deletion counts the
// growth the cache had not been told before taking the file off. Either
// way the folder-size cache ends equal to the disk and no copy is left. A
// LOCK of the file saved again begins a new edit, whose undoing gives back
// that save. A growth one session's UNLOCK counted while another session
// held the file locked as well is not counted again by the deletion.
TEST_P(AttachmentLinks, AnEditEndsWithItsFilesDeletion) {
    const std::string Before(3000, 'a'), Grown(5000, 'b'), Saved = std::string(9000, 'n') + " EICAR";
    struct Case {
        const char* Name;
        bool SavedAgain;     // else grown by the client before the deletion
        bool OtherLocks;     // another session of the process holds the edit
        bool Quota = false;  // the growth from the mark is over the quota
        bool Infected = false;
        bool LockedAnew = false;  // the saved file locked and grown again
        bool SettledByOwn = false;  // also locked by Session, its UNLOCK before the deletion
    };
    const Case Cases[] = {
        {"saved again, accepted", true, false},
        {"saved again, over quota", true, false, /*Quota=*/true},
        {"saved again, infected", true, false, false, /*Infected=*/true},
        {"saved again, edit of another session over quota", true, true, true},
        {"saved again, locked anew, over quota", true, false, true, false, /*LockedAnew=*/true},
        {"grown and deleted", false, false},
        {"grown and deleted by another session", false, true},
        {"grown, unlocked by one session, deleted while another holds it", false, true, false, false, false,
         /*SettledByOwn=*/true},
    };
    auto LockLinesOf = [](const TGWSessionObject& S) {
        size_t N = 0;
        for (int32_t i = 0; i < S.Params.Count(); ++i)
            if (S.Params[i].rfind("LOCK", 0) == 0) ++N;
        return N;
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const int64_t Drift = CachedMailboxSize() - MailboxSizeOnDisk();
        const std::string Item = GenerateItemID();
        ASSERT_EQ(Save(Item, Before, "doc.bin"), "doc.bin");
        // Another attachment keeps the item's folder, and the cache's
        // numbers for it, when the locked file goes.
        ASSERT_EQ(Save(Item, "stays", "other.txt"), "other.txt");
        const std::string File = ItemFolder(Item) + "doc.bin";
        TGWSessionRef Editor = C.OtherLocks ? Login("jo@example.com") : Session;
        ASSERT_TRUE(Editor);
        if (C.OtherLocks) Editor->User = Session->User;
        const std::string EditorGSID = Editor->GroupSessions[0].GroupSessionID;
        std::string Locked;
        ASSERT_TRUE(GetAttachmentPath(EditorGSID, Item, "doc.bin", Locked, "LOCK"));
        ASSERT_EQ(Locked, File);
        if (C.SettledByOwn) {
            ASSERT_EQ(Ask(Item, "doc.bin", "LOCK"), File);
        }
        if (!C.SavedAgain) ClientWrites(File, Grown);
        if (C.SettledByOwn) {
            ASSERT_EQ(Ask(Item, "doc.bin", "UNLOCK"), "1");
        }
        ASSERT_TRUE(DeleteItemAttachments(*Session, 0, Group, Item, "", "doc.bin"));
        if (C.SavedAgain) {
            ASSERT_EQ(Save(Item, Saved, "doc.bin"), "doc.bin");
        }
        if (C.Quota) {
            Editor->User.Properties.MaxBox = 1;
            Editor->User.Properties.MaxBoxSize = static_cast<int32_t>(MailboxSizeOnDisk() / 1024 + 1);
        }
        SwitchAntiVirus(C.Infected);
        Editor->AV = C.Infected;
        InfectedMarker = C.Infected ? "EICAR" : "";
        if (C.LockedAnew) {
            ASSERT_TRUE(GetAttachmentPath(EditorGSID, Item, "doc.bin", Locked, "LOCK"));
            ClientWrites(File, Saved + std::string(20000, 'g'));
        }

        std::string Unlocked = "stale";
        EXPECT_EQ(GetAttachmentPath(EditorGSID, Item, "doc.bin", Unlocked, "UNLOCK"), C.LockedAnew);
        EXPECT_EQ(Unlocked, C.LockedAnew ? "0" : "");
        if (C.SavedAgain) {
            EXPECT_TRUE(ReadWholeFile(Os(File)) == Saved) << ReadWholeFile(Os(File)).size() << " bytes";
            TAttachments Entries;
            LoadItemAttachments(*Session, 0, Group, Item, Entries, "");
            EXPECT_EQ(Entries.size(), 2u);
        } else {
            EXPECT_FALSE(std::filesystem::exists(Os(File)));
        }
        EXPECT_EQ(CachedMailboxSize() - MailboxSizeOnDisk(), Drift);
        EXPECT_EQ(LockLinesOf(*Editor), 0u);
        EXPECT_EQ(LockLines(), 0u);
        EndEditCase(Editor, C.OtherLocks);
    }
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A locked file that the store writes anew (a save under its name, by the
// locking session or another) or moves away with its item, without
// deleting it first, ends its edit as a deletion does: the store counts
// what the client had written that the cache was not told, and the UNLOCK
// then finds no edit (an empty answer). Measured against the mark, the
// save would be counted twice; refused by the quota or the scan, the
// content from before the LOCK would be put over it. The folder-size cache
// ends equal to the disk, and no mark or copy is left.
TEST_P(AttachmentLinks, AStoreWriteOverALockedFileEndsItsEdit) {
    const std::string Before(3000, 'a'), Grown(5000, 'b'), Saved = std::string(9000, 'n') + " EICAR";
    enum TWrite { SavedOver, MovedAway };
    struct Case {
        const char* Name;
        TWrite Write;
        bool ClientGrew;  // the client wrote the file before the store did
        bool OtherLocks;  // another session of the process holds the edit
        bool Quota = false;
        bool Infected = false;
    };
    const Case Cases[] = {
        {"saved over, accepted", SavedOver, false, false},
        {"grown, saved over, accepted", SavedOver, true, false},
        {"saved over, over quota", SavedOver, false, false, /*Quota=*/true},
        {"saved over, infected", SavedOver, false, false, false, /*Infected=*/true},
        {"grown, saved over, edit of another session over quota", SavedOver, true, true, true},
        {"grown, moved to another item", MovedAway, true, false},
        {"grown, moved to another item by another session", MovedAway, true, true},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const int64_t Drift = CachedMailboxSize() - MailboxSizeOnDisk();
        const std::string Item = GenerateItemID(), Target = GenerateItemID();
        ASSERT_EQ(Save(Item, Before, "doc.bin"), "doc.bin");
        ASSERT_EQ(Save(Item, "stays", "other.txt"), "other.txt");
        const std::string File = ItemFolder(Item) + "doc.bin";
        TGWSessionRef Editor = C.OtherLocks ? Login("jo@example.com") : Session;
        ASSERT_TRUE(Editor);
        if (C.OtherLocks) Editor->User = Session->User;
        const std::string EditorGSID = Editor->GroupSessions[0].GroupSessionID;
        std::string Locked;
        ASSERT_TRUE(GetAttachmentPath(EditorGSID, Item, "doc.bin", Locked, "LOCK"));
        ASSERT_EQ(Locked, File);
        if (C.ClientGrew) ClientWrites(File, Grown);
        if (C.Write == SavedOver) {
            ASSERT_EQ(Save(Item, Saved, "doc.bin"), "doc.bin");
        } else {
            ASSERT_TRUE(MoveItemAttachments(*Session, 0, 0, {}, Target, Item, Group, Group));
            ASSERT_TRUE(ReadWholeFile(Os(ItemFolder(Target) + "doc.bin")) == Grown);
        }
        if (C.Quota) {
            Editor->User.Properties.MaxBox = 1;
            Editor->User.Properties.MaxBoxSize = static_cast<int32_t>(MailboxSizeOnDisk() / 1024 + 1);
        }
        SwitchAntiVirus(C.Infected);
        Editor->AV = C.Infected;
        InfectedMarker = C.Infected ? "EICAR" : "";

        std::string Unlocked = "stale";
        EXPECT_FALSE(GetAttachmentPath(EditorGSID, Item, "doc.bin", Unlocked, "UNLOCK"));
        EXPECT_EQ(Unlocked, "");
        if (C.Write == SavedOver) {
            EXPECT_TRUE(ReadWholeFile(Os(File)) == Saved) << ReadWholeFile(Os(File)).size() << " bytes";
        }
        EXPECT_EQ(CachedMailboxSize() - MailboxSizeOnDisk(), Drift);
        // The moved item's files go the way of any other: the cache keeps
        // agreeing with the disk.
        if (C.Write == MovedAway) {
            ASSERT_TRUE(DeleteItemAttachments(*Session, 0, Group, Target, "", "doc.bin"));
            EXPECT_EQ(CachedMailboxSize() - MailboxSizeOnDisk(), Drift);
        }
        for (int32_t i = 0; i < Editor->Params.Count(); ++i) EXPECT_NE(Editor->Params[i].rfind("LOCK", 0), 0u);
        EndEditCase(Editor, C.OtherLocks);
    }
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A file locked by one session while another session's import had
// rewritten it, put back as it was by that import's rollback: the rollback
// ends the edit. Else the UNLOCK measured the file put back against the
// mark and, over the quota, put the import's content (the copy taken at
// the LOCK) over the file from before the import.
TEST_P(AttachmentLinks, AnotherSessionsRollbackEndsAnEdit) {
    const std::string Before(3000, '0');
    for (const bool Quota : {false, true}) {
        SCOPED_TRACE(Quota ? "over quota" : "accepted");
        const int64_t Drift = CachedMailboxSize() - MailboxSizeOnDisk();
        const std::string Item = GenerateItemID();
        ASSERT_EQ(Save(Item, Before, "doc.bin"), "doc.bin");
        TGWSessionRef Importer = Login("jo@example.com");
        ASSERT_TRUE(Importer);
        Importer->User = Session->User;
        ASSERT_TRUE(BeginSessionTransaction(*Importer));
        TItemAttachmentsBackup Backup;
        ASSERT_TRUE(KeepItemAttachmentsUntilCommit(*Importer, 0, Item, Backup));
        std::string P;
        AppendParam(P, "AttName", "doc.bin");
        AppendParam(P, "AttType", "F");
        ASSERT_TRUE(Backup.Write(true, [&] {
            return !SaveItemAttachment(*Importer, 0, Group, Item, std::string(1000, '1'), P).empty();
        }));
        const std::string File = Ask(Item, "doc.bin", "LOCK");
        ASSERT_EQ(File, ItemFolder(Item) + "doc.bin");
        ClientWrites(File, std::string(1500, '2'));
        EXPECT_TRUE(LogoutUser(Importer->SessionID));
        Importer.Reset();
        ASSERT_TRUE(ReadWholeFile(Os(File)) == Before);
        if (Quota) {
            Session->User.Properties.MaxBox = 1;
            // Kilobytes: the mailbox is over it, and any growth refused.
            Session->User.Properties.MaxBoxSize = static_cast<int32_t>(MailboxSizeOnDisk() / 1024);
        }
        EXPECT_EQ(Ask(Item, "doc.bin", "UNLOCK"), "");
        const std::string After = ReadWholeFile(Os(File));
        EXPECT_TRUE(After == Before) << After.size() << " bytes, starting " << After.substr(0, 8);
        EXPECT_EQ(CachedMailboxSize() - MailboxSizeOnDisk(), Drift);
        EXPECT_EQ(LockLines(), 0u);
        EXPECT_TRUE(FilesOnDisk(TempFolder()).empty());
        Session->User.Properties.MaxBox = 0;
    }
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Two sessions that hold one file locked at once, whose client writes it:
// the cache is told each byte the client wrote once, whichever UNLOCK comes
// first and whether the second LOCK came before the writes or between
// them. Each UNLOCK measured against its own mark, the growth both saw was
// counted twice.
TEST_P(AttachmentLinks, TwoEditsOfOneFileCountItsChangeOnce) {
    struct Case {
        const char* Name;
        bool SecondLocksBetween;  // else both lock before the client writes
        bool SecondUnlocksFirst;
    };
    const Case Cases[] = {
        {"both locked first, first unlocked first", false, false},
        {"both locked first, second unlocked first", false, true},
        {"second locked between the writes, first unlocked first", true, false},
        {"second locked between the writes, second unlocked first", true, true},
    };
    TGWSessionRef Other = Login("jo@example.com");
    ASSERT_TRUE(Other);
    Other->User = Session->User;
    const std::string OtherGSID = Other->GroupSessions[0].GroupSessionID;
    auto OtherAsks = [&](const std::string& Item, const std::string& Mode) {
        std::string Result;
        GetAttachmentPath(OtherGSID, Item, "doc.bin", Result, Mode);
        return Result;
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const int64_t Drift = CachedMailboxSize() - MailboxSizeOnDisk();
        const std::string Item = GenerateItemID();
        ASSERT_EQ(Save(Item, std::string(3000, 'a'), "doc.bin"), "doc.bin");
        const std::string File = ItemFolder(Item) + "doc.bin";
        ASSERT_EQ(Ask(Item, "doc.bin", "LOCK"), File);
        if (!C.SecondLocksBetween) {
            ASSERT_EQ(OtherAsks(Item, "LOCK"), File);
        }
        ClientWrites(File, std::string(4000, 'b'));
        if (C.SecondLocksBetween) {
            ASSERT_EQ(OtherAsks(Item, "LOCK"), File);
            ClientWrites(File, std::string(4500, 'c'));
        }
        if (C.SecondUnlocksFirst) {
            EXPECT_EQ(OtherAsks(Item, "UNLOCK"), "1");
            EXPECT_EQ(Ask(Item, "doc.bin", "UNLOCK"), "1");
        } else {
            EXPECT_EQ(Ask(Item, "doc.bin", "UNLOCK"), "1");
            EXPECT_EQ(OtherAsks(Item, "UNLOCK"), "1");
        }
        EXPECT_EQ(CachedMailboxSize() - MailboxSizeOnDisk(), Drift);
    }
    EXPECT_TRUE(LogoutUser(Other->SessionID));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    EXPECT_TRUE(FilesOnDisk(TempFolder()).empty());
}

// ---- Rights of the item's own folder ------------------------------------------------

// Jo with the group of al@example.com (mailbox example.com\al) open as a
// group entry at level 0 (read), and Al's folder "Readonly", shared with Jo
// at level 0, open as a folder entry; Al's "Calendar" is not shared. An
// event of each folder has one attachment, saved past every right.
class AttachmentRights : public AttachmentLinks {
protected:
    void SetUp() override {
        AttachmentLinks::SetUp();
        if (HasFatalFailure()) return;
        AddAccountAl();
        const std::string AlOwner = MakeOwner("al@example.com");
        AlGroup = OwnGroup(AlOwner);
        AddFolderRow(AlGroup, "Readonly", "E");
        AddRight(AlGroup, "Readonly", "jo@example.com", 0);
        GroupEntry = OpenShared(*Session, AlOwner, "Al", 0);
        ASSERT_TRUE(OpenFolder(GSID, "Al\\Readonly", false, FolderID));
        int32_t Index = -1;
        ASSERT_TRUE(Session->FindGroup(FolderID, Index));
        for (const auto& [Item, Folder, Name] : {std::tuple{&Shared, "Readonly", "shared.txt"},
                                                 std::tuple{&Secret, "Calendar", "secret.txt"}}) {
            *Item = GenerateItemID();
            Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnTitle) VALUES (" +
                 QuoteSQLString(*Item) + ", " + QuoteSQLString(AlGroup) + ", " + QuoteSQLString(AlOwner) + ", " +
                 QuoteSQLString(Folder) + ", 'E', 'x')");
            std::string P;
            AppendParam(P, "AttName", Name);
            ASSERT_EQ(SaveItemAttachment(*Session, Index, AlGroup, *Item, "data", P), Name);
        }
    }
    void TearDown() override {
        ClearPatternCache();
        AttachmentLinks::TearDown();
    }
    std::string AlGroup, FolderID, Shared, Secret;
    int32_t GroupEntry = -1;
};

// An item is reached only through an entry whose rights cover the item's
// own folder: asked by its id through a folder of the same group, or
// through a group entry whose level its folder does not grant, its
// attachments are neither listed nor handed out, on any road.
TEST_P(AttachmentRights, AnItemsAttachmentsFollowItsOwnFoldersRights) {
    const std::string Group = Session->GroupSessions[static_cast<size_t>(GroupEntry)].GroupSessionID;
    struct TRoad {
        const char* Name;
        std::function<std::string(const std::string& Entry, const std::string& Item, const std::string& File)> Ask;
    };
    const auto Path = [](const std::string& Mode) {
        return [Mode](const std::string& Entry, const std::string& Item, const std::string& File) {
            std::string Result;
            GetAttachmentPath(Entry, Item, File, Result, Mode);
            return Result;
        };
    };
    const TRoad Roads[] = {
        {"list",
         [](const std::string& Entry, const std::string& Item, const std::string& File) {
             std::string Result;
             GetAttachmentList(Entry, Item, "", Result, "");
             return Result.find(File) == std::string::npos ? std::string() : Result;
         }},
        {"path", Path("")},
        {"link", Path("URL=")},
        {"ticket", Path("TICKET=&short=1")},
    };
    for (const TRoad& Road : Roads)
        for (const auto& [Through, Entry] : {std::pair{"folder", FolderID}, std::pair{"group", Group}}) {
            SCOPED_TRACE(std::string(Road.Name) + " through the " + Through + " entry");
            EXPECT_NE(Road.Ask(Entry, Shared, "shared.txt"), "");
            Session->LastError = 0;
            EXPECT_EQ(Road.Ask(Entry, Secret, "secret.txt"), "");
            EXPECT_EQ(Session->LastError, 3);
        }

    // A ticket's target naming the other folder's item, asked through the
    // readable one, is refused too.
    std::string Result;
    Session->LastError = 0;
    EXPECT_FALSE(GetAttachmentPath(FolderID, Shared, "", Result,
                                   "TICKET=" + URLEncodeStrict(Shared + "/shared.txt|" + Secret + "/secret.txt") +
                                       "&short=1"));
    EXPECT_EQ(Result, "");
    EXPECT_EQ(Session->LastError, 3);

    // An edit needs the right to change the item, beside its locks.
    Session->LastError = 0;
    EXPECT_FALSE(GetAttachmentPath(FolderID, Shared, "shared.txt", Result, "LOCK"));
    EXPECT_EQ(Session->LastError, 3);
    EXPECT_EQ(LockLines(), 0u);

    // A bundle holds only the entry's own items.
    int32_t Index = -1;
    ASSERT_TRUE(Session->FindGroup(FolderID, Index));
    TGroupSession& GS = Session->GroupSessions[static_cast<size_t>(Index)];
    GS.TicketZip = true;
    GS.TicketID = Shared + "/shared.txt|" + Secret + "/secret.txt";
    ASSERT_TRUE(GetAttachmentPath(FolderID, "TICKET", "", Result, ""));
    EXPECT_EQ(BundleNames(Result), "shared.txt;end;");
}

INSTANTIATE_TEST_SUITE_P(Backends, AttachmentRights,
                         ::testing::Values(testing::TGWBackend::SQLite, testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

INSTANTIATE_TEST_SUITE_P(Backends, AttachmentLinks,
                         ::testing::Values(testing::TGWBackend::SQLite, testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

}  // namespace
}  // namespace corvane
