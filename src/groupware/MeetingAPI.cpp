#include "groupware/MeetingAPI.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>

#include "accounts/AddressPaths.h"
#include "groupware/GWEvents.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/Mikogo.h"
#include "lib/CRC32Unit.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/ThreadTools.h"
#include "lib/URLCoding.h"
#include "lib/XMLUnit.h"
#include "mail/SessionUnit.h"
#include "net/DNSUnit.h"
#include "net/DigestUnit.h"
#include "net/HTTPUnit.h"
#include "net/WinsockExtras.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerLocalization.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

std::mutex MtgConfigLock;
TMeetingConfig MtgSettings;

// The text table; 124 and 125 have no text of their own.
const char* const MtgErrorTexts[] = {
    "missing account",
    "invalid meeting info",
    "not authenticated",
    "invalid meeting id",
    "save error",
    "wait failure",
    "wait timeout",
    "could not authenticate",
    "invalid sessionid",
    "not sufficient access mode",
    "service disabled",
    "parse error",
    "only organizer can perform this action",
    "error response from Mikogo",
    "error stopping on Mikogo",
    "empty response from Mikogo server",
    "invalid xml returned from Mikogo",
    "this command does not support remote calls",
    "timeout in comunication with remote server",
    "could not connect to the remote server",
    "remote server disconnected",
    "Error in communication with remote server",
    "Error in quering List of meetings",
    "",
    "",
    "only supersuser can do this operation",
    "meeting not started",
    "invalid eventid",
    "recording file not found",
    "error in comunication with VOIP server",
    "there are no participants",
    "special permissions required",
    "organizer is missing",
    "gw problem during recording",
    "VOIP server not properly configured",
    "Could not start desktop session",
    "terminator sign",
};

std::string MtgBare(std::string_view Address) { return ExtractEmailAddress(Address); }

uint32_t MtgUnixNow() { return DateTimeToUnixTime(Now()); }

std::string MtgParam(std::string_view Params, std::string_view Name) {
    return URLDecode(ParamPairValue(Params, Name));
}

void MtgPair(std::string& Out, std::string_view Name, std::string_view Value) {
    Out += Name;
    Out += URLEncode(Value);
    Out += '&';
}

// Set by the tests only (SetMeetingStoreHooksForTesting).
std::atomic<void (*)()> MtgStoreWaitHook{nullptr};
std::atomic<void (*)()> MtgChangeHook{nullptr};

// Whether another holds the store's locks now; only asked for the tests.
bool MtgStoreHeldElsewhere() {
    if (TCriticalSection* cs = NamedLockSection(17)) {
        if (!cs->TryEnter()) return true;
        cs->Leave();
    }
    return FileExistsByName(GetConfigPath() + "conferences.lock", false);
}

// The store's locks: named lock 17 for the threads of this process, a lock
// file beside the store for the other processes that write it (each one's
// lock 17 alone would let two processes lose each other's changes).
class TStoreLock {
public:
    explicit TStoreLock(std::string_view Tag) : FNamed(17, Tag), FFiles(GetConfigPath(), "conferences.lock") {
        FHeld = FFiles.Enter(/*Wait=*/true);
    }
    ~TStoreLock() {
        if (FHeld) FFiles.Leave();
    }
    bool Held() const { return FHeld; }

private:
    // Before the locks are waited for: tells the tests' hook that this
    // thread finds them held.
    struct TWaitNote {
        TWaitNote() {
            if (void (*hook)() = MtgStoreWaitHook.load())
                if (MtgStoreHeldElsewhere()) hook();
        }
    } FWaitNote;
    TNamedLockGuard FNamed;
    TDirectoryLock FFiles;
    bool FHeld = false;
};

// Whether the tree below Root is nested deeper than Limit levels (walked
// without recursion: the tree may be that deep).
bool MtgNestedDeeper(const TXMLObject& Root, size_t Limit) {
    std::vector<std::pair<const TXMLObject*, size_t>> open{{&Root, 0}};
    while (!open.empty()) {
        const auto [node, depth] = open.back();
        open.pop_back();
        if (depth > Limit) return true;
        for (const auto& c : node->Children)
            if (c) open.emplace_back(c.get(), depth + 1);
    }
    return false;
}

