#pragma once
// The RSA private key in PKCS#1 form (RFC 8017 RSAPrivateKey), read from a
// PEM text or file. The key owns its numbers; ClearRSAKey frees and wipes
// them, as does the key's destructor. A key is used by one thread at a time
// while it is loaded or changed; a loaded key may serve private operations
// on several threads at once. Loading keeps no shared state.
#include <cstdint>
#include <memory>
#include <string_view>

#include "net/FGInt.h"

namespace corvane {

// The numbers' Montgomery set-up, made once per key (FGIntRSA.h).
struct TRSAPrepared;

struct TRSAKey {
    TFGInt n, e, d, p, q, dp, dq, qp;
    // The bit length of n. A caller that needs the modulus length in bytes
    // (to pad a signature) takes (Bits + 7) div 8.
    int32_t Bits = 0;
    // Set by LoadRSAPrivateKey through PrepareRSAKey; shared by copies.
    std::shared_ptr<const TRSAPrepared> Prepared;

    TRSAKey() = default;
    TRSAKey(const TRSAKey&) = default;
    TRSAKey& operator=(const TRSAKey&) = default;
    ~TRSAKey();
};

// Reads a key. Source is the key text itself (SourceIsText) or the name of
// a file holding it. The body between the "-----BEGIN RSA PRIVATE KEY-----"
// and "-----END RSA PRIVATE KEY-----" lines is Base64-decoded (characters
// outside the alphabet are skipped); without such a body the whole text is
// used when AllowBareBase64 is set. The DER structure must be a SEQUENCE
// of INTEGERs: the version, then n, e, d, p, q, dp, dq and qp; reading
// stops at the first item that is not an INTEGER or runs past the data,
// and an empty item leaves its field empty. True when n was read; Bits is
// then the bit length of n and the key is prepared (PrepareRSAKey). Fields
// read before a failure stay set.
bool LoadRSAPrivateKey(std::string_view Source, TRSAKey& Key, bool SourceIsText, bool AllowBareBase64);

// Wipes and frees the numbers, drops the prepared set-up and zeroes the
// record; returns true.
bool ClearRSAKey(TRSAKey& Key);

} // namespace corvane
