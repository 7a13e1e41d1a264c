#pragma once
// Distinguished-name values: escaping a value for a DN, undoing it, and
// taking the value of one attribute out of a DN. Only the three characters
// the directory code writes escaped are handled: "\", "," and "=".
//
// Needs nothing but the standard library, so the versit and groupware code
// can read DNs without linking the account or LDAP units. Pure functions,
// safe on any thread.
#include <string>
#include <string_view>

namespace corvane {

// "\" to "\\", "," to "\," and "=" to "\=". Nothing else is escaped.
std::string EscapeDNValue(std::string_view Value);
// The inverse, in one forward scan: "\\", "\," and "\=" each give their
// second character; any other backslash stays.
std::string UnescapeDNValue(std::string_view Value);
// The unescaped value after the first Name "=" in DN (ASCII case ignored,
// anywhere in the DN), up to the next comma that an odd run of backslashes
// does not escape, or to the end. Empty when Name "=" is absent.
std::string GetDNAttributeValue(std::string_view DN, std::string_view Name);

}  // namespace corvane
