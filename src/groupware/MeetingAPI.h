#pragma once
// Online meetings: the meeting record tied to a calendar event (a 9-digit
// number under which participants join over SIP or a web page), the store of
// every meeting of the server in "conferences.xml" in the configuration
// folder, the background stop of meetings nobody attends, requests to
// meetings of other servers over HTTPS ("/wcs/") and waiting for a meeting
// to start. The conference itself runs in the instant-messaging service,
// asked over its service pipe.
//
// Every stored meeting is read back as a TMikogo (Mikogo.h), which adds a
// desktop-sharing reservation at an outside meeting planner.
//
// The store is read anew by every operation. Writes are serialised within
// the process (named lock 17) and across processes (a lock file beside the
// store), and go through a temporary file; a store that does not parse is
// never written over.
//
// Thread-safety: the configuration sits behind its own lock; a meeting
// record belongs to one thread at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SyncObjs.h"

namespace corvane {

class TXMLObject;
class TMikogo;
class TGWSessionObject;
struct TSession;

// Meeting error codes: 101 + the entry's place in the text table.
constexpr int32_t meMissingAccount = 101;
constexpr int32_t meInvalidInfo = 102;
constexpr int32_t meNotAuthenticated = 103;
constexpr int32_t meInvalidID = 104;
constexpr int32_t meSaveError = 105;
constexpr int32_t meServiceDisabled = 111;
constexpr int32_t meOnlyOrganizer = 113;
constexpr int32_t meMikogoError = 114;
constexpr int32_t meMikogoStop = 115;
constexpr int32_t meMikogoEmpty = 116;
constexpr int32_t meMikogoInvalidXML = 117;
constexpr int32_t meNoRemote = 118;
constexpr int32_t meRemoteTimeout = 119;
constexpr int32_t meRemoteConnect = 120;
constexpr int32_t meRemoteDisconnected = 121;
constexpr int32_t meRemoteError = 122;
constexpr int32_t meNotStarted = 127;
constexpr int32_t meVoipError = 130;
constexpr int32_t meSpecialPermissions = 132;
constexpr int32_t meVoipNotConfigured = 135;

// The text of a meeting error code; empty for a code outside the table.
std::string MeetingErrorText(int32_t Code);

// Settings of the meetings that the settings record does not hold
// (MeetingURL is the record's).
struct TMeetingConfig {
    bool Enabled = false;             // the meetings switch
    std::string MeetingNumber;        // telephone number of the meeting service
    std::string MeetingSIPAddress;    // local part and domain frame the SIP addresses
    std::string MeetingDiscoveryHost; // empty: the server's host name
    uint32_t IMTimeoutMs = 10000;     // one call of the instant-messaging service
    int64_t RemoteMaxAnswerBytes = int64_t(1) << 20;  // a longer "/wcs/" answer fails
};
void SetMeetingConfig(const TMeetingConfig& Config);
TMeetingConfig GetMeetingConfig();

// A new meeting number: 8 digits from a digest of a unique name (never a
// leading "0") and a CRC-32 check digit.
std::string NewMeetingID();
// The local time as "yyyy-mm-dd hh:nn:ss".
std::string MeetingTimeStamp();
// The check digit of 8 digits: their CRC-32 modulo 10.
char MeetingCheckDigit(std::string_view Digits);

// One call of the instant-messaging service: Command, the meeting id and
// two further texts; false when the service cannot be reached.
bool CallMeetingIMService(std::string_view Command, std::string_view MeetingID, std::string_view Text1,
                          std::string_view Text2, std::string& Answer);

class TMeetingItem : public TObject {
public:
    std::string Type_;
    std::string EventID;
    std::string Modified;
    std::string Created;
    std::string DTStart;
    std::string DTEnd;
    std::string CreatedBy;
    std::string Organizer;  // a bare address
    std::string Summary;
    std::string Desktop;    // "1" when desktop sharing is on
    std::string ID;         // the meeting number
    bool Started = false;
    uint32_t StartTime = 0; // Unix time of the start; 0 when not started

    // Writes the fields as children of Element (an "event").
    virtual void SaveToXML(TXMLObject& Element) const;
    // Reads the client's fields; with Full also the stored ones.
    virtual void LoadFromXML(const TXMLObject& Element, bool Full);
    virtual bool CreateMeeting(std::string_view Account, int32_t& ErrorCode);
    virtual bool DeleteMeeting(std::string_view Account, int32_t& ErrorCode);
    virtual bool ModifyMeeting(std::string_view Account, const TMeetingItem& Itm, int32_t& ErrorCode);
    virtual bool StartMeeting(std::string_view Account, bool StartDesktop, int32_t& ErrorCode);
    virtual bool StopMeeting(int32_t& ErrorCode);
    virtual bool ShouldBeStopped(int32_t& ErrorCode);
    virtual std::string GetMeetingParticipants(std::string_view CallId, int32_t& ErrorCode);
    virtual bool ManageDesktopSession(std::string_view Account, bool Start, int32_t& ErrorCode);
    virtual std::string ExportAsParams(std::string_view Account, bool Short);

