#include "groupware/GWVersitAttachments.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "GWAttachmentFixture.h"
#include "groupware/GWAttachmentLinks.h"
#include "groupware/GWContacts.h"
#include "groupware/GWEventImport.h"
#include "groupware/GWEventDeletion.h"
#include "groupware/GWEventExport.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWMailHooks.h"
#include "groupware/GWTags.h"
#include "groupware/GWTransactions.h"
#include "lib/Base64.h"
#include "support/ChildProcess.h"
#include "lib/URLCoding.h"
#include "platform/FileOpenHook.h"
#include "platform/Paths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "support/PicturePeer.h"
#include "support/TempFolder.h"
#include "versit/VersitCard.h"
#include "versit/VersitUnit.h"

namespace corvane {
namespace {

using testing::TFailingFlushes;
using testing::TTempFolder;

const std::string PicturePeer = std::string(CORVANE_TEST_DATA) + "/../../platform/data/picture_peer.py";

std::string Peer(const std::vector<std::string>& Args) { return testing::RunPicturePeer(PicturePeer, Args); }

// From here on every tag save is refused (a new tag fails its import); the
// caller puts the hooks it kept back.
void RefuseTagSaves() {
    TTagItemHooks Failing = GetTagItemHooks();
    Failing.SaveTag = [](std::string_view, std::string_view) { return std::string(); };
    SetTagItemHooks(Failing);
}

// The text of a file item of a files folder, as a client sends it.
std::string FileItemXML(const std::string& Name, const std::string& Body) {
    return "<File><name>" + Name + "</name><body enc=\"base64\">" + Base64Encode(Body) + "</body></File>";
}

std::string MakePicture(const TTempFolder& T, const std::string& Format, int W, int H) {
    const std::string P = T.Path() + "/p" + std::to_string(W) + "x" + std::to_string(H) + "." + Format;
    EXPECT_EQ(Peer({"make", Format, "RGB", std::to_string(W), std::to_string(H), P}).substr(0, 4), "done");
    return testing::ReadWholeFile(P);
}

// The size of a picture as the peer reads it ("JPEG 300 150").
std::string PictureInfo(const TTempFolder& T, const std::string& Data) {
    std::ofstream(T.Path() + "/info", std::ios::binary | std::ios::trunc) << Data;
    return Peer({"info", T.Path() + "/info"});
}

// ---- Links and parts (pure) ------------------------------------------------------------

TEST(VersitAttachmentURL, SplitsServerLinksAndNamesPlainURLs) {
    struct Case {
        std::string URL, Name, Item, Folder;
    } Cases[] = {
        {"https://h/webdav/attachments/jo%40example.com/Calendar/i1/notes.txt", "notes.txt", "i1", "Calendar"},
        {"https://h/webdav/attachments/jo%40example.com/Shared/Team%20Cal/i2/caf%25C3%25A9.txt?x=1",
         "caf%C3%A9.txt", "i2", "Shared\\Team Cal"},
        {"https://h/webdav/attachments/jo%40example.com/", "", "", ""},
        {"http://example.com/docs/report%20Q3.pdf?version=2", "report Q3.pdf", "", ""},
        {"http://example.com/", "", "", ""},
        {"mailto:a@b", "mailto:a@b", "", ""},
        {"", "", "", ""},
    };
    for (const Case& C : Cases) {
        std::string Name = "stale", Item = "stale", Folder = "stale";
        ParseAttachmentURL(C.URL, Name, Item, Folder);
        EXPECT_EQ(Name + "|" + Item + "|" + Folder, C.Name + "|" + C.Item + "|" + C.Folder) << C.URL;
    }
}

TEST(VersitAttachmentParts, AreFoundByTheirContentID) {
    const std::vector<TMessagePart> Parts = {{"a.txt", "/t/a", "text/plain", "<a@x>"},
                                             {"b.png", "/t/b", "image/png", "  <b@x>\r\n"}};
    EXPECT_EQ(FindPartByContentID(Parts, "<a@x>"), &Parts[0]);
    EXPECT_EQ(FindPartByContentID(Parts, "<b@x>"), &Parts[1]);
    EXPECT_EQ(FindPartByContentID(Parts, "<c@x>"), nullptr);
    EXPECT_EQ(FindPartByContentID(Parts, "a@x"), nullptr);
}

// ---- Stored attachments of items, on SQLite and MariaDB --------------------------------

// The message-part reader of the tests: each line "<content id> <name>
// <data>" of the message file is one part, written into the folder given.
void LineParts(const std::string& MessageFile, const std::string& Folder, std::vector<TMessagePart>& Parts) {
    std::ifstream In(ToOsPath(MessageFile));
    std::string ID, Name, Data;
    while (In >> ID >> Name >> Data) {
        const std::string File = Folder + Name;
        std::ofstream(ToOsPath(File), std::ios::binary) << Data;
        Parts.push_back({Name, File, "text/plain", ID});
    }
}

class VersitAttachments : public testing::TAttachmentFixture {
protected:
    // How a case ends a caller's transaction (Fail: the call itself fails,
    // the transaction then commits what is left).
    enum TEnd { Commit, Fail, RollBack, TakeBack };
    // Ends the caller's transaction, begun when Before entries were queued:
    // rolled back by a statement that fails, or with the part queued since
    // Before taken back, or as it is. As EndSessionTransaction.
    bool EndCallersTransaction(TEnd End, size_t Before) {
        if (End == RollBack) ExecSessionSQL(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
        if (End == TakeBack) TakeBackQueued(*Session, Before);
        return EndSessionTransaction(*Session, false);
    }
    // A files folder kept in the folder Disk; the id of its group session.
    std::string OpenDiskFilesFolder(const TTempFolder& Disk) {
        const int32_t Entry = OpenFilesFolder("Shared files", FromOsPath(Disk.Path()) + "\\", 0x800001FFu);
        return Session->GroupSessions[static_cast<size_t>(Entry)].GroupSessionID;
    }
    // Drops the rows and files one case of a table left in Disk's folder.
    void ClearDiskFilesFolder(const TTempFolder& Disk) {
        Exec("DELETE FROM Event");
        std::filesystem::remove_all(Disk.Path());
        std::filesystem::create_directories(Disk.Path());
    }
    void SetUp() override {
        TAttachmentFixture::SetUp();
        ServeAsCalendar();
        OldLimit = SharedSettings().PictureThumbnailLimit;
        const std::string Primary = Session->GroupSessions[0].GroupSessionID;
        ASSERT_TRUE(OpenFolder(Primary, "Contacts", false, Contacts));
        ASSERT_TRUE(OpenFolder(Primary, "Calendar", false, Calendar));
        ASSERT_TRUE(OpenFolder(Primary, "Tasks", false, Tasks));
    }
    void TearDown() override {
        SetMessagePartsHook(nullptr);
        SharedSettings().PictureThumbnailLimit = OldLimit;
        TAttachmentFixture::TearDown();
    }
    int32_t IndexOf(const std::string& GroupSessionID) {
        int32_t i = -1;
        EXPECT_TRUE(Session->FindGroup(GroupSessionID, i));
        return i;
    }
    std::string Event(const std::string& Entry, const std::string& Title) {
        const std::string Class = Entry == Tasks ? "T" : "E";
        const std::string ID = AddEventInfo(Entry, "EvnTitle=" + Title + "&EvnClass=" + Class + "&", "", "", "");
        EXPECT_FALSE(ID.empty());
        return ID;
    }
    // The item's stored entries as "name|kind|size|desc|params".
    std::vector<std::string> Stored(const std::string& Item) {
        TAttachments A;
        LoadItemAttachments(*Session, 0, Group, Item, A, "");
        std::vector<std::string> Out;
        for (const TAttachment& E : A)
            Out.push_back(E.Name + "|" + E.Type_ + "|" + std::to_string(E.Size) + "|" + E.Desc + "|" + E.Params);
        return Out;
    }
    std::string File(const std::string& Item, const std::string& Name) {
        return testing::ReadWholeFile(Os(ItemFolder(Item) + Name));
    }
    // Runs the import as the calendar import does, on the attachments of
    // the one component of Text.
    bool Import(const std::string& Entry, const std::string& Item, const std::string& Lines,
                const std::string& Options, bool& Modified) {
        TvCalendar Cal;
        Cal.SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:S\r\n" + Lines +
                      "END:VEVENT\r\nEND:VCALENDAR\r\n");
        EXPECT_EQ(Cal.Objects.size(), 1u);
        if (Cal.Objects.empty()) return false;
        Modified = false;
        return ImportItemAttachments(*Session, IndexOf(Entry), Item, false, Options, nullptr, Modified,
                                     Cal.Objects[0]->Attachments, nullptr);
    }
    TvAttachments Export(const std::string& Entry, const std::string& Item, bool Embed) {
        TvAttachments Out;
        ExportItemAttachments(*Session, IndexOf(Entry), Item, Embed, nullptr, Out);
        return Out;
    }
    static std::vector<std::string> Lines(const TvAttachments& A) {
        std::vector<std::string> Out;
        for (const TvAttachment& E : A)
            Out.push_back(std::string(E.ValueType == vtBinary ? "data" : "url") + "|" + E.Name + "|" + E.Type_ +
                          "|" + E.Value);
        return Out;
    }

    std::string Contacts, Calendar, Tasks;
    int32_t OldLimit = 0;
};

// A contact with a photo goes in through "addvcard" and comes back with
// the same bytes; the picture lies in the owner's mailbox as the item's
// "P" attachment, counted by the folder-size cache.
TEST_P(VersitAttachments, AContactPhotoGoesInAndComesBack) {
    TTempFolder T;
    const std::string Jpeg = MakePicture(T, "JPEG", 40, 30);
    const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nPHOTO;ENCODING=b;TYPE=image/jpeg:" +
                             Base64Encode(Jpeg) + "\r\nEND:VCARD\r\n";
    const std::string ID = AddVCard(Contacts, Card, "", "");
    ASSERT_FALSE(ID.empty()) << Session->LastError;
    EXPECT_EQ(File(ID, "ContactPicture.jpg"), Jpeg);
    TAttachments A;
    ASSERT_TRUE(LoadItemAttachments(*Session, 0, Group, ID, A, ""));
    ASSERT_EQ(A.size(), 1u);
    EXPECT_EQ(File(ID, "~index.dat"), "ContactPicture.jpg;P;" + std::to_string(A[0].Time) + ";" +
                                          std::to_string(Jpeg.size()) +
                                          ";ContactPicture.jpg;mimetype%3Dimage/jpeg;\r\n");
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());

    TvCard Back;
    Back.SetVersit(GetContactVCard(Contacts, ID, ""));
    EXPECT_EQ(Back.FN, "Ann Lee");
    EXPECT_EQ(Back.Photo.Data, Jpeg);
    EXPECT_EQ(Back.Photo.Type_, "image/jpeg");
    EXPECT_TRUE(Back.Attachments.empty());

    // An update without a photo takes the picture away.
    EXPECT_EQ(AddVCard(Contacts, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nEND:VCARD\r\n", ID, ""), ID);
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(ID))));
    EXPECT_EQ(CachedMailboxSize(), 0);
}

// A photo above the picture size limit is stored as its thumbnail; a
// stored picture above the limit is exported as a 300 x 300 thumbnail
// while the stored file stays as it is.
TEST_P(VersitAttachments, LargePhotosFollowTheThumbnailRules) {
    TTempFolder T;
    const std::string Big = MakePicture(T, "BMP", 1000, 500);
    SharedSettings().PictureThumbnailLimit = 1000;
    const std::string ID = AddVCard(Contacts,
                                    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Big\r\nPHOTO;ENCODING=b;TYPE=image/bmp:" +
                                        Base64Encode(Big) + "\r\nEND:VCARD\r\n",
                                    "", "");
    ASSERT_FALSE(ID.empty());
    EXPECT_EQ(PictureInfo(T, File(ID, "ContactPicture.jpg")), "JPEG 300 150");

    // Stored large (the limit raised), exported small (the limit lowered).
    const std::string Other = GenerateItemID();
    SharedSettings().PictureThumbnailLimit = static_cast<int32_t>(Big.size());
    std::string P;
    AppendParam(P, "AttName", "ContactPicture.jpg");
    AppendParam(P, "AttType", "P");
    AppendParam(P, "AttParams", "mimetype=image%2Fbmp");
    ASSERT_EQ(SaveItemAttachment(*Session, 0, Group, Other, Big, P), "ContactPicture.jpg");
    SharedSettings().PictureThumbnailLimit = 1000;
    TvCard Card;
    TvAttachments List;
    ExportItemAttachments(*Session, 0, Other, false, &Card, List);
    EXPECT_EQ(PictureInfo(T, Card.Photo.Data), "JPEG 300 150");
    EXPECT_EQ(Card.Photo.Type_, "image/jpeg");
    EXPECT_TRUE(List.empty());
    EXPECT_EQ(File(Other, "ContactPicture.jpg"), Big);
    // Without a card the picture is no attachment of the list either.
    ExportItemAttachments(*Session, 0, Other, true, nullptr, List);
    EXPECT_TRUE(List.empty());
}

