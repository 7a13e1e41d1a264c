#include "net/SSLUnit.h"

#include <memory>
#include <mutex>
#include <random>

#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/NumberUnit.h"
#include "lib/StringBuilder.h"
#include "lib/SystemFiles.h"
#include "lib/TimeOut.h"
#include "net/SSLUseUnit.h"
#include "net/WinsockExtras.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/SyncObjs.h"
#include "platform/Ticks.h"
#include "platform/Threads.h"

namespace corvane {

std::atomic<bool> SSLNonBlocking{false};
std::vector<TSSLItem> SSLItems;
TSSLContext DefaultSSLContext = nullptr;

namespace {

constexpr uint32_t TransferDeadlineMs = 300000;
constexpr uint32_t SocketWaitMs = 10000;
constexpr int SSL_CTRL_SET_SESS_CACHE_MODE_ = 44;
constexpr int SSL_CTRL_SET_TMP_ECDH_ = 4;
constexpr int NID_prime256v1 = 415;

std::mutex InitLock;
bool OpenSSLInitialised = false;
std::unique_ptr<TCriticalSection[]> LockTable;
int32_t LockCount = 0;
RSA* TmpKeys[4] = {nullptr, nullptr, nullptr, nullptr};
// The trust store client contexts share (SetServerVerification).
std::mutex TrustLock;
X509_STORE* TrustStore = nullptr;
std::string TrustCAFile;
int32_t TrustCAFileAge = 0;

// OpenSSL 3 locks for itself: its CRYPTO_num_locks answers 1 and the
// set-callback entries are no-ops, so this table stays inert there; it is
// installed as before for a library that still asks for it.
void LockingCallback(int Mode, int N, const char*, int) {
    if (N < 0 || N >= LockCount) return;
    if (Mode & 1) LockTable[N].Enter();
    else LockTable[N].Leave();
}
unsigned long IdCallback() { return GetCurrentThreadId(); }

// Export ciphers are gone from OpenSSL 3 and nothing there calls this
// callback any more; it is set as before and stays inert.
RSA* TmpRSACallback(SSL*, int, int KeyLength) {
    try {
        const int slot = KeyLength == 512 ? 0 : KeyLength == 1024 ? 1 : KeyLength == 2048 ? 2 : 3;
        if (!TmpKeys[slot]) TmpKeys[slot] = OpenSSL.RSA_generate_key(KeyLength, 65537, nullptr, nullptr);
        return TmpKeys[slot];
    } catch (...) {
        return nullptr;
    }
}

bool InitOpenSSL() {
    std::lock_guard<std::mutex> g(InitLock);
    if (OpenSSLInitialised) return OpenSSLLoaded() || LoadOpenSSL();
    if (!LoadOpenSSL()) return false;
    OpenSSL.SSL_library_init();
    LockCount = OpenSSL.CRYPTO_num_locks();
    if (LockCount > 0) {
        LockTable = std::make_unique<TCriticalSection[]>(static_cast<size_t>(LockCount) + 1);
        OpenSSL.CRYPTO_set_locking_callback(LockingCallback);
        OpenSSL.CRYPTO_set_id_callback(IdCallback);
    }
    OpenSSLInitialised = true;
    return true;
}

const SSL_METHOD* MethodFor(int32_t Method, bool Server) {
    switch (Method) {
    case 0: return Server ? OpenSSL.SSLv2_server_method() : OpenSSL.SSLv2_client_method();
    case 1: return Server ? OpenSSL.SSLv23_server_method() : OpenSSL.SSLv23_client_method();
    case 2: return Server ? OpenSSL.SSLv3_server_method() : OpenSSL.SSLv3_client_method();
    case 3: return Server ? OpenSSL.TLSv1_server_method() : OpenSSL.TLSv1_client_method();
    default: return nullptr;
    }
}

// The client-CA list from CAFile and every file of the folder CAPath.
void LoadClientCAs(SSL_CTX* Ctx, const std::string& CAFile, const std::string& CAPath) {
    STACK_OF(X509_NAME)* names = nullptr;
    if (!CAPath.empty() && DirExistsByName(CAPath, true)) {
        std::string all;
        TSearchRec sr;
        std::string folder = CAPath;
        if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
        if (FindFirst(folder + "*.*", faAnyFile, sr, true) == 0) {
            do {
                if (sr.Attr & faDirectory) continue;
                std::string content;
                LoadFileToString(folder + sr.Name, false, true, false, nullptr, content);
                all += content + "\r\n";
            } while (FindNext(sr) == 0);
            FindClose(sr);
        }
        std::string caFile;
        if (!CAFile.empty()) LoadFileToString(CAFile, false, true, false, nullptr, caFile);
        all += "\r\n" + caFile;
        thread_local std::mt19937 rng{std::random_device{}()};
        std::uniform_int_distribution<uint32_t> d(0, 16777214);
        std::string temp;
        GetTempFolder(false, true, temp);
        temp += std::to_string(d(rng)) + std::to_string(d(rng)) + "$temp.cer";
        if (SaveStringToFile(all, temp, false, false, true, false)) {
            names = OpenSSL.SSL_load_client_CA_file(ToOsPath(temp).c_str());
            DeleteFileByName(temp, true);
        }
    } else if (!CAFile.empty()) {
        names = OpenSSL.SSL_load_client_CA_file(ToOsPath(CAFile).c_str());
    }
    if (names) OpenSSL.SSL_CTX_set_client_CA_list(Ctx, names);
    const std::string file = FileExistsByName(CAFile, true) ? ToOsPath(CAFile) : std::string();
    const std::string path = CAPath.empty() ? std::string() : ToOsPath(CAPath);
    if (!file.empty() || !path.empty())
        OpenSSL.SSL_CTX_load_verify_locations(Ctx, file.empty() ? nullptr : file.c_str(),
                                              path.empty() ? nullptr : path.c_str());
    OpenSSL.SSL_CTX_set_verify(Ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

bool CreateContext(int32_t Method, bool Server, TSSLContext& Ctx, std::string_view PEMFile, bool LoadCA,
                   std::string_view CAFile, std::string_view CAPath) {
    Ctx = nullptr;
    if (!InitOpenSSL()) return false;
    const SSL_METHOD* method = MethodFor(Method, Server);
    if (!method) return false;
    SSL_CTX* ctx = OpenSSL.SSL_CTX_new(method);
    if (!ctx) return false;
    OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE_, 0, nullptr);
    OpenSSL.SSL_CTX_set_tmp_rsa_callback(ctx, TmpRSACallback);
    // The context copies the curve from the key; one key serves them all.
    static EC_KEY* const Curve = OpenSSL.EC_KEY_new_by_curve_name(NID_prime256v1);
    if (Curve) OpenSSL.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TMP_ECDH_, 0, Curve);
    if (!PEMFile.empty()) {
        const std::string pem = ToOsPath(PEMFile);
        if (OpenSSL.SSL_CTX_use_RSAPrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM) <= 0 ||
            OpenSSL.SSL_CTX_use_certificate_chain_file(ctx, pem.c_str()) <= 0 ||
            OpenSSL.SSL_CTX_check_private_key(ctx) <= 0) {
            OpenSSL.SSL_CTX_free(ctx);
            return false;
        }
    } else if (Server) {
        OpenSSL.SSL_CTX_free(ctx);
        return false;
    }
    if (LoadCA && (!CAFile.empty() || !CAPath.empty())) LoadClientCAs(ctx, std::string(CAFile), std::string(CAPath));
    Ctx = ctx;
    return true;
}

// One line per protocol message into the StringBuilder of the session.
void TraceCallback(int WriteP, int Version, int ContentType, const void* Buf, size_t Len, SSL* Session, void* Arg) {
    auto* sb = static_cast<StringBuilder*>(Arg);
    if (!sb) return;
    sb->Append(WriteP ? ">>> " : "<<< ");
    const std::string_view bytes(static_cast<const char*>(Buf), Len);
    std::string hex = LowerCase(StrToHex(bytes.substr(0, 100), false));
    if (Len >= 100) hex = hex + " (" + std::to_string(Len) + ")";
    sb->Append("(" + std::string(OpenSSL.SSL_state_string_long(Session)) + " ," + std::to_string(Version) + "," +
               std::to_string(ContentType) + ") " + hex + "\r\n");
}

int32_t Handshake(TSSLSession Session, std::string* PTrace, bool Server) {
    SSL* s = static_cast<SSL*>(Session);
    if (!s) return 0;
    std::unique_ptr<StringBuilder> sb;
    if (PTrace) {
        sb = std::make_unique<StringBuilder>();
        OpenSSL.SSL_set_msg_callback(s, TraceCallback);
        OpenSSL.SSL_ctrl(s, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, sb.get());
    }
    TSocket handle = INVALID_SOCKET;
    if (SSLNonBlocking) {
        handle = OpenSSL.SSL_get_fd(s);
        WsSetNonBlocking(handle, true);
    }
    TDateTime deadline;
    StartTimeOut(TransferDeadlineMs, deadline);
    int32_t result = 0;
    int err = 0;
    while (!IsTimedOut(deadline)) {
        result = Server ? OpenSSL.SSL_accept(s) : OpenSSL.SSL_connect(s);
        if (result >= 1) {
            err = 0;
            break;
        }
        err = OpenSSL.SSL_get_error(s, result);
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && handle != INVALID_SOCKET) {
            WaitSocketReadable(handle, SocketWaitMs);
            continue;
        }
        if (err == SSL_ERROR_NONE) result = 1;
        else result = 0;
        break;
    }
    if (PTrace) {
        *PTrace = std::to_string(err) + "\r\n" + sb->ToString();
        OpenSSL.SSL_set_msg_callback(s, nullptr);
        OpenSSL.SSL_ctrl(s, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, nullptr);
    }
    return result;
}

