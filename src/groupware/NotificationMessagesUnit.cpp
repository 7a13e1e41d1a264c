#include "groupware/NotificationMessagesUnit.h"

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "net/IPv6Unit.h"
#include "net/SocketsUnit.h"
#include "net/WinsockExtras.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

constexpr std::string_view ActionNames[] = {"add", "delete", "update", "set-default"};
constexpr std::string_view TypeNames[] = {"item", "folder"};

using TSocketList = std::vector<std::unique_ptr<TCustomWinSocket>>;

// Read and replaced under named lock 0 only. A sender keeps its own
// reference, so closing never frees a socket under a send.
std::shared_ptr<const TSocketList> Sockets;
// A send has tried to open the sockets since they were last closed.
bool SendOpenTried = false;

constexpr std::string_view SocketLockTag = "NotificationMessagesUnit_86";

std::mutex LocalAddressLock;
std::string LocalAddressList1;
std::string LocalAddressList2;

void SplitEntries(std::string_view List, std::vector<std::string>& Entries) {
    size_t start = 0;
    while (start <= List.size()) {
        size_t end = List.find(';', start);
        if (end == std::string_view::npos) end = List.size();
        std::string entry = Trim(List.substr(start, end - start));
        if (!entry.empty()) Entries.push_back(std::move(entry));
        start = end + 1;
    }
}

// A socket towards one endpoint entry; nullptr when it cannot be opened or
// its target does not resolve. The socket layer answers success for an
// unresolved UDP target and would then send to 0.0.0.0, which is this
// host, or to the broadcast address; such an entry is left out instead.
std::unique_ptr<TCustomWinSocket> OpenEndpoint(const std::string& Entry) {
    std::string address, host;
    uint16_t port = 0;
    ParseHostAddressPort(Entry, NotificationDefaultPort, address, host, port);
    if (port == 0) port = NotificationDefaultPort;
    if (address.empty() && host.empty()) return nullptr;
    auto socket = std::make_unique<TCustomWinSocket>(INVALID_SOCKET);
    socket->SetSocketType(stUDP);
    // A bracketed address is IPv6 whether or not IPv6 name resolution is on.
    if (!address.empty() && IsIPv6Address(address)) socket->SetIPv6(true);
    if (socket->WinsockOpen(host, address, port) != 0) return nullptr;
    const std::string target = socket->GetRemoteAddress();
    if (target.empty() || target == "0.0.0.0" || target == "255.255.255.255" || target == "::") return nullptr;
    return socket;
}

class TSocketLockGuard {
public:
    explicit TSocketLockGuard(TCustomWinSocket& Socket) : FSocket(Socket) { FSocket.Lock(); }
    ~TSocketLockGuard() { FSocket.Unlock(); }
    TSocketLockGuard(const TSocketLockGuard&) = delete;
    TSocketLockGuard& operator=(const TSocketLockGuard&) = delete;

private:
    TCustomWinSocket& FSocket;
};

} // namespace

void SetServerLocalAddresses(std::string_view List1, std::string_view List2) {
    std::lock_guard<std::mutex> g(LocalAddressLock);
    LocalAddressList1 = List1;
    LocalAddressList2 = List2;
}

std::string GetServerLocalAddresses() {
    std::lock_guard<std::mutex> g(LocalAddressLock);
    return LocalAddressList1 + ";" + LocalAddressList2;
}

namespace {

// OpenNotificationSockets under named lock 0, held by the caller.
int32_t OpenSocketsLocked() {
    if (Sockets && !Sockets->empty()) return static_cast<int32_t>(Sockets->size());
    const TmailStructure& settings = MailSettings();
    std::vector<std::string> entries;
    SplitEntries(settings.GroupwareNotificationHosts.View(), entries);
    if (settings.GroupwareNotifyLocal != 0) {
        std::vector<std::string> local;
        SplitEntries(GetServerLocalAddresses(), local);
        if (local.empty()) {
            std::string primary;
            GetPrimaryHostName(primary);
            local.push_back(primary);
        }
        const std::string port = std::to_string(settings.GroupwareNotifyLocalPort);
        // An IPv6 address needs its brackets, or its last group would be read
        // as the port.
        for (const std::string& a : local)
            entries.push_back((IsIPv6Address(a) ? "[" + a + "]" : a) + ":" + port);
    }
    std::vector<std::unique_ptr<TCustomWinSocket>> opened;
    for (const std::string& entry : entries) {
        if (auto socket = OpenEndpoint(entry)) {
            opened.push_back(std::move(socket));
        } else {
            LogLine(ltCalendar, "SYSTEM", "Change notices: endpoint " + entry + " cannot be opened");
        }
    }
    Sockets = std::make_shared<const TSocketList>(std::move(opened));
    return static_cast<int32_t>(Sockets->size());
}

} // namespace

int32_t OpenNotificationSockets() {
    TNamedLockGuard guard(0, SocketLockTag);
    return OpenSocketsLocked();
}

void CloseNotificationSockets() {
    std::shared_ptr<const TSocketList> closing;
    {
        TNamedLockGuard guard(0, SocketLockTag);
        closing = std::move(Sockets);
        SendOpenTried = false;
    }
    // Freed here, or by the last send still holding the list.
}

void SendChangeNotification(TServiceType ST, std::string_view Account, TNotificationAction NA,
                            TNotificationType NT, std::string_view Params) {
    const TmailStructure& settings = MailSettings();
    if (Account.empty()) return;
    if (settings.GroupwareNotificationHosts.Length() == 0 && settings.GroupwareNotifyLocal == 0) return;
    if (NA >= std::size(ActionNames) || NT >= std::size(TypeNames)) return;
    std::shared_ptr<const TSocketList> sockets;
    {
        TNamedLockGuard guard(0, SocketLockTag);
        // One attempt until the sockets are closed: when every endpoint
        // failed, opening them again (with their name lookups) for each
        // notice would only fail again, as the settings count only after
        // a restart anyway.
        if ((!Sockets || Sockets->empty()) && !SendOpenTried) {
            SendOpenTried = true;
            try {
                OpenSocketsLocked();
            } catch (const std::exception& e) {
                LogLine(ltCalendar, "SYSTEM", std::string("Change notices: Exception: ") + e.what());
            }
        }
        sockets = Sockets;
    }
    if (!sockets || sockets->empty()) return;
    std::string datagram = GetServiceName(ST, /*Short=*/true);
    datagram.append(";").append(Account);
    datagram.append(";").append(ActionNames[NA]);
    datagram.append(";").append(TypeNames[NT]);
    datagram.append(";").append(Params);
    datagram.append("\r\n");
    const int32_t size = static_cast<int32_t>(datagram.size());
    TSocketLockGuard guard(*sockets->front());
    for (const std::unique_ptr<TCustomWinSocket>& socket : *sockets) socket->WriteData(datagram.data(), size);
}

void FiniNotificationMessagesUnit() { CloseNotificationSockets(); }

} // namespace corvane
