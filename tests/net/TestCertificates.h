#pragma once
// Keys and certificates made at test time with OpenSSL, written as PEM files.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

#include <string>

#include "platform/Paths.h"
#include "support/TempFolder.h"

namespace corvane::testing {

// A certificate for Key named CN, signed by IssuerKey (self-signed when
// Issuer is nullptr). The caller frees it.
inline X509* MakeTestCert(EVP_PKEY* Key, const char* CN, X509* Issuer, EVP_PKEY* IssuerKey) {
    X509* x = X509_new();
    // Version 1: a self-signed certificate without extensions counts as a
    // CA only in that version.
    X509_set_version(x, 0);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, Key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(CN), -1, -1, 0);
    X509_set_issuer_name(x, Issuer ? X509_get_subject_name(Issuer) : name);
    X509_sign(x, IssuerKey ? IssuerKey : Key, EVP_sha256());
    return x;
}

// Inside path of a PEM file under Dir with the key (when given) and the
// certificate.
inline std::string WriteTestPem(const TTempFolder& Dir, const std::string& Rel, EVP_PKEY* Key, X509* Cert) {
    const std::string path = Dir.Path() + "/" + Rel;
    BIO* b = BIO_new_file(path.c_str(), "w");
    if (Key) PEM_write_bio_PrivateKey(b, Key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(b, Cert);
    BIO_free(b);
    return FromOsPath(path);
}

// A server certificate for Key whose subject alternative names are SAN
// ("IP:127.0.0.1", "DNS:host.test"), signed by IssuerKey (self-signed and
// marked as a CA when Issuer is nullptr). The caller frees it.
inline X509* MakeServerCert(EVP_PKEY* Key, const char* SAN, X509* Issuer, EVP_PKEY* IssuerKey) {
    X509* x = MakeTestCert(Key, "test server", Issuer, IssuerKey);
    X509_set_version(x, 2);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, Issuer ? Issuer : x, x, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, SAN},
                                                       {NID_basic_constraints, Issuer ? "CA:FALSE" : "CA:TRUE"}};
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    X509_sign(x, IssuerKey ? IssuerKey : Key, EVP_sha256());
    return x;
}

// A new key and a self-signed certificate naming SAN, written as Rel under
// Dir: the OS path a TLS test server is given, and the file a client that
// trusts it names as its CA file.
inline std::string WriteSelfSignedServerPem(const TTempFolder& Dir, const std::string& Rel, const char* SAN) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = MakeServerCert(key, SAN, nullptr, nullptr);
    const std::string pem = ToOsPath(WriteTestPem(Dir, Rel, key, cert));
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

// A self-signed certificate for 127.0.0.1, written as "server.pem" under Dir.
inline std::string WriteLoopbackServerPem(const TTempFolder& Dir) {
    return WriteSelfSignedServerPem(Dir, "server.pem", "IP:127.0.0.1");
}

} // namespace corvane::testing
