#include "mail/ExecutableAccounts.h"

#include "accounts/AccountRecord.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "mail/AccountForward.h"
#include "mail/FilterLibrary.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"

namespace corvane {

bool DeliverToExecutable(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view /*Address*/) {
    const std::string entryFile = Conn.FileName.Str();
    bool copied = false;
    const std::string password = Trim(Account.ExecPass.View());
    if (!password.empty()) {
        const std::string subject = DecodeHeaderText(GetHeaderValueEx({}, "Subject:", hvFirst, {}, entryFile));
        if (subject.compare(0, password.size(), password) != 0) return true;
        // Line breaks the decoded rest may hold are dropped by the header
        // edit itself.
        const std::string rest = Trim(std::string_view(subject).substr(password.size()));
        copied = SetMessageHeader(Conn.FileName, "Subject: ", EncodeHeaderIfNeeded(rest, "utf-8", teQuotedPrintable),
                                  /*DeleteOld=*/false, /*AddIfMissing=*/true);
    }

    std::string path;
    ExpandConfigPath(Account.Application.View(), {}, false, false, path);
    std::string commandLine;
    bool success = false;
    int32_t exitCode = 0;
    switch (Account.ExecType) {
    case etExecutable:
        commandLine = "\"" + path + "\" " + Account.Parameters.Str();
        // Split into arguments before the variables are expanded, never
        // through a shell, and bounded in time: a subject holding a quote
        // adds no argument, and a program that hangs cannot hold the
        // delivery thread. The log shows the line as configured.
        success = RunProgramCommand(Conn, commandLine, exitCode);
        break;
    case etStdCall:
    case etCdecl: {
        bool accepted = false;
        success = CallFilterDLL(Conn, path, Account.ExecType == etCdecl, accepted);
        break;
    }
    case etURL:
        success = CallFilterURL(Conn, Account.Application.Str() + Account.Parameters.Str(), ltSMTP,
                                /*VariableMode=*/1);
        break;
    default: break;
    }
    commandLine = Trim(commandLine);
    LogLine(ltSMTP, "SYSTEM",
            success ? "Executable " + commandLine + " Success [" + std::to_string(exitCode) + "]"
                    : "Executable " + commandLine + " Failure",
            1);

    bool forwarded = true;
    if (Conn.Public.From.View() != "<>") {
        const std::string targets = Trim(Account.ExecForwardCopy.View());
        forwarded = AccountForward(Conn, targets, MakeNoReplyAddress(Conn.Public.From.View(), Account.TrueDomainIndex),
                                   /*SkipDeliveryAgent=*/false, /*AgentFlag=*/false, /*ExpandGroups=*/false,
                                   /*Account=*/nullptr, /*LogLine=*/true);
    }

    if (copied) {
        DeleteFile(Conn.FileName.View(), false);
        Conn.FileName = entryFile;
    }
    // A forward copy that was neither delivered nor queued keeps the
    // message, as every other forward does; the program's own outcome
    // does not.
    return forwarded;
}

} // namespace corvane
