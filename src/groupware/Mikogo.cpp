/*
 * Ties a stored meeting to a desktop-sharing reservation at the outside planner. Each override
 * runs the base meeting's operation first and then brings the reservation into line with the
 * desktop switch. Requests pass through one form-encoded POST helper that returns bare answer
 * text, and small readers turn that text into fields, a status or an error code. SessionKey links
 * the two sides: a successful reservation fills it, switching sharing off clears it, and while it
 * is empty no status is asked and no program parameters are exported.
 */
#include "groupware/Mikogo.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "lib/Base64.h"
#include "lib/CharsetUnit.h"
#include "lib/MimeHeaders.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/URLCoding.h"
#include "lib/XMLUnit.h"
#include "net/DigestUnit.h"
#include "net/HTTPUnit.h"
#include "platform/DateTime.h"
#include "platform/TimeZone.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

std::mutex MikogoConfigLock;
TMikogoConfig MikogoSettings;

// Local time as 14 digits; "nn" is the minutes, since "mm" is already the month. It serves both as
// the time of a request and as the start time of a reservation.
std::string MikogoRequestTime() { return FormatDateTime("yyyymmddhhnnss", Now()); }

// The "root" element of a reply; nullptr when there is none.
TXMLObject* MikogoReplyRoot(TXMLObject& Doc, std::string_view Answer) {
    // The returned pointer points into Doc, so the caller has to keep Doc alive for as long as it
    // reads the root.
    Doc.ParseXML(Answer);
    for (const auto& c : Doc.Children)
        if (c && c->XMLTagName == "root") return c.get();
    return nullptr;
}

void MikogoLogError(std::string_view Prefix, const TXMLObject& Error) {
    LogLine(ltMeeting, "SYSTEM", std::string(Prefix) + Error.XML(), 2);
}

} // namespace

void SetMikogoConfig(const TMikogoConfig& NewConfig) {
    std::lock_guard<std::mutex> g(MikogoConfigLock);
    MikogoSettings = NewConfig;
}

// Hands out a copy, so a request runs on one consistent set of settings and holds no lock while it
// waits for the network.
TMikogoConfig GetMikogoConfig() {
    std::lock_guard<std::mutex> g(MikogoConfigLock);
    return MikogoSettings;
}

// The digest is taken from the original text, before the replacement, so "o'neil" becomes
// "o_neil_" plus 10 hex digits and cannot coincide with the user "o_neil", whose id is passed on
// unchanged.
std::string MeetingServiceUserID(std::string_view LocalPart) {
    if (LocalPart.find('\'') == std::string_view::npos) return std::string(LocalPart);
    std::string id(LocalPart);
    for (char& c : id)
        if (c == '\'') c = '_';
    return id + "_" + LowerCase(MD5String(LocalPart, /*Hex=*/true)).substr(0, 10);
}

