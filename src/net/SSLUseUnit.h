#pragma once
// The OpenSSL binding: libssl and libcrypto loaded at run time and every
// entry point the server uses bound by name into one table, OpenSSL.
//
// The table keeps the entry names of the older library the system was
// written against. Each is bound to its current symbol ("sk_num" to
// OPENSSL_sk_num, "SSLv23_client_method" to TLS_client_method,
// "SSL_get_peer_certificate" to SSL_get1_peer_certificate) or to a small
// shim where the function became a macro or disappeared (the locking
// callbacks, which OpenSSL now handles itself, "SSL_library_init"); the
// SSLv2 and SSLv3 methods no longer exist and their entries fail their own
// call (answer nil) instead of failing the binding. Pointer types come from
// OpenSSL's own declarations, so the compiler checks every signature.
//
// Include only from the TLS code: the header brings OpenSSL's headers and
// removes their compatibility macros of the same names.
//
// Thread-safety: LoadOpenSSL and UnloadOpenSSL run under one lock; the
// table is read without locking once loaded, and a host unloads only when
// no TLS work runs.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#undef sk_num
#undef sk_value
#undef sk_new_null
#undef sk_free
#undef sk_push
#undef CRYPTO_num_locks
#undef CRYPTO_set_locking_callback
#undef CRYPTO_set_id_callback
#undef OPENSSL_add_all_algorithms_noconf
#undef EVP_PKEY_bits
#undef X509_set_notBefore
#undef X509_set_notAfter
#undef X509_NAME_hash
#undef SSL_state
#undef SSL_CTX_set_tmp_rsa_callback
#undef SSL_load_error_strings
#undef SSL_library_init
#undef SSLv23_server_method
#undef SSLv23_client_method
#undef SSL_get_peer_certificate
#undef BIO_reset

