#pragma once
// The RSA private-key operation (PKCS#1 RSASP1) on byte strings. Padding
// the input (and the output to the modulus length) is the caller's task.
// Keeps no shared state; safe on any thread (a prepared key is read only).
#include <memory>
#include <string>
#include <string_view>

#include "net/FGInt.h"
#include "net/RSAUnit.h"

namespace corvane {

// Output := Input^d mod n as big-endian bytes without leading zero bytes
// (zero gives one zero byte). When d holds a value it is used; otherwise
// the Chinese-remainder form with p, q, dp and dq, whose result nothing can
// check here (the key form below checks it). Output is empty when the
// operation cannot be done: no usable modulus or exponent, an empty Input,
// or an Input whose value is not below n.
void RSAPrivateKeyOperation(std::string_view Input, const TFGInt& d, const TFGInt& n, const TFGInt& dp,
                            const TFGInt& dq, const TFGInt& p, const TFGInt& q, std::string& Output);

// The same operation with a whole key, the road a signer takes. The
// Chinese-remainder form serves only a key whose p * q is n, whose p and q
// pass a primality test and whose dp, dq and qp agree with d (checked once,
// by PrepareRSAKey), and each of its
// results is raised to e and compared with the input before it leaves; a
// result that fails falls back to d (and without d the Output is empty).
// A key without e never takes that form. A key that was not prepared is
// prepared for this call alone.
void RSAPrivateKeyOperation(std::string_view Input, const TRSAKey& Key, std::string& Output);

// Checks the key's numbers and keeps their Montgomery set-up (the radix
// squares and q^-1 mod p) in Key.Prepared, so that each operation starts
// at the exponentiations. LoadRSAPrivateKey calls it; call it again after
// changing a key's numbers by hand.
void PrepareRSAKey(TRSAKey& Key);

} // namespace corvane
