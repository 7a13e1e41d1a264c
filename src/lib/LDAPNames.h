#pragma once
// Distinguished-name values: escaping a value for a DN (RFC 4514), undoing
// it, and taking the value of one attribute out of a DN.
//
// Needs nothing but the standard library, so the versit and groupware code
// can read DNs without linking the account or LDAP units. Pure functions,
// safe on any thread.
#include <string>
#include <string_view>

namespace corvane {

// A backslash before "\", ",", "=", "+", ";", '"', "<", ">", a leading "#"
// or blank and a trailing blank; NUL as "\00".
std::string EscapeDNValue(std::string_view Value);
// The inverse, in one forward scan: a backslash and two hex digits give
// that byte, a backslash before one of the characters above gives it;
// any other backslash stays.
std::string UnescapeDNValue(std::string_view Value);
// The unescaped value after the first Name "=" in DN (ASCII case ignored,
// anywhere in the DN), up to the next "," or "+" that an odd run of
// backslashes does not escape, or to the end. Empty when Name "=" is absent.
std::string GetDNAttributeValue(std::string_view DN, std::string_view Name);

}  // namespace corvane
