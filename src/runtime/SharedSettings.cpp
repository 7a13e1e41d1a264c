/*
 * Holds process-wide settings in memory. The main block is handed out by reference without a lock,
 * while mail paths and lists are copied in and out under one shared mutex, and a lone flag is
 * atomic.
 */
#include "runtime/SharedSettings.h"

#include <atomic>
#include <mutex>

namespace corvane {

namespace {

struct TMailFolders {
    std::mutex Lock;
    std::string MailQueue, OutgoingQueue, ScheduledDelivery, SourceRouteHosts;
    std::vector<double> RetryIntervals;
};

// Outlive static destructors: threads still running at exit may read them.
TMailFolders& MailFolders() {
    static TMailFolders& f = *new TMailFolders;
    return f;
}
std::atomic<bool> TrafficDelayFlag{false};

std::string ReadMailFolder(const std::string& Field) {
    // The returned copy is made before the guard releases the lock, so the caller's string is
    // unaffected by later writes.
    std::lock_guard<std::mutex> g(MailFolders().Lock);
    return Field;
}
void WriteMailFolder(std::string& Field, std::string_view Value) {
    std::lock_guard<std::mutex> g(MailFolders().Lock);
    // Copies the characters, so the caller's buffer need only last for this call.
    Field.assign(Value);
}

} // namespace

TSharedSettings& SharedSettings() {
    static TSharedSettings& settings = *new TSharedSettings;
    return settings;
}

// Only a reference to the field is formed here; its text is first read inside the helper, under
// the lock. Two getter calls lock separately, so a write may fall between them.
std::string GetMailQueuePath() { return ReadMailFolder(MailFolders().MailQueue); }
void SetMailQueuePath(std::string_view Path) { WriteMailFolder(MailFolders().MailQueue, Path); }
std::string GetOutgoingQueuePath() { return ReadMailFolder(MailFolders().OutgoingQueue); }
void SetOutgoingQueuePath(std::string_view Path) { WriteMailFolder(MailFolders().OutgoingQueue, Path); }
std::string GetScheduledDeliveryPath() { return ReadMailFolder(MailFolders().ScheduledDelivery); }
void SetScheduledDeliveryPath(std::string_view Path) { WriteMailFolder(MailFolders().ScheduledDelivery, Path); }
std::string GetSourceRouteHosts() { return ReadMailFolder(MailFolders().SourceRouteHosts); }
void SetSourceRouteHosts(std::string_view Hosts) { WriteMailFolder(MailFolders().SourceRouteHosts, Hosts); }

std::vector<double> GetRetryIntervals() {
    std::lock_guard<std::mutex> g(MailFolders().Lock);
    return MailFolders().RetryIntervals;
}
void SetRetryIntervals(const std::vector<double>& Days) {
    // Held for the whole assignment, so a reader gets the old list or the new one, not a mixture.
    std::lock_guard<std::mutex> g(MailFolders().Lock);
    MailFolders().RetryIntervals = Days;
}

bool GetTrafficDelayActive() { return TrafficDelayFlag.load(); }
void SetTrafficDelayActive(bool Active) { TrafficDelayFlag.store(Active); }

} // namespace corvane
