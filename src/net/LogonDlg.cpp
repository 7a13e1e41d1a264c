#include "net/LogonDlg.h"

#include "lib/LogHooks.h"

namespace corvane {

bool TLogonDlg::Execute() {
    if (Caption.empty()) Caption = u"Logon";
    (void)FOwner;
    return false;
}

bool TLogonDlg::GetUserPass(std::u16string& User, std::u16string& Pass, std::u16string_view Caption,
                            TObject* AOwner) {
    TLogonDlg dialog(AOwner);
    dialog.Caption = Caption;
    dialog.UserName = User;
    dialog.Password = Pass;
    if (!dialog.Execute()) return false;
    User = dialog.UserName;
    Pass = dialog.Password;
    return true;
}

void TLogonDlg::ShowError(std::string_view Msg) { WriteErrorLog(Msg); }

} // namespace corvane
