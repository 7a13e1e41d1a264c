#pragma once
// What the account unit asks of the groupware and versit code about
// directory entries: how a full name splits into its parts, and the DN of
// an LDIF entry as the LDIF-to-vCard conversion reads it. Installed at
// start-up, removed at shut-down.

namespace corvane {

void InitGWDirectoryHooks();
void FiniGWDirectoryHooks();

}  // namespace corvane