// Further is appended exactly as given, so the caller must already have URL-encoded its values. An
// empty return covers a missing host, a failed transfer and an answer without a complete header;
// callers cannot tell these apart.
std::string CallMeetingService(std::string_view Method, std::string_view Account, std::string_view SessionKey,
                               std::string_view SessionPass, std::string_view Further) {
    const TMikogoConfig config = GetMikogoConfig();
    if (config.Host.empty()) return {};
    std::string body = "Partner_ID=" + URLEncode(MikogoPartnerID);
    body += "&Partner_Pass=" + URLEncode(Base64Decode(config.PartnerPassword));
    body += "&UserID=" + URLEncode(MeetingServiceUserID(GetAddressLocalPart(Account)));
    body += "&GroupID=" + URLEncode(LowerCase(GetAddressDomain(Account)));
    body += "&Session_Pass=" + URLEncode(SessionPass);
    body += "&requestTime=" + URLEncode(MikogoRequestTime());
    if (!SessionKey.empty()) body += "&Session_Key=" + URLEncode(SessionKey);
    if (!Further.empty()) {
        body += '&';
        body += Further;
    }
    const std::string headers = "Authorization: Basic " + config.Credentials +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length:" +
                                std::to_string(body.size()) + "\r\n";
    const std::string url = "https://" + config.Host + "/meetingplanner/WebService_v1.asmx/" + std::string(Method);
    TDownloadURLInfo info;
    info.MaxBodySize = config.MaxAnswerBytes;
    info.MaxCallTime = config.MaxCallMs;
    // Each read is bounded too: a planner that sends nothing would otherwise
    // hold the call for a minute per read.
    const int32_t timeout = static_cast<int32_t>(std::min<uint32_t>(config.MaxCallMs, INT32_MAX));
    // The answer is fetched with its header, because the charset needed for the conversion to
    // UTF-8 stands there. The header is cut off at the first blank line, and without a charset the
    // body's bytes stay as they came.
    std::string output;
    // The limit was capped at INT32_MAX so that the cast cannot turn negative, and a configured 0
    // is passed as 1 ms.
    DownloadURLToString(url, /*IncludeHeader=*/true, "POST\n" + body, headers, 0, {}, &info, /*ToString=*/true,
                        nullptr, /*NoRetry=*/true, timeout > 0 ? timeout : 1, output);
    CloseDownloadConnection(info);
    const size_t end = output.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    std::string answer = output.substr(end + 4);
    const std::string charset = GetHeaderParam("charset", GetHeaderValue(output.substr(0, end + 4), "Content-Type:"));
    if (!charset.empty()) answer = IconvConvert(charset, "utf-8//ignore", answer);
    return Trim(answer);
}

// ---- TMikogo --------------------------------------------------------------------------------

void TMikogo::SaveToXML(TXMLObject& Element) const {
    TMeetingItem::SaveToXML(Element);
    TXMLObject* m = Element.AddChild("mikogo");
    m->AddChild("sessionkey", SessionKey);
    m->AddChild("topic", Topic);
    m->AddChild("screenname", ScreenName);
    m->AddChild("plannedstarttime", PlannedStartTime);
    m->AddChild("plannedstarttimelocal", PlannedStartTimeLocal);
    m->AddChild("expectedduration", ExpectedDuration);
    m->AddChild("timezone", TimeZone);
}

void TMikogo::LoadFromXML(const TXMLObject& Element, bool Full) {
    TMeetingItem::LoadFromXML(Element, Full);
    // Without Full the element holds a client's fields, so the reservation, its key included, is
    // taken from the store only and a client cannot set it.
    if (!Full) return;
    const TXMLObject* m = Element.Child("mikogo");
    if (!m) return;
    SessionKey = m->ChildValue("sessionkey");
    Topic = m->ChildValue("topic");
    ScreenName = m->ChildValue("screenname");
    PlannedStartTime = m->ChildValue("plannedstarttime");
    PlannedStartTimeLocal = m->ChildValue("plannedstarttimelocal");
    ExpectedDuration = m->ChildValue("expectedduration");
    TimeZone = m->ChildValue("timezone");
}

// The meeting itself is deleted first. When closing the reservation then fails, the answer is
// false with meMikogoStop although the base deletion has already succeeded.
bool TMikogo::DeleteMeeting(std::string_view Account, int32_t& ErrorCode) {
    if (!TMeetingItem::DeleteMeeting(Account, ErrorCode)) return false;
    if (!SessionKey.empty() && !CloseReservation(SessionKey, CreatedBy)) {
        ErrorCode = meMikogoStop;
        return false;
    }
    return true;
}

bool TMikogo::ModifyMeeting(std::string_view Account, const TMeetingItem& Itm, int32_t& ErrorCode) {
    // Read before the base call, which may change Desktop; comparing the old and new values shows
    // whether a reservation must be made or closed.
    const bool wasOn = Desktop == "1";
    if (!TMeetingItem::ModifyMeeting(Account, Itm, ErrorCode)) return false;
    SwitchDesktopSession(Account, Desktop == "1", wasOn, ErrorCode);
    return true;
}