// Reads the store into Doc; Root is its "xml" element (made when the file
// is missing or blank). False when the file exists but does not read as a
// whole "xml" document: it is then never written over, as that would lose
// every meeting in it.
bool MtgReadStore(TXMLObject& Doc, TXMLObject*& Root) {
    Root = nullptr;
    const std::string path = TMeetingRequest::StorePath();
    std::string text;
    bool incomplete = false;
    const bool exists = FileExistsByName(path, false);
    if (exists) LoadFileToString(path, false, false, /*StripBOM=*/true, &incomplete, text);
    if (exists && incomplete) {
        TMeetingRequest::DoLog({}, "conferences.xml could not be read");
        return false;
    }
    if (Trim(text).empty()) {
        Root = Doc.AddChild("xml");
        return true;
    }
    Doc.ParseXML(text);
    // Only the first root would be written back: a store with a second one
    // counts as unreadable too, or the meetings in that one would be lost.
    int32_t roots = 0;
    for (const auto& c : Doc.Children)
        if (c && !c->XMLTagName.empty() && roots++ == 0) Root = c.get();
    // A meeting is three levels deep ("event", "mikogo", a field); a store
    // nested far deeper is no store of ours, and writing it back indented
    // would take time and memory by the square of its depth.
    if (!Doc.Complete() || !Root || Root->XMLTagName != "xml" || roots > 1 || MtgNestedDeeper(*Root, 64)) {
        Root = nullptr;
        TMeetingRequest::DoLog({}, "conferences.xml is not a meeting store; nothing written");
        return false;
    }
    return true;
}

int32_t MtgFindEvent(const TXMLObject& Root, std::string_view ID) {
    for (size_t i = 0; i < Root.Children.size(); ++i) {
        const TXMLObject* c = Root.Children[i].get();
        if (c && c->XMLTagName == "event" && c->ChildValue("id") == ID) return static_cast<int32_t>(i);
    }
    return -1;
}

bool MtgSaveStore(const TXMLObject& Root) {
    const std::string path = TMeetingRequest::StorePath();
    TFileTime previous = 0;
    const bool existed = GetFileLastWriteTime(path, false, previous);
    const TSafeWriteResult saved = SaveStringToFileSafely(Root.XML(/*Format=*/true, /*ID=*/true), path, false);
    if (saved == TSafeWriteResult::Failed) {
        TMeetingRequest::DoLog({}, "conferences.xml could not be saved");
        return false;
    }
    // The conference service notices a change by the file's time: it always
    // moves on, also for two saves in one second.
    SetFileLastWriteTime(path, false, existed ? previous + 4 * 10000000ull : GetSystemTimeAsFileTime());
    std::string answer;
    CallMeetingIMService("SIPMetingReloadConfig", {}, {}, {}, answer);
    return true;
}

// Stops a meeting the check found idle. The questions behind that finding
// take time (the services may each take seconds), and writing back the
// record read before them would undo what changed meanwhile (a new title,
// a reservation's key) or bring back a deleted meeting; so the stored
// record is read again and stopped under the store's locks, and left as it
// is when it no longer is that started meeting.
bool MtgStopChecked(const TMeetingItem& Checked) {
    try {
        TStoreLock lock("MeetingAPI_check");
        if (!lock.Held()) return false;
        TXMLObject doc;
        TXMLObject* root = nullptr;
        if (!MtgReadStore(doc, root)) return false;
        const int32_t found = MtgFindEvent(*root, Checked.ID);
        if (found < 0) return false;
        TMikogo stored;
        stored.LoadFromXML(*root->Children[static_cast<size_t>(found)], true);
        if (!stored.Started || stored.StartTime != Checked.StartTime) return false;
        int32_t err = 0;
        if (!stored.StopMeeting(err)) return false;
        stored.SaveToXML(*root->AddChild("event"));
        root->Children[static_cast<size_t>(found)] = std::move(root->Children.back());
        root->Children.pop_back();
        return MtgSaveStore(*root);
    } catch (const std::exception& e) {
        TMeetingRequest::DoLog(Checked.ID, std::string("conferences.xml: ") + e.what());
    }
    return false;
}

std::atomic<bool> MtgCheckRunning{false};
std::atomic<uint32_t> MtgCheckThreadsDone{0};

class TMeetingCheckThread : public TSafeThread {
public:
    TMeetingCheckThread() : TSafeThread(false) { SetFreeOnTerminate(true); }

protected:
    void Execute() override {
        ThreadLock(0, "meetingAPI_803");
        const bool busy = MtgCheckRunning;
        if (!busy) MtgCheckRunning = true;
        ThreadUnlock(0);
        if (!busy) {
            try {
                TMeetingRequest::CheckStartedMeetings();
            } catch (...) {
            }
            ThreadLock(0, "meetingAPI_803");
            MtgCheckRunning = false;
            ThreadUnlock(0);
        }
        ++MtgCheckThreadsDone;
    }
};

