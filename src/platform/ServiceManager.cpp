/*
 * Keeps services as text records in a registry folder, a ".service" file for the configuration and
 * a ".state" file for the last status, which processes share under one file lock. A service handle
 * holds just a name, and calls read the record afresh through it. StartService spawns a detached
 * process and passes name and arguments in its environment. There StartServiceCtrlDispatcher runs
 * the service's entry on a thread and answers the controls that ControlService sends over a named
 * pipe, while SetServiceStatus writes the state that queries and waits read.
 */
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/LastError.h"
#include "platform/NamedPipes.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/RunFolder.h"
#include "platform/SysUtils.h"

extern char** environ;

namespace corvane {

namespace {

// These two variables carry the service's name and its encoded arguments from StartService to the
// dispatcher in the new process.
constexpr const char* StartVariable = "CORVANE_SERVICE_START";
constexpr const char* ArgsVariable = "CORVANE_SERVICE_ARGS";
// Limit for a single pipe read or write of a control exchange. The dispatcher answers after the
// handler has returned, so the handler's running time counts against the sender's wait.
constexpr uint32_t ControlAnswerMs = 30000;
// Sent by the dispatcher to itself when the service's entry has returned.
constexpr uint32_t WakeControl = 0;
// How long the dispatcher waits for a control before it looks whether the
// service's entry has returned.
constexpr uint32_t DispatcherLookMs = 1000;

// Changes ASCII letters only, whatever the locale. Record files, pipe names and comparisons use
// this form, so "Spooler" and "SPOOLER" are the same service.
std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// Escapes control bytes, "%" and, on request, blanks, so that a value stays on one line of a
// record or in one word of an argument list. "50% a" with blanksToo becomes "50%25%20a". "=" needs
// no escape, as ReadKeys splits at the first one.
std::string Escape(std::string_view s, bool blanksToo) {
    static const char hex[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '%' || c == 0x7F || (blanksToo && c == ' ')) {
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

std::string Unescape(std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const std::string h(s.substr(i + 1, 2));
            char* end = nullptr;
            const long v = std::strtol(h.c_str(), &end, 16);
            // Both characters must have been used up: in "%4G" strtol stops after the 4, and the
            // "%" is then copied as it stands.
            if (end == h.c_str() + 2) {
                r += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        r += s[i];
    }
    return r;
}

// The limit of 256 counts bytes, not characters.
bool ValidName(std::string_view name) {
    return !name.empty() && name.size() <= 256 && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos;
}

// File base of a service's records: the lower-cased name, escaped and, when
// long, cut to leave room for the extensions.
std::string RecordBase(std::string_view name) {
    // With ".service", ".tmp" and a process id of up to 10 digits, a file name reaches 200 + 8 + 4
    // + 10 = 222 bytes, below the usual limit of 255.
    return ServiceRegistryFolder() + "/" + EscapedObjectName(Lower(name), 200);
}

// Holds the registry's flock for its life.
class TRegistryLock {
public:
    // Each instance opens the file anew, so the lock also keeps threads of one process apart. For
    // the same reason a thread must not create a second instance while it holds one: it would wait
    // for itself forever.
    TRegistryLock() {
        const std::string path = ServiceRegistryFolder() + "/.lock";
        // O_CLOEXEC matters because StartService forks with the lock held. A flock lasts until the
        // last copy of its descriptor is closed, so a copy that survived the exec would block the
        // registry for as long as the service runs.
        FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (FFd >= 0)
            while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~TRegistryLock() {
        if (FFd >= 0) ::close(FFd);
    }
    TRegistryLock(const TRegistryLock&) = delete;
    TRegistryLock& operator=(const TRegistryLock&) = delete;

private:
    int FFd = -1;
};

// Writes a whole file through a temporary one, so readers see old or new.
bool WriteFileAtomic(const std::string& path, const std::string& data) {
    // The temporary file lies next to its target, so the rename stays within one file system and
    // replaces the old file in one step. The process id keeps processes apart; threads of one
    // process are kept apart by the registry lock their callers take.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << data;
        // Flushed and checked before the rename, so a write cut short by a full disk does not
        // replace a good record.
        if (!out.flush()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        SetLastErrorFromErrno();
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Later lines win for a repeated key, except "Dependency", whose values are appended to deps in
// file order. Lines without "=" are skipped, and a file that cannot be opened gives an empty map.
// "ImagePath=/bin/x --a=b" splits at the first "=", so the value keeps its own.
std::map<std::string, std::string> ReadKeys(const std::string& path, std::vector<std::string>* deps = nullptr) {
    std::map<std::string, std::string> keys;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq), v = Unescape(std::string_view(line).substr(eq + 1));
        if (k == "Dependency") {
            if (deps) deps->push_back(v);
        } else {
            keys[k] = v;
        }
    }
    return keys;
}

// The default stands in for a missing key only; a value that is present but not a number reads as
// 0.
uint32_t Num(const std::map<std::string, std::string>& keys, const char* key, uint32_t dflt = 0) {
    auto it = keys.find(key);
    return it == keys.end() ? dflt : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}
std::string Text(const std::map<std::string, std::string>& keys, const char* key) {
    auto it = keys.find(key);
    return it == keys.end() ? std::string() : it->second;
}

// False means that there is no record; the last error is left for the caller to set. Keys missing
// from an existing record take the defaults given below.
bool ReadConfig(std::string_view name, TServiceConfig& c, bool& marked) {
    const std::string path = RecordBase(name) + ".service";
    if (::access(path.c_str(), F_OK) != 0) return false;
    // Reset first, because ReadKeys appends: a reused c would otherwise keep its old dependencies
    // in front of the new ones.
    c = TServiceConfig();
    const auto keys = ReadKeys(path, &c.Dependencies);
    c.ServiceName = Text(keys, "Name");
    c.DisplayName = Text(keys, "DisplayName");
    c.ServiceType = Num(keys, "Type", SERVICE_WIN32_OWN_PROCESS);
    c.StartType = Num(keys, "Start", SERVICE_DEMAND_START);
    c.ErrorControl = Num(keys, "ErrorControl", SERVICE_ERROR_NORMAL);
    c.BinaryPathName = Text(keys, "ImagePath");
    c.LoadOrderGroup = Text(keys, "Group");
    c.TagId = Num(keys, "Tag");
    c.ServiceStartName = Text(keys, "ObjectName");
    c.Password = Text(keys, "Password");
    c.Description = Text(keys, "Description");
    c.RestartOnFailure = Num(keys, "RestartOnFailure") != 0;
    c.RestartDelayMs = Num(keys, "RestartDelay");
    marked = Num(keys, "DeletePending") != 0;
    return true;
}

// Replaces the whole record, so c must be complete: callers that change one field read the record
// under the same lock first. Texts are escaped, since a raw line break in a description would
// start a new key.
bool WriteConfig(const TServiceConfig& c, bool marked) {
    std::ostringstream o;
    o << "Name=" << Escape(c.ServiceName, false) << "\n"
      << "DisplayName=" << Escape(c.DisplayName, false) << "\n"
      << "Type=" << c.ServiceType << "\nStart=" << c.StartType << "\nErrorControl=" << c.ErrorControl << "\n"
      << "ImagePath=" << Escape(c.BinaryPathName, false) << "\n"
      << "Group=" << Escape(c.LoadOrderGroup, false) << "\nTag=" << c.TagId << "\n"
      << "ObjectName=" << Escape(c.ServiceStartName, false) << "\n"
      << "Password=" << Escape(c.Password, false) << "\n"
      << "Description=" << Escape(c.Description, false) << "\n"
      << "RestartOnFailure=" << (c.RestartOnFailure ? 1 : 0) << "\nRestartDelay=" << c.RestartDelayMs << "\n"
      << "DeletePending=" << (marked ? 1 : 0) << "\n";
    for (const std::string& d : c.Dependencies) o << "Dependency=" << Escape(d, false) << "\n";
    return WriteFileAtomic(RecordBase(c.ServiceName) + ".service", o.str());
}

// A status together with the process it belongs to. Pid and StartTime are both 0 when no process
// is recorded.
struct TState {
    TServiceStatus Status;
    uint32_t Pid = 0;
    uint64_t StartTime = 0;
};

// The kernel's start time of a process: with the id it names one process.
uint64_t ProcessStartTime(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold blanks and ")", so the fields are counted
    // from the last ")". In "12 (a) b) S 1" the text from p + 2 begins with "S", which is field 3.
    const size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream fields(stat.substr(p + 2));
    std::string f;
    // The start time is field 22 (the state is field 3).
    for (int i = 3; i <= 22 && fields >> f; ++i)
        if (i == 22) return std::strtoull(f.c_str(), nullptr, 10);
    return 0;
}

// The recorded process still runs: the same process (its start time) and not
// yet ended (its process descriptor is not readable, which it turns once every
// thread of it has ended; a zombie leader alone is not the end).
bool Alive(const TState& s) {
    // An id that was given to a new process shows another start time and does not count.
    // ProcessStartTime returns 0 for a process it cannot read, so a recorded 0 must not be allowed
    // to match.
    if (s.Pid == 0 || s.StartTime == 0 || ProcessStartTime(s.Pid) != s.StartTime) return false;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, s.Pid, 0));
    if (fd < 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 0) > 0;
    ::close(fd);
    return !ended;
}

// A service without a state file has not been started since it was created and reads as stopped.
// The type is not part of the state file, so the caller supplies it from the configuration.
TState ReadState(std::string_view name, uint32_t serviceType) {
    TState s;
    s.Status.dwServiceType = serviceType;
    s.Status.dwCurrentState = SERVICE_STOPPED;
    const std::string path = RecordBase(name) + ".state";
    if (::access(path.c_str(), F_OK) != 0) return s;
    const auto keys = ReadKeys(path);
    s.Status.dwCurrentState = Num(keys, "State", SERVICE_STOPPED);
    s.Status.dwControlsAccepted = Num(keys, "Accepted");
    s.Status.dwWin32ExitCode = Num(keys, "Win32ExitCode");
    s.Status.dwServiceSpecificExitCode = Num(keys, "SpecificExitCode");
    s.Status.dwCheckPoint = Num(keys, "CheckPoint");
    s.Status.dwWaitHint = Num(keys, "WaitHint");
    s.Pid = Num(keys, "Pid");
    auto it = keys.find("StartTime");
    if (it != keys.end()) s.StartTime = std::strtoull(it->second.c_str(), nullptr, 10);
    return s;
}

bool WriteState(std::string_view name, const TState& s) {
    std::ostringstream o;
    o << "State=" << s.Status.dwCurrentState << "\nAccepted=" << s.Status.dwControlsAccepted
      << "\nWin32ExitCode=" << s.Status.dwWin32ExitCode << "\nSpecificExitCode=" << s.Status.dwServiceSpecificExitCode
      << "\nCheckPoint=" << s.Status.dwCheckPoint << "\nWaitHint=" << s.Status.dwWaitHint << "\nPid=" << s.Pid
      << "\nStartTime=" << s.StartTime << "\n";
    return WriteFileAtomic(RecordBase(name) + ".state", o.str());
}

void RemoveRecords(std::string_view name) {
    ::unlink((RecordBase(name) + ".service").c_str());
    ::unlink((RecordBase(name) + ".state").c_str());
}

// The current state; a service whose process is gone reads as stopped, and a
// service marked for deletion goes once stopped. Under the registry lock.
TState CurrentStateLocked(const TServiceConfig& c, bool marked) {
    TState s = ReadState(c.ServiceName, c.ServiceType);
    if (s.Status.dwCurrentState != SERVICE_STOPPED && !Alive(s)) {
        // The process ended without reporting a stop. The old status is replaced as a whole, so no
        // accepted controls or checkpoints of the dead process remain.
        s.Status = TServiceStatus();
        s.Status.dwServiceType = c.ServiceType;
        s.Status.dwCurrentState = SERVICE_STOPPED;
        s.Status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        s.Pid = 0;
        s.StartTime = 0;
        // Written back so that later readers find the stop directly. A marked service needs no new
        // state, as its records are removed next.
        if (!marked) WriteState(c.ServiceName, s);
    }
    if (marked && s.Status.dwCurrentState == SERVICE_STOPPED) RemoveRecords(c.ServiceName);
    return s;
}

// Just the name is kept, not the record, so a handle may outlive its service; later calls through
// it then fail with ERROR_SERVICE_DOES_NOT_EXIST. Manager handles have an empty name.
struct THandleEntry {
    bool Manager = false;
    std::string Name;
};

std::mutex& HandlesLock() {
    static std::mutex m;
    return m;
}
// Never destroyed: a thread may still query a service while the process exits.
std::map<SC_HANDLE, THandleEntry>& ServiceHandles() {
    static auto& m = *new std::map<SC_HANDLE, THandleEntry>;
    return m;
}
SC_HANDLE NextServiceHandle = 0x2000;

// Gives the entry the next free number. After the counter wraps, the loop passes over 0, which
// means failure to callers, and numbers still in use.
SC_HANDLE NewHandle(THandleEntry e) {
    std::lock_guard<std::mutex> g(HandlesLock());
    while (NextServiceHandle == 0 || ServiceHandles().count(NextServiceHandle)) ++NextServiceHandle;
    const SC_HANDLE h = NextServiceHandle++;
    ServiceHandles()[h] = std::move(e);
    return h;
}

// Copies the name out, so HandlesLock is not held during the file work that follows. A manager
// handle is refused like an unknown one.
bool ServiceOf(SC_HANDLE h, std::string& name) {
    std::lock_guard<std::mutex> g(HandlesLock());
    auto it = ServiceHandles().find(h);
    if (it == ServiceHandles().end() || it->second.Manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    name = it->second.Name;
    return true;
}

bool IsManager(SC_HANDLE h) {
    std::lock_guard<std::mutex> g(HandlesLock());
    auto it = ServiceHandles().find(h);
    if (it == ServiceHandles().end() || !it->second.Manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// Reads the record of a service handle; False with the right error when it
// is gone.
bool LoadService(SC_HANDLE h, TServiceConfig& c, bool& marked) {
    std::string name;
    if (!ServiceOf(h, name)) return false;
    if (!ReadConfig(name, c, marked)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    return true;
}

// Lower-cased so that the sender and the dispatcher reach the same pipe even when they spell the
// name differently.
std::string ControlPipeName(std::string_view service) { return "ServiceControl." + Lower(service); }

// Joins the arguments with blanks, after escaping the blanks inside them. {"a b", "", "c"} becomes
// "a%20b %00 c"; without the "%00" the empty argument would leave nothing between the separators
// to recognise it by.
std::string EncodeArgs(const std::vector<std::string>& args) {
    std::string r;
    for (const std::string& a : args) {
        if (!r.empty()) r += ' ';
        r += Escape(a, true);
        if (a.empty()) r += "%00";  // keeps an empty argument
    }
    return r;
}

std::vector<std::string> DecodeArgs(std::string_view s) {
    std::vector<std::string> r;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string_view::npos) j = s.size();
        std::string a = Unescape(s.substr(i, j - i));
        // "%00" has been unescaped to a single zero byte, the mark EncodeArgs sets for an empty
        // argument.
        if (a == std::string(1, '\0')) a.clear();
        r.push_back(a);
        i = j + 1;
    }
    return r;
}

// Starts the program detached (its own session, not our child), with the
// extra environment entries. The new process's id, or 0 with the last error.
uint32_t SpawnDetached(const std::string& commandLine, const std::vector<std::string>& extraEnv) {
    const std::vector<std::string> args = SplitCommandLine(commandLine);
    if (args.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const std::string program = OsFileName(args[0], true);
    // Both arrays are built before the fork, because the child of a process with several threads
    // must not allocate memory. They point into args, program, extraEnv and environ, whose strings
    // have to stay in place until the exec.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv[0] = const_cast<char*>(program.c_str());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : extraEnv) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // A service that starts another one, or any caller with these variables set, must not pass
        // its own values on next to the new ones.
        if (entry.rfind(std::string(StartVariable) + "=", 0) == 0 || entry.rfind(std::string(ArgsVariable) + "=", 0) == 0)
            continue;
        envp.push_back(*e);
    }
    envp.push_back(nullptr);
    // The middle child reports the grandchild's pid on one pipe, the
    // grandchild a failed exec on another: on one pipe a fast failing exec
    // could write before the pid and be read as the pid.
    int report[2], execReport[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        return 0;
    }
    if (::pipe2(execReport, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno();
        ::close(report[0]);
        ::close(report[1]);
        return 0;
    }
    // Two forks: the middle child exits at once, so the program is handed to another parent and
    // never waits for us to reap it. As setsid is called in the middle child, the program is not
    // the session's leader and cannot gain a controlling terminal by opening one.
    const pid_t child = ::fork();
    if (child < 0) {
        SetLastErrorFromErrno();
        for (int fd : {report[0], report[1], execReport[0], execReport[1]}) ::close(fd);
        return 0;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        const int devnull = ::open("/dev/null", O_RDWR);
        // Only standard input is replaced; output and error remain those of the starting process.
        if (devnull >= 0) ::dup2(devnull, 0);
        const pid_t grandchild = ::fork();
        // Also taken when the second fork fails: the -1 is sent on, and the parent refuses it as a
        // pid.
        if (grandchild != 0) {
            const int32_t v = static_cast<int32_t>(grandchild);
            ssize_t n = ::write(report[1], &v, sizeof v);
            (void)n;
            ::_exit(0);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        const int32_t e = errno;
        ssize_t n = ::write(execReport[1], &e, sizeof e);
        (void)n;
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(execReport[1]);
    // The parent's own write ends had to be closed before these reads. The second read ends
    // without data when the exec closes the last write end; with one still open here, a successful
    // start would hang.
    int32_t pid = 0, execError = 0;
    const bool gotPid = ::read(report[0], &pid, sizeof pid) == sizeof pid && pid > 0;
    // Closed at the exec: no bytes. An exec that failed sends its errno.
    const bool failed = ::read(execReport[0], &execError, sizeof execError) == sizeof execError;
    ::close(report[0]);
    ::close(execReport[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!gotPid || failed) {
        if (failed) {
            // The errno of the grandchild's exec has come over the pipe; it is put in place here
            // so that the usual translation applies to it.
            errno = execError;
            SetLastErrorFromErrno();
        } else {
            SetLastError(ERROR_FILE_NOT_FOUND);
        }
        return 0;
    }
    return static_cast<uint32_t>(pid);
}

// ---- The dispatcher of this process ----

struct TDispatcher {
    std::mutex Lock;
    std::string Service;  // the service this process runs; empty: none
    THandlerFunction Handler;
};

TDispatcher& Dispatcher() {
    static TDispatcher* d = new TDispatcher;
    return *d;
}

// One exchange per connection: four bytes of control go out and four bytes of answer come back,
// both in the machine's byte order. True needs a complete answer of 0.
bool SendControl(std::string_view service, uint32_t control, uint32_t timeoutMs) {
    const TPipeHandle p = OpenNamedPipe(ControlPipeName(service));
    if (p == INVALID_PIPE_HANDLE) return false;
    uint32_t done = 0, answer = 1;
    bool ok = WritePipe(p, &control, sizeof control, done, timeoutMs) && done == sizeof control;
    if (ok) {
        uint32_t got = 0;
        char* at = reinterpret_cast<char*>(&answer);
        // The answer may arrive in pieces, so reading goes on until all four bytes are there.
        while (ok && got < sizeof answer) {
            ok = ReadPipe(p, at + got, sizeof answer - got, done, timeoutMs);
            got += done;
        }
    }
    // ControlService tells a timeout from a dead service by this error, so closing the pipe must
    // not replace it.
    const uint32_t err = GetLastError();
    ClosePipe(p);
    SetLastError(err);
    return ok && answer == 0;
}

} // namespace

// The variable comes first, then a system folder for root, then a folder below HOME, or below /tmp
// when HOME is empty. A failed creation is not reported here; OpenSCManager notices it when it
// tests the folder for write access.
std::string ServiceRegistryFolder() {
    std::string dir = GetEnvironmentVariable(ServiceRegistryVariable);
    if (dir.empty()) {
        if (::geteuid() == 0) {
            dir = "/var/lib/corvane/services";
        } else {
            const std::string home = GetEnvironmentVariable("HOME");
            dir = (home.empty() ? std::string("/tmp") : home) + "/.local/share/corvane/services";
        }
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

SC_HANDLE OpenSCManager(uint32_t) {
    const std::string dir = ServiceRegistryFolder();
    if (::access(dir.c_str(), W_OK) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return NewHandle(THandleEntry{true, std::string()});
}

SC_HANDLE OpenService(SC_HANDLE Manager, std::string_view Name, uint32_t) {
    if (!IsManager(Manager)) return 0;
    TServiceConfig c;
    bool marked = false;
    if (!ValidName(Name) || !ReadConfig(Name, c, marked)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return 0;
    }
    if (marked) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return 0;
    }
    // Keeps the spelling from the record rather than the caller's.
    return NewHandle(THandleEntry{false, c.ServiceName});
}

SC_HANDLE CreateService(SC_HANDLE Manager, const TServiceConfig& Config, bool WantTag, uint32_t* TagId) {
    if (!IsManager(Manager)) return 0;
    if (!ValidName(Config.ServiceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    // Held from the look for an existing record until the new one is written, so two creators of
    // the same name cannot both succeed.
    TRegistryLock lock;
    TServiceConfig existing;
    bool marked = false;
    if (ReadConfig(Config.ServiceName, existing, marked)) {
        SetLastError(marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        return 0;
    }
    TServiceConfig c = Config;
    if (c.DisplayName.empty()) c.DisplayName = c.ServiceName;
    c.TagId = 0;
    if (WantTag) {
        // The tag is one above the highest in the same group: tags 1, 2 and 5 give 6, and the
        // first of a group gets 1. Services without a group count as one group together.
        uint32_t highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator(ServiceRegistryFolder())) {
            if (entry.path().extension() != ".service") continue;
            const auto keys = ReadKeys(entry.path().string());
            if (Text(keys, "Group") == c.LoadOrderGroup) highest = std::max(highest, Num(keys, "Tag"));
        }
        c.TagId = highest + 1;
        if (TagId) *TagId = c.TagId;
    }
    // Once the record is written, a state file left under this name is removed, so that the new
    // service starts out as stopped.
    if (!WriteConfig(c, false)) return 0;
    ::unlink((RecordBase(c.ServiceName) + ".state").c_str());
    return NewHandle(THandleEntry{false, c.ServiceName});
}

bool DeleteService(SC_HANDLE Service) {
    TRegistryLock lock;
    TServiceConfig c;
    bool marked = false;
    if (!LoadService(Service, c, marked)) return false;
    if (marked) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return false;
    }
    // A stopped service goes at once. A running one is only marked; its records go when it reports
    // its stop through SetServiceStatus, or when a query finds its process gone.
    if (CurrentStateLocked(c, false).Status.dwCurrentState == SERVICE_STOPPED) {
        RemoveRecords(c.ServiceName);
        return true;
    }
    return WriteConfig(c, true);
}

// Needs no registry lock: records are replaced by a rename, so a reader meets a whole old or a
// whole new one.
bool QueryServiceConfig(SC_HANDLE Service, TServiceConfig& Config) {
    bool marked = false;
    return LoadService(Service, Config, marked);
}

bool ChangeServiceConfig(SC_HANDLE Service, uint32_t ServiceType, uint32_t StartType, uint32_t ErrorControl) {
    // Reading and rewriting under one lock keeps two concurrent changes from undoing each other.
    // The mark is written back unchanged, as otherwise a change would cancel a pending deletion.
    // The two routines below work the same way.
    TRegistryLock lock;
    TServiceConfig c;
    bool marked = false;
    if (!LoadService(Service, c, marked)) return false;
    if (ServiceType != SERVICE_NO_CHANGE) c.ServiceType = ServiceType;
    if (StartType != SERVICE_NO_CHANGE) {
        // Returns before anything is written, so a new ServiceType passed in the same call is not
        // stored either.
        if (StartType > SERVICE_DISABLED) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        c.StartType = StartType;
    }
    if (ErrorControl != SERVICE_NO_CHANGE) c.ErrorControl = ErrorControl;
    return WriteConfig(c, marked);
}

bool ChangeServiceDescription(SC_HANDLE Service, std::string_view Description) {
    TRegistryLock lock;
    TServiceConfig c;
    bool marked = false;
    if (!LoadService(Service, c, marked)) return false;
    c.Description = std::string(Description);
    return WriteConfig(c, marked);
}

bool ChangeServiceFailureActions(SC_HANDLE Service, bool RestartOnFailure, uint32_t RestartDelayMs) {
    TRegistryLock lock;
    TServiceConfig c;
    bool marked = false;
    if (!LoadService(Service, c, marked)) return false;
    // Both values are overwritten in each call; there is no value here that means "no change".
    c.RestartOnFailure = RestartOnFailure;
    c.RestartDelayMs = RestartDelayMs;
    return WriteConfig(c, marked);
}

bool StartService(SC_HANDLE Service, const std::vector<std::string>& Args) {
    // Held until the pending state is written. The new process may report its status at once, but
    // SetServiceStatus waits for this lock, so its report comes after the start entry and is not
    // overwritten by it.
    TRegistryLock lock;
    TServiceConfig c;
    bool marked = false;
    if (!LoadService(Service, c, marked)) return false;
    if (marked) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return false;
    }
    if (c.StartType == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return false;
    }
    // Pending states count as running too. A service whose process has died is turned into a
    // stopped one by this call and can be started again.
    if (CurrentStateLocked(c, false).Status.dwCurrentState != SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return false;
    }
    const uint32_t pid = SpawnDetached(
        c.BinaryPathName, {std::string(StartVariable) + "=" + c.ServiceName, std::string(ArgsVariable) + "=" + EncodeArgs(Args)});
    if (pid == 0) return false;
    TState s;
    s.Status.dwServiceType = c.ServiceType;
    s.Status.dwCurrentState = SERVICE_START_PENDING;
    s.Status.dwWaitHint = 2000;
    s.Pid = pid;
    // An exec does not change the start time, so this fits the running program. If the process has
    // ended and been reaped already, the value is 0 and the next query reports the service as
    // stopped.
    s.StartTime = ProcessStartTime(pid);
    return WriteState(c.ServiceName, s);
}

bool QueryServiceStatus(SC_HANDLE Service, TServiceStatus& Status) {
    TServiceStatusProcess p;
    if (!QueryServiceStatusEx(Service, p)) return false;
    Status = p;
    return true;
}

bool QueryServiceStatusEx(SC_HANDLE Service, TServiceStatusProcess& Status) {
    TRegistryLock lock;
    TServiceConfig c;
    bool marked = false;
    if (!LoadService(Service, c, marked)) return false;
    // A query can change the registry: it records a process that died and removes a marked service
    // that has stopped. In the latter case this call still succeeds, and the next one fails.
    const TState s = CurrentStateLocked(c, marked);
    static_cast<TServiceStatus&>(Status) = s.Status;
    // SetServiceStatus records the process id even with a stop, as the process is still there when
    // it reports; callers get 0 instead.
    Status.dwProcessId = s.Status.dwCurrentState == SERVICE_STOPPED ? 0 : s.Pid;
    return true;
}

bool ControlService(SC_HANDLE Service, uint32_t Control, TServiceStatus& Status) {
    if (!QueryServiceStatus(Service, Status)) return false;
    const bool custom = Control >= 128 && Control <= 255;
    // WakeControl is 0 and thus refused, so a caller cannot end a dispatcher's loop through this
    // routine.
    if (!custom && (Control < SERVICE_CONTROL_STOP || Control > SERVICE_CONTROL_SHUTDOWN)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const uint32_t state = Status.dwCurrentState;
    if (state == SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return false;
    }
    // While a start or stop is pending, only an interrogation gets through, custom controls
    // included in the refusal.
    if (Control != SERVICE_CONTROL_INTERROGATE &&
        (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)) {
        SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        return false;
    }
    const uint32_t accepted = Status.dwControlsAccepted;
    const bool allowed = custom || Control == SERVICE_CONTROL_INTERROGATE ||
                         (Control == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP)) ||
                         ((Control == SERVICE_CONTROL_PAUSE || Control == SERVICE_CONTROL_CONTINUE) &&
                          (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) ||
                         (Control == SERVICE_CONTROL_SHUTDOWN && (accepted & SERVICE_ACCEPT_SHUTDOWN));
    if (!allowed) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return false;
    }
    // No registry lock may be held from here on: the service's handler usually calls
    // SetServiceStatus, which needs that lock, and it would be stuck until the exchange timed out.
    std::string name;
    ServiceOf(Service, name);
    if (!SendControl(name, Control, ControlAnswerMs)) {
        SetLastError(GetLastError() == ERROR_SEM_TIMEOUT ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE);
        QueryServiceStatus(Service, Status);
        return false;
    }
    // A service marked for deletion is gone the moment it reports its stop.
    if (!QueryServiceStatus(Service, Status)) {
        Status.dwCurrentState = SERVICE_STOPPED;
        Status.dwControlsAccepted = 0;
    }
    return true;
}

// Forgets the number only; the service and its process are not touched. Takes manager and service
// handles alike.
bool CloseServiceHandle(SC_HANDLE Handle) {
    std::lock_guard<std::mutex> g(HandlesLock());
    if (ServiceHandles().erase(Handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

bool WaitForServiceState(SC_HANDLE Service, uint32_t State, uint32_t TimeoutMs) {
    std::string name;
    if (!ServiceOf(Service, name)) return false;
    // The watch is made before the first look, so no report slips between.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    ::inotify_add_watch(watch, ServiceRegistryFolder().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    bool reached = false;
    for (;;) {
        TServiceStatusProcess st;
        // The query's own error stands when the service disappears during the wait.
        if (!QueryServiceStatusEx(Service, st)) break;
        if (st.dwCurrentState == State) {
            reached = true;
            break;
        }
        int timeout = -1;
        if (TimeoutMs != INFINITE) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                SetLastError(ERROR_SEM_TIMEOUT);
                break;
            }
            // The cast cuts fractions off, so one is added to keep poll from returning just before
            // the deadline: 1.7 ms left counts as 1 and waits 2. The upper limit is there because
            // poll takes an int.
            timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
        }
        // A process that dies without a report changes no file. Its descriptor ends the poll
        // instead, and the next query then finds the process gone.
        const int pidFd = st.dwProcessId ? static_cast<int>(::syscall(SYS_pidfd_open, st.dwProcessId, 0)) : -1;
        struct pollfd fds[2] = {{watch, POLLIN, 0}, {pidFd, POLLIN, 0}};
        const int rc = ::poll(fds, pidFd >= 0 ? 2 : 1, timeout);
        if (pidFd >= 0) ::close(pidFd);
        if (rc < 0 && errno != EINTR) {
            SetLastErrorFromErrno();
            break;
        }
        char buf[4096];
        while (::read(watch, buf, sizeof buf) > 0) {
        }
    }
    ::close(watch);
    return reached;
}

// ---- The service's process ----

bool StartServiceCtrlDispatcher(const std::vector<TServiceTableEntry>& Table) {
    const std::string name = GetEnvironmentVariable(StartVariable);
    // StartService sets the variable, so an empty name means that the program was started some
    // other way, for example from a shell.
    if (name.empty()) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    const std::vector<std::string> startArgs = DecodeArgs(GetEnvironmentVariable(ArgsVariable));
    // The service's own children are not services.
    ::unsetenv(StartVariable);
    ::unsetenv(ArgsVariable);
    auto entry = std::find_if(Table.begin(), Table.end(),
                              [&](const TServiceTableEntry& e) { return Lower(e.ServiceName) == Lower(name); });
    if (entry == Table.end() || !entry->ServiceMain) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return false;
    }
    // Made before the entry's thread starts, so that the wake sent at its end has a pipe to
    // connect to.
    const TPipeHandle server = CreateNamedPipeServer(ControlPipeName(name), 8);
    if (server == INVALID_PIPE_HANDLE) return false;
    {
        // Set before the thread starts, because the entry calls RegisterServiceCtrlHandler and
        // SetServiceStatus, which check this name.
        std::lock_guard<std::mutex> g(Dispatcher().Lock);
        Dispatcher().Service = name;
        Dispatcher().Handler = nullptr;
    }
    // As in main, the first argument is the name, spelled as in the table; those given to
    // StartService follow.
    std::vector<std::string> args{entry->ServiceName};
    args.insert(args.end(), startArgs.begin(), startArgs.end());
    std::atomic<bool> finished{false};
    std::thread main([&] {
        // The entry is the service's code: nothing of it may escape this thread.
        try {
            entry->ServiceMain(args);
        } catch (...) {
        }
        // Set before the wake is sent, so that the loop can still end by this flag when the wake
        // does not arrive.
        finished = true;
        SendControl(name, WakeControl, INFINITE);
    });
    for (;;) {
        // The entry's wake goes through the pipe's path, which may be gone by
        // then (a run folder removed once the stop was reported): a bounded
        // wait lets a lost wake end the process all the same.
        const TPipeHandle conn = ConnectNamedPipe(server, DispatcherLookMs);
        if (conn == INVALID_PIPE_HANDLE) {
            if (finished) break;
            // An error other than the timeout may return at once, so a short pause keeps the loop
            // from spinning.
            if (GetLastError() != ERROR_SEM_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        uint32_t control = 0, got = 0, done = 0;
        bool ok = true;
        while (ok && got < sizeof control) {
            ok = ReadPipe(conn, reinterpret_cast<char*>(&control) + got, sizeof control - got, done, ControlAnswerMs);
            got += done;
        }
        if (ok && control != WakeControl) {
            // Copied, then called without the lock: a handler that reports through
            // SetServiceStatus takes the same mutex and would block itself. Handlers run on this
            // thread one after another, so a slow one delays the next control.
            THandlerFunction handler;
            {
                std::lock_guard<std::mutex> g(Dispatcher().Lock);
                handler = Dispatcher().Handler;
            }
            if (handler) {
                try {
                    handler(control);
                } catch (...) {
                }
            }
        }
        // 0 says that the control was handled here, also when no handler is set or it threw; it
        // does not say that a new state was reached. The wake is answered as well, since the
        // entry's thread waits for that without limit and is joined below.
        const uint32_t answer = 0;
        if (ok) WritePipe(conn, &answer, sizeof answer, done, ControlAnswerMs);
        ClosePipe(conn);
        if (ok && control == WakeControl) break;
    }
    main.join();
    CloseNamedPipeServer(server);
    std::lock_guard<std::mutex> g(Dispatcher().Lock);
    Dispatcher().Service.clear();
    Dispatcher().Handler = nullptr;
    return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(std::string_view ServiceName, THandlerFunction Handler) {
    std::lock_guard<std::mutex> g(Dispatcher().Lock);
    // Works only after the dispatcher has set the name, which in practice means from within the
    // service's entry.
    if (Dispatcher().Service.empty() || Lower(Dispatcher().Service) != Lower(ServiceName)) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return 0;
    }
    Dispatcher().Handler = std::move(Handler);
    // One process runs one service at a time, so a single fixed handle is enough; SetServiceStatus
    // accepts no other value. Registering again replaces the handler.
    return 1;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE Handle, const TServiceStatus& Status) {
    std::string name;
    {
        // The name is copied and this lock released before the registry lock is taken, so the two
        // are not held together.
        std::lock_guard<std::mutex> g(Dispatcher().Lock);
        name = Dispatcher().Service;
    }
    if (Handle != 1 || name.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    TRegistryLock lock;
    TServiceConfig c;
    bool marked = false;
    if (!ReadConfig(name, c, marked)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    // The last step of a deletion that DeleteService could only mark: with the stop reported, the
    // records go instead of being rewritten.
    if (marked && Status.dwCurrentState == SERVICE_STOPPED) {
        RemoveRecords(name);
        return true;
    }
    TState s;
    s.Status = Status;
    // The reporting process enters itself as the owner of the state, and the start time lets Alive
    // tell it from a later process with the same id.
    s.Pid = static_cast<uint32_t>(::getpid());
    s.StartTime = ProcessStartTime(s.Pid);
    return WriteState(name, s);
}

} // namespace corvane
