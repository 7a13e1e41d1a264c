#pragma once
// The narrow door through which directory logins (accounts whose password
// the directory keeps) reach an LDAP client: connect, simple bind, NTLM
// bind, unbind. The LDAP unit installs a factory at start-up; with none
// installed no driver can be made, and every directory password check fails,
// as it does when the LDAP library is missing.
//
// A driver belongs to the one check that made it. The factory cell is
// atomic; the factory must allow concurrent calls.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class TDirectoryLoginDriver {
public:
    virtual ~TDirectoryLoginDriver() = default;
    // True when a connection to Host:Port (TLS when Secure) is open.
    virtual bool Connect(std::string_view Host, uint16_t Port, bool Secure) = 0;
    // The LDAP result code of a simple bind (0: accepted).
    virtual int32_t SimpleBind(std::string_view BindName, std::string_view Password) = 0;
    // True when an NTLM bind as BindName of Domain is accepted.
    virtual bool BindNTLM(std::string_view BindName, std::string_view Password, std::string_view Domain) = 0;
    virtual void Unbind() = 0;
    // The text of a result code, for the log.
    virtual std::string ErrorText(int32_t Code) = 0;
};

using TDirectoryLoginFactory = std::unique_ptr<TDirectoryLoginDriver> (*)();

// nullptr removes the factory.
void SetDirectoryLoginFactory(TDirectoryLoginFactory Factory);
// A new driver, or nullptr when no factory is installed or it made none.
std::unique_ptr<TDirectoryLoginDriver> CreateLDAPDriver();

} // namespace corvane