bool TMikogo::StartMeeting(std::string_view Account, bool StartDesktop, int32_t& ErrorCode) {
    if (!TMeetingItem::StartMeeting(Account, StartDesktop, ErrorCode)) return false;
    return StartDesktop ? ManageDesktopSession(Account, true, ErrorCode) : true;
}

// The planner is asked only once the base check already says stop. Statuses 1 and 3 keep the
// meeting running; 4 also stands for a missing or unreadable answer, so an unreachable planner
// does not keep a meeting alive.
bool TMikogo::ShouldBeStopped(int32_t& ErrorCode) {
    if (!TMeetingItem::ShouldBeStopped(ErrorCode)) return false;
    if (SessionKey.empty()) return true;
    const int32_t status = GetReservationStatus(SessionKey, CreatedBy);
    return status == 0 || status == 2 || status == 4;
}

bool TMikogo::ManageDesktopSession(std::string_view Account, bool Start, int32_t& ErrorCode) {
    // Taken before the base call for the same reason as in ModifyMeeting: afterwards the old state
    // of the switch could be lost.
    const bool wasOn = Desktop == "1";
    TMeetingItem::ManageDesktopSession(Account, Start, ErrorCode);
    return SwitchDesktopSession(Account, Start, wasOn, ErrorCode);
}

std::string TMikogo::ExportAsParams(std::string_view Account, bool Short) {
    std::string out = TMeetingItem::ExportAsParams(Account, Short);
    if (Short) return out;
    if (!SessionKey.empty()) {
        std::string host = GetMeetingConfig().MeetingDiscoveryHost;
        if (host.empty()) GetPrimaryHostName(host);
        // The applet parameters are themselves a list joined with "&", so the whole list is
        // encoded once more to travel as a single value; the reader has to decode twice to reach a
        // single parameter.
        out += "appletparams=" + URLEncode(GetAppletParams(Account)) + "&";
        out += "smartdiscover=" + URLEncode(host) + "&";
    } else {
        out += "appletcode=&appletparams=&";
    }
    return out;
}

// ScreenName and Topic are set before the request and stay set when it fails. On success
// ReadReservation replaces them with the planner's own values.
bool TMikogo::CreateReservation(std::string_view Account, int32_t& ErrorCode) {
    ScreenName = std::string(Account);
    Topic = Summary.empty() ? ScreenName : Summary;
    // Minutes to add to local time to get UTC: two hours ahead of UTC gives -2/24 of a day times
    // 1440, so -120. Rounding removes the tiny gap between the two clock readings.
    const int32_t bias = static_cast<int32_t>(std::lround((NowUTC() - Now()) * 1440.0));
    const std::string further = "ScreenName=" + URLEncode(ScreenName) + "&Topic=" + URLEncode(Topic) +
                                "&sessionStartTimeStr=" + URLEncode(MikogoRequestTime()) +
                                "&timeZoneUTC=" + URLEncode(std::to_string(bias)) +
                                "&durationInMinutes=" + URLEncode("0") + "&conferenceInfo=";
    return ReadReservation(CallMeetingService("createReservation", Account, {}, {}, further), ErrorCode);
}

// The fields are assigned only after all checks have passed, so a failed answer leaves an earlier
// key untouched.
bool TMikogo::ReadReservation(std::string_view Answer, int32_t& ErrorCode) {
    if (Answer.empty()) {
        ErrorCode = meMikogoEmpty;
        return false;
    }
    TXMLObject doc;
    const TXMLObject* root = MikogoReplyRoot(doc, Answer);
    if (!root) {
        ErrorCode = meMikogoInvalidXML;
        return false;
    }
    if (const TXMLObject* error = root->Child("error")) {
        ErrorCode = meMikogoError;
        MikogoLogError("Mikogo Eror: ", *error);
        return false;
    }
    SessionKey = root->ChildValue("key");
    Topic = root->ChildValue("topic");
    ScreenName = root->ChildValue("screen_name");
    PlannedStartTime = root->ChildValue("planned_start_time");
    PlannedStartTimeLocal = root->ChildValue("planned_start_time_local");
    ExpectedDuration = root->ChildValue("expected_duration");
    TimeZone = root->ChildValue("time_zone");
    return true;
}

