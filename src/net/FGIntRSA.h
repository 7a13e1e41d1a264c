#pragma once
// The RSA private-key operation (PKCS#1 RSASP1) on byte strings. Padding
// the input (and the output to the modulus length) is the caller's task.
// Keeps no shared state; safe on any thread.
#include <string>
#include <string_view>

#include "net/FGInt.h"

namespace corvane {

// Output := Input^d mod n as big-endian bytes without leading zero bytes
// (zero gives one zero byte). When p, q, dp and dq hold values whose
// product p * q is n, the Chinese-remainder form computes the same result
// faster; otherwise d is used. Output is empty when the operation cannot be
// done: no usable modulus or exponent, an empty Input, or an Input whose
// value is not below n.
void RSAPrivateKeyOperation(std::string_view Input, const TFGInt& d, const TFGInt& n, const TFGInt& dp,
                            const TFGInt& dq, const TFGInt& p, const TFGInt& q, std::string& Output);

} // namespace corvane
