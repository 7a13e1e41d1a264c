#include "net/SSLUseUnit.h"

#include <mutex>

#include "lib/LogHooks.h"
#include "platform/Modules.h"

namespace corvane {

TOpenSSL OpenSSL{};

namespace {

std::mutex LoadLock;
std::string SSLLibName = "ssleay32.dll";
std::string CryptoLibName = "libeay32.dll";
std::string LibraryFolder;
HMODULE SSLHandle = 0;
HMODULE CryptoHandle = 0;

// Current entries the shims stand on.
decltype(&::OPENSSL_init_crypto) InitCrypto = nullptr;
decltype(&::OPENSSL_init_ssl) InitSSL = nullptr;
decltype(&::X509_NAME_hash_ex) NameHashEx = nullptr;

// OpenSSL locks itself since 1.1: no locks to lend it, no callbacks to take.
int ShimNumLocks() { return 0; }
void ShimSetLockingCallback(TLockingCallback) {}
void ShimSetIdCallback(TIdCallback) {}
void ShimAddAllAlgorithms() { InitCrypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr); }
void ShimLoadErrorStrings() { InitSSL(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }
int ShimLibraryInit() { return InitSSL(0, nullptr); }
// Temporary RSA keys were dropped with export ciphers; nothing asks any more.
void ShimSetTmpRSACallback(SSL_CTX*, TTmpRSACallback) {}
unsigned long ShimNameHash(const X509_NAME* Name) { return NameHashEx(Name, nullptr, nullptr, nullptr); }
// SSLv2 and SSLv3 are gone: the method entries fail their own call.
const SSL_METHOD* ShimNoMethod() { return nullptr; }

enum TLib { lCrypto, lSSL };
struct TEntry {
    TLib Lib;
    const char* Symbol;   // current symbol; nullptr: shim only
    void (*Set)(void*);   // stores the bound address
};

template <typename T>
void Store(T& Slot, void* P) {
    Slot = reinterpret_cast<T>(P);
}

#define E(lib, member, symbol) {lib, symbol, [](void* p) { Store(OpenSSL.member, p); }}
#define SHIM(member, fn) {lCrypto, nullptr, [](void*) { OpenSSL.member = fn; }}

const TEntry Entries[] = {
    E(lCrypto, sk_num, "OPENSSL_sk_num"),
    E(lCrypto, sk_value, "OPENSSL_sk_value"),
    E(lCrypto, sk_new_null, "OPENSSL_sk_new_null"),
    E(lCrypto, sk_free, "OPENSSL_sk_free"),
    E(lCrypto, sk_push, "OPENSSL_sk_push"),
    SHIM(CRYPTO_num_locks, ShimNumLocks),
    SHIM(CRYPTO_set_locking_callback, ShimSetLockingCallback),
    SHIM(CRYPTO_set_id_callback, ShimSetIdCallback),
    E(lCrypto, BIO_s_file, "BIO_s_file"),
    E(lCrypto, BIO_new_file, "BIO_new_file"),
    E(lCrypto, BIO_new, "BIO_new"),
    E(lCrypto, BIO_free, "BIO_free"),
    E(lCrypto, BIO_read, "BIO_read"),
    E(lCrypto, BIO_write, "BIO_write"),
    E(lCrypto, BIO_puts, "BIO_puts"),
    E(lCrypto, BIO_ctrl, "BIO_ctrl"),
    E(lCrypto, BIO_s_mem, "BIO_s_mem"),
    E(lCrypto, ERR_load_BIO_strings, "ERR_load_BIO_strings"),
    E(lCrypto, ASN1_INTEGER_set, "ASN1_INTEGER_set"),
    E(lCrypto, OBJ_obj2nid, "OBJ_obj2nid"),
    E(lCrypto, RSA_generate_key, "RSA_generate_key"),
    E(lCrypto, RSA_free, "RSA_free"),
    E(lCrypto, RSA_print, "RSA_print"),
    E(lCrypto, EVP_sha1, "EVP_sha1"),
    E(lCrypto, EVP_sha256, "EVP_sha256"),
    E(lCrypto, EVP_des_ede3_cbc, "EVP_des_ede3_cbc"),
    SHIM(OPENSSL_add_all_algorithms_noconf, ShimAddAllAlgorithms),
    E(lCrypto, EVP_PKEY_bits, "EVP_PKEY_get_bits"),
    E(lCrypto, EVP_PKEY_set1_RSA, "EVP_PKEY_set1_RSA"),
    E(lCrypto, EVP_PKEY_new, "EVP_PKEY_new"),
    E(lCrypto, EVP_PKEY_free, "EVP_PKEY_free"),
    E(lCrypto, EC_KEY_new_by_curve_name, "EC_KEY_new_by_curve_name"),
    E(lCrypto, d2i_PKCS7_bio, "d2i_PKCS7_bio"),
    E(lCrypto, PKCS7_free, "PKCS7_free"),
    E(lCrypto, PKCS7_sign, "PKCS7_sign"),
    E(lCrypto, PKCS7_encrypt, "PKCS7_encrypt"),
    E(lCrypto, PKCS7_decrypt, "PKCS7_decrypt"),
    E(lCrypto, SMIME_write_PKCS7, "SMIME_write_PKCS7"),
    E(lCrypto, SMIME_read_PKCS7, "SMIME_read_PKCS7"),
    E(lCrypto, X509_verify_cert_error_string, "X509_verify_cert_error_string"),
    E(lCrypto, X509_sign, "X509_sign"),
    E(lCrypto, X509_digest, "X509_digest"),
    E(lCrypto, X509_gmtime_adj, "X509_gmtime_adj"),
    E(lCrypto, X509_to_X509_REQ, "X509_to_X509_REQ"),
    E(lCrypto, X509_REQ_to_X509, "X509_REQ_to_X509"),
    E(lCrypto, X509_REQ_free, "X509_REQ_free"),
    E(lCrypto, X509_new, "X509_new"),
    E(lCrypto, X509_free, "X509_free"),
    E(lCrypto, X509_NAME_oneline, "X509_NAME_oneline"),
    E(lCrypto, X509_get_serialNumber, "X509_get_serialNumber"),
    E(lCrypto, X509_set_issuer_name, "X509_set_issuer_name"),
    E(lCrypto, X509_get_issuer_name, "X509_get_issuer_name"),
    E(lCrypto, X509_get_subject_name, "X509_get_subject_name"),
    E(lCrypto, X509_set_notBefore, "X509_set1_notBefore"),
    E(lCrypto, X509_set_notAfter, "X509_set1_notAfter"),
    E(lCrypto, X509_set_pubkey, "X509_set_pubkey"),
    E(lCrypto, X509_get_pubkey, "X509_get_pubkey"),
    SHIM(X509_NAME_hash, ShimNameHash),
    E(lCrypto, X509_NAME_get_text_by_NID, "X509_NAME_get_text_by_NID"),
    E(lCrypto, X509_NAME_add_entry_by_txt, "X509_NAME_add_entry_by_txt"),
    E(lCrypto, PEM_read_bio_X509, "PEM_read_bio_X509"),
    E(lCrypto, PEM_write_bio_X509, "PEM_write_bio_X509"),
    E(lCrypto, PEM_read_bio_X509_AUX, "PEM_read_bio_X509_AUX"),
    E(lCrypto, PEM_read_bio_X509_REQ, "PEM_read_bio_X509_REQ"),
    E(lCrypto, PEM_write_bio_X509_REQ, "PEM_write_bio_X509_REQ"),
    E(lCrypto, PEM_write_bio_X509_CRL, "PEM_write_bio_X509_CRL"),
    E(lCrypto, PEM_read_bio_PKCS7, "PEM_read_bio_PKCS7"),
    E(lCrypto, PEM_read_bio_PrivateKey, "PEM_read_bio_PrivateKey"),
    E(lCrypto, PEM_write_bio_PrivateKey, "PEM_write_bio_PrivateKey"),
    E(lSSL, SSL_set_msg_callback, "SSL_set_msg_callback"),
    E(lSSL, SSL_set_info_callback, "SSL_set_info_callback"),
    E(lSSL, SSL_state_string_long, "SSL_state_string_long"),
    E(lSSL, SSL_state, "SSL_get_state"),
    E(lSSL, SSL_export_keying_material, "SSL_export_keying_material"),
    E(lSSL, SSL_set_tlsext_use_srtp, "SSL_set_tlsext_use_srtp"),
    E(lSSL, SSL_get_selected_srtp_profile, "SSL_get_selected_srtp_profile"),
    E(lSSL, DTLSv1_method, "DTLSv1_method"),
    E(lSSL, SSL_CTX_new, "SSL_CTX_new"),
    E(lSSL, SSL_CTX_free, "SSL_CTX_free"),
    E(lSSL, SSL_CTX_ctrl, "SSL_CTX_ctrl"),
    E(lSSL, SSL_CTX_set_cipher_list, "SSL_CTX_set_cipher_list"),
    E(lSSL, SSL_CTX_use_RSAPrivateKey_file, "SSL_CTX_use_RSAPrivateKey_file"),
    E(lSSL, SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file"),
    E(lSSL, SSL_CTX_use_certificate_file, "SSL_CTX_use_certificate_file"),
    E(lSSL, SSL_CTX_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file"),
    E(lSSL, SSL_CTX_check_private_key, "SSL_CTX_check_private_key"),
    E(lSSL, SSL_CTX_set_session_id_context, "SSL_CTX_set_session_id_context"),
    E(lSSL, SSL_CTX_set_verify, "SSL_CTX_set_verify"),
    E(lSSL, SSL_CTX_set_client_CA_list, "SSL_CTX_set_client_CA_list"),
    E(lSSL, SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations"),
    SHIM(SSL_CTX_set_tmp_rsa_callback, ShimSetTmpRSACallback),
    E(lSSL, SSL_load_client_CA_file, "SSL_load_client_CA_file"),
    SHIM(SSL_load_error_strings, ShimLoadErrorStrings),
    SHIM(SSL_library_init, ShimLibraryInit),
    SHIM(SSLv2_server_method, ShimNoMethod),
    SHIM(SSLv2_client_method, ShimNoMethod),
    SHIM(SSLv3_server_method, ShimNoMethod),
    SHIM(SSLv3_client_method, ShimNoMethod),
    E(lSSL, SSLv23_server_method, "TLS_server_method"),
    E(lSSL, SSLv23_client_method, "TLS_client_method"),
    E(lSSL, TLSv1_server_method, "TLSv1_server_method"),
    E(lSSL, TLSv1_client_method, "TLSv1_client_method"),
    E(lSSL, SSL_new, "SSL_new"),
    E(lSSL, SSL_free, "SSL_free"),
    E(lSSL, SSL_get_fd, "SSL_get_fd"),
    E(lSSL, SSL_set_fd, "SSL_set_fd"),
    E(lSSL, SSL_set_bio, "SSL_set_bio"),
    E(lSSL, SSL_set_verify, "SSL_set_verify"),
    E(lSSL, SSL_pending, "SSL_pending"),
    E(lSSL, SSL_accept, "SSL_accept"),
    E(lSSL, SSL_connect, "SSL_connect"),
    E(lSSL, SSL_do_handshake, "SSL_do_handshake"),
    E(lSSL, SSL_read, "SSL_read"),
    E(lSSL, SSL_peek, "SSL_peek"),
    E(lSSL, SSL_write, "SSL_write"),
    E(lSSL, SSL_ctrl, "SSL_ctrl"),
    E(lSSL, SSL_get_error, "SSL_get_error"),
    E(lSSL, SSL_shutdown, "SSL_shutdown"),
    E(lSSL, SSL_set_connect_state, "SSL_set_connect_state"),
    E(lSSL, SSL_set_accept_state, "SSL_set_accept_state"),
    E(lSSL, SSL_get_peer_certificate, "SSL_get1_peer_certificate"),
    E(lSSL, SSL_get_certificate, "SSL_get_certificate"),
    E(lSSL, SSL_get_verify_result, "SSL_get_verify_result"),
    E(lSSL, SSL_CTX_set1_cert_store, "SSL_CTX_set1_cert_store"),
    E(lCrypto, X509_STORE_new, "X509_STORE_new"),
    E(lCrypto, X509_STORE_free, "X509_STORE_free"),
    E(lCrypto, X509_STORE_set_default_paths, "X509_STORE_set_default_paths"),
    E(lCrypto, X509_STORE_load_file, "X509_STORE_load_file"),
    E(lSSL, SSL_set1_host, "SSL_set1_host"),
    E(lSSL, SSL_get0_param, "SSL_get0_param"),
    E(lCrypto, X509_VERIFY_PARAM_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc"),
};

#undef E
#undef SHIM

void UnloadLocked() {
    if (SSLHandle) FreeLibrary(SSLHandle);
    if (CryptoHandle) FreeLibrary(CryptoHandle);
    SSLHandle = CryptoHandle = 0;
    OpenSSL = TOpenSSL{};
    InitCrypto = nullptr;
    InitSSL = nullptr;
    NameHashEx = nullptr;
}

bool BindAll() {
    const auto find = [](HMODULE Lib, const char* Symbol) { return GetProcAddress(Lib, Symbol); };
    void* p;
    if (!(p = find(CryptoHandle, "OPENSSL_init_crypto"))) return false;
    Store(InitCrypto, p);
    if (!(p = find(SSLHandle, "OPENSSL_init_ssl"))) return false;
    Store(InitSSL, p);
    if (!(p = find(CryptoHandle, "X509_NAME_hash_ex"))) return false;
    Store(NameHashEx, p);
    for (const TEntry& e : Entries) {
        if (!e.Symbol) {
            e.Set(nullptr);
            continue;
        }
        void* addr = find(e.Lib == lSSL ? SSLHandle : CryptoHandle, e.Symbol);
        if (!addr) return false;
        e.Set(addr);
    }
    return true;
}

} // namespace

void SetSSLLibraryNames(std::string_view SSLName, std::string_view CryptoName) {
    std::lock_guard<std::mutex> g(LoadLock);
    SSLLibName = SSLName;
    CryptoLibName = CryptoName;
}

void SetSSLLibraryFolder(std::string_view Folder) {
    std::lock_guard<std::mutex> g(LoadLock);
    LibraryFolder = Folder;
}

bool LoadOpenSSL() {
    std::lock_guard<std::mutex> g(LoadLock);
    if (SSLHandle && CryptoHandle) return true;
    UnloadLocked();
    if (!LibraryFolder.empty()) {
        const std::string previous = GetDllDirectory();
        SetDllDirectory(LibraryFolder);
        if (!SSLHandle) SSLHandle = LoadLibrary(SSLLibName);
        if (!CryptoHandle) CryptoHandle = LoadLibrary(CryptoLibName);
        SetDllDirectory(previous);
        if (!SSLHandle || !CryptoHandle) UnloadLocked();
    }
    if (!SSLHandle) SSLHandle = LoadLibrary(SSLLibName);
    if (!CryptoHandle) CryptoHandle = LoadLibrary(CryptoLibName);
    if (!SSLHandle) WriteErrorLog("Cannot load library: " + SSLLibName);
    if (!CryptoHandle) WriteErrorLog("Cannot load library: " + CryptoLibName);
    if (!SSLHandle || !CryptoHandle) {
        UnloadLocked();
        return false;
    }
    if (!BindAll()) {
        // A binding that fails lets go of both libraries, so the next call
        // loads and binds them afresh rather than keeping half a binding.
        UnloadLocked();
        return false;
    }
    return true;
}

void UnloadOpenSSL() {
    std::lock_guard<std::mutex> g(LoadLock);
    UnloadLocked();
}

bool OpenSSLLoaded() {
    std::lock_guard<std::mutex> g(LoadLock);
    return SSLHandle && CryptoHandle;
}

long BIO_reset(BIO* Bio) { return OpenSSL.BIO_ctrl(Bio, BIO_CTRL_RESET, 0, nullptr); }

} // namespace corvane
