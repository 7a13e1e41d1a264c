#pragma once
// S/MIME encryption of a message file for the holders of PEM certificates
// (PKCS#7 enveloped data, triple DES), through the TLS layer's OpenSSL.
//
// Any thread; each call on its own files.
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Writes OutFile: Headers as given (with their own line ends), then the
// S/MIME form of InFile encrypted for every certificate of CertFiles that
// could be read. A certificate file that cannot be read is left out. True
// when the encryption succeeded; otherwise OutFile is not written, so a
// failed encryption never stands for the message.
bool EncryptFileSMIME(std::string_view InFile, std::string_view OutFile, const std::vector<std::string>& CertFiles,
                      std::string_view Headers);
// The same over the message's bytes in Data.
bool EncryptDataSMIME(std::string_view Data, std::string_view OutFile, const std::vector<std::string>& CertFiles,
                      std::string_view Headers);

} // namespace corvane
