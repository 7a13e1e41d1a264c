#pragma once
// The outside meeting-service client: a meeting whose desktop sharing is
// switched on holds a reservation of a Mikogo session at an outside
// meeting-planner web service (form-encoded HTTPS POSTs). Switching desktop
// sharing off or deleting the meeting closes the reservation; its status
// helps decide when a started meeting has ended; clients get the parameters
// of the desktop-sharing program.
//
// The service's host, the partner password and the Basic credentials are
// configuration; without a host no request is made and every call fails as
// with an unreachable service. Every request is bounded in time and in the
// bytes its answer may bring.
//
// Thread-safety: the configuration sits behind its own lock; a record
// belongs to one thread at a time.
#include <cstdint>
#include <string>
#include <string_view>

#include "groupware/MeetingAPI.h"

namespace corvane {

struct TMikogoConfig {
    std::string Host;             // host, optionally ":" port; empty: no requests
    std::string PartnerPassword;  // Base64, decoded before sending
    std::string Credentials;      // Base64 of the service account's "user:password"
    int64_t MaxAnswerBytes = int64_t(1) << 20;
    uint32_t MaxCallMs = 60000;   // the whole request
};
void SetMikogoConfig(const TMikogoConfig& Config);
TMikogoConfig GetMikogoConfig();

// The partner id sent with every request.
constexpr const char* MikogoPartnerID = "Corvane";

// The user id of a local part: as it is, or, when it holds "'", with "_"
// for each "'" and "_" plus 10 hex digits of its MD5 appended.
std::string MeetingServiceUserID(std::string_view LocalPart);

// One request: the answer text (UTF-8), empty when none came.
std::string CallMeetingService(std::string_view Method, std::string_view Account, std::string_view SessionKey,
                               std::string_view SessionPass, std::string_view Further);

class TMikogo : public TMeetingItem {
public:
    std::string SessionKey;  // empty without a reservation
    std::string Topic;
    std::string ScreenName;
    std::string PlannedStartTime;
    std::string PlannedStartTimeLocal;
    std::string ExpectedDuration;
    std::string TimeZone;

    void SaveToXML(TXMLObject& Element) const override;
    void LoadFromXML(const TXMLObject& Element, bool Full) override;
    bool DeleteMeeting(std::string_view Account, int32_t& ErrorCode) override;
    bool ModifyMeeting(std::string_view Account, const TMeetingItem& Itm, int32_t& ErrorCode) override;
    bool StartMeeting(std::string_view Account, bool StartDesktop, int32_t& ErrorCode) override;
    bool ShouldBeStopped(int32_t& ErrorCode) override;
    bool ManageDesktopSession(std::string_view Account, bool Start, int32_t& ErrorCode) override;
    std::string ExportAsParams(std::string_view Account, bool Short) override;

    bool CreateReservation(std::string_view Account, int32_t& ErrorCode);
    // Reads the planner's answer to a reservation into the fields; false
    // with ErrorCode 116 (empty), 117 (no "root") or 114 (an "error").
    bool ReadReservation(std::string_view Answer, int32_t& ErrorCode);
    bool CloseReservation(std::string_view Key, std::string_view Account);
    // 0 to 3 as the service reports; 4 for anything else.
    int32_t GetReservationStatus(std::string_view Key, std::string_view Account);
    static int32_t ReadReservationStatus(std::string_view Answer);
    bool SwitchDesktopSession(std::string_view Account, bool On, bool WasOn, int32_t& ErrorCode);
    std::string GetAppletParams(std::string_view Account) const;
};

} // namespace corvane
