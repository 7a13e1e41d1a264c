#pragma once
// The credentials dialog the HTTP client may show for a proxy logon. This
// system runs as a service or a console tool without a desktop, so no
// dialog can appear and none is faked: Execute answers False, as a
// cancelled dialog does, and the caller goes on without new credentials.
// ShowError hands its message to the error log hook. Used by one thread.
#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace corvane {

class TLogonDlg : public TObject {
public:
    explicit TLogonDlg(TObject* AOwner) : FOwner(AOwner) {}

    std::u16string Caption;
    std::u16string UserName;
    std::u16string Password;
    bool ShowSave = false;
    bool SavePassword = false;

    // False: there is no one to ask. An empty Caption becomes "Logon".
    bool Execute();
    // Runs a dialog with Caption; on True copies the entries to User and Pass.
    static bool GetUserPass(std::u16string& User, std::u16string& Pass, std::u16string_view Caption,
                            TObject* AOwner);
    static void ShowError(std::string_view Msg);

private:
    TObject* FOwner;
};

} // namespace corvane