int32_t Transfer(TSSLSession Session, void* Buf, int32_t Size, bool Write) {
    SSL* s = static_cast<SSL*>(Session);
    if (!s || Size < 0) return 0;
    TSocket handle = SSLNonBlocking ? OpenSSL.SSL_get_fd(s) : INVALID_SOCKET;
    TDateTime deadline;
    StartTimeOut(TransferDeadlineMs, deadline);
    while (!IsTimedOut(deadline)) {
        const int r = Write ? OpenSSL.SSL_write(s, Buf, Size) : OpenSSL.SSL_read(s, Buf, Size);
        if (r > 0) return r;
        const int err = OpenSSL.SSL_get_error(s, r);
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && handle != INVALID_SOCKET) {
            // Waits for what the library asks for, not for the direction of
            // the call: a write may need to read first (a renegotiation).
            if (err == SSL_ERROR_WANT_READ) WaitSocketReadable(handle, SocketWaitMs);
            else WaitSocketWritable(handle, SocketWaitMs);
            continue;
        }
        return 0;
    }
    return 0;
}

} // namespace

bool CreateClientSSLContext(int32_t Method, TSSLContext& Ctx, std::string_view PEMFile, bool LoadCA,
                            std::string_view CAFile, std::string_view CAPath) {
    return CreateContext(Method, false, Ctx, PEMFile, LoadCA, CAFile, CAPath);
}