// The events keep the meeting's "id" parameter as it came, still
// percent-encoded ("123456781%40host"); read as it is, that id is never
// found again and the meeting could be neither changed nor deleted.
std::string MtgEventMeetingID(std::string_view MeetingID) { return URLDecode(MeetingID, /*KeepPlus=*/true); }

std::string SaveMeetingHook(TGWSessionObject& Session, std::string_view Request, std::string_view MeetingID,
                            int32_t& Error) {
    return SaveEventMeeting(Session, Request, MtgEventMeetingID(MeetingID), Error);
}

bool DeleteMeetingHook(TGWSessionObject& Session, std::string_view MeetingID, int32_t& Error) {
    return DeleteEventMeeting(Session, MtgEventMeetingID(MeetingID), Error);
}

bool MeetingsOnHook() { return GetMeetingConfig().Enabled; }

std::string MeetingHostHook(std::string_view MeetingID) {
    std::string id(MeetingID), host;
    TMeetingItem::SplitId(id, host);
    return host;
}

} // namespace

std::string MeetingErrorText(int32_t Code) {
    const int32_t index = Code - 101;
    if (index < 0 || index >= static_cast<int32_t>(std::size(MtgErrorTexts)) - 1) return {};
    return MtgErrorTexts[index];
}

void SetMeetingConfig(const TMeetingConfig& NewConfig) {
    std::lock_guard<std::mutex> g(MtgConfigLock);
    MtgSettings = NewConfig;
}

TMeetingConfig GetMeetingConfig() {
    std::lock_guard<std::mutex> g(MtgConfigLock);
    return MtgSettings;
}

char MeetingCheckDigit(std::string_view Digits) { return static_cast<char>('0' + CRC32String(Digits) % 10); }

std::string NewMeetingID() {
    std::string name;
    GetUniqueFileName({}, {}, /*SkipFolderCheck=*/true, {}, name);
    std::string digits = LowerCase(MD5String(name, /*Hex=*/true)).substr(0, 8);
    for (char& c : digits)
        if (c >= 'a' && c <= 'f') c = static_cast<char>('0' + (c - 'a'));
    if (!digits.empty() && digits[0] == '0') digits[0] = '1';
    return digits + MeetingCheckDigit(digits);
}

std::string MeetingTimeStamp() { return FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()); }

bool CallMeetingIMService(std::string_view Command, std::string_view MeetingID, std::string_view Text1,
                          std::string_view Text2, std::string& Answer) {
    Answer.clear();
    return CallIMService(Answer, Command, MeetingID, Text1, Text2, {}, GetMeetingConfig().IMTimeoutMs);
}

// ---- TMeetingItem ---------------------------------------------------------------------------

void TMeetingItem::Log(std::string_view Text) const { TMeetingRequest::DoLog(ID, Text); }

void TMeetingItem::SaveToXML(TXMLObject& Element) const {
    Element.AddChild("type", Type_);
    Element.AddChild("id", ID);
    Element.AddChild("eventid", EventID);
    Element.AddChild("last-mod", Modified);
    Element.AddChild("created", Created);
    Element.AddChild("dtstart", DTStart);
    Element.AddChild("dtend", DTEnd);
    Element.AddChild("createdby", CreatedBy);
    Element.AddChild("organizer", MtgBare(Organizer));
    Element.AddChild("summary", Summary);
    Element.AddChild("desktop", Desktop);
    Element.AddChild("started", Started ? "1" : "0");
    Element.AddChild("starttime", std::to_string(StartTime));
}

void TMeetingItem::LoadFromXML(const TXMLObject& Element, bool Full) {
    Type_ = Element.ChildValue("type");
    DTStart = Element.ChildValue("dtstart");
    DTEnd = Element.ChildValue("dtend");
    Organizer = MtgBare(Element.ChildValue("organizer"));
    Summary = Element.ChildValue("summary");
    Desktop = Element.ChildValue("desktop");
    if (!Full) return;
    ID = Element.ChildValue("id");
    EventID = Element.ChildValue("eventid");
    Modified = Element.ChildValue("last-mod");
    Created = Element.ChildValue("created");
    Started = Element.ChildValue("started") == "1";
    StartTime = static_cast<uint32_t>(std::strtoul(Element.ChildValue("starttime").c_str(), nullptr, 10));
    CreatedBy = Element.ChildValue("createdby");
}

bool TMeetingItem::CreateMeeting(std::string_view Account, int32_t& ErrorCode) {
    (void)ErrorCode;
    ID = NewMeetingID();
    Created = Modified = MeetingTimeStamp();
    CreatedBy = std::string(Account);
    Started = false;
    StartTime = 0;
    Log("Meeting created by " + std::string(Account));
    return true;
}

