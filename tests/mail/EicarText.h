#pragma once
// The industry's anti-virus test text, put together at run time so that no
// file of the tree holds it whole (a scanner on the machine would take the
// file for infected). The stand-in engines of the tests look for it.
#include <string>

namespace corvane::testing {

inline std::string EicarText() {
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    s += "EICAR-";
    s += "STANDARD-ANTIVIRUS-";
    s += "TEST-FILE!$H+H*";
    return s;
}

} // namespace corvane::testing
