/*
 * Carries notes between TvNote and three kinds of text: vNote, the notes XML of ActiveSync and SIF
 * clients, and the "File" XML. The readers parse into a TXMLObject, take its first element and
 * copy child values into the note; the writers build such a tree and serialise it through
 * UTF8DocumentXML. Option bits decide the element names, so an ActiveSync note can leave as a
 * notes item, an all-day event or a task. The only shared state is an atomic function pointer that
 * can replace the clock.
 */
#include "versit/VersitConvertNotes.h"

#include <atomic>

#include "lib/Base64.h"
#include "lib/XMLUnit.h"
#include "platform/DateTime.h"
#include "versit/VersitConvertUnit.h"
#include "versit/VersitValues.h"

namespace corvane {

namespace {

std::atomic<TVersitTodayFn> TodayFn{nullptr};

// The pointer is loaded once into a local, so the test and the call use the same value even if
// another thread replaces it in between.
TDateTime Today() {
    const TVersitTodayFn Fn = TodayFn.load();
    return Fn ? Fn() : Date();
}

constexpr const char* EventLocation = "X-EVENT-LOCATION";

std::string FirstX(const TvNote& Note, const std::string& Name) {
    const int32_t I = Note.FindX(Name);
    return I < 0 ? std::string() : Note.X[static_cast<size_t>(I)].Value;
}

std::string VersitUTC(TDateTime Value) { return FormatVersitDateTime(1, tfUTC, nullptr, Value); }

}  // namespace

void SetVersitTodayForTesting(TVersitTodayFn Fn) { TodayFn.store(Fn); }

TDateTime VersitNow() {
    const TVersitTodayFn Fn = TodayFn.load();
    return Fn ? Fn() : Now();
}

void NoteTextToVNote(std::string_view Text, std::string& Result) {
    TvNote Note;
    Note.Body = std::string(Text);
    Result = Note.GetVersit(true);
}

// Given a note, this merges: the body changes only if the XML has a Body or CompressedRTF element,
// while categories and sensitivity are overwritten regardless, so a missing Categories element
// empties the list.
void NotesXMLToVNote(std::string_view XMLText, bool IsEAS, int32_t Options, std::string& Result, TvNote* Note) {
    Result.clear();
    TXMLObject Doc;
    Doc.ParseXML(XMLText);
    const TXMLObject* Node = FirstElement(Doc);
    if (!Node) return;
    std::unique_ptr<TvNote> Own;
    const bool IsNew = Note == nullptr;
    if (IsNew) {
        Own = std::make_unique<TvNote>();
        Note = Own.get();
    }
    TvNote& N = *Note;
    if (Node->Child("Body") || Node->Child("CompressedRTF")) {
        const TXMLObject* BodyNode = Node;
        // With this option Body is a container with Type and Data children, so ReadEASBody must
        // start from it; otherwise Body is itself a text child of the item.
        if (IsEAS && (Options & EASOptionAirSyncBody))
            if (const TXMLObject* B = Node->Child("Body")) BodyNode = B;
        N.Body = ReadEASBody(*BodyNode);
    }
    N.Categories = ReadXMLCategories(*Node, "Categories", IsEAS);
    N.Class_ = EASSensitivityToClass(Node->ChildValue("Sensitivity"));
    // With the extended option an existing note keeps its summary, whatever Subject says.
    if (IsNew || !(Options & EASOptionExtended)) N.Summary = Node->ChildValue("Subject");
    if (IsEAS && (Options & EASOptionNoteAsTask) && IsNew && !N.Summary.empty() && N.Summary[0] == '~')
        N.Summary.erase(0, 1);
    // VNoteToNotesXML writes the location with a leading "~", so "~Office" comes back as "Office".
    // A lone "~", written for a note without the attribute, becomes empty here and leaves the list
    // as it is.
    if (IsEAS && (Options & EASOptionNoteAsEvent)) {
        std::string Location = Node->ChildValue("Location");
        if (!Location.empty() && Location[0] == '~') Location.erase(0, 1);
        if (!Location.empty()) {
            const int32_t I = N.FindX(EventLocation);
            if (I >= 0)
                N.X[static_cast<size_t>(I)].Value = Location;
            else
                AddVersitAttributeToList(N.X, EventLocation, Location, {}, {}, veNone);
        }
    }
    Result = N.GetVersit(true);
}

// Prefix settles the names of the common elements at the end. It stays empty for SIF and for the
// extended option, which also skip the block of event, task or note elements.
void VNoteToNotesXML(TvNote& Note, bool IsEAS, int32_t Options, std::string& Result) {
    TXMLObject Doc;
    TXMLObject* Root = Doc.AddChild(IsEAS ? "ApplicationData" : "note");
    std::string Prefix;
    if (IsEAS && !(Options & EASOptionExtended)) {
        if (Options & EASOptionNoteAsEvent) {
            TDateTime Start = Today();
            if (Options & EASOptionNoteYearAhead) Start += 365;
            // EASForm is false here, so WriteEASCalendarDate goes straight to FormatVersitDateTime
            // and its ToUTC argument has no effect.
            auto Date = [](TDateTime V) { return WriteEASCalendarDate(true, tfUTC, nullptr, true, false, V); };
            Root->AddChild("Cal:AllDayEvent", "1");
            Root->AddChild("Cal:BusyStatus", "1");
            Root->AddChild("Cal:DTStamp", Date(Note.Modified));
            Root->AddChild("Cal:Start", Date(Start));
            // The end is the start of the following day: an event on the 5th runs from the 5th to
            // the 6th.
            Root->AddChild("Cal:End", Date(Start + 1));
            Root->AddChild("Cal:Location", "~" + FirstX(Note, EventLocation));
            Root->AddChild("Cal:MeetingStatus", "0");
            std::string UID = Note.UID;
            if (UID.size() > 64 && !(Options & EASOptionAirSyncBody)) UID.resize(64);
            Root->AddChild("Cal:UID", UID);
            Prefix = "Cal:";
        } else if (Options & EASOptionNoteAsTask) {
            Root->AddChild("Tasks:Complete", "0");
            Root->AddChild("Tasks:Importance", "1");
            Root->AddChild("Tasks:ReminderSet", "0");
            Prefix = "Tasks:";
        } else {
            Prefix = "Notes:";
            Root->AddChild("Notes:MessageClass", "IPM.StickyNote");
            Root->AddChild("Notes:LastModifiedDate", VersitUTC(Note.Modified));
        }
    }
    // In this form an empty body writes no element at all; the other form writes an empty one.
    if (Options & EASOptionAirSyncBody) {
        if (!Note.Body.empty()) {
            TXMLObject* B = Root->AddChild("AirSyncBase:Body");
            B->AddChild("Type", "1");
            B->AddChild("Data", Note.Body);
            Root->AddChild("AirSyncBase:NativeBodyType", "1");
        }
    } else {
        Root->AddChild(Prefix + "Body", Note.Body);
    }
    WriteXMLCategories(*Root, Prefix + "Categories", Note.Categories, IsEAS);
    // Only the notes item goes without Sensitivity; events, tasks, SIF and the extended form carry
    // it.
    if (Prefix != "Notes:") Root->AddChild(Prefix + "Sensitivity", EASSensitivityText(Note.Class_, false));
    Root->AddChild(Prefix + "Subject", Note.Summary);
    Result = UTF8DocumentXML(Doc);
    // SIFCleanup undoes escapes in finished markup, so it has to come after serialisation.
    if (!IsEAS) Result = SIFCleanup(Result);
}

std::unique_ptr<TvNote> FileNoteXMLToVersit(std::string_view XMLText) {
    auto Note = std::make_unique<TvNote>();
    TXMLObject Doc;
    Doc.ParseXML(XMLText);
    const TXMLObject* Node = FirstElement(Doc);
    if (!Node) return Note;
    Note->Class_ = EASSensitivityToClass(Node->ChildValue("sensitivity"));
    Note->Created = ParseVersitDateTime(Node->ChildValue("created"), 1);
    Note->Modified = ParseVersitDateTime(Node->ChildValue("modified"), 1);
    Note->Summary = Node->ChildValue("name");
    Note->Description = Node->ChildValue("description");
    Note->Categories = Node->ChildValue("categories");
    // Temp holds the content type between this reader and VersitToFileNoteXML, which writes the
    // element only when Temp is not empty.
    Note->Temp = Node->ChildValue("contenttype");
    if (const TXMLObject* Body = Node->Child("body"))
        Note->Body = Body->Attribute("enc") == "base64" ? Base64Decode(Body->Value()) : Body->Value();
    return Note;
}

void VersitToFileNoteXML(const TvNote& Note, int32_t Options, std::string& Result) {
    TXMLObject Doc;
    TXMLObject* File = Doc.AddChild("File");
    File->AddChild("sensitivity", EASSensitivityText(Note.Class_, false));
    File->AddChild("name", Note.Summary);
    File->AddChild("created", VersitUTC(Note.Created));
    File->AddChild("modified", VersitUTC(Note.Modified));
    // This counts the bytes of the raw body, not of the encoded text: a body of 3 bytes gives 3,
    // though its Base64 takes 4 characters.
    File->AddChild("size", std::to_string(Note.Body.size()));
    File->AddChild("description", Note.Description);
    File->AddChild("categories", Note.Categories);
    if (!Note.Temp.empty()) File->AddChild("contenttype", Note.Temp);
    if (Options & EASOptionWebFolderFile) {
        File->AddChild("body", Note.URL)->AddAttribute("enc", "webdav");
    } else {
        File->AddChild("body", Base64Encode(Note.Body))->AddAttribute("enc", "base64");
    }
    Result = UTF8DocumentXML(Doc);
}

void DetectXMLRootFormat(std::string& XMLText, std::string& Result, bool NamespaceMode) {
    Result.clear();
    if (XMLText.empty() || XMLText[0] != '<') return;
    // Only a section that wraps the whole document is unwrapped: a CDATA
    // section inside an element (a note's body) is content, and deleting
    // its marker would turn that content into elements.
    if (XMLText.compare(0, 9, "<![CDATA[") == 0) XMLText.erase(0, 9);
    TXMLObject Doc;
    Doc.ParseXML(XMLText);
    const TXMLObject* Node = FirstElement(Doc);
    if (!Node) return;
    if (!NamespaceMode) {
        Result = Node->XMLTagName;
        return;
    }
    // AirSyncBase elements do not tell the kind of item, so the search goes on past them:
    // AirSyncBase:Body followed by Notes:Subject gives "Notes:". If nothing else follows, the
    // result stays "AirSyncBase:".
    for (const auto& C : Node->Children) {
        const size_t Colon = C->XMLTagName.find(':');
        Result = Colon != std::string::npos ? C->XMLTagName.substr(0, Colon + 1) : C->Attribute("xmlns");
        if (Result != "AirSyncBase:") break;
    }
}

}  // namespace corvane