// The answer is not parsed: any text without "<error>" counts as closed, and an empty one, which
// means no answer came, counts as failure.
bool TMikogo::CloseReservation(std::string_view Key, std::string_view Account) {
    const std::string answer = CallMeetingService("closeReservation", Account, Key, {}, {});
    return !answer.empty() && answer.find("<error>") == std::string::npos;
}

int32_t TMikogo::GetReservationStatus(std::string_view Key, std::string_view Account) {
    return ReadReservationStatus(CallMeetingService("getDetails", Account, Key, {}, {}));
}

int32_t TMikogo::ReadReservationStatus(std::string_view Answer) {
    TXMLObject doc;
    const TXMLObject* root = Answer.empty() ? nullptr : MikogoReplyRoot(doc, Answer);
    if (!root) return 4;
    if (const TXMLObject* error = root->Child("error")) {
        MikogoLogError("Mikogo Error: ", *error);
        return 4;
    }
    const std::string status = root->ChildValue("status");
    // Exactly one digit from 0 to 3 is accepted: "2" gives 2, while "12", "7" and an empty text
    // all give 4.
    return status.size() == 1 && status[0] >= '0' && status[0] <= '3' ? status[0] - '0' : 4;
}

// An unchanged switch sends no request, so turning sharing on twice does not make a second
// reservation.
bool TMikogo::SwitchDesktopSession(std::string_view Account, bool On, bool WasOn, int32_t& ErrorCode) {
    if (On == WasOn) return true;
    if (On) return CreateReservation(Account, ErrorCode);
    const bool closed = CloseReservation(SessionKey, Account);
    // The key is dropped even when closing failed, so the record no longer refers to that
    // reservation; the result still reports the failure.
    SessionKey.clear();
    return closed;
}

std::string TMikogo::GetAppletParams(std::string_view Account) const {
    if (SessionKey.empty()) return {};
    const std::string web = MailSettings().WebServerURL.Str();
    // The programs lie below "/install/" at the web server's root, also
    // when its configured URL names a deeper path.
    std::string base;
    if (web.empty())
        GetBaseURL({}, "/install/", /*Secure=*/false, /*TrailingSlash=*/true, base);
    else
        base = NormalizeURL(web, /*AddSlash=*/false, /*DropScheme=*/false) + "/install/";
    const std::string folder = GetInstallPath() + "install\\";
    std::string out;
    out += "width=900";
    out += "&height=90";
    out += "&download_url=" + URLEncode(base + "download/meeting.exe");
    out += "&download_dir=" + URLEncode("Mikogo");
    out += "&file_name=" + URLEncode("meeting.exe");
    out += "&sessionKey=" + URLEncode(SessionKey);
    out += "&screenName=" + URLEncode(Account);
    out += "&sessionPass=";
    out += "&callInfo=";
    // The account whose name equals the reservation's ScreenName exactly gets "Create"; everyone
    // else joins the session.
    out += "&connection=" + std::string(Account == ScreenName ? "Create" : "Join");
    out += "&stopper_download_url=" + URLEncode(base + "download/stopper.exe");
    // The sizes come from the local copies in the installation folder, so those files have to
    // match the ones served under the download URLs.
    out += "&download_size=" + std::to_string(FileSizeByName(folder + "meeting.exe", false));
    out += "&stopper_size=" + std::to_string(FileSizeByName(folder + "stopper.exe", false));
    return out;
}

} // namespace corvane