    // The child "id" of Element, split by SplitId.
    static void ParseIdFromXML(const TXMLObject& Element, std::string& MeetingFQDN, std::string& ID);
    // "number@host" is split at its first "@"; a host equal to the local
    // meeting host (that of MeetingURL) is cleared.
    static void SplitId(std::string& ID, std::string& Host);

    bool HasSpecialPermissions(std::string_view CallId, int32_t& ErrorCode);
    int32_t ManageMeetingParticipant(bool Auth, std::string_view Credentials, std::string& Result,
                                     int32_t& ErrorCode, std::string_view Params, std::string_view ParticipantId);
    int32_t GetMeetingExtendedInfo(std::string_view CallId, std::string& Participants, std::string& RecordingData);
    bool IsOrganizer(std::string_view Account) const;
    std::string GetOrganizer() const { return Organizer; }
    std::string GetSummary() const { return Summary; }
    void FillSession(TSession& Sess) const;
    // A new meeting read from a parameter text; never null.
    static std::unique_ptr<TMikogo> ImportFromParams(std::string_view Params);

    std::string GetMeetingURL() const;
    std::string GetMeetingSIPAddress() const;
    std::string GetMeetingInformation() const;

protected:
    void Log(std::string_view Text) const;
};

enum TXMLAction : uint8_t { xaAdd = 0, xaUpdate = 1, xaDelete = 2, xaGet = 3 };

// The store and the remote and background operations.
class TMeetingRequest {
public:
    // The store's file: the configuration folder's "conferences.xml".
    static std::string StorePath();
    // xaAdd appends NewItem (an ID already in the store is drawn anew and
    // NewItem keeps the new one); xaUpdate replaces and xaDelete removes the
    // meeting ID; xaGet reads it into RItem. False when ID is not stored,
    // the store cannot be read, or the save failed.
    static bool ConferenceXML(std::string_view ID, TXMLAction Action, TMeetingItem* NewItem,
                              std::unique_ptr<TMikogo>* RItem);
    // Every stored meeting (only the started ones with StartedOnly);
    // CountHash, when given, gets the participants per meeting id.
    static bool ConferenceList(std::vector<std::unique_ptr<TMikogo>>& List, bool StartedOnly,
                               std::map<std::string, int32_t>* CountHash);
    static bool StartedConferenceCount(int32_t& Count);
    static bool StopMeeting(std::string_view ID, int32_t& Err);
    static void CheckStartedMeetings();
    // Starts a check thread; a check already running makes it end at once.
    static void CheckStartedMeetingsInBackground();
    // POSTs Data to "https://" Host "/wcs/" (then to the target of the SRV
    // record "_corvane-meeting._tcp." Host when no answer came); Result is
    // the answer's "value", or Err the failure's code.
    static void SendRemoteData(std::string_view Data, std::string_view Host, std::string& Result, int32_t Timeout,
                               int32_t& Err);
    // Reads a "/wcs/" answer: the "value" of a "result", else the error.
    static void ReadRemoteAnswer(std::string_view Answer, std::string& Result, int32_t& Err);
    static void DoLog(std::string_view MeetingID, std::string_view Msg, uint8_t Level = 1);
};

// Whether a check thread runs now (for the hosting service and the tests).
bool MeetingCheckRunning();
// How many check threads have ended (with or without a check).
uint32_t MeetingCheckThreadsDone();
// Tests: Wait is called by a thread that finds the store's locks held by
// another, before it waits for them; Change between the read of a stored
// meeting and the write of its change. Null: none.
void SetMeetingStoreHooksForTesting(void (*Wait)(), void (*Change)());

// Lets callers wait until a meeting starts.
class TStartNotifier {
public:
    // The event (manual reset) to wait on; shared by the meeting's waiters.
    std::shared_ptr<TEvent> StartWaiting(std::string_view MeetingId);
    void StopWaiting(std::string_view MeetingId);
    void SetStatus(std::string_view MeetingId, bool Started);
    // How many meetings somebody waits for.
    size_t WaitedCount();

private:
    struct TNotifierEvent {
        int32_t RefCount = 0;
        std::shared_ptr<TEvent> Event;
    };
    TCriticalSection CS;
    std::map<std::string, TNotifierEvent, std::less<>> Events;
};
// The process's notifier; made at start-up.
TStartNotifier& StartNotifier();

// The events' meeting calls (installed as their hooks at start-up): the
// answer is the meeting's parameters, empty with Error set on failure.
std::string SaveEventMeeting(TGWSessionObject& Session, std::string_view Request, std::string_view MeetingID,
                             int32_t& Error);
bool DeleteEventMeeting(TGWSessionObject& Session, std::string_view MeetingID, int32_t& Error);

void InitMeetingAPIUnit();
void FiniMeetingAPIUnit();

} // namespace corvane