bool CreateServerSSLContext(int32_t Method, TSSLContext& Ctx, std::string_view PEMFile, bool LoadCA,
                            std::string_view CAFile, std::string_view CAPath) {
    return CreateContext(Method, true, Ctx, PEMFile, LoadCA, CAFile, CAPath);
}

bool SetServerVerification(TSSLContext Ctx, std::string_view CAFile) {
    SSL_CTX* ctx = static_cast<SSL_CTX*>(Ctx);
    if (!ctx || !OpenSSLLoaded()) return false;
    {
        // Reading the system's bundle costs more than a whole request to a
        // near server, so contexts share one store while the CA file (name
        // and date) stays the same.
        std::lock_guard<std::mutex> g(TrustLock);
        const int32_t age = CAFile.empty() ? 0 : FileAgeByName(CAFile, true);
        if (!TrustStore || TrustCAFile != CAFile || TrustCAFileAge != age) {
            X509_STORE* store = OpenSSL.X509_STORE_new();
            if (!store) return false;
            if (OpenSSL.X509_STORE_set_default_paths(store) != 1) {
                OpenSSL.X509_STORE_free(store);
                return false;
            }
            if (!CAFile.empty() && OpenSSL.X509_STORE_load_file(store, ToOsPath(CAFile).c_str()) != 1)
                WriteErrorLog("Cannot load CA file: " + std::string(CAFile));
            // Contexts made with the old store keep their own reference.
            if (TrustStore) OpenSSL.X509_STORE_free(TrustStore);
            TrustStore = store;
            TrustCAFile = CAFile;
            TrustCAFileAge = age;
        }
        OpenSSL.SSL_CTX_set1_cert_store(ctx, TrustStore);
    }
    OpenSSL.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return true;
}

