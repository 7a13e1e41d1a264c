#include "mail/SMIMEUnit.h"

#include "lib/SystemFiles.h"
#include "net/SSLUseUnit.h"
#include "platform/Files.h"

namespace corvane {

namespace {

// A memory stream holding Data; nullptr when it cannot be made.
BIO* MemoryStream(std::string_view Data) {
    BIO* b = OpenSSL.BIO_new(OpenSSL.BIO_s_mem());
    if (!b) return nullptr;
    if (!Data.empty() && OpenSSL.BIO_write(b, Data.data(), static_cast<int>(Data.size())) != int(Data.size())) {
        OpenSSL.BIO_free(b);
        return nullptr;
    }
    return b;
}

} // namespace

bool EncryptDataSMIME(std::string_view Data, std::string_view OutFile, const std::vector<std::string>& CertFiles,
                      std::string_view Headers) {
    if (!LoadOpenSSL()) return false;
    OPENSSL_STACK* certs = OpenSSL.sk_new_null();
    if (!certs) return false;
    int count = 0;
    for (const std::string& name : CertFiles) {
        std::string pem;
        LoadFileToString(name, false, false, false, nullptr, pem);
        if (pem.empty()) continue;
        BIO* file = MemoryStream(pem);
        if (!file) continue;
        X509* cert = OpenSSL.PEM_read_bio_X509_AUX(file, nullptr, nullptr, nullptr);
        OpenSSL.BIO_free(file);
        // A file that holds no certificate adds no empty entry.
        if (!cert) continue;
        if (OpenSSL.sk_push(certs, cert) <= 0) {
            OpenSSL.X509_free(cert);
            continue;
        }
        ++count;
    }
    bool result = false;
    BIO* in = count > 0 ? MemoryStream(Data) : nullptr;
    PKCS7* p7 = in ? OpenSSL.PKCS7_encrypt(reinterpret_cast<STACK_OF(X509)*>(certs), in,
                                           OpenSSL.EVP_des_ede3_cbc(), 0)
                   : nullptr;
    if (p7) {
        BIO_reset(in);
        BIO* out = OpenSSL.BIO_new(OpenSSL.BIO_s_mem());
        if (out && OpenSSL.SMIME_write_PKCS7(out, p7, in, 0) > 0) {
            char* bytes = nullptr;
            const long n = OpenSSL.BIO_ctrl(out, BIO_CTRL_INFO, 0, &bytes);
            if (n > 0 && bytes) {
                // The S/MIME text is written as a text file: its lines end
                // with CR LF like those of every stored message.
                std::string text(Headers);
                text.reserve(text.size() + size_t(n) + size_t(n) / 32);
                for (long i = 0; i < n; ++i) {
                    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) text += '\r';
                    text += bytes[i];
                }
                // Written only when the structure exists, and flushed: the
                // file stands for the message once this answers true.
                result = SaveStringToFileSafely(text, OutFile, false) == TSafeWriteResult::Done;
            }
        }
        if (out) OpenSSL.BIO_free(out);
        OpenSSL.PKCS7_free(p7);
    }
    if (in) OpenSSL.BIO_free(in);
    for (int i = 0; i < OpenSSL.sk_num(certs); ++i) OpenSSL.X509_free(static_cast<X509*>(OpenSSL.sk_value(certs, i)));
    OpenSSL.sk_free(certs);
    return result;
}

bool EncryptFileSMIME(std::string_view InFile, std::string_view OutFile, const std::vector<std::string>& CertFiles,
                      std::string_view Headers) {
    std::string data;
    bool incomplete = true;
    LoadFileToString(InFile, false, false, false, &incomplete, data);
    if (incomplete) return false;
    return EncryptDataSMIME(data, OutFile, CertFiles, Headers);
}

} // namespace corvane