// Attachments of events and tasks: inline data, URLs and "cid:" parts in;
// out as server links, or as data with the embed flag, URLs as they came.
TEST_P(VersitAttachments, EventAndTaskAttachmentsGoInAndOut) {
    SetMessagePartsHook(LineParts);
    const std::string Message = Dir.Path() + "/message.eml";
    std::ofstream(Message) << "<part1@x> part.txt from-the-message\n";
    for (const std::string& Entry : {Calendar, Tasks}) {
        const std::string Item = Event(Entry, "Review");
        bool Modified = false;
        ASSERT_TRUE(Import(Entry, Item,
                           "ATTACH;ENCODING=BASE64;VALUE=BINARY;FMTTYPE=text/plain;X-ORACLE-FILENAME=notes.txt:" +
                               Base64Encode("inline bytes") +
                               "\r\n"
                               "ATTACH;X-ORACLE-FILENAME=Spec:http://example.com/spec.pdf?v=2\r\n"
                               "ATTACH:cid:part1@x\r\n",
                           ";CIDFILE=" + FromOsPath(Message), Modified))
            << Session->LastError;
        EXPECT_TRUE(Modified);
        const std::vector<std::string> Want = {"notes.txt|F|12|notes.txt|mimetype=text/plain",
                                               "spec.pdf.url|U|31|Spec|mimetype=application/octet-stream",
                                               "part.txt|F|16|part.txt|mimetype=text/plain"};
        EXPECT_EQ(Stored(Item), Want);
        EXPECT_EQ(File(Item, "notes.txt"), "inline bytes");
        EXPECT_EQ(File(Item, "spec.pdf.url"), "http://example.com/spec.pdf?v=2");
        EXPECT_EQ(File(Item, "part.txt"), "from-the-message");

        const std::string Folder = Entry == Calendar ? "Calendar" : "Tasks";
        const std::string Link = "https://mail.example.com/webdav/attachments/jo%40example.com/" + Folder + "/" +
                                 Item + "/";
        EXPECT_EQ(Lines(Export(Entry, Item, false)),
                  (std::vector<std::string>{"url|notes.txt|text/plain|" + Link + "notes.txt",
                                            "url|Spec|application/octet-stream|http://example.com/spec.pdf?v=2",
                                            "url|part.txt|text/plain|" + Link + "part.txt"}));
        const TvAttachments Embedded = Export(Entry, Item, true);
        EXPECT_EQ(Lines(Embedded),
                  (std::vector<std::string>{"data|notes.txt|text/plain|inline bytes",
                                            "url|Spec|application/octet-stream|http://example.com/spec.pdf?v=2",
                                            "data|part.txt|text/plain|from-the-message"}));
        // Written as calendar text, the data travels as Base64.
        TvCalendar Out;
        auto Component = std::make_unique<TvCalendarObject>(&Out);
        Component->Summary = "S";
        Component->Attachments = Embedded;
        Out.Objects.push_back(std::move(Component));
        TvCalendar Again;
        Again.SetVersit(Out.GetVersit());
        ASSERT_EQ(Again.Objects.size(), 1u);
        EXPECT_EQ(Lines(Again.Objects[0]->Attachments), Lines(Embedded));
    }
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    // The parts' folder went with the import.
    EXPECT_TRUE(testing::TAttachmentFixture::FilesOnDisk(Dir.Path() + "/temp").empty());
}

// "cid:" references: without ";CIDFILE=" or without a matching part they
// are dropped; while no message-part reader is installed, one with
// ";CIDFILE=" fails the import with LastError 4 and nothing is written.
TEST_P(VersitAttachments, CidReferences) {
    const std::string Message = Dir.Path() + "/message.eml";
    std::ofstream(Message) << "<p@x> p.txt part-bytes\n";
    const std::string Item = Event(Calendar, "Cid");
    ASSERT_EQ(Save(Item, "old", "old.txt"), "old.txt");
    bool Modified = false;
    Session->LastError = 0;
    EXPECT_FALSE(Import(Calendar, Item, "ATTACH:cid:p@x\r\n", ";CIDFILE=" + FromOsPath(Message), Modified));
    EXPECT_EQ(Session->LastError, 4);
    EXPECT_EQ(Stored(Item), std::vector<std::string>{"old.txt|F|3||"});

    SetMessagePartsHook(LineParts);
    ASSERT_TRUE(Import(Calendar, Item, "ATTACH:cid:missing@x\r\nATTACH:CID: p@x \r\n",
                       ";CIDFILE=" + FromOsPath(Message), Modified));
    EXPECT_EQ(Stored(Item), std::vector<std::string>{"p.txt|F|10|p.txt|mimetype=text/plain"});
    EXPECT_EQ(File(Item, "p.txt"), "part-bytes");
    ASSERT_TRUE(Import(Calendar, Item, "ATTACH:cid:p@x\r\n", "", Modified));
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Item))));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// What the sender asks to keep stays; an empty list deletes the rest;
// unnamed data gets its position and subtype as its name.
TEST_P(VersitAttachments, KeepListsAndGeneratedNames) {
    const std::string Item = Event(Calendar, "Keep");
    ASSERT_EQ(Save(Item, "keep me", "a.txt"), "a.txt");
    ASSERT_EQ(Save(Item, "drop me", "b.txt"), "b.txt");
    const std::vector<std::string> Before = Stored(Item);
    bool Modified = false;
    const std::string Png = Base64Encode("\x89PNG-ish");
    ASSERT_TRUE(Import(Calendar, Item,
                       "ATTACH;ENCODING=BASE64;VALUE=BINARY;FMTTYPE=image/png:" + Png +
                           "\r\n"
                           "ATTACH;ENCODING=BASE64;VALUE=BINARY;FMTTYPE=image/png:" +
                           Png + "\r\nATTACH;X-ORACLE-FILENAME=a.txt:\r\n",
                       "", Modified));
    EXPECT_EQ(Stored(Item), (std::vector<std::string>{Before[0], "1.png|F|8|1.png|mimetype=image/png",
                                                      "2.png|F|8|2.png|mimetype=image/png"}));
    EXPECT_EQ(File(Item, "a.txt"), "keep me");
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Item) + "b.txt")));
    // A link to this item's own attachment keeps it too.
    const std::string Own =
        "https://mail.example.com/webdav/attachments/jo%40example.com/Calendar/" + Item + "/1.png";
    ASSERT_TRUE(Import(Calendar, Item, "ATTACH:" + Own + "\r\n", "", Modified));
    EXPECT_FALSE(Modified);
    EXPECT_EQ(Stored(Item), std::vector<std::string>{"1.png|F|8|1.png|mimetype=image/png"});
    ASSERT_TRUE(Import(Calendar, Item, "", "", Modified));
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Item))));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A link to another folder's attachment copies it under the target's lock;
// a link to an attachment that is not there is stored as a URL, also when
// the item belongs to another folder than the link names (the attachment
// folders are per group, so the copy would reach past the named folder).
TEST_P(VersitAttachments, LinksToOtherFoldersAreCopiedOrKeptAsURLs) {
    const std::string Source = Event(Tasks, "Source");
    ASSERT_EQ(Save(Source, "shared content", "shared.txt", "AttDesc=Shared%20file&"), "shared.txt");
    const std::string Elsewhere = Event(Calendar, "Elsewhere");
    ASSERT_EQ(Save(Elsewhere, "private content", "private.txt"), "private.txt");
    const std::string Base = "https://mail.example.com/webdav/attachments/jo%40example.com/";
    const std::string Target = Event(Calendar, "Target");
    bool Modified = false;
    ASSERT_TRUE(Import(Calendar, Target,
                       "ATTACH:" + Base + "Tasks/" + Source + "/shared.txt\r\n"
                       "ATTACH:" + Base + "Tasks/" + Source + "/missing.txt\r\n"
                       "ATTACH:" + Base + "Tasks/" + Elsewhere + "/private.txt\r\n",
                       "", Modified))
        << Session->LastError;
    EXPECT_TRUE(Modified);
    const std::vector<std::string> Got = Stored(Target);
    ASSERT_EQ(Got.size(), 3u);
    EXPECT_EQ(Got[0], "shared.txt|F|14|Shared file|");
    EXPECT_EQ(Got[1], "missing.txt.url|U|" + std::to_string(Base.size() + 6 + Source.size() + 12) +
                          "|missing.txt.url|mimetype=application/octet-stream");
    EXPECT_EQ(Got[2].substr(0, 16), "private.txt.url|");
    EXPECT_EQ(File(Target, "shared.txt"), "shared content");
    EXPECT_EQ(File(Source, "shared.txt"), "shared content");
    // No lock is left behind, nor a folder entry opened for the copy.
    for (int32_t i = 0; i < Session->Params.Count(); ++i) EXPECT_NE(Session->Params[i].rfind("LOCK", 0), 0u);
    EXPECT_EQ(Session->GroupSessions.size(), 4u);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A link that spells this item's own attachment otherwise than its export
// does (an escaped letter of the folder or the item) names the same file:
// copied onto itself, the file would be emptied before it is read.
TEST_P(VersitAttachments, ALinkToTheItemsOwnAttachmentInAnotherSpellingKeepsIt) {
    const std::string Item = Event(Calendar, "Own");
    ASSERT_EQ(Save(Item, "own content", "own.txt", "AttDesc=Own&"), "own.txt");
    const std::vector<std::string> Before = Stored(Item);
    const std::string Base = "https://mail.example.com/webdav/attachments/jo%40example.com/";
    char Escaped[4];
    std::snprintf(Escaped, sizeof Escaped, "%%%02X", static_cast<unsigned char>(Item[0]));
    std::string Upper = Item;
    for (char& c : Upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& Link : {Base + "Calendar/" + Escaped + Item.substr(1) + "/own.txt",
                                    Base + "%43alendar/" + Item + "/own.txt", Base + "Calendar/" + Upper + "/own.txt"}) {
        SCOPED_TRACE(Link);
        bool Modified = false;
        ASSERT_TRUE(Import(Calendar, Item, "ATTACH:" + Link + "\r\n", "", Modified)) << Session->LastError;
        EXPECT_FALSE(Modified);
        // A database that compares ids by case finds no such item and keeps
        // the link as a link beside it.
        ASSERT_FALSE(Stored(Item).empty());
        EXPECT_EQ(Stored(Item)[0], Before[0]);
        EXPECT_EQ(File(Item, "own.txt"), "own content");
    }
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A link whose folder part is a set of folders (lines) opens a virtual
// folder, which covers the whole group: an item of a folder the link does
// not name is not copied through it.
TEST_P(VersitAttachments, ALinkThroughAFolderSetCopiesNothing) {
    const std::string Elsewhere = Event(Calendar, "Elsewhere");
    ASSERT_EQ(Save(Elsewhere, "private content", "private.txt"), "private.txt");
    const std::string Target = Event(Tasks, "Target");
    const std::string Link =
        "https://mail.example.com/webdav/attachments/jo%40example.com/Tasks%0ATasks/" + Elsewhere + "/private.txt";
    const size_t Entries = Session->GroupSessions.size();
    bool Modified = false;
    ASSERT_TRUE(Import(Tasks, Target, "ATTACH:" + Link + "\r\n", "", Modified)) << Session->LastError;
    EXPECT_EQ(Stored(Target), std::vector<std::string>{"private.txt.url|U|" + std::to_string(Link.size()) +
                                                       "|private.txt.url|mimetype=application/octet-stream"});
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Target) + "private.txt")));
    EXPECT_EQ(Session->GroupSessions.size(), Entries);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A copy the quota refuses leaves no copied entry behind (the unlock puts
// the empty start back, and an entry claiming the source's size would
// remain) and is kept as a link; the import goes on with LastError 8.
TEST_P(VersitAttachments, QuotaRefusalsLeaveNothingAndTheImportGoesOn) {
    const std::string Source = Event(Tasks, "Source");
    ASSERT_EQ(Save(Source, std::string(3000, 's'), "big.bin"), "big.bin");
    Session->User.Properties.MaxBox = 1;
    Session->User.Properties.MaxBoxSize = 4;  // kilobytes
    const std::string Target = Event(Calendar, "Target");
    bool Modified = false;
    const std::string Base = "https://mail.example.com/webdav/attachments/jo%40example.com/";
    Session->LastError = 0;
    ASSERT_TRUE(Import(Calendar, Target,
                       "ATTACH:" + Base + "Tasks/" + Source + "/big.bin\r\n"
                       "ATTACH;ENCODING=BASE64;VALUE=BINARY;X-ORACLE-FILENAME=small.txt:" +
                           Base64Encode("small") + "\r\n",
                       "", Modified));
    EXPECT_EQ(Session->LastError, 8);
    // The link stays, as a link.
    const std::string Link = Base + "Tasks/" + Source + "/big.bin";
    EXPECT_EQ(Stored(Target),
              (std::vector<std::string>{"big.bin.url|U|" + std::to_string(Link.size()) +
                                            "|big.bin.url|mimetype=application/octet-stream",
                                        "small.txt|F|5|small.txt|mimetype=application/octet-stream"}));
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Target) + "big.bin")));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());

    // Through "addvcard": the contact is stored without the attachment.
    const std::string ID =
        AddVCard(Contacts,
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Q\r\nATTACH;ENCODING=b;X-ORACLE-FILENAME=huge.bin:" +
                     Base64Encode(std::string(20000, 'h')) + "\r\nEND:VCARD\r\n",
                 "", "");
    ASSERT_FALSE(ID.empty());
    EXPECT_EQ(Session->LastError, 8);
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(ID))));
}