bool SetMinimumTLS12(TSSLContext Ctx) {
    return Ctx && OpenSSL.SSL_CTX_ctrl(static_cast<SSL_CTX*>(Ctx), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION,
                                       nullptr) == 1;
}

void FreeSSLContext(TSSLContext Ctx) {
    if (Ctx && OpenSSLLoaded()) OpenSSL.SSL_CTX_free(static_cast<SSL_CTX*>(Ctx));
}

TSSLSession SSLNewSession(TSSLContext Ctx) {
    if (!Ctx || !OpenSSLLoaded()) return nullptr;
    return OpenSSL.SSL_new(static_cast<SSL_CTX*>(Ctx));
}

bool SSLSetPeerName(TSSLSession Session, std::string_view Name) {
    SSL* s = static_cast<SSL*>(Session);
    if (!s || Name.empty()) return false;
    const std::string name(Name);
    const bool address =
        name.find(':') != std::string::npos || name.find_first_not_of("0123456789.") == std::string::npos;
    if (!address && OpenSSL.SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                     const_cast<char*>(name.c_str())) != 1)
        return false;
    // An address is matched against the certificate's IP addresses.
    if (address) return OpenSSL.X509_VERIFY_PARAM_set1_ip_asc(OpenSSL.SSL_get0_param(s), name.c_str()) == 1;
    return OpenSSL.SSL_set1_host(s, name.c_str()) == 1;
}

std::string SSLVerifyResultText(TSSLSession Session) {
    SSL* s = static_cast<SSL*>(Session);
    if (!s || !OpenSSLLoaded()) return {};
    const char* text = OpenSSL.X509_verify_cert_error_string(OpenSSL.SSL_get_verify_result(s));
    return text ? text : "";
}

bool SSLSetHandle(TSSLSession Session, TSocket Handle) {
    return Session && OpenSSL.SSL_set_fd(static_cast<SSL*>(Session), Handle) == 1;
}

void SSLFreeSession(TSSLSession Session) {
    SSL* s = static_cast<SSL*>(Session);
    if (!s) return;
    try {
        if (SSLNonBlocking) WsSetNonBlocking(OpenSSL.SSL_get_fd(s), false);
        OpenSSL.SSL_shutdown(s);
        OpenSSL.SSL_free(s);
    } catch (...) {
        // OpenSSL raises nothing of ours; a foreign exception must not pass
        // a socket's disconnect.
    }
}

