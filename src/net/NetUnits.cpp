#include "net/NetUnits.h"

#include "lib/LibUnits.h"
#include "net/DNSQueryUnit.h"
#include "net/IPv6Unit.h"
#include "net/SSLUnit.h"
#include "platform/Units.h"
#include "platform/Winsock.h"

namespace corvane {

namespace {
void InitWinsock() { WSAStartup(0x0101); }
void FiniWinsock() { WSACleanup(); }

// The networking units, in dependency order.
const TUnitEntry NetUnitEntries[] = {
    {InitWinsock, FiniWinsock},
    {nullptr, FiniIPv6Unit},
    {nullptr, FiniDNSQueryUnit},
    {nullptr, FiniSSLUnit},
};
TUnitList NetUnits(NetUnitEntries, std::size(NetUnitEntries), InitLibUnits, FiniLibUnits);
} // namespace

void InitNetUnits() { NetUnits.Init(); }
void FiniNetUnits() { NetUnits.Fini(); }

} // namespace corvane