bool TMeetingItem::DeleteMeeting(std::string_view Account, int32_t& ErrorCode) {
    // Only the organizer deletes, as only the organizer modifies or starts:
    // the meeting's number alone would let any user of meetings end it.
    if (!IsOrganizer(Account)) {
        ErrorCode = meOnlyOrganizer;
        return false;
    }
    Log("Meeting deleted by " + std::string(Account));
    return true;
}

bool TMeetingItem::ModifyMeeting(std::string_view Account, const TMeetingItem& Itm, int32_t& ErrorCode) {
    if (!IsOrganizer(Account)) {
        ErrorCode = meOnlyOrganizer;
        return false;
    }
    Type_ = Itm.Type_;
    DTStart = Itm.DTStart;
    DTEnd = Itm.DTEnd;
    Organizer = MtgBare(Itm.Organizer);
    Summary = Itm.Summary;
    Desktop = Itm.Desktop;
    Modified = MeetingTimeStamp();
    Log("Meeting Modified by " + std::string(Account));
    return true;
}

bool TMeetingItem::StartMeeting(std::string_view Account, bool StartDesktop, int32_t& ErrorCode) {
    (void)StartDesktop;
    if (!IsOrganizer(Account)) {
        ErrorCode = meOnlyOrganizer;
        return false;
    }
    std::string answer;
    if (!CallMeetingIMService("SIPMeetingCheckConfiguration", ID, {}, {}, answer)) {
        ErrorCode = meVoipError;
        return false;
    }
    if (answer != "1") {
        ErrorCode = meVoipNotConfigured;
        return false;
    }
    if (!Started) {
        Started = true;
        StartTime = MtgUnixNow();
        Log("Meeting started by " + std::string(Account));
    }
    return true;
}

bool TMeetingItem::StopMeeting(int32_t& ErrorCode) {
    (void)ErrorCode;
    Started = false;
    Log("Meeting stopped");
    return true;
}

bool TMeetingItem::ShouldBeStopped(int32_t& ErrorCode) {
    (void)ErrorCode;
    if (!Started) return false;
    const uint32_t now = MtgUnixNow();
    if (now < StartTime || now - StartTime < 60) return false;
    std::string answer;
    return CallMeetingIMService("SIPMetingParticipants", ID, {}, {}, answer) && answer == "0";
}

std::string TMeetingItem::GetMeetingParticipants(std::string_view CallId, int32_t& ErrorCode) {
    std::string participants, recording;
    ErrorCode = GetMeetingExtendedInfo(CallId, participants, recording);
    return participants;
}

bool TMeetingItem::ManageDesktopSession(std::string_view Account, bool Start, int32_t& ErrorCode) {
    (void)Account;
    (void)ErrorCode;
    Desktop = Start ? "1" : "0";
    return true;
}

std::string TMeetingItem::ExportAsParams(std::string_view Account, bool Short) {
    (void)Account;
    std::string out;
    MtgPair(out, "type=", Type_);
    MtgPair(out, "id=", ID + "@" + GetMeetingURLHost());
    MtgPair(out, "eventid=", EventID);
    MtgPair(out, "last-mod=", Modified);
    MtgPair(out, "created=", Created);
    MtgPair(out, "dtstart=", DTStart);
    MtgPair(out, "dtend=", DTEnd);
    MtgPair(out, "createdby=", CreatedBy);
    MtgPair(out, "organizer=", MtgBare(Organizer));
    MtgPair(out, "summary=", Summary);
    MtgPair(out, "started=", Started ? "1" : "0");
    MtgPair(out, "starttime=", std::to_string(StartTime));
    MtgPair(out, "desktop=", Desktop);
    if (!Short) {
        MtgPair(out, "information_url=", GetMeetingURL());
        MtgPair(out, "information_sip=", GetMeetingSIPAddress());
        MtgPair(out, "information_body=", GetMeetingInformation());
        MtgPair(out, "information_pstn=", GetMeetingConfig().MeetingNumber);
    }
    return out;
}

void TMeetingItem::ParseIdFromXML(const TXMLObject& Element, std::string& MeetingFQDN, std::string& ID) {
    ID = Element.ChildValue("id");
    SplitId(ID, MeetingFQDN);
}

void TMeetingItem::SplitId(std::string& ID, std::string& Host) {
    Host.clear();
    const size_t at = ID.find('@');
    if (at == std::string::npos) return;
    Host = ID.substr(at + 1);
    ID.resize(at);
    if (SameText(Host, GetMeetingURLHost())) Host.clear();
}