namespace corvane {

// The older library's callback types, gone from the current headers.
using TLockingCallback = void (*)(int Mode, int N, const char* File, int Line);
using TIdCallback = unsigned long (*)();
using TTmpRSACallback = RSA* (*)(SSL* Session, int IsExport, int KeyLength);

struct TOpenSSL {
    // crypto: stacks
    decltype(&::OPENSSL_sk_num) sk_num;
    decltype(&::OPENSSL_sk_value) sk_value;
    decltype(&::OPENSSL_sk_new_null) sk_new_null;
    decltype(&::OPENSSL_sk_free) sk_free;
    decltype(&::OPENSSL_sk_push) sk_push;
    // crypto: threads
    int (*CRYPTO_num_locks)();
    void (*CRYPTO_set_locking_callback)(TLockingCallback);
    void (*CRYPTO_set_id_callback)(TIdCallback);
    // crypto: streams
    decltype(&::BIO_s_file) BIO_s_file;
    decltype(&::BIO_new_file) BIO_new_file;
    decltype(&::BIO_new) BIO_new;
    decltype(&::BIO_free) BIO_free;
    decltype(&::BIO_read) BIO_read;
    decltype(&::BIO_write) BIO_write;
    decltype(&::BIO_puts) BIO_puts;
    decltype(&::BIO_ctrl) BIO_ctrl;
    decltype(&::BIO_s_mem) BIO_s_mem;
    decltype(&::ERR_load_BIO_strings) ERR_load_BIO_strings;
    // crypto: objects
    decltype(&::ASN1_INTEGER_set) ASN1_INTEGER_set;
    decltype(&::OBJ_obj2nid) OBJ_obj2nid;
    // crypto: RSA
    decltype(&::RSA_generate_key) RSA_generate_key;
    decltype(&::RSA_free) RSA_free;
    decltype(&::RSA_print) RSA_print;
    // crypto: algorithms
    decltype(&::EVP_sha1) EVP_sha1;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::EVP_des_ede3_cbc) EVP_des_ede3_cbc;
    void (*OPENSSL_add_all_algorithms_noconf)();
    // crypto: keys
    decltype(&::EVP_PKEY_get_bits) EVP_PKEY_bits;
    decltype(&::EVP_PKEY_set1_RSA) EVP_PKEY_set1_RSA;
    decltype(&::EVP_PKEY_new) EVP_PKEY_new;
    decltype(&::EVP_PKEY_free) EVP_PKEY_free;
    decltype(&::EC_KEY_new_by_curve_name) EC_KEY_new_by_curve_name;
    // crypto: PKCS#7
    decltype(&::d2i_PKCS7_bio) d2i_PKCS7_bio;
    decltype(&::PKCS7_free) PKCS7_free;
    decltype(&::PKCS7_sign) PKCS7_sign;
    decltype(&::PKCS7_encrypt) PKCS7_encrypt;
    decltype(&::PKCS7_decrypt) PKCS7_decrypt;
    decltype(&::SMIME_write_PKCS7) SMIME_write_PKCS7;
    decltype(&::SMIME_read_PKCS7) SMIME_read_PKCS7;
    // crypto: X.509
    decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string;
    decltype(&::X509_sign) X509_sign;
    decltype(&::X509_digest) X509_digest;
    decltype(&::X509_gmtime_adj) X509_gmtime_adj;
    decltype(&::X509_to_X509_REQ) X509_to_X509_REQ;
    decltype(&::X509_REQ_to_X509) X509_REQ_to_X509;
    decltype(&::X509_REQ_free) X509_REQ_free;
    decltype(&::X509_new) X509_new;
    decltype(&::X509_free) X509_free;
    decltype(&::X509_NAME_oneline) X509_NAME_oneline;
    decltype(&::X509_get_serialNumber) X509_get_serialNumber;
    decltype(&::X509_set_issuer_name) X509_set_issuer_name;
    decltype(&::X509_get_issuer_name) X509_get_issuer_name;
    decltype(&::X509_get_subject_name) X509_get_subject_name;
    decltype(&::X509_set1_notBefore) X509_set_notBefore;
    decltype(&::X509_set1_notAfter) X509_set_notAfter;
    decltype(&::X509_set_pubkey) X509_set_pubkey;
    decltype(&::X509_get_pubkey) X509_get_pubkey;
    unsigned long (*X509_NAME_hash)(const X509_NAME*);
    decltype(&::X509_NAME_get_text_by_NID) X509_NAME_get_text_by_NID;
    decltype(&::X509_NAME_add_entry_by_txt) X509_NAME_add_entry_by_txt;
    // crypto: PEM
    decltype(&::PEM_read_bio_X509) PEM_read_bio_X509;
    decltype(&::PEM_write_bio_X509) PEM_write_bio_X509;
    decltype(&::PEM_read_bio_X509_AUX) PEM_read_bio_X509_AUX;
    decltype(&::PEM_read_bio_X509_REQ) PEM_read_bio_X509_REQ;
    decltype(&::PEM_write_bio_X509_REQ) PEM_write_bio_X509_REQ;
    decltype(&::PEM_write_bio_X509_CRL) PEM_write_bio_X509_CRL;
    decltype(&::PEM_read_bio_PKCS7) PEM_read_bio_PKCS7;
    decltype(&::PEM_read_bio_PrivateKey) PEM_read_bio_PrivateKey;
    decltype(&::PEM_write_bio_PrivateKey) PEM_write_bio_PrivateKey;
    // TLS: callbacks
    decltype(&::SSL_set_msg_callback) SSL_set_msg_callback;
    decltype(&::SSL_set_info_callback) SSL_set_info_callback;
    decltype(&::SSL_state_string_long) SSL_state_string_long;
    decltype(&::SSL_get_state) SSL_state;
    // TLS: media
    decltype(&::SSL_export_keying_material) SSL_export_keying_material;
    decltype(&::SSL_set_tlsext_use_srtp) SSL_set_tlsext_use_srtp;
    decltype(&::SSL_get_selected_srtp_profile) SSL_get_selected_srtp_profile;
    decltype(&::DTLSv1_method) DTLSv1_method;
    // TLS: contexts
    decltype(&::SSL_CTX_new) SSL_CTX_new;
    decltype(&::SSL_CTX_free) SSL_CTX_free;
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
    decltype(&::SSL_CTX_set_cipher_list) SSL_CTX_set_cipher_list;
    decltype(&::SSL_CTX_use_RSAPrivateKey_file) SSL_CTX_use_RSAPrivateKey_file;
    decltype(&::SSL_CTX_use_PrivateKey_file) SSL_CTX_use_PrivateKey_file;
    decltype(&::SSL_CTX_use_certificate_file) SSL_CTX_use_certificate_file;
    decltype(&::SSL_CTX_use_certificate_chain_file) SSL_CTX_use_certificate_chain_file;
    decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key;
    decltype(&::SSL_CTX_set_session_id_context) SSL_CTX_set_session_id_context;
    decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify;
    decltype(&::SSL_CTX_set_client_CA_list) SSL_CTX_set_client_CA_list;
    decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations;
    void (*SSL_CTX_set_tmp_rsa_callback)(SSL_CTX*, TTmpRSACallback);
    decltype(&::SSL_load_client_CA_file) SSL_load_client_CA_file;
    void (*SSL_load_error_strings)();
    int (*SSL_library_init)();
    // TLS: methods
    decltype(&::TLS_server_method) SSLv2_server_method;
    decltype(&::TLS_client_method) SSLv2_client_method;
    decltype(&::TLS_server_method) SSLv3_server_method;
    decltype(&::TLS_client_method) SSLv3_client_method;
    decltype(&::TLS_server_method) SSLv23_server_method;
    decltype(&::TLS_client_method) SSLv23_client_method;
    decltype(&::TLSv1_server_method) TLSv1_server_method;
    decltype(&::TLSv1_client_method) TLSv1_client_method;
    // TLS: sessions
    decltype(&::SSL_new) SSL_new;
    decltype(&::SSL_free) SSL_free;
    decltype(&::SSL_get_fd) SSL_get_fd;
    decltype(&::SSL_set_fd) SSL_set_fd;
    decltype(&::SSL_set_bio) SSL_set_bio;
    decltype(&::SSL_set_verify) SSL_set_verify;
    decltype(&::SSL_pending) SSL_pending;
    decltype(&::SSL_accept) SSL_accept;
    decltype(&::SSL_connect) SSL_connect;
    decltype(&::SSL_do_handshake) SSL_do_handshake;
    decltype(&::SSL_read) SSL_read;
    decltype(&::SSL_peek) SSL_peek;
    decltype(&::SSL_write) SSL_write;
    decltype(&::SSL_ctrl) SSL_ctrl;
    decltype(&::SSL_get_error) SSL_get_error;
    decltype(&::SSL_shutdown) SSL_shutdown;
    decltype(&::SSL_set_connect_state) SSL_set_connect_state;
    decltype(&::SSL_set_accept_state) SSL_set_accept_state;
    decltype(&::SSL_get1_peer_certificate) SSL_get_peer_certificate;
    decltype(&::SSL_get_certificate) SSL_get_certificate;
    decltype(&::SSL_get_verify_result) SSL_get_verify_result;
    // Server verification of clients: the system's trust store and the
    // peer's name.
    decltype(&::SSL_CTX_set1_cert_store) SSL_CTX_set1_cert_store;
    decltype(&::X509_STORE_new) X509_STORE_new;
    decltype(&::X509_STORE_free) X509_STORE_free;
    decltype(&::X509_STORE_set_default_paths) X509_STORE_set_default_paths;
    decltype(&::X509_STORE_load_file) X509_STORE_load_file;
    decltype(&::SSL_set1_host) SSL_set1_host;
    decltype(&::SSL_get0_param) SSL_get0_param;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc;
};

// The bound entry points; valid while LoadOpenSSL's answer stands.
extern TOpenSSL OpenSSL;

// The library file names (Windows names, mapped to libssl.so.3 and
// libcrypto.so.3 by the platform) and the folder to load them from (empty:
// the system's search order).
void SetSSLLibraryNames(std::string_view SSLName, std::string_view CryptoName);
void SetSSLLibraryFolder(std::string_view Folder);

// Loads both libraries and binds every entry; False (with one error line
// "Cannot load library: <name>" per missing library) when a library or an
// entry is missing.
bool LoadOpenSSL();
void UnloadOpenSSL();
bool OpenSSLLoaded();
// Stream control 1 (reset) with 0 and nil: rewinds a memory or file stream.
long BIO_reset(BIO* Bio);

} // namespace corvane
