#pragma once
// The set-up the queue benchmarks share: mail units started on a folder of
// their own with an outgoing queue in it and a message file of a given size,
// and the durable write of their floor (a new file written, flushed, renamed
// and its folder flushed).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "AccountsBench.h"
#include "mail/MailUnits.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane::bench {

struct TQueueBench {
    std::string Folder;       // OS path of the bench's folder (queue in "out", floor in "floor")
    std::string MessageFile;  // OS path
    std::string InsideMessageFile;
};

// Starts the mail units on a new folder and writes a message to To of about
// Size bytes.
inline TQueueBench MakeQueueBench(const std::string& To, size_t Size) {
    TQueueBench b;
    InitMailUnits();
    b.Folder = MakeBenchConfigFolder();
    const std::string inside = InsidePath(b.Folder);
    MailSettings().TempPath = inside + "\\temp\\";
    MailSettings().LogPath = inside + "\\logs\\";
    SetRunningServiceKind(stSMTP);
    SetOutgoingQueuePath(inside + "\\out\\");
    std::filesystem::create_directories(b.Folder + "/out");
    std::filesystem::create_directories(b.Folder + "/floor");
    std::string message = "From: <sender@far.example>\r\nTo: " + To + "\r\nSubject: bench\r\n\r\n";
    while (message.size() < Size) message += std::string(76, 'x') + "\r\n";
    b.MessageFile = b.Folder + "/message.eml";
    b.InsideMessageFile = inside + "\\message.eml";
    std::ofstream(b.MessageFile, std::ios::binary) << message;
    return b;
}

inline void ClearFolder(const std::string& Folder) {
    for (const auto& f : std::filesystem::directory_iterator(Folder)) std::filesystem::remove(f.path());
}

// Head and Data written to Folder + Name + ".tm$", flushed, renamed to
// ".tmp" and the folder flushed; false when a step failed.
inline bool WriteFsyncRename(const std::string& Folder, const std::string& Name, const std::string& Head,
                             const std::string& Data) {
    const std::string temp = Folder + Name + ".tm$", done = Folder + Name + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = fd >= 0 &&
              (Head.empty() || ::write(fd, Head.data(), Head.size()) == static_cast<ssize_t>(Head.size())) &&
              ::write(fd, Data.data(), Data.size()) == static_cast<ssize_t>(Data.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (std::rename(temp.c_str(), done.c_str()) != 0) ok = false;
    const int dir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    return ok;
}

} // namespace corvane::bench