bool TMeetingItem::HasSpecialPermissions(std::string_view CallId, int32_t& ErrorCode) {
    std::string answer;
    if (!CallMeetingIMService("SIPMeetinghasSpecialPermissions", ID, CallId, {}, answer)) {
        ErrorCode = meVoipError;
        return false;
    }
    return answer == "1";
}

int32_t TMeetingItem::ManageMeetingParticipant(bool Auth, std::string_view Credentials, std::string& Result,
                                               int32_t& ErrorCode, std::string_view Params,
                                               std::string_view ParticipantId) {
    Result.clear();
    if (!Auth) {
        if (!HasSpecialPermissions(Credentials, ErrorCode)) {
            if (ErrorCode == 0) ErrorCode = meSpecialPermissions;
            return ErrorCode;
        }
    } else if (!IsOrganizer(Credentials)) {
        ErrorCode = meOnlyOrganizer;
        return ErrorCode;
    }
    if (!CallMeetingIMService("SIPManageMetingParticipant", ID, Params, ParticipantId, Result)) {
        ErrorCode = meVoipError;
        return ErrorCode;
    }
    return ErrorCode;
}

int32_t TMeetingItem::GetMeetingExtendedInfo(std::string_view CallId, std::string& Participants,
                                             std::string& RecordingData) {
    Participants.clear();
    RecordingData.clear();
    std::string answer;
    if (!CallMeetingIMService("SIPMetingExtendedInfo", ID, MtgBare(Organizer), CallId, answer)) return meVoipError;
    Participants = MtgParam(answer, "participants");
    RecordingData = MtgParam(answer, "recordingdata");
    return 0;
}

bool TMeetingItem::IsOrganizer(std::string_view Account) const {
    if (Account.empty()) return false;
    // Canonical addresses compare without regard to case: an account's
    // address may be given in any case.
    const auto same = [&](std::string_view Who) {
        if (Who.empty()) return false;
        if (Who == Account) return true;
        std::string a, b;
        GetCanonicalAddress(Who, {}, a);
        GetCanonicalAddress(Account, {}, b);
        return !a.empty() && SameText(a, b);
    };
    return same(MtgBare(Organizer)) || same(CreatedBy);
}

void TMeetingItem::FillSession(TSession& Sess) const {
    Sess = TSession();
    Sess.Protocol = stMeeting;
    const uint64_t number = std::strtoull(ID.c_str(), nullptr, 10);
    Sess.ID = static_cast<uint32_t>(number);
    Sess.SessionHandle = static_cast<int64_t>(number);
    Sess.Start = StartTime ? UnixTimeToDateTime(StartTime) : 0;
    Sess.Server = 1;
    Sess.IP = Summary.substr(0, 31);
    Sess.Value = (Organizer.empty() ? CreatedBy : Organizer).substr(0, 63);
}

std::unique_ptr<TMikogo> TMeetingItem::ImportFromParams(std::string_view Params) {
    auto item = std::make_unique<TMikogo>();
    item->Type_ = MtgParam(Params, "type");
    item->EventID = MtgParam(Params, "eventid");
    item->DTStart = MtgParam(Params, "dtstart");
    item->DTEnd = MtgParam(Params, "dtend");
    item->Organizer = MtgBare(MtgParam(Params, "organizer"));
    item->Summary = MtgParam(Params, "summary");
    item->Desktop = MtgParam(Params, "desktop");
    return item;
}

std::string TMeetingItem::GetMeetingURL() const {
    std::string url = MailSettings().MeetingURL.Str();
    if (!url.empty() && url.back() != '/') url += '/';
    return url + "?meeting=" + ID;
}

std::string TMeetingItem::GetMeetingSIPAddress() const {
    const std::string sip = GetMeetingConfig().MeetingSIPAddress;
    return GetAddressLocalPart(sip) + "*" + ID + "@" + GetAddressDomain(sip);
}

std::string TMeetingItem::GetMeetingInformation() const {
    const std::string english = TServerLocalization::GetString("meeting_message", "en");
    const std::string local = TServerLocalization::GetString("meeting_message", {});
    std::string text = !local.empty() && local != english ? local + "\r\n\r\n" + english : english;
    const TMeetingConfig config = GetMeetingConfig();
    StrReplace(text, "%meeting_id%", ID, /*CaseSensitive=*/true, /*ReplaceAll=*/true);
    StrReplace(text, "%meeting_number%", config.MeetingNumber, /*CaseSensitive=*/true, /*ReplaceAll=*/true);
    StrReplace(text, "%meeting_sip%", GetMeetingSIPAddress(), /*CaseSensitive=*/true, /*ReplaceAll=*/true);
    StrReplace(text, "%meeting_url%", GetMeetingURL(), /*CaseSensitive=*/true, /*ReplaceAll=*/true);
    return text;
}