// A refused copy onto a name the item already holds leaves that
// attachment as it was (content and entry); the link stays a link.
TEST_P(VersitAttachments, ARefusedCopyOntoAnAttachmentOfTheSameNameKeepsIt) {
    const std::string Source = Event(Tasks, "Source");
    ASSERT_EQ(Save(Source, std::string(3000, 's'), "big.bin"), "big.bin");
    const std::string Target = Event(Calendar, "Target");
    ASSERT_EQ(Save(Target, "mine", "big.bin", "AttDesc=Mine&"), "big.bin");
    const std::vector<std::string> Before = Stored(Target);
    Session->User.Properties.MaxBox = 1;
    Session->User.Properties.MaxBoxSize = 4;  // kilobytes
    const std::string Link =
        "https://mail.example.com/webdav/attachments/jo%40example.com/Tasks/" + Source + "/big.bin";
    bool Modified = false;
    ASSERT_TRUE(Import(Calendar, Target, "ATTACH:" + Link + "\r\n", "", Modified));
    EXPECT_EQ(Session->LastError, 8);
    EXPECT_EQ(File(Target, "big.bin"), "mine");
    EXPECT_EQ(Stored(Target), (std::vector<std::string>{Before[0], "big.bin.url|U|" + std::to_string(Link.size()) +
                                                                       "|big.bin.url|mimetype=application/octet-stream"}));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Stored texts with line breaks (a description, a MIME type, a URL file)
// stay inside their attachment's line of an exported card.
TEST_P(VersitAttachments, StoredLineBreaksAddNoPropertyToAnExportedCard) {
    const std::string ID = AddVCard(Contacts, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:L\r\nEND:VCARD\r\n", "", "");
    ASSERT_FALSE(ID.empty());
    const int32_t Entry = IndexOf(Contacts);
    std::string P;
    AppendParam(P, "AttName", "a.txt");
    AppendParam(P, "AttType", "F");
    AppendParam(P, "AttDesc", "a.txt\r\nEMAIL:one@evil.test\r\nX-A:");
    AppendParam(P, "AttParams", "mimetype=" + URLEncode("text/plain\r\nEMAIL:two@evil.test\r\nX-B:"));
    ASSERT_EQ(SaveItemAttachment(*Session, Entry, Group, ID, "data", P), "a.txt");
    P.clear();
    AppendParam(P, "AttName", "b.url");
    AppendParam(P, "AttType", "U");
    ASSERT_EQ(SaveItemAttachment(*Session, Entry, Group, ID, "http://x.test/\r\nEMAIL:three@evil.test", P), "b.url");
    for (const char* Options : {"", ";EMBEDATT"}) {
        SCOPED_TRACE(Options);
        const std::string Text = GetContactVCard(Contacts, ID, Options);
        TvCard Back;
        Back.SetVersit(Text);
        EXPECT_TRUE(Back.Email.empty()) << Text;
        EXPECT_EQ(Back.Attachments.size(), 2u) << Text;
    }
}

// Names that would leave the item's folder, device names and control bytes
// fail the import (LastError 5) before anything is written; a client's
// folder part ("\\" or ":") is cut off; long names are stored shortened;
// megabytes of Base64 and broken Base64 are no crash; nothing lands
// outside the item's folder.
TEST_P(VersitAttachments, BadInputNeverLeavesTheItemFolder) {
    struct Case {
        std::string Name;
        TVersitValue Kind;
        std::string Value;
        int32_t Error;           // LastError of a refused import, 0 for one that stands
        std::string StoredName;  // the name stored when it stands
    } Cases[] = {
        {"..", vtBinary, "x", 5, ""},
        {"../../escape.txt", vtBinary, "x", 5, ""},
        {"a/b", vtBinary, "x", 5, ""},
        {"CON.txt", vtBinary, "x", 5, ""},
        {"lpt1", vtBinary, "x", 5, ""},
        {std::string("a\x01") + "b", vtBinary, "x", 5, ""},
        {std::string("a\0b", 3), vtBinary, "x", 5, ""},
        {"~INDEX.dat", vtBinary, "x", 5, ""},
        {"", vtURL, "http://example.com/con", 5, ""},
        {"", vtBinary, "x", 0, "1.octet-stream"},
        {"C:\\docs\\notes.txt", vtBinary, "x", 0, "notes.txt"},
        {"x:..\\..\\up.txt", vtBinary, "x", 0, "up.txt"},
        {std::string(996, 'n') + ".txt", vtBinary, "x", 0, std::string(120, 'n') + ".txt"},
        {std::string(1000, 'n'), vtBinary, "x", 0, std::string(120, 'n')},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name.size() > 40 ? std::to_string(C.Name.size()) + " bytes" : C.Name);
        const std::string Item = Event(Calendar, "Bad");
        ASSERT_EQ(Save(Item, "before", "before.txt"), "before.txt");
        TvAttachments List(1);
        List[0].Name = C.Name;
        List[0].ValueType = C.Kind;
        List[0].Value = C.Value;
        bool Modified = false;
        Session->LastError = 0;
        EXPECT_EQ(ImportItemAttachments(*Session, IndexOf(Calendar), Item, false, "", nullptr, Modified, List, nullptr),
                  C.Error == 0);
        if (C.Error != 0) {
            EXPECT_EQ(Session->LastError, C.Error);
            EXPECT_EQ(Stored(Item), std::vector<std::string>{"before.txt|F|6||"});
        } else {
            ASSERT_EQ(Stored(Item).size(), 1u);
            EXPECT_EQ(Stored(Item)[0].substr(0, C.StoredName.size() + 1), C.StoredName + "|");
        }
    }
    // A megabyte of Base64 is stored whole; broken Base64 stores what the
    // reader made of it, or nothing.
    const std::string Item = Event(Calendar, "Base64");
    bool Modified = false;
    ASSERT_TRUE(Import(Calendar, Item,
                       "ATTACH;ENCODING=b;X-ORACLE-FILENAME=mb.bin:" + Base64Encode(std::string(1 << 20, 'm')) +
                           "\r\n",
                       "", Modified));
    EXPECT_EQ(File(Item, "mb.bin"), std::string(1 << 20, 'm'));
    Import(Calendar, Item, "ATTACH;ENCODING=b;X-ORACLE-FILENAME=broken.bin:%%%=ab=c*\r\n", "", Modified);
    const std::string MailboxOs = Os(Mailbox), Attachments = Os(Mailbox + "~gw\\attachments\\" + Group + "\\");
    for (const std::string& F : testing::TAttachmentFixture::FilesOnDisk(Dir.Path())) {
        EXPECT_EQ(F.find("escape"), std::string::npos) << F;
        if (F.rfind(MailboxOs, 0) == 0) {
            EXPECT_EQ(F.rfind(Attachments, 0), 0u) << F;
        }
    }
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Through "addvcard": a card whose attachment name is refused is not
// stored at all, and a "cid:" attachment without the reader fails it.
TEST_P(VersitAttachments, RefusedCardAttachmentsStoreNoContact) {
    const std::string Message = Dir.Path() + "/message.eml";
    std::ofstream(Message) << "<p@x> p.txt bytes\n";
    EXPECT_EQ(AddVCard(Contacts,
                       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nATTACH;ENCODING=b;X-ORACLE-FILENAME=..:eA==\r\n"
                       "END:VCARD\r\n",
                       "", ""),
              "");
    EXPECT_EQ(Session->LastError, 5);
    EXPECT_EQ(AddVCard(Contacts, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:B\r\nATTACH:cid:p@x\r\nEND:VCARD\r\n", "",
                       ";CIDFILE=" + FromOsPath(Message)),
              "");
    EXPECT_EQ(Session->LastError, 4);
    EXPECT_TRUE(Rows("SELECT ITM_ID FROM ContactItem").empty());
    EXPECT_TRUE(FilesOnDisk(Os(Mailbox + "~gw\\attachments\\" + Group)).empty());

    // With the reader installed, the part's bytes are stored; the export
    // with ";EMBEDATT" gives them as data.
    SetMessagePartsHook(LineParts);
    const std::string ID = AddVCard(Contacts,
                                    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:B\r\nATTACH:cid:p@x\r\nEND:VCARD\r\n", "",
                                    ";EXRESULT;CIDFILE=" + FromOsPath(Message));
    EXPECT_NE(ID.find("&1&"), std::string::npos) << ID;
    const std::vector<std::string> Ids = Rows("SELECT ITM_ID FROM ContactItem");
    ASSERT_EQ(Ids.size(), 1u);
    EXPECT_EQ(File(Ids[0], "p.txt"), "bytes");
    TvCard Back;
    Back.SetVersit(GetContactVCard(Contacts, Ids[0], ";EMBEDATT"));
    EXPECT_EQ(Lines(Back.Attachments), std::vector<std::string>{"data|p.txt|text/plain|bytes"});
    Back.SetVersit(GetContactVCard(Contacts, Ids[0], ""));
    EXPECT_EQ(Lines(Back.Attachments),
              std::vector<std::string>{"url|p.txt|text/plain|https://mail.example.com/webdav/attachments/"
                                       "jo%40example.com/Contacts/" +
                                       Ids[0] + "/p.txt"});
}

// A note imported into a files folder becomes the one file of its item,
// named by its summary; a summary that is no file name is refused.
TEST_P(VersitAttachments, ANoteBodyBecomesAFileOfAFilesFolder) {
    TTempFolder Disk;
    const int32_t Entry = OpenFilesFolder("Shared files", FromOsPath(Disk.Path()) + "\\", 0x800001FFu);
    TvNote Note;
    Note.Summary = "minutes.txt";
    Note.Body = "the body";
    EXPECT_EQ(SaveNoteBodyAsFile(*Session, Entry, "n1", Note), "minutes.txt");
    EXPECT_EQ(testing::ReadWholeFile(Disk.Path() + "/minutes.txt"), "the body");
    for (const std::string& Bad : {std::string(".."), std::string("../up.txt"), std::string("CON")}) {
        Note.Summary = Bad;
        Session->LastError = 0;
        EXPECT_EQ(SaveNoteBodyAsFile(*Session, Entry, "n1", Note), "") << Bad;
        EXPECT_EQ(Session->LastError, 5) << Bad;
    }
    EXPECT_EQ(FilesOnDisk(Disk.Path()), std::vector<std::string>{Disk.Path() + "/minutes.txt"});

    // A note stored again under another summary leaves no file of its old
    // name behind (the item's row still names it); the same name in
    // another letter case is the same file and stays.
    Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EvnClass, EvnTitle) VALUES ('n1', '" + Group +
         "', 'F', 'minutes.txt')");
    Note.Summary = "Minutes.txt";
    EXPECT_EQ(SaveNoteBodyAsFile(*Session, Entry, "n1", Note), "Minutes.txt");
    ASSERT_EQ(FilesOnDisk(Disk.Path()).size(), 1u);
    EXPECT_EQ(testing::ReadWholeFile(FilesOnDisk(Disk.Path())[0]), "the body");
    Exec("UPDATE Event SET EvnTitle = 'Minutes.txt' WHERE EVN_ID = 'n1'");
    Note.Summary = "renamed.txt";
    Note.Body = "new body";
    EXPECT_EQ(SaveNoteBodyAsFile(*Session, Entry, "n1", Note), "renamed.txt");
    EXPECT_EQ(FilesOnDisk(Disk.Path()), std::vector<std::string>{Disk.Path() + "/renamed.txt"});
    EXPECT_EQ(testing::ReadWholeFile(Disk.Path() + "/renamed.txt"), "new body");
}

// A new contact whose attachment cannot be written is not stored, and what
// was written for it before (its picture) goes with it.
TEST_P(VersitAttachments, ANewContactWhoseAttachmentCannotBeWrittenLeavesNoFiles) {
    const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:W\r\nPHOTO;ENCODING=b;TYPE=image/jpeg:" +
                             Base64Encode("picture") +
                             "\r\nATTACH;ENCODING=b;X-ORACLE-FILENAME=a.bin:" + Base64Encode("attachment") +
                             "\r\nEND:VCARD\r\n";
    const std::string GroupFolder = Os(Mailbox + "~gw\\attachments\\" + Group + "\\");
    {
        // The picture's file and the index pass; the attachment's file fails.
        TFailingFlushes Failing(GroupFolder, 2);
        EXPECT_EQ(AddVCard(Contacts, Card, "", ""), "");
    }
    EXPECT_EQ(Session->LastError, 4);
    EXPECT_TRUE(Rows("SELECT ITM_ID FROM ContactItem").empty());
    EXPECT_EQ(FilesOnDisk(GroupFolder), std::vector<std::string>{});
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    // Once the disk takes it, the same card is stored with both.
    const std::string ID = AddVCard(Contacts, Card, "", "");
    ASSERT_FALSE(ID.empty());
    EXPECT_EQ(File(ID, "ContactPicture.jpg"), "picture");
    EXPECT_EQ(File(ID, "a.bin"), "attachment");
}

// The commit of a card's rows fails: the files written for the new
// contact go with its rows.
TEST_P(VersitAttachments, AFailedCommitTakesTheNewContactsFilesAlong) {
    // MariaDB commits a table drop at once, so the failure is made on SQLite.
    if (GetParam() == testing::TGWBackend::MariaDB) GTEST_SKIP() << "DDL commits on MariaDB";
    SetSessionStatementHook([](TGWSessionObject&, int32_t Run, int32_t Statement, TDBQuery& Query) {
        if (Run == 0 && Statement == 0) ExecDBSQL("DROP TABLE ContactLocation", &Query);
    });
    EXPECT_EQ(AddVCard(Contacts,
                       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nPHOTO;ENCODING=b;TYPE=image/jpeg:" +
                           Base64Encode("picture") + "\r\nEND:VCARD\r\n",
                       "", ""),
              "");
    SetSessionStatementHook(nullptr);
    EXPECT_EQ(Session->LastError, 10);
    EXPECT_TRUE(Rows("SELECT ITM_ID FROM ContactItem").empty());
    EXPECT_EQ(FilesOnDisk(Os(Mailbox + "~gw\\attachments\\" + Group)), std::vector<std::string>{});
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Inside a caller's transaction the files of a new contact stand or go
// with its rows: a caller's rollback, or a caller taking its part back,
// takes them along; a commit keeps them.
TEST_P(VersitAttachments, ANewContactsFilesFollowTheCallersTransaction) {
    const struct {
        const char* Name;
        TEnd End;
    } Cases[] = {{"rolled back", RollBack}, {"taken back", TakeBack}, {"committed", Commit}};
    const std::string GroupFolder = Os(Mailbox + "~gw\\attachments\\" + Group);
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        BeginSessionTransaction(*Session);
        const size_t Before = QueuedEntryCount(*Session);
        const std::string ID = AddVCard(Contacts,
                                        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nPHOTO;ENCODING=b;TYPE=image/jpeg:" +
                                            Base64Encode("picture") + "\r\nEND:VCARD\r\n",
                                        "", "");
        ASSERT_FALSE(ID.empty());
        EXPECT_EQ(File(ID, "ContactPicture.jpg"), "picture");
        EXPECT_EQ(EndCallersTransaction(C.End, Before), C.End != RollBack);
        EXPECT_EQ(Rows("SELECT ITM_ID FROM ContactItem").size(), C.End == Commit ? 1u : 0u);
        EXPECT_EQ(FilesOnDisk(GroupFolder).size(), C.End == Commit ? 2u : 0u);  // the picture and the index
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

// An import over an existing contact in another server process whose
// transaction rolls back leaves the contact's files as they were, and no
// copy of them in that process's temporary folder.
TEST_P(VersitAttachments, AContactImportRolledBackInAnotherProcessLeavesItsFiles) {
    const std::string Old = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Old\r\nATTACH;ENCODING=b;X-ORACLE-FILENAME=a.txt:" +
                            Base64Encode("old a") + "\r\nPHOTO;ENCODING=b;TYPE=image/jpeg:" +
                            Base64Encode("old picture") + "\r\nEND:VCARD\r\n";
    const std::string ID = AddVCard(Contacts, Old, "", "");
    ASSERT_FALSE(ID.empty());
    const std::map<std::string, std::string> OldFiles = ItemOnDisk(ID);
    ASSERT_EQ(OldFiles.size(), 3u);  // the picture, a.txt and the index
    const std::string New = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:New\r\nPHOTO;ENCODING=b;TYPE=image/jpeg:" +
                            Base64Encode("new picture") + "\r\nEND:VCARD\r\n";
    const std::string PeerTemp = Dir.Path() + "/peer-temp";
    std::filesystem::create_directories(PeerTemp);
    testing::TChildProcess Peer;
    ASSERT_TRUE(Peer.Start(CORVANE_CONTACTS_PEER, {}, {"TMPDIR=" + PeerTemp}));
    ASSERT_TRUE(Peer.WriteLine("config " + FromOsPath(Dir.Path())));
    ASSERT_TRUE(Peer.WriteLine("conn " + MailSettings().GroupwareConnectionString.Str()));
    ASSERT_EQ(Peer.ReadLine(), "open");
    ASSERT_TRUE(Peer.WriteLine("rollback " + Session->OwnerID + " " + Group + " " + Mailbox + "~gw\\attachments\\" +
                               Group + "\\ " + ID + " " + Base64Encode(New)));
    EXPECT_EQ(Peer.ReadLine(), ID + " rolled back");
    ASSERT_TRUE(Peer.WriteLine("quit"));
    EXPECT_EQ(Peer.Wait(), 0);
    EXPECT_EQ(ItemOnDisk(ID), OldFiles);
    EXPECT_EQ(FilesOnDisk(PeerTemp), std::vector<std::string>{});
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// An existing contact's files are replaced at once, its rows at the
// commit: a card that fails after its files were written, or a caller's
// rollback, puts the old files back with the old rows; a commit keeps the
// new ones. Nothing is left in the temporary folder either way.
TEST_P(VersitAttachments, AnUpdatedContactGetsItsOldFilesBackWhenItsRowsDoNotCommit) {
    const auto Card = [](const std::string& Name, const std::string& Photo, const std::string& Extra) {
        return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + Name + "\r\n" + Extra + "PHOTO;ENCODING=b;TYPE=image/jpeg:" +
               Base64Encode(Photo) + "\r\nEND:VCARD\r\n";
    };
    const std::string ID = AddVCard(
        Contacts,
        Card("Old", "old picture", "ATTACH;ENCODING=b;X-ORACLE-FILENAME=a.txt:" + Base64Encode("old a") + "\r\n"),
        "", "");
    ASSERT_FALSE(ID.empty());
    const std::map<std::string, std::string> OldFiles = ItemOnDisk(ID);
    ASSERT_EQ(OldFiles.size(), 3u);  // the picture, a.txt and the index
    const std::string Temp = Os(MailSettings().TempPath.Str());
    const std::string Update = Card("New", "new picture", "CATEGORIES:New tag\r\n");

    const TTagItemHooks Old = GetTagItemHooks();
    RefuseTagSaves();
    EXPECT_EQ(AddVCard(Contacts, Update, ID, ""), "");
    SetTagItemHooks(Old);
    EXPECT_EQ(Session->LastError, 4);
    EXPECT_EQ(ItemOnDisk(ID), OldFiles) << "a card that failed";
    EXPECT_EQ(FilesOnDisk(Temp), std::vector<std::string>{});

    BeginSessionTransaction(*Session);
    EXPECT_EQ(AddVCard(Contacts, Update, ID, ""), ID);
    EXPECT_EQ(File(ID, "ContactPicture.jpg"), "new picture");
    ExecSessionSQL(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
    EXPECT_FALSE(EndSessionTransaction(*Session, false));
    EXPECT_EQ(ItemOnDisk(ID), OldFiles) << "a caller's rollback";
    EXPECT_EQ(FilesOnDisk(Temp), std::vector<std::string>{});

    BeginSessionTransaction(*Session);
    EXPECT_EQ(AddVCard(Contacts, Update, ID, ""), ID);
    EXPECT_TRUE(EndSessionTransaction(*Session, false));
    EXPECT_EQ(File(ID, "ContactPicture.jpg"), "new picture");
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(ID) + "a.txt")));
    EXPECT_EQ(FilesOnDisk(Temp), std::vector<std::string>{});
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// One contact updated twice inside a caller's transaction, each time with
// other files: when none of it commits, the files are those from before
// the first update, not those the second update replaced.
TEST_P(VersitAttachments, AContactUpdatedTwiceInOneTransactionGetsItsFirstFilesBack) {
    const struct {
        const char* Name;
        TEnd End;
    } Cases[] = {{"rolled back", RollBack}, {"taken back", TakeBack}};
    const auto Card = [](const std::string& Photo) {
        return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:P\r\nPHOTO;ENCODING=b;TYPE=image/jpeg:" + Base64Encode(Photo) +
               "\r\nEND:VCARD\r\n";
    };
    const std::string Temp = Os(MailSettings().TempPath.Str());
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string ID = AddVCard(Contacts, Card("first"), "", "");
        ASSERT_FALSE(ID.empty());
        const std::map<std::string, std::string> OldFiles = ItemOnDisk(ID);
        BeginSessionTransaction(*Session);
        const size_t Before = QueuedEntryCount(*Session);
        EXPECT_EQ(AddVCard(Contacts, Card("second"), ID, ""), ID);
        EXPECT_EQ(AddVCard(Contacts, Card("third, longer"), ID, ""), ID);
        EXPECT_EQ(File(ID, "ContactPicture.jpg"), "third, longer");
        EXPECT_EQ(EndCallersTransaction(C.End, Before), C.End != RollBack);
        EXPECT_EQ(File(ID, "ContactPicture.jpg"), "first");
        EXPECT_EQ(ItemOnDisk(ID), OldFiles);
        EXPECT_EQ(FilesOnDisk(Temp), std::vector<std::string>{});
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

// Another writer stores the contact (rows and files, committed) while this
// session's update of it waits for its caller's commit: this session's
// rollback leaves the other writer's files, which its committed rows name,
// rather than putting back those from before either update.
TEST_P(VersitAttachments, ARollbackLeavesFilesAnotherWriterCommittedMeanwhile) {
    const auto Card = [](const std::string& Name, const std::string& Photo) {
        return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + Name + "\r\nPHOTO;ENCODING=b;TYPE=image/jpeg:" +
               Base64Encode(Photo) + "\r\nEND:VCARD\r\n";
    };
    TGWSessionRef Other = Login("jo@example.com");
    ASSERT_TRUE(Other);
    Other->User.MailBoxPath.Assign("example.com\\jo\\");
    std::string OtherContacts;
    ASSERT_TRUE(OpenFolder(Other->GroupSessions[0].GroupSessionID, "Contacts", false, OtherContacts));
    const std::string ID = AddVCard(Contacts, Card("First", "first"), "", "");
    ASSERT_FALSE(ID.empty());

    BeginSessionTransaction(*Session);
    EXPECT_EQ(AddVCard(Contacts, Card("Mine", "mine"), ID, ""), ID);
    EXPECT_EQ(AddVCard(OtherContacts, Card("Theirs", "their picture"), ID, ""), ID);
    ExecSessionSQL(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
    EXPECT_FALSE(EndSessionTransaction(*Session, false));

    EXPECT_EQ(Rows("SELECT ItmClassifyAs FROM ContactItem WHERE ITM_ID = " + QuoteSQLString(ID)),
              std::vector<std::string>{"Theirs"});
    EXPECT_EQ(File(ID, "ContactPicture.jpg"), "their picture");
    EXPECT_EQ(FilesOnDisk(Os(MailSettings().TempPath.Str())), std::vector<std::string>{});
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    CloseFolder(OtherContacts);
}

// A new card whose tag link cannot be written after its files were stored
// fails, and its files go with it.
TEST_P(VersitAttachments, ANewCardWhoseTagCannotBeLinkedLeavesNoFiles) {
    const TTagItemHooks Old = GetTagItemHooks();
    RefuseTagSaves();
    EXPECT_EQ(AddVCard(Contacts,
                       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:T\r\nCATEGORIES:New tag\r\nPHOTO;ENCODING=b;TYPE=image/jpeg:" +
                           Base64Encode("picture") + "\r\nEND:VCARD\r\n",
                       "", ""),
              "");
    SetTagItemHooks(Old);
    EXPECT_EQ(Session->LastError, 4);
    EXPECT_TRUE(Rows("SELECT ITM_ID FROM ContactItem").empty());
    EXPECT_EQ(FilesOnDisk(Os(Mailbox + "~gw\\attachments\\" + Group)), std::vector<std::string>{});
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A calendar text of its components, and an event of it with the
// attachment "a.txt" holding Data.
std::string CalendarOf(const std::string& Components) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + Components + "END:VCALENDAR\r\n";
}
std::string EventWithFile(const std::string& Lines, const std::string& Data) {
    return "BEGIN:VEVENT\r\n" + Lines + "ATTACH;ENCODING=BASE64;VALUE=BINARY;X-ORACLE-FILENAME=a.txt:" +
           Base64Encode(Data) + "\r\nEND:VEVENT\r\n";
}

// While it lives, each rename of a file out of the OS folder From whose name
// ends with Suffix fails, as a folder of that name stands in the way.
class TBlockedRenames {
public:
    TBlockedRenames(const std::string& From, const std::string& Suffix) {
        FFrom = From;
        FSuffix = Suffix;
        SetRenameHookForTesting(Hook);
    }
    ~TBlockedRenames() { SetRenameHookForTesting(nullptr); }

private:
    static void Hook(const char* OsFrom, const char* OsTo) {
        const std::string_view From(OsFrom);
        std::error_code Ec;
        if (From.starts_with(FFrom) && From.ends_with(FSuffix)) std::filesystem::create_directories(OsTo, Ec);
    }
    static inline std::string FFrom, FSuffix;
};

// Every file below the OS folder Root by its name alone, with its content.
std::map<std::string, std::string> FilesByName(const std::string& Root) {
    std::map<std::string, std::string> Out;
    std::error_code Ec;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Root, Ec))
        if (E.is_regular_file()) Out[E.path().filename().string()] = testing::ReadWholeFile(E.path().string());
    return Out;
}

// Imports an event titled Title with the attachment "a.txt" holding Data
// into Entry (as a new event when ID is empty); the event's id, empty on
// failure.
std::string ImportEvent(const std::string& Entry, const std::string& ID, const std::string& Title,
                        const std::string& Data) {
    std::string Result;
    ImportVCalendarData(Entry, ID, CalendarOf(EventWithFile("SUMMARY:" + Title + "\r\n", Data)), Result, "");
    return Result;
}

// The message-part reader of LineParts that also stores "b.txt" into Item
// as another session, Writer, would (once, then Writer is cleared), and
// notes the item's files as that store left them.
struct TAnotherWriter {
    static void Parts(const std::string& MessageFile, const std::string& Folder, std::vector<TMessagePart>& Out) {
        LineParts(MessageFile, Folder, Out);
        if (!Writer) return;
        std::string P;
        AppendParam(P, "AttName", "b.txt");
        AppendParam(P, "AttType", "F");
        AppendParam(P, "AttSize", "6");
        EXPECT_EQ(SaveItemAttachment(*Writer, 0, Group, Item, "theirs", P), "b.txt");
        Writer = nullptr;
        Left = FilesByName(ItemPath);
    }
    static inline TGWSessionObject* Writer = nullptr;
    static inline std::string Group, Item, ItemPath;
    static inline std::map<std::string, std::string> Left;
};

// A rollback that cannot put every old file back (a rename refused) keeps
// the copy of what it could not put back, and logs where it is: no old
// file is lost, each is in the item's folder or in the copy.
TEST_P(VersitAttachments, ARollbackThatCannotPutAFileBackKeepsTheCopy) {
    const struct {
        const char* Name;
        const char* Refused;  // the end of the names whose put-back fails
    } Cases[] = {{"one file refused", "a.txt"}, {"every file refused", ""}};
    const std::string Temp = Os(MailSettings().TempPath.Str());
    const std::string Logs = Dir.Path() + "/logs";
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string ID = ImportEvent(Calendar, "", "Old", "old a");
        const std::map<std::string, std::string> OldFiles = FilesByName(Os(ItemFolder(ID)));
        ASSERT_EQ(OldFiles.size(), 2u);  // a.txt and the index
        BeginSessionTransaction(*Session);
        EXPECT_EQ(ImportEvent(Calendar, ID, "New", "new, longer a"), ID);
        ExecSessionSQL(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
        {
            TBlockedRenames Blocked(Temp, C.Refused);
            EXPECT_FALSE(EndSessionTransaction(*Session, false));
        }
        // The lock file beside a copy whose owner still runs is no file of
        // the item.
        std::map<std::string, std::string> Kept = FilesByName(Temp);
        std::erase_if(Kept, [](const auto& F) { return F.first.ends_with(".lock"); });
        EXPECT_EQ(Kept.size(), C.Refused[0] ? 1u : 2u);
        std::map<std::string, std::string> Found = FilesByName(Os(ItemFolder(ID)));
        Found.insert(Kept.begin(), Kept.end());
        EXPECT_EQ(Found, OldFiles);
        // The log names the folder that holds the rest.
        ASSERT_FALSE(Kept.empty());
        std::string Copy;
        for (const std::string& F : FilesOnDisk(Temp))
            if (!F.ends_with(".lock")) Copy = FromOsPath(std::filesystem::path(F).parent_path().string());
        std::string Log;
        for (const std::string& F : FilesOnDisk(Logs)) Log += testing::ReadWholeFile(F);
        EXPECT_NE(Log.find("kept in " + Copy), std::string::npos) << Log;
        std::filesystem::remove_all(Temp);
        std::filesystem::remove_all(Os(ItemFolder(ID)));
    }
}

// An event updated twice in one transaction whose rollback cannot put the
// second update's old files back (a rename refused): that copy is kept,
// and the first update's copy still puts back the files from before both,
// rather than taking the half put-back folder for another writer's.
TEST_P(VersitAttachments, ARollbackThatCannotPutTheSecondCopyBackStillPutsTheFirstBack) {
    const std::string Temp = Os(MailSettings().TempPath.Str());
    const std::string ID = ImportEvent(Calendar, "", "Old", "old a");
    const std::map<std::string, std::string> OldFiles = FilesByName(Os(ItemFolder(ID)));
    BeginSessionTransaction(*Session);
    std::string Result;
    ImportVCalendarData(Calendar, ID,
                        CalendarOf("BEGIN:VEVENT\r\nSUMMARY:Second\r\nATTACH;ENCODING=BASE64;VALUE=BINARY;"
                                   "X-ORACLE-FILENAME=b.txt:" +
                                   Base64Encode("second b") + "\r\nEND:VEVENT\r\n"),
                        Result, "");
    ASSERT_EQ(Result, ID);
    EXPECT_EQ(ImportEvent(Calendar, ID, "Third", "third a"), ID);
    ExecSessionSQL(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
    {
        TBlockedRenames Blocked(Temp, "b.txt");
        EXPECT_FALSE(EndSessionTransaction(*Session, false));
    }
    EXPECT_EQ(FilesByName(Os(ItemFolder(ID))), OldFiles);
    // Only the second update's file that could not be put back stays aside.
    const std::map<std::string, std::string> Kept = FilesByName(Temp);
    EXPECT_EQ(Kept.count("a.txt"), 0u);
    EXPECT_EQ(Kept.count("b.txt"), 1u);
    std::filesystem::remove_all(Temp);
}

// Another writer's store between this session's backup of an event and
// its write (here: while the import reads its message parts), rows and
// files committed: this session's rollback puts back the files as that
// writer left them, not those from before it, with or without a link
// copied from another folder; an import refused after that store, having
// written nothing, leaves them too.
TEST_P(VersitAttachments, ARollbackKeepsFilesAnotherWriterStoredBeforeTheImportWrote) {
    TGWSessionRef Other = Login("jo@example.com");
    ASSERT_TRUE(Other);
    Other->User.MailBoxPath.Assign("example.com\\jo\\");
    const std::string Source = Event(Tasks, "Source");
    ASSERT_EQ(Save(Source, "linked", "linked.txt"), "linked.txt");
    const std::string Link =
        "https://mail.example.com/webdav/attachments/jo%40example.com/Tasks/" + Source + "/linked.txt";
    const struct {
        const char* Name;
        std::string Extra;
        bool Refused;
    } Cases[] = {{"parts only", "", false},
                 {"and a link", "ATTACH:" + Link + "\r\n", false},
                 {"refused", "ATTACH;ENCODING=BASE64;VALUE=BINARY;X-ORACLE-FILENAME=..:" + Base64Encode("x") + "\r\n",
                  true}};
    const std::string Message = Dir.Path() + "/message.eml";
    std::ofstream(Message) << "<part1@x> part.txt from-the-message\n";
    SetMessagePartsHook(TAnotherWriter::Parts);
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string ID = ImportEvent(Calendar, "", "Old", "old a");
        TAnotherWriter::Writer = Other.Get();
        TAnotherWriter::Group = Group;
        TAnotherWriter::Item = ID;
        TAnotherWriter::ItemPath = Os(ItemFolder(ID));
        TAnotherWriter::Left.clear();
        BeginSessionTransaction(*Session);
        std::string Result;
        ImportVCalendarData(Calendar, ID,
                            CalendarOf("BEGIN:VEVENT\r\nSUMMARY:New\r\nATTACH:cid:part1@x\r\n" + C.Extra +
                                       "END:VEVENT\r\n"),
                            Result, ";CIDFILE=" + FromOsPath(Message));
        EXPECT_EQ(Result, C.Refused ? "" : ID);
        if (!C.Refused) {
            EXPECT_EQ(File(ID, "part.txt"), "from-the-message");
            EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(ID) + "b.txt"))) << "the import replaced it";
        }
        ExecSessionSQL(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
        EXPECT_FALSE(EndSessionTransaction(*Session, false));
        EXPECT_EQ(FilesByName(Os(ItemFolder(ID))), TAnotherWriter::Left);
        EXPECT_EQ(File(ID, "b.txt"), "theirs");
        EXPECT_EQ(FilesOnDisk(Os(MailSettings().TempPath.Str())), std::vector<std::string>{});
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
    TAnotherWriter::Writer = nullptr;
}

// Another writer stores the event after this session's update wrote it,
// leaving an index byte for byte as that update wrote it (the same name,
// size, time and description) over other content: this session's rollback
// leaves their file rather than putting the old one back over it, and
// keeps the copy of the old one.
TEST_P(VersitAttachments, ARollbackLeavesAnotherWritersStoreThatLeftTheSameIndexText) {
    TGWSessionRef Other = Login("jo@example.com");
    ASSERT_TRUE(Other);
    Other->User.MailBoxPath.Assign("example.com\\jo\\");
    const std::string ID = ImportEvent(Calendar, "", "Old", "old a");
    BeginSessionTransaction(*Session);
    EXPECT_EQ(ImportEvent(Calendar, ID, "New", "mine a"), ID);
    const std::string Index = Os(ItemFolder(ID) + "~index.dat");
    const std::string Mine = testing::ReadWholeFile(Index);
    TAttachments Entries;
    LoadItemAttachments(*Session, 0, Group, ID, Entries, "");
    ASSERT_EQ(Entries.size(), 1u);
    const TAttachment& A = Entries[0];
    std::string P;
    AppendParam(P, "AttName", A.Name);
    AppendParam(P, "AttType", A.Type_);
    AppendParam(P, "AttTime", std::to_string(A.Time));
    AppendParam(P, "AttSize", std::to_string(A.Size));
    AppendParam(P, "AttDesc", A.Desc);
    AppendParam(P, "AttParams", A.Params);
    ASSERT_EQ(SaveItemAttachment(*Other, 0, Group, ID, "THEIRS", P), "a.txt");
    ASSERT_EQ(testing::ReadWholeFile(Index), Mine);
    ExecSessionSQL(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
    EXPECT_FALSE(EndSessionTransaction(*Session, false));
    EXPECT_EQ(File(ID, "a.txt"), "THEIRS");
    EXPECT_EQ(testing::ReadWholeFile(Index), Mine);
    // The same text is also what another process's rolled-back import of
    // the item leaves, putting this update's files back: the copy may be
    // the only one of the old files, so it stays, and the log names it.
    const std::string Temp = Os(MailSettings().TempPath.Str());
    EXPECT_EQ(FilesByName(Temp)["a.txt"], "old a");
    std::string Copy;
    for (const std::string& F : FilesOnDisk(Temp)) Copy = FromOsPath(std::filesystem::path(F).parent_path().string());
    std::string Log;
    for (const std::string& F : FilesOnDisk(Dir.Path() + "/logs")) Log += testing::ReadWholeFile(F);
    EXPECT_NE(Log.find("kept in " + Copy), std::string::npos) << Log;
    std::filesystem::remove_all(Temp);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Inside a caller's transaction the files of new events, an override's
// among them, stand or go with their rows: a caller's rollback, or a
// caller taking its part back, takes them along; a commit keeps them.
TEST_P(VersitAttachments, NewEventsFilesFollowTheCallersTransaction) {
    const struct {
        const char* Name;
        TEnd End;
    } Cases[] = {{"rolled back", RollBack}, {"taken back", TakeBack}, {"committed", Commit}};
    const std::string Text = CalendarOf(
        EventWithFile("UID:r1\r\nSUMMARY:Master\r\nDTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\n"
                      "RRULE:FREQ=DAILY;COUNT=3\r\n",
                      "master file") +
        EventWithFile("UID:r1\r\nSUMMARY:Moved\r\nRECURRENCE-ID:20260106T090000Z\r\n"
                      "DTSTART:20260106T110000Z\r\nDTEND:20260106T120000Z\r\n",
                      "override file"));
    const std::string GroupFolder = Os(Mailbox + "~gw\\attachments\\" + Group);
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        BeginSessionTransaction(*Session);
        const size_t Before = QueuedEntryCount(*Session);
        std::string ID;
        ImportVCalendarData(Calendar, "", Text, ID, "");
        ASSERT_FALSE(ID.empty()) << Session->LastError;
        EXPECT_EQ(File(ID, "a.txt"), "master file");
        EXPECT_EQ(FilesOnDisk(GroupFolder).size(), 4u);  // a.txt and the index of both events
        EXPECT_EQ(EndCallersTransaction(C.End, Before), C.End != RollBack);
        EXPECT_EQ(Rows("SELECT EVN_ID FROM Event").size(), C.End == Commit ? 2u : 0u);
        EXPECT_EQ(FilesOnDisk(GroupFolder).size(), C.End == Commit ? 4u : 0u);
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

// An existing event's or file's files are replaced at once, its rows at
// the commit: an import that fails after the files were written, or a
// caller's rollback or taking back, puts the old files back with the old
// rows (a file renamed by the import among them); a commit keeps the new
// ones. Nothing is left in the temporary folder.
TEST_P(VersitAttachments, AnUpdatedEventOrFileGetsItsOldFilesBackWhenItsRowsDoNotCommit) {
    std::string Files;
    ASSERT_TRUE(OpenFolder(Session->GroupSessions[0].GroupSessionID, "Files", false, Files));
    const auto FileXML = [](const std::string& Name, const std::string& Extra, const std::string& Body) {
        return "<File><name>" + Name + "</name>" + Extra + "<body enc=\"base64\">" + Base64Encode(Body) +
               "</body></File>";
    };
    const struct {
        const char* Name;
        const std::string& Entry;
        std::string Options, OldText, NewText, OldTitle, NewTitle, NewFile;
    } Kinds[] = {
        {"event", Calendar, "", CalendarOf(EventWithFile("SUMMARY:Old\r\n", "old a")),
         CalendarOf(EventWithFile("SUMMARY:New\r\nCATEGORIES:New tag\r\n", "new, longer a")), "Old", "New",
         "a.txt"},
        {"file", Files, "sif", FileXML("old.txt", "", "old a"),
         FileXML("new.txt", "<categories>File tag</categories>", "new, longer a"), "old.txt", "new.txt", "new.txt"},
    };
    const struct {
        const char* Name;
        TEnd End;
    } Cases[] = {{"failed", Fail}, {"rolled back", RollBack}, {"taken back", TakeBack}, {"committed", Commit}};
    const std::string Temp = Os(MailSettings().TempPath.Str());
    for (const auto& K : Kinds)
        for (const auto& C : Cases) {
            SCOPED_TRACE(std::string(K.Name) + ", " + C.Name);
            std::string ID;
            ImportVCalendarData(K.Entry, "", K.OldText, ID, K.Options);
            ASSERT_FALSE(ID.empty()) << Session->LastError;
            const std::map<std::string, std::string> OldFiles = ItemOnDisk(ID);
            ASSERT_EQ(OldFiles.size(), 2u);  // the file and the index

            const TTagItemHooks Old = GetTagItemHooks();
            if (C.End == Fail) RefuseTagSaves();
            BeginSessionTransaction(*Session);
            const size_t Before = QueuedEntryCount(*Session);
            std::string Result;
            ImportVCalendarData(K.Entry, ID, K.NewText, Result, K.Options);
            SetTagItemHooks(Old);
            EXPECT_EQ(Result, C.End == Fail ? "" : ID);
            if (C.End != Fail) {
                EXPECT_EQ(File(ID, K.NewFile), "new, longer a");
            }
            EXPECT_EQ(EndCallersTransaction(C.End, Before), C.End != RollBack);
            EXPECT_EQ(Rows("SELECT EvnTitle FROM Event WHERE EVN_ID = " + QuoteSQLString(ID)),
                      std::vector<std::string>{C.End == Commit ? K.NewTitle : K.OldTitle});
            if (C.End == Commit)
                EXPECT_EQ(File(ID, K.NewFile), "new, longer a");
            else
                EXPECT_EQ(ItemOnDisk(ID), OldFiles);
            EXPECT_EQ(FilesOnDisk(Temp), std::vector<std::string>{});
            EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
        }
    CloseFolder(Files);
}

// A file of a folder kept on the disk is its item's only copy: an import
// of the item whose rows do not stand (it fails after the file was written,
// or its caller rolls back or takes its part back) leaves the disk as it
// was, whether it wrote the file anew, renamed it or made it for a new
// item; a commit keeps what it wrote.
TEST_P(VersitAttachments, AFileOnTheDiskStaysAsItWasWhenItsImportDoesNotStand) {
    TTempFolder Disk;
    const std::string Files = OpenDiskFilesFolder(Disk);
    const auto FileXML = [](const std::string& Name, const std::string& Tag, const std::string& Body) {
        return "<File><name>" + Name + "</name><categories>" + Tag + "</categories><body enc=\"base64\">" +
               Base64Encode(Body) + "</body></File>";
    };
    // RowName: the name the item's row gives its file "old.txt" (a name in
    // other letters finds the same file, which keeps its own).
    const struct {
        const char* Name;
        bool Existing;
        const char* NewName;
        const char* RowName;
    } Kinds[] = {{"written anew", true, "old.txt", "old.txt"},
                 {"renamed", true, "new.txt", "old.txt"},
                 {"new item", false, "new.txt", ""},
                 {"renamed, its row naming the file in other letters", true, "new.txt", "Old.txt"}};
    const struct {
        const char* Name;
        TEnd End;
    } Cases[] = {{"failed", Fail}, {"rolled back", RollBack}, {"taken back", TakeBack}, {"committed", Commit}};
    for (const auto& K : Kinds)
        for (const auto& C : Cases) {
            SCOPED_TRACE(std::string(K.Name) + ", " + C.Name);
            std::string ID;
            if (K.Existing) {
                ImportVCalendarData(Files, "", FileXML("old.txt", "", "old body"), ID, "sif");
                ASSERT_FALSE(ID.empty()) << Session->LastError;
                std::string Renamed;
                if (std::string(K.RowName) != "old.txt")
                    ImportVCalendarData(Files, ID, FileXML(K.RowName, "", "old body"), Renamed, "sif");
                ASSERT_EQ(Renamed.empty(), std::string(K.RowName) == "old.txt") << Session->LastError;
            }
            const std::map<std::string, std::string> Before = FilesByName(Disk.Path());
            // The file is written before the tag, new to the group, whose
            // refusal fails the call.
            const TTagItemHooks Old = GetTagItemHooks();
            if (C.End == Fail) RefuseTagSaves();
            BeginSessionTransaction(*Session);
            const size_t Queued = QueuedEntryCount(*Session);
            std::string Result;
            ImportVCalendarData(Files, ID, FileXML(K.NewName, std::string("Tag of ") + K.Name, "new, longer body"),
                                Result, "sif");
            SetTagItemHooks(Old);
            EXPECT_EQ(Result.empty(), C.End == Fail) << Session->LastError;
            EXPECT_EQ(EndCallersTransaction(C.End, Queued), C.End != RollBack);
            if (C.End == Commit)
                EXPECT_EQ(FilesByName(Disk.Path()),
                          (std::map<std::string, std::string>{{K.NewName, "new, longer body"}}));
            else
                EXPECT_EQ(FilesByName(Disk.Path()), Before);
            EXPECT_EQ(FilesOnDisk(Os(MailSettings().TempPath.Str())), std::vector<std::string>{});
            ClearDiskFilesFolder(Disk);
        }
}

// A file on the disk written twice before its rows commit (two imports of
// the item inside one caller's transaction) gets back the body from before
// both when none of it stands: the second write's copy is put back first,
// and the first copy then still counts that file as its own write's.
TEST_P(VersitAttachments, AFileOnTheDiskWrittenTwiceGetsItsFirstBodyBack) {
    TTempFolder Disk;
    const std::string Files = OpenDiskFilesFolder(Disk);
    const struct {
        const char* Name;
        const char* First;
        const char* Second;
    } Kinds[] = {{"written twice", "old.txt", "old.txt"},
                 {"written, then renamed", "old.txt", "other.txt"},
                 {"renamed, then written under the old name", "new.txt", "old.txt"}};
    const struct {
        const char* Name;
        TEnd End;
    } Cases[] = {{"rolled back", RollBack}, {"taken back", TakeBack}};
    for (const auto& K : Kinds)
        for (const auto& C : Cases) {
            SCOPED_TRACE(std::string(K.Name) + ", " + C.Name);
            std::string ID;
            ImportVCalendarData(Files, "", FileItemXML("old.txt", "old body"), ID, "sif");
            ASSERT_FALSE(ID.empty()) << Session->LastError;
            BeginSessionTransaction(*Session);
            const size_t Queued = QueuedEntryCount(*Session);
            std::string Result;
            ImportVCalendarData(Files, ID, FileItemXML(K.First, "first body"), Result, "sif");
            EXPECT_EQ(Result, ID);
            ImportVCalendarData(Files, ID, FileItemXML(K.Second, "second, longer body"), Result, "sif");
            EXPECT_EQ(Result, ID);
            EXPECT_EQ(EndCallersTransaction(C.End, Queued), C.End != RollBack);
            EXPECT_EQ(FilesByName(Disk.Path()), (std::map<std::string, std::string>{{"old.txt", "old body"}}));
            EXPECT_EQ(FilesOnDisk(Os(MailSettings().TempPath.Str())), std::vector<std::string>{});
            ClearDiskFilesFolder(Disk);
        }
}

// A note of a files folder exported as a file item carries the file its
// title names as its body, as the disk has it now; a file gone from the
// disk gives an empty body, and so does a link put in its place (it could
// lead anywhere on the host).
TEST_P(VersitAttachments, AFilesFolderNoteExportsTheFileAsItsBody) {
    TTempFolder Disk, Outside;
    const std::string Files = OpenDiskFilesFolder(Disk);
    const std::filesystem::path Secret = std::filesystem::path(Outside.Path()) / "secret.txt";
    std::ofstream(Secret, std::ios::binary) << "not the folder's";
    const struct {
        const char* Name;
        const char* OnDisk;  // nullptr: the file is gone
        const char* Size;
        const char* Body;
        bool Link = false;   // the file replaced by a link to a file outside
    } Cases[] = {{"the file as written", "old body", "<size>8</size>", "old body"},
                 {"the file changed on the disk", "changed on the disk", "<size>19</size>", "changed on the disk"},
                 {"the file gone", nullptr, "<size>0</size>", ""},
                 {"the file a link out of the folder", nullptr, "<size>0</size>", "", true}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string ID;
        ImportVCalendarData(Files, "", FileItemXML("old.txt", "old body"), ID, "sif");
        ASSERT_FALSE(ID.empty()) << Session->LastError;
        const std::filesystem::path File = std::filesystem::path(Disk.Path()) / "old.txt";
        if (!C.OnDisk)
            std::filesystem::remove(File);
        else
            std::ofstream(File, std::ios::binary | std::ios::trunc) << C.OnDisk;
        if (C.Link) std::filesystem::create_symlink(Secret, File);
        std::string Text;
        EventToVersit(Files, ID, "sif", Text, {});
        EXPECT_NE(Text.find(C.Size), std::string::npos) << Text;
        const std::string Body = *C.Body ? ">" + Base64Encode(C.Body) + "</body>" : "/>";
        EXPECT_NE(Text.find("<body enc=\"base64\"" + Body), std::string::npos) << Text;
        ClearDiskFilesFolder(Disk);
    }
}

// A file on the disk renamed twice before its rows commit keeps only the
// second write's name once they commit: the first write's file goes too,
// or it would stay named by no row (and the next synchronisation of the
// folder would make it a new item). When none of it stands, the disk holds
// the file from before both, under its own name only.
TEST_P(VersitAttachments, AFileOnTheDiskRenamedTwiceInOneTransactionKeepsOneName) {
    TTempFolder Disk;
    const std::string Files = OpenDiskFilesFolder(Disk);
    const struct {
        const char* Name;
        const char* First;
        const char* Second;
    } Kinds[] = {{"renamed twice", "new.txt", "last.txt"}, {"renamed, then back", "new.txt", "old.txt"}};
    const struct {
        const char* Name;
        TEnd End;
    } Cases[] = {{"committed", Commit}, {"rolled back", RollBack}, {"taken back", TakeBack}};
    for (const auto& K : Kinds)
        for (const auto& C : Cases) {
            SCOPED_TRACE(std::string(K.Name) + ", " + C.Name);
            std::string ID;
            ImportVCalendarData(Files, "", FileItemXML("old.txt", "old body"), ID, "sif");
            ASSERT_FALSE(ID.empty()) << Session->LastError;
            BeginSessionTransaction(*Session);
            const size_t Queued = QueuedEntryCount(*Session);
            std::string Result;
            ImportVCalendarData(Files, ID, FileItemXML(K.First, "first body"), Result, "sif");
            EXPECT_EQ(Result, ID);
            ImportVCalendarData(Files, ID, FileItemXML(K.Second, "second, longer body"), Result, "sif");
            EXPECT_EQ(Result, ID);
            EXPECT_EQ(EndCallersTransaction(C.End, Queued), C.End != RollBack);
            if (C.End == Commit)
                EXPECT_EQ(FilesByName(Disk.Path()),
                          (std::map<std::string, std::string>{{K.Second, "second, longer body"}}));
            else
                EXPECT_EQ(FilesByName(Disk.Path()), (std::map<std::string, std::string>{{"old.txt", "old body"}}));
            EXPECT_EQ(FilesOnDisk(Os(MailSettings().TempPath.Str())), std::vector<std::string>{});
            ClearDiskFilesFolder(Disk);
        }
}

// A write of a file on the disk taken back, and the file written again
// before the rows commit: the commit keeps the last write's file only, and
// a rollback brings back the file from before them all, copied aside by the
// first write, not kept as a file another writer left.
TEST_P(VersitAttachments, AFileOnTheDiskWrittenAgainAfterATakenBackWriteComesBackWhole) {
    TTempFolder Disk;
    const std::string Files = OpenDiskFilesFolder(Disk);
    // The names of the kept write, the one taken back and the last one.
    const struct {
        const char* Name;
        const char* Names[3];
    } Kinds[] = {{"one name", {"old.txt", "old.txt", "old.txt"}},
                 {"renamed each time", {"new.txt", "last.txt", "third.txt"}}};
    for (const auto& K : Kinds)
        for (const bool Commit : {true, false}) {
            SCOPED_TRACE(std::string(K.Name) + (Commit ? ", committed" : ", rolled back"));
            std::string ID, Result;
            ImportVCalendarData(Files, "", FileItemXML("old.txt", "old body"), ID, "sif");
            ASSERT_FALSE(ID.empty()) << Session->LastError;
            BeginSessionTransaction(*Session);
            ImportVCalendarData(Files, ID, FileItemXML(K.Names[0], "first"), Result, "sif");
            const size_t Queued = QueuedEntryCount(*Session);
            ImportVCalendarData(Files, ID, FileItemXML(K.Names[1], "taken back"), Result, "sif");
            TakeBackQueued(*Session, Queued);
            ImportVCalendarData(Files, ID, FileItemXML(K.Names[2], "last"), Result, "sif");
            EXPECT_EQ(Result, ID);
            EXPECT_EQ(EndCallersTransaction(Commit ? VersitAttachments::Commit : RollBack, Queued), Commit);
            const std::map<std::string, std::string> Kept{{"old.txt", "old body"}}, Last{{K.Names[2], "last"}};
            EXPECT_EQ(FilesByName(Disk.Path()), Commit ? Last : Kept);
            EXPECT_EQ(FilesOnDisk(Os(MailSettings().TempPath.Str())), std::vector<std::string>{});
            ClearDiskFilesFolder(Disk);
        }
}

// A file on the disk renamed before its rows commit and then moved to a
// folder that keeps attachments elsewhere, in the same transaction: the
// move takes the file the rename wrote, not the one the committed row still
// names, so the commit leaves the item with its file and none on the disk;
// a rollback leaves the file from before both where it was.
TEST_P(VersitAttachments, AFileOnTheDiskRenamedAndMovedInOneTransactionTakesItsFileAlong) {
    TTempFolder Disk;
    const std::string Files = OpenDiskFilesFolder(Disk);
    using TFiles = std::map<std::string, std::string>;
    const struct {
        const char* Name;
        TEnd End;
        TFiles OnDisk, Moved;
    } Cases[] = {{"committed", Commit, {}, {{"new.txt", "new body"}}},
                 {"rolled back", RollBack, {{"old.txt", "old body"}}, {}}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string ID, Result;
        ImportVCalendarData(Files, "", FileItemXML("old.txt", "old body"), ID, "sif");
        ASSERT_FALSE(ID.empty()) << Session->LastError;
        BeginSessionTransaction(*Session);
        const size_t Queued = QueuedEntryCount(*Session);
        ImportVCalendarData(Files, ID, FileItemXML("new.txt", "new body"), Result, "sif");
        EXPECT_EQ(Result, ID);
        EXPECT_TRUE(MoveFolderItems(Files, ID, "Calendar", "", {}, false)) << Session->LastError;
        EXPECT_EQ(EndCallersTransaction(C.End, Queued), C.End == Commit);
        EXPECT_EQ(FilesByName(Disk.Path()), C.OnDisk);
        TFiles Moved = FilesByName(Os(ItemFolder(ID)));
        Moved.erase("~index.dat");
        EXPECT_EQ(Moved, C.Moved);
        ClearDiskFilesFolder(Disk);
    }
}

// A note of a files folder moved to a folder that keeps attachments
// elsewhere takes its file along, but not a link put in the file's place:
// in the item's attachment folder it would hand out a file from anywhere on
// the host as the item's attachment. The link stays where it was.
TEST_P(VersitAttachments, AFilesFolderNoteMovedOutLeavesALinkInItsFilesPlace) {
    TTempFolder Disk, Outside;
    const std::string Files = OpenDiskFilesFolder(Disk);
    const std::filesystem::path Secret = std::filesystem::path(Outside.Path()) / "secret.txt";
    std::ofstream(Secret, std::ios::binary) << "not the folder's";
    using TFiles = std::map<std::string, std::string>;
    const struct {
        const char* Name;
        bool Link;
        TFiles Moved;
    } Cases[] = {{"a file", false, {{"old.txt", "old body"}}}, {"a link out of the folder", true, {}}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string ID;
        ImportVCalendarData(Files, "", FileItemXML("old.txt", "old body"), ID, "sif");
        ASSERT_FALSE(ID.empty()) << Session->LastError;
        const std::filesystem::path File = std::filesystem::path(Disk.Path()) / "old.txt";
        if (C.Link) {
            std::filesystem::remove(File);
            std::filesystem::create_symlink(Secret, File);
        }
        EXPECT_TRUE(MoveFolderItems(Files, ID, "Calendar", "", {}, false)) << Session->LastError;
        TFiles Moved = FilesByName(Os(ItemFolder(ID)));
        Moved.erase("~index.dat");
        EXPECT_EQ(Moved, C.Moved);
        std::error_code Error;
        EXPECT_EQ(std::filesystem::is_symlink(File, Error), C.Link);
        std::string List;
        ASSERT_TRUE(GetAttachmentList(Calendar, ID, "", List, ""));
        EXPECT_EQ(List.find("not the folder"), std::string::npos);
        EXPECT_EQ(List.find("old.txt") != std::string::npos, !C.Link) << List;
        EXPECT_EQ(testing::ReadWholeFile(Secret.string()), "not the folder's");
        ClearDiskFilesFolder(Disk);
    }
}

// A session that goes (logged out, its last reference let go) with its
// transaction still open never commits it: what its imports wrote at once
// for rows that never were goes as a rollback takes it (a file on the disk
// written anew, renamed or made; an event's file replaced or made), and no
// copy is left behind. A transaction committed before the session goes
// keeps what it wrote.
TEST_P(VersitAttachments, FilesWrittenInATransactionGoWithASessionThatEndsInsideIt) {
    TTempFolder Disk;
    const std::string Files = OpenDiskFilesFolder(Disk);
    enum TPlace { OnTheDisk, InTheCalendar };
    const struct {
        const char* Name;
        TPlace Place;
        std::string Options, OldText, NewText;
    } Kinds[] = {
        {"a file written anew", OnTheDisk, "sif", FileItemXML("old.txt", "old body"),
         FileItemXML("old.txt", "new, longer body")},
        {"a file renamed", OnTheDisk, "sif", FileItemXML("old.txt", "old body"), FileItemXML("new.txt", "new body")},
        {"a new file", OnTheDisk, "sif", "", FileItemXML("new.txt", "new body")},
        {"an event's file replaced", InTheCalendar, "", CalendarOf(EventWithFile("SUMMARY:Old\r\n", "old a")),
         CalendarOf(EventWithFile("SUMMARY:New\r\n", "new, longer a"))},
        {"a new event's file", InTheCalendar, "", "", CalendarOf(EventWithFile("SUMMARY:New\r\n", "new a"))},
    };
    const struct {
        const char* Name;
        int32_t Levels;
        bool Committed;
    } Ends[] = {{"left open", 1, false}, {"left open two levels deep", 2, false}, {"committed first", 1, true}};
    // Every file of the disk folder and of the groupware attachments, with
    // its content.
    const auto Snapshot = [&]() {
        std::map<std::string, std::string> Out;
        for (const std::string& Root : {Disk.Path(), Os(Mailbox + "~gw")})
            for (const std::string& F : FilesOnDisk(Root)) Out[F] = testing::ReadWholeFile(F);
        return Out;
    };
    const std::string EventRows = "SELECT EVN_ID, EvnTitle FROM Event ORDER BY EVN_ID";
    const std::string Temp = Os(MailSettings().TempPath.Str());
    for (const auto& K : Kinds)
        for (const auto& E : Ends) {
            SCOPED_TRACE(std::string(K.Name) + ", " + E.Name);
            std::string ID;
            if (!K.OldText.empty()) {
                ImportVCalendarData(K.Place == OnTheDisk ? Files : Calendar, "", K.OldText, ID, K.Options);
                ASSERT_FALSE(ID.empty()) << Session->LastError;
            }
            const std::map<std::string, std::string> Before = Snapshot();
            const std::vector<std::string> RowsBefore = Rows(EventRows);
            // The write, in a session of the same user that then goes.
            TGWSessionRef Kept = std::move(Session);
            Session = Login("jo@example.com");
            ASSERT_TRUE(Session);
            Session->User.MailBoxPath.Assign("example.com\\jo\\");
            std::string Entry;
            if (K.Place == OnTheDisk)
                Entry = OpenDiskFilesFolder(Disk);
            else
                EXPECT_TRUE(OpenFolder(Session->GroupSessions[0].GroupSessionID, "Calendar", false, Entry));
            for (int32_t L = 0; L < E.Levels; ++L) BeginSessionTransaction(*Session);
            std::string Result;
            ImportVCalendarData(Entry, ID, K.NewText, Result, K.Options);
            EXPECT_FALSE(Result.empty()) << Session->LastError;
            if (E.Committed) {
                for (int32_t L = 0; L < E.Levels; ++L) {
                    EXPECT_TRUE(EndSessionTransaction(*Session, false));
                }
            }
            const std::map<std::string, std::string> Written = Snapshot();
            EXPECT_NE(Written, Before);
            EXPECT_TRUE(LogoutUser(Session->SessionID));
            Session.Reset();  // its last reference
            Session = std::move(Kept);
            EXPECT_EQ(Snapshot(), E.Committed ? Written : Before);
            if (!E.Committed) {
                EXPECT_EQ(Rows(EventRows), RowsBefore);
            }
            EXPECT_EQ(FilesOnDisk(Temp), std::vector<std::string>{});
            EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
            ClearDiskFilesFolder(Disk);
        }
}

// An item of a folder kept on the disk is its file: the item deleted, alone
// or with the folder's others, takes its file along once its row is gone
// for good. A note renamed earlier in the same transaction is on the disk
// under its new name, which goes then, not the old one its committed row
// still gives; a deletion that does not stand leaves the file from before
// both whole. A note made in the same transaction has no committed row,
// but its file is on the disk already and goes with it. Items deleted
// because their folder goes leave the disk to the folder's deletion, which
// keeps or removes the disk folder itself.
TEST_P(VersitAttachments, AFileOnTheDiskGoesWithItsItemUnderTheNameItHasThere) {
    // The deletion unit's hooks, which a folder's deletion calls.
    struct THooks {
        THooks() { InitGWEventDeletionUnit(); }
        ~THooks() { FiniGWEventDeletionUnit(); }
    } Installed;
    TTempFolder Disk;
    const std::string Files = OpenDiskFilesFolder(Disk);
    using TFiles = std::map<std::string, std::string>;
    enum TRoute { TheItem, TheFolderItems, TheFolderGoing };
    const TFiles Both{{"old.txt", "old body"}, {"other.txt", "other body"}};
    const struct {
        const char* Name;
        bool Renamed;
        TRoute Route;
        TEnd End;
        TFiles Left;
        bool Made = false;  // made in the transaction that deletes it
    } Cases[] = {
        {"deleted", false, TheItem, Commit, {{"other.txt", "other body"}}},
        {"made, then deleted", false, TheItem, Commit, {{"other.txt", "other body"}}, true},
        {"made, then deleted, rolled back", false, TheItem, RollBack, {{"other.txt", "other body"}}, true},
        {"made, then deleted with the folder's other items", false, TheFolderItems, Commit, {}, true},
        {"made, then deleted with the folder's other items, rolled back", false, TheFolderItems, RollBack,
         {{"other.txt", "other body"}}, true},
        {"renamed, then deleted", true, TheItem, Commit, {{"other.txt", "other body"}}},
        {"renamed, then deleted with the folder's other items", true, TheFolderItems, Commit, {}},
        {"renamed, then deleted, rolled back", true, TheItem, RollBack, Both},
        {"renamed, then deleted with the folder's other items, rolled back", true, TheFolderItems, RollBack, Both},
        {"renamed, then deleted, taken back", true, TheItem, TakeBack, Both},
        {"renamed, then deleted as its folder goes", true, TheFolderGoing, Commit,
         {{"new.txt", "new body"}, {"other.txt", "other body"}}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string ID, Other, Result;
        if (!C.Made) ImportVCalendarData(Files, "", FileItemXML("old.txt", "old body"), ID, "sif");
        ImportVCalendarData(Files, "", FileItemXML("other.txt", "other body"), Other, "sif");
        BeginSessionTransaction(*Session);
        const size_t Queued = QueuedEntryCount(*Session);
        if (C.Made) ImportVCalendarData(Files, "", FileItemXML("old.txt", "old body"), ID, "sif");
        ASSERT_FALSE(ID.empty() || Other.empty()) << Session->LastError;
        if (C.Renamed) {
            ImportVCalendarData(Files, ID, FileItemXML("new.txt", "new body"), Result, "sif");
            EXPECT_EQ(Result, ID);
        }
        bool Deleted = false;
        if (C.Route == TheItem) Deleted = DeleteEventItem(Files, ID, false, "");
        if (C.Route == TheFolderItems) Deleted = DeleteEvent(Files, "", false, "");
        if (C.Route == TheFolderGoing) {
            const TFolderItemHooks Hooks = GetFolderItemHooks();
            ASSERT_NE(Hooks.DeleteItems, nullptr);
            Deleted = Hooks.DeleteItems(*Session, IndexOf(Files));
        }
        EXPECT_TRUE(Deleted) << Session->LastError;
        EXPECT_EQ(EndCallersTransaction(C.End, Queued), C.End != RollBack);
        EXPECT_EQ(Rows("SELECT EVN_ID FROM Event").empty(), C.Route != TheItem && C.End == Commit);
        EXPECT_EQ(FilesByName(Disk.Path()), C.Left);
        EXPECT_EQ(FilesOnDisk(Os(MailSettings().TempPath.Str())), std::vector<std::string>{});
        ClearDiskFilesFolder(Disk);
    }
}

// A deleted item of a folder kept on the disk takes along only the file it
// named when it was deleted: a file of its name written anew before the
// rows are gone (a new item of the name later in the same transaction, or
// another writer meanwhile) is no longer its file, and a file named as it
// was only in another letter case is another item's.
TEST_P(VersitAttachments, ADeletedItemOnTheDiskLeavesFilesThatAreNotItsOwn) {
    TTempFolder Disk;
    const std::string Files = OpenDiskFilesFolder(Disk);
    const std::string D = Disk.Path() + "/";
    using TFiles = std::map<std::string, std::string>;
    enum TMeanwhile { NewItemOfTheName, AnotherWriter, OnlyACaseTwin };
    const struct {
        const char* Name;
        TMeanwhile Meanwhile;
        TFiles Left;
    } Cases[] = {
        {"a new item of the name in the same transaction", NewItemOfTheName, {{"a.txt", "new body"}}},
        {"the file written anew by another writer", AnotherWriter, {{"a.txt", "their body"}}},
        {"its file gone, another item's in another case", OnlyACaseTwin, {{"A.txt", "twin body"}}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string ID, Twin, NewID;
        ImportVCalendarData(Files, "", FileItemXML("a.txt", "a body"), ID, "sif");
        ASSERT_FALSE(ID.empty()) << Session->LastError;
        if (C.Meanwhile == OnlyACaseTwin) {
            ImportVCalendarData(Files, "", FileItemXML("b.txt", "twin body"), Twin, "sif");
            ASSERT_FALSE(Twin.empty()) << Session->LastError;
            std::filesystem::rename(D + "b.txt", D + "A.txt");
            Exec("UPDATE Event SET EvnTitle = 'A.txt', EvnLocation = 'A.txt' WHERE EVN_ID = " + QuoteSQLString(Twin));
            std::filesystem::remove(D + "a.txt");
        }
        BeginSessionTransaction(*Session);
        EXPECT_TRUE(DeleteEventItem(Files, ID, false, "")) << Session->LastError;
        if (C.Meanwhile == NewItemOfTheName) {
            ImportVCalendarData(Files, "", FileItemXML("a.txt", "new body"), NewID, "sif");
            EXPECT_FALSE(NewID.empty()) << Session->LastError;
        }
        if (C.Meanwhile == AnotherWriter) {
            std::filesystem::remove(D + "a.txt");
            std::ofstream(D + "a.txt", std::ios::binary) << "their body";
        }
        EXPECT_TRUE(EndSessionTransaction(*Session, false));
        EXPECT_EQ(Rows("SELECT EVN_ID FROM Event WHERE EVN_ID = " + QuoteSQLString(ID)), std::vector<std::string>{});
        EXPECT_EQ(FilesByName(Disk.Path()), C.Left);
        ClearDiskFilesFolder(Disk);
    }
}

// An event updated twice before its rows commit, by two calls inside a
// caller's transaction or by one call whose text holds two objects for
// it: when none of it commits, the files are those from before the first
// update, not those the second update replaced.
TEST_P(VersitAttachments, AnEventUpdatedTwiceGetsItsFirstFilesBack) {
    const struct {
        const char* Name;
        bool OneCall;
        TEnd End;
    } Cases[] = {// First: the tag is new, so storing it is tried and fails.
                 {"one call, second object failed", true, Fail},
                 {"two calls, rolled back", false, RollBack},
                 {"two calls, taken back", false, TakeBack},
                 {"one call, rolled back", true, RollBack},
                 {"one call, taken back", true, TakeBack}};
    const std::string Second = EventWithFile("SUMMARY:Second\r\n", "second");
    const std::string Third = EventWithFile("SUMMARY:Third\r\nCATEGORIES:Third tag\r\n", "third, longer");
    const std::string Temp = Os(MailSettings().TempPath.Str());
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string ID;
        ImportVCalendarData(Calendar, "", CalendarOf(EventWithFile("SUMMARY:First\r\n", "first")), ID, "");
        ASSERT_FALSE(ID.empty()) << Session->LastError;
        const std::map<std::string, std::string> OldFiles = ItemOnDisk(ID);
        const TTagItemHooks Old = GetTagItemHooks();
        if (C.End == Fail) RefuseTagSaves();
        BeginSessionTransaction(*Session);
        const size_t Before = QueuedEntryCount(*Session);
        std::string Result;
        if (C.OneCall) {
            ImportVCalendarData(Calendar, ID, CalendarOf(Second + Third), Result, "");
        } else {
            ImportVCalendarData(Calendar, ID, CalendarOf(Second), Result, "");
            EXPECT_EQ(Result, ID);
            ImportVCalendarData(Calendar, ID, CalendarOf(Third), Result, "");
        }
        SetTagItemHooks(Old);
        EXPECT_EQ(Result, C.End == Fail ? "" : ID);
        if (C.End != Fail) {
            EXPECT_EQ(File(ID, "a.txt"), "third, longer");
        }
        EXPECT_EQ(EndCallersTransaction(C.End, Before), C.End != RollBack);
        EXPECT_EQ(Rows("SELECT EvnTitle FROM Event WHERE EVN_ID = " + QuoteSQLString(ID)),
                  std::vector<std::string>{"First"});
        EXPECT_EQ(File(ID, "a.txt"), "first");
        EXPECT_EQ(ItemOnDisk(ID), OldFiles);
        EXPECT_EQ(FilesOnDisk(Temp), std::vector<std::string>{});
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

// An event that had no files gets some by an update whose rows do not
// commit: it is left without files again, and no folder is left for it.
TEST_P(VersitAttachments, AnEventWithoutFilesHasNoneAfterAnUpdateThatDoesNotCommit) {
    const struct {
        const char* Name;
        TEnd End;
    } Cases[] = {{"rolled back", RollBack}, {"taken back", TakeBack}};
    const std::string Temp = Os(MailSettings().TempPath.Str());
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::string ID;
        ImportVCalendarData(Calendar, "", CalendarOf("BEGIN:VEVENT\r\nSUMMARY:Plain\r\nEND:VEVENT\r\n"), ID, "");
        ASSERT_FALSE(ID.empty()) << Session->LastError;
        ASSERT_EQ(ItemOnDisk(ID).size(), 0u);
        BeginSessionTransaction(*Session);
        const size_t Before = QueuedEntryCount(*Session);
        std::string Result;
        ImportVCalendarData(Calendar, ID, CalendarOf(EventWithFile("SUMMARY:With file\r\n", "data")), Result, "");
        EXPECT_EQ(Result, ID);
        EXPECT_EQ(File(ID, "a.txt"), "data");
        EXPECT_EQ(EndCallersTransaction(C.End, Before), C.End != RollBack);
        EXPECT_EQ(ItemOnDisk(ID).size(), 0u);
        EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(ID))));
        EXPECT_EQ(FilesOnDisk(Temp), std::vector<std::string>{});
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

// Only an import that updates an item replaces that item's files; one
// that makes an item, though its card or event names the UID of a stored
// one, leaves the stored one's files alone. Contacts and events, updated
// by the id given or by the UID matched, or made anew beside the first.
TEST_P(VersitAttachments, AnImportReplacesTheFilesOfTheItemItUpdatesOnly) {
    const auto Attach = [](const std::string& Name, const std::string& Data) {
        return "ATTACH;ENCODING=BASE64;VALUE=BINARY;X-ORACLE-FILENAME=" + Name + ":" + Base64Encode(Data) + "\r\n";
    };
    const auto CardText = [&](const std::string& UID, const std::string& Files) {
        return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + UID + "\r\nFN:Ann Lee\r\n" + Files + "END:VCARD\r\n";
    };
    const auto EventText = [&](const std::string& UID, const std::string& Files) {
        return CalendarOf("BEGIN:VEVENT\r\nUID:" + UID + "\r\nSUMMARY:S\r\n" + Files + "END:VEVENT\r\n");
    };
    const auto Import = [&](bool Contact, const std::string& ID, const std::string& Text,
                            const std::string& Options) {
        if (Contact) return AddVCard(Contacts, Text, ID, Options);
        std::string Result;
        ImportVCalendarData(Calendar, ID, Text, Result, Options);
        return Result;
    };
    // The item's files as "name=content", the index left out.
    const auto Files = [&](const std::string& ID) {
        std::vector<std::string> Out;
        for (const std::string& Line : Stored(ID)) {
            const std::string Name = Line.substr(0, Line.find('|'));
            Out.push_back(Name + "=" + File(ID, Name));
        }
        return Out;
    };
    enum TRoad { GivenID, MatchedUID, NewItem };
    const struct {
        const char* Name;
        bool Contact;
        TRoad Road;
    } Cases[] = {{"contact, id given", true, GivenID},   {"contact, UID matched", true, MatchedUID},
                 {"contact, made anew", true, NewItem},  {"event, id given", false, GivenID},
                 {"event, UID matched", false, MatchedUID}, {"event, made anew", false, NewItem}};
    const std::vector<std::string> Old{"a.txt=old a", "b.txt=old b"};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        // A UID of its own: no item of an earlier case is matched.
        const std::string UID = "uid-" + std::to_string(&C - Cases);
        const auto Text = [&](const std::string& F) { return C.Contact ? CardText(UID, F) : EventText(UID, F); };
        // ";MATCHUID" stores the UID with the first item.
        const std::string ID = Import(C.Contact, "", Text(Attach("a.txt", "old a") + Attach("b.txt", "old b")),
                                      ";MATCHUID");
        ASSERT_FALSE(ID.empty()) << Session->LastError;
        ASSERT_EQ(Files(ID), Old);
        const std::string Result = Import(C.Contact, C.Road == GivenID ? ID : "", Text(Attach("a.txt", "new a")),
                                          C.Road == MatchedUID ? ";MATCHUID" : "");
        ASSERT_FALSE(Result.empty()) << Session->LastError;
        if (C.Road == NewItem) {
            EXPECT_NE(Result, ID);
            EXPECT_EQ(Files(ID), Old);
            EXPECT_EQ(Files(Result), std::vector<std::string>{"a.txt=new a"});
        } else {
            EXPECT_EQ(Result, ID);
            EXPECT_EQ(Files(ID), std::vector<std::string>{"a.txt=new a"});
        }
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, VersitAttachments,
                         ::testing::Values(testing::TGWBackend::SQLite, testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

}  // namespace
}  // namespace corvane