int32_t SSLAccept(TSSLSession Session, std::string* PTrace) { return Handshake(Session, PTrace, true); }
int32_t SSLConnect(TSSLSession Session, std::string* PTrace) { return Handshake(Session, PTrace, false); }
int32_t SSLRead(TSSLSession Session, void* Buf, int32_t Size) { return Transfer(Session, Buf, Size, false); }
int32_t SSLWrite(TSSLSession Session, const void* Buf, int32_t Size) {
    return Transfer(Session, const_cast<void*>(Buf), Size, true);
}

int32_t SSLPending(TSSLSession Session) { return Session ? OpenSSL.SSL_pending(static_cast<SSL*>(Session)) : 0; }

bool SSLWaitForData(TSSLSession Session, uint32_t MS) {
    SSL* s = static_cast<SSL*>(Session);
    if (!s) return false;
    if (OpenSSL.SSL_pending(s) > 0) return true;
    const TSocket handle = OpenSSL.SSL_get_fd(s);
    const uint64_t end = GetTickCount64() + MS;
    for (;;) {
        const uint64_t now = GetTickCount64();
        const uint32_t left = now >= end ? 0 : static_cast<uint32_t>(end - now);
        if (WaitSocketReadable(handle, left) <= 0) return false;
        // A readable socket may hold only TLS records without data (TLS 1.3
        // session tickets after the handshake, a key update) or part of a
        // record; the blocking read that follows would then wait on the
        // socket's own time-out, far past MS. A peek without blocking tells.
        bool wasNonBlocking = false;
        if (WsGetNonBlocking(handle, wasNonBlocking) != 0) return true;
        if (!wasNonBlocking && WsSetNonBlocking(handle, true) != 0) return true;
        char b;
        const int r = OpenSSL.SSL_peek(s, &b, 1);
        const int err = r > 0 ? SSL_ERROR_NONE : OpenSSL.SSL_get_error(s, r);
        if (!wasNonBlocking) WsSetNonBlocking(handle, false);
        if (r > 0 || OpenSSL.SSL_pending(s) > 0) return true;
        if (err == SSL_ERROR_WANT_READ) continue;
        if (err == SSL_ERROR_WANT_WRITE) {
            if (WaitSocketWritable(handle, left) <= 0) return false;
            continue;
        }
        // The peer's close or an error: the read reports it.
        return true;
    }
}

std::string SSLPeerSubject(TSSLSession Session) {
    SSL* s = static_cast<SSL*>(Session);
    if (!s) return {};
    X509* cert = OpenSSL.SSL_get_peer_certificate(s);
    if (!cert) return {};
    char buf[512];
    const char* line = OpenSSL.X509_NAME_oneline(OpenSSL.X509_get_subject_name(cert), buf, sizeof(buf));
    std::string r = line ? line : "";
    OpenSSL.X509_free(cert);
    return r;
}

TSSLContext FindSSLContext(std::string_view IP, uint16_t Port, std::string_view Service) {
    for (const TSSLItem& item : SSLItems) {
        if (!item.Service.empty() && item.Service != Service) continue;
        if (!item.IP.empty() && item.IP != IP) continue;
        if (item.Port != 0 && item.Port != Port) continue;
        return item.ctx ? item.ctx : DefaultSSLContext;
    }
    return DefaultSSLContext;
}

void FiniSSLUnit() {
    {
        std::lock_guard<std::mutex> t(TrustLock);
        if (TrustStore && OpenSSLLoaded()) OpenSSL.X509_STORE_free(TrustStore);
        TrustStore = nullptr;
        TrustCAFile.clear();
    }
    std::lock_guard<std::mutex> g(InitLock);
    if (LockCount > 0) {
        if (OpenSSLLoaded()) {
            OpenSSL.CRYPTO_set_locking_callback(nullptr);
            OpenSSL.CRYPTO_set_id_callback(nullptr);
        }
        LockTable.reset();
        LockCount = 0;
    }
    UnloadOpenSSL();
}

} // namespace corvane