// ---- TMeetingRequest ------------------------------------------------------------------------

std::string TMeetingRequest::StorePath() { return GetConfigPath() + "conferences.xml"; }

void TMeetingRequest::DoLog(std::string_view MeetingID, std::string_view Msg, uint8_t Level) {
    LogLine(ltMeeting, "SYSTEM", "[" + std::string(MeetingID) + "] " + std::string(Msg), Level);
}

namespace {

// ConferenceXML's work, the store's locks already held.
bool MtgConferenceXMLHeld(std::string_view ID, TXMLAction Action, TMeetingItem* NewItem,
                          std::unique_ptr<TMikogo>* RItem) {
    TXMLObject doc;
    TXMLObject* root = nullptr;
    if (!MtgReadStore(doc, root)) return false;
    int32_t found = -1;
    if (Action != xaAdd) {
        found = MtgFindEvent(*root, ID);
        if (found < 0) return false;
    }
    switch (Action) {
    case xaAdd: {
        if (!NewItem) return false;
        // Meeting numbers come from a digest, so two can meet: one
        // already stored is drawn again, under the store's lock.
        for (int tries = 0; !NewItem->ID.empty() && MtgFindEvent(*root, NewItem->ID) >= 0 && tries < 100; ++tries)
            NewItem->ID = NewMeetingID();
        if (MtgFindEvent(*root, NewItem->ID) >= 0) return false;
        NewItem->SaveToXML(*root->AddChild("event"));
        break;
    }
    case xaUpdate: {
        if (!NewItem) return false;
        NewItem->SaveToXML(*root->AddChild("event"));
        root->Children[static_cast<size_t>(found)] = std::move(root->Children.back());
        root->Children.pop_back();
        break;
    }
    case xaDelete: root->Children.erase(root->Children.begin() + found); break;
    case xaGet:
        if (RItem) {
            *RItem = std::make_unique<TMikogo>();
            (*RItem)->LoadFromXML(*root->Children[static_cast<size_t>(found)], true);
        }
        return true;
    }
    return MtgSaveStore(*root);
}

// Reads meeting ID, lets Change work on it and writes it back, under one
// hold of the store's locks: read and written under two holds, a stop by
// the idle check in between would be undone by the write (the meeting
// shown started again), and so would any other change. Err: meInvalidID
// when the meeting is not stored, meSaveError when it could not be
// written, else what Change set.
bool MtgChangeStored(std::string_view ID, const std::function<bool(TMikogo&, int32_t&)>& Change, int32_t& Err) {
    try {
        TStoreLock lock("MeetingAPI_change");
        std::unique_ptr<TMikogo> stored;
        if (!lock.Held() || !MtgConferenceXMLHeld(ID, xaGet, nullptr, &stored) || !stored) {
            Err = meInvalidID;
            return false;
        }
        if (void (*hook)() = MtgChangeHook.load()) hook();
        if (!Change(*stored, Err)) return false;
        if (MtgConferenceXMLHeld(ID, xaUpdate, stored.get(), nullptr)) return true;
    } catch (const std::exception& e) {
        TMeetingRequest::DoLog(ID, std::string("conferences.xml: ") + e.what());
    }
    Err = meSaveError;
    return false;
}

} // namespace

bool TMeetingRequest::ConferenceXML(std::string_view ID, TXMLAction Action, TMeetingItem* NewItem,
                                    std::unique_ptr<TMikogo>* RItem) {
    try {
        TStoreLock lock("MeetingAPI_327");
        if (!lock.Held()) {
            DoLog(ID, "conferences.xml could not be locked");
            return false;
        }
        return MtgConferenceXMLHeld(ID, Action, NewItem, RItem);
    } catch (const std::exception& e) {
        DoLog(ID, std::string("conferences.xml: ") + e.what());
    }
    return false;
}

bool TMeetingRequest::ConferenceList(std::vector<std::unique_ptr<TMikogo>>& List, bool StartedOnly,
                                     std::map<std::string, int32_t>* CountHash) {
    TXMLObject doc;
    TXMLObject* root = nullptr;
    {
        TStoreLock lock("MeetingAPI_383");
        if (lock.Held()) MtgReadStore(doc, root);
    }
    if (root)
        for (const auto& c : root->Children) {
            if (!c || c->XMLTagName != "event") continue;
            auto item = std::make_unique<TMikogo>();
            item->LoadFromXML(*c, true);
            if (StartedOnly && !item->Started) continue;
            List.push_back(std::move(item));
        }
    if (CountHash) {
        std::string answer;
        CallMeetingIMService("SIPAllMetingsParticipants", {}, {}, {}, answer);
        TStringArray lines;
        SplitToArray(answer, '\n', lines, /*TrimAndSkipEmpty=*/true);
        for (const std::string& line : lines) {
            const size_t amp = line.find('&');
            const std::string id = Trim(line.substr(0, amp));
            if (id.empty()) continue;
            (*CountHash)[id] = amp == std::string::npos ? 0 : StrToNum(Trim(line.substr(amp + 1)));
        }
    }
    return true;
}

