#pragma once
// Change notices: when groupware items or folders change, or mail is
// delivered into a folder, listening services (push, synchronisation) are
// told by one UDP datagram per endpoint:
//
//   <service>;<account>;<action>;<type>;<params>CR LF
//
// service is the sender's short service name ("GW" for the groupware, "SMTP"
// for mail delivery); account and params go as given, not encoded, and
// params may itself hold ";".
//
// Endpoints come from the settings: the ";"-separated entries of
// GroupwareNotificationHosts (a host name or IPv4 address, or an IPv6
// address in square brackets, then ":" and the port), and, while
// GroupwareNotifyLocal is on, one more per local address of the server with
// GroupwareNotifyLocalPort. An entry without a port, or with port 0, goes to
// NotificationDefaultPort. An entry that does not resolve is left out.
//
// The unit owns one process-wide array of UDP sockets, opened by the first
// notice and kept until CloseNotificationSockets (shut-down): a change of
// the settings takes effect only when the sockets are opened again.
// Opening is serialised by named lock 0; a send holds the first socket's
// lock while it writes to every socket, so the datagrams of two threads
// arrive at every endpoint in the same order. Nothing here throws.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

enum TServiceType : uint8_t;  // runtime/ServiceCommands.h

enum TNotificationAction : uint8_t { naAdd, naDelete, naUpdate, naSetDefault };
enum TNotificationType : uint8_t { ntItem, ntFolder };

// The port of an endpoint entry written without one. No well-known port
// exists for these notices; a fixed one lets an entry name just a host.
constexpr uint16_t NotificationDefaultPort = 4099;

// Sends one datagram to every endpoint, opening the sockets first when none
// are open. Sends nothing when Account is empty, when the endpoint list is
// empty and notify-local is off, when no endpoint could be opened (tried
// once until the sockets are closed, not again for every notice), or for an
// action or type outside the enumerations. Write errors are ignored.
void SendChangeNotification(TServiceType ST, std::string_view Account, TNotificationAction NA,
                            TNotificationType NT, std::string_view Params);

// Opens the endpoint sockets when none are open; answers how many are open.
int32_t OpenNotificationSockets();

// Closes and frees the sockets, so that the next notice opens them from the
// settings of that time. Shut-down calls it; tests call it between cases.
// A notice in flight finishes on the sockets it already holds.
void CloseNotificationSockets();

// The server's two local address lists (";"-separated), set by the hosting
// service at start-up. Notify-local sends to each of their addresses, or to
// the primary host name when both are empty.
void SetServerLocalAddresses(std::string_view List1, std::string_view List2);
std::string GetServerLocalAddresses();

void FiniNotificationMessagesUnit();

} // namespace corvane
