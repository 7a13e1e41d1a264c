#include "groupware/GWDirectoryHooks.h"

#include <memory>
#include <string>

#include "accounts/AddressPaths.h"
#include "accounts/LDAPSyncUnit.h"
#include "groupware/GWHelperNames.h"
#include "lib/StringUnit.h"
#include "versit/VersitLDIF.h"

namespace corvane {

namespace {

// The conversion keeps an attribute it does not map, such as the DN, as an
// item of the card under its lower-cased name.
std::string DNOfLDIFEntry(const std::string& LDIF) {
    TLDIFTovCardDefault converter(false);
    std::unique_ptr<TvCard> card;
    std::string text;
    ConvertLDIFEntryToVCard(LDIF, &converter, &card, text, false);
    return card ? card->GetItemValue("dn") : std::string();
}

}  // namespace

void InitGWDirectoryHooks() {
    SetFullNameSplitHook(SplitFullName);
    SetLDIFDNHook(DNOfLDIFEntry);
}

void FiniGWDirectoryHooks() {
    SetFullNameSplitHook(nullptr);
    SetLDIFDNHook(nullptr);
}

}  // namespace corvane