bool TMeetingRequest::StartedConferenceCount(int32_t& Count) {
    std::vector<std::unique_ptr<TMikogo>> list;
    const bool ok = ConferenceList(list, /*StartedOnly=*/true, nullptr);
    Count = static_cast<int32_t>(list.size());
    return ok;
}

bool TMeetingRequest::StopMeeting(std::string_view ID, int32_t& Err) {
    return MtgChangeStored(ID, [](TMikogo& Item, int32_t& E) { return Item.StopMeeting(E); }, Err);
}

void TMeetingRequest::CheckStartedMeetings() {
    std::vector<std::unique_ptr<TMikogo>> list;
    ConferenceList(list, /*StartedOnly=*/true, nullptr);
    for (const auto& item : list) {
        int32_t err = 0;
        if (item->ShouldBeStopped(err)) MtgStopChecked(*item);
    }
}

void TMeetingRequest::CheckStartedMeetingsInBackground() { NewSafeThread<TMeetingCheckThread>(); }

void SetMeetingStoreHooksForTesting(void (*Wait)(), void (*Change)()) {
    MtgStoreWaitHook = Wait;
    MtgChangeHook = Change;
}

bool MeetingCheckRunning() { return MtgCheckRunning; }
uint32_t MeetingCheckThreadsDone() { return MtgCheckThreadsDone; }

void TMeetingRequest::ReadRemoteAnswer(std::string_view Answer, std::string& Result, int32_t& Err) {
    Result.clear();
    Err = 0;
    TXMLObject doc;
    doc.ParseXML(Answer);
    TXMLObject* iq = nullptr;
    doc.XPath("/body/iq", xetXML, &iq);
    if (!iq) {
        Err = meRemoteError;
        return;
    }
    if (iq->Attribute("type") != "result") {
        Err = StrToNum(iq->ChildValue("error_code"));
        if (Err == 0) Err = meRemoteError;
        return;
    }
    Result = iq->ChildValue("value");
}

void TMeetingRequest::SendRemoteData(std::string_view Data, std::string_view Host, std::string& Result,
                                     int32_t Timeout, int32_t& Err) {
    Err = 0;
    Result.clear();
    const std::string url = "https://" + std::string(Host) + "/wcs/";
    const std::string headers = "Content-Length: " + std::to_string(Data.size()) + "\r\nContent-Type: text/xml\r\n";
    const std::string request = "POST\n" + std::string(Data);
    const int64_t maxBytes = GetMeetingConfig().RemoteMaxAnswerBytes;
    // Each attempt is bounded as a whole too: a server that trickles its
    // answer would otherwise hold the caller far past its time-out.
    const uint32_t callMs = Timeout > 0 ? static_cast<uint32_t>(Timeout) * 2 : 120000;
    const auto attempt = [&](std::string_view Target, int32_t& Failure) {
        TDownloadURLInfo info;
        info.MaxBodySize = maxBytes;
        info.MaxCallTime = callMs;
        info.Host = std::string(Target);
        std::string answer;
        DownloadURL(url, /*IncludeHeader=*/false, request, headers, 0, {}, &info, /*ToString=*/true, &Failure,
                    /*NoRetry=*/true, Timeout, nullptr, answer);
        CloseDownloadConnection(info);
        return answer;
    };
    int32_t failure = 0;
    std::string answer = attempt({}, failure);
    std::string hostOnly;
    SplitHostPort(Host, nullptr, hostOnly);
    if (answer.empty() && !IsValidIPAddress(hostOnly) && IsHostName(hostOnly)) {
        std::string srv;
        DNSQueryToText("_corvane-meeting._tcp." + hostOnly, 33, srv);
        const std::string first = GetToken(srv, 0, '\n');
        const std::string port = GetToken(first, 2, ' ');
        const std::string target = Trim(GetToken(first, 3, ' '));
        if (!target.empty() && !port.empty()) {
            std::string t = target;
            if (!t.empty() && t.back() == '.') t.pop_back();
            failure = 0;
            answer = attempt(t + ":" + port, failure);
        }
    }
    if (answer.empty()) {
        Err = failure == deReadTimeout      ? meRemoteTimeout
              : failure == deConnectFailed  ? meRemoteConnect
              : failure == deConnectionClosed ? meRemoteDisconnected
                                              : meRemoteError;
        return;
    }
    ReadRemoteAnswer(answer, Result, Err);
}

// ---- TStartNotifier -------------------------------------------------------------------------

std::shared_ptr<TEvent> TStartNotifier::StartWaiting(std::string_view MeetingId) {
    TSectionGuard g(CS);
    auto it = Events.find(MeetingId);
    if (it == Events.end()) {
        it = Events.emplace(std::string(MeetingId), TNotifierEvent()).first;
        it->second.Event = std::make_shared<TEvent>(/*ManualReset=*/true, /*InitialState=*/false);
    }
    ++it->second.RefCount;
    return it->second.Event;
}

void TStartNotifier::StopWaiting(std::string_view MeetingId) {
    TSectionGuard g(CS);
    const auto it = Events.find(MeetingId);
    if (it == Events.end()) return;
    if (--it->second.RefCount <= 0) Events.erase(it);
}

void TStartNotifier::SetStatus(std::string_view MeetingId, bool Started) {
    (void)Started;
    TSectionGuard g(CS);
    const auto it = Events.find(MeetingId);
    if (it != Events.end()) it->second.Event->SetEvent();
}

size_t TStartNotifier::WaitedCount() {
    TSectionGuard g(CS);
    return Events.size();
}

// Made once and never freed: a waiter may still hold it (and call
// StopWaiting) after the unit is shut down.
TStartNotifier& StartNotifier() {
    static TStartNotifier* const Notifier = new TStartNotifier;
    return *Notifier;
}

// ---- The events' calls ----------------------------------------------------------------------

std::string SaveEventMeeting(TGWSessionObject& Session, std::string_view Request, std::string_view MeetingID,
                             int32_t& Error) {
    Error = 0;
    if (!Session.AuthenticateMeeting(MeetingID, Error, mamAllowEmptyID)) return {};
    if (Trim(Request).empty()) {
        Error = meInvalidInfo;
        return {};
    }
    std::unique_ptr<TMikogo> item = TMeetingItem::ImportFromParams(Request);
    std::string id(MeetingID), host;
    TMeetingItem::SplitId(id, host);
    if (!id.empty()) {
        std::string answer;
        const auto modify = [&](TMikogo& Stored, int32_t& E) {
            if (!Stored.ModifyMeeting(Session.Email, *item, E)) return false;
            answer = Stored.ExportAsParams(Session.Email, false);
            return true;
        };
        if (!MtgChangeStored(id, modify, Error)) return {};
        return answer;
    }
    if (!item->CreateMeeting(Session.Email, Error)) return {};
    if (!TMeetingRequest::ConferenceXML(item->ID, xaAdd, item.get(), nullptr)) {
        Error = meSaveError;
        return {};
    }
    return item->ExportAsParams(Session.Email, false);
}

bool DeleteEventMeeting(TGWSessionObject& Session, std::string_view MeetingID, int32_t& Error) {
    Error = 0;
    if (!Session.AuthenticateMeeting(MeetingID, Error, 0)) return false;
    std::string id(MeetingID), host;
    TMeetingItem::SplitId(id, host);
    std::unique_ptr<TMikogo> stored;
    if (!TMeetingRequest::ConferenceXML(id, xaGet, nullptr, &stored) || !stored) {
        Error = meInvalidID;
        return false;
    }
    if (!stored->DeleteMeeting(Session.Email, Error)) return false;
    if (!TMeetingRequest::ConferenceXML(id, xaDelete, nullptr, nullptr)) {
        Error = meSaveError;
        return false;
    }
    return true;
}

void InitMeetingAPIUnit() {
    StartNotifier();
    TEventHooks hooks = GetEventHooks();
    hooks.SaveMeeting = SaveMeetingHook;
    hooks.DeleteMeeting = DeleteMeetingHook;
    SetEventHooks(hooks);
    TGroupwareSwitchHooks switches = GetGroupwareSwitchHooks();
    switches.MeetingsOn = MeetingsOnHook;
    switches.MeetingHost = MeetingHostHook;
    SetGroupwareSwitchHooks(switches);
}

void FiniMeetingAPIUnit() {
    TEventHooks hooks = GetEventHooks();
    hooks.SaveMeeting = nullptr;
    hooks.DeleteMeeting = nullptr;
    SetEventHooks(hooks);
    TGroupwareSwitchHooks switches = GetGroupwareSwitchHooks();
    switches.MeetingsOn = nullptr;
    switches.MeetingHost = nullptr;
    SetGroupwareSwitchHooks(switches);
}

} // namespace corvane
