// Member files of any bytes: the input is split at NUL bytes into a member
// file, its removal file, a message with "{{name}}" placeholders and a
// member's field text. Every member line is split and its rights read; the
// removals are applied and must keep every line they do not name, whole;
// the message is personalised into a file of the temporary folder only.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "mail/MailingListUnit.h"
#include "platform/Collation.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

namespace fs = std::filesystem;
using corvane::fuzzing::Check;
using corvane::fuzzing::InsidePath;

// The first call creates the folder and sets the service kind, config path and temp path; later
// calls only return the name. mkdtemp writes over the X's in place, so templ can't be const. The
// result is in OS form, so callers pass it through InsidePath before handing it to the mail code.
const std::string& MemberFolder() {
    static const std::string folder = [] {
        std::string templ = (fs::temp_directory_path() / "corvane-memberfuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        corvane::SetRunningServiceKind(corvane::stSMTP);
        corvane::SetConfigPath(InsidePath(templ) + "\\");
        corvane::MailSettings().TempPath = InsidePath(templ) + "\\temp\\";
        return templ;
    }();
    return folder;
}

// Splits at LF and takes one CR off each line. Empty lines are kept, but a final line end adds
// none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> MemberLines(const std::string& Text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find('\n', start);
        if (end == std::string::npos) end = Text.size();
        std::string line = Text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The address part of a member line, folded with the same AnsiLowerCase as the removal text, since
// the two are compared byte for byte.
std::string MemberKey(const std::string& Line) {
    std::string address = Line, rights;
    corvane::SplitMemberLine(address, rights, true);
    return corvane::AnsiLowerCase(address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string input(reinterpret_cast<const char*>(Data), Size);
    std::string parts[4];
    size_t pos = 0;
    // Missing parts stay empty and anything after a fourth NUL is ignored. "a\0b" gives "a" and
    // "b"; pos is then 4, past the size of 3, and the loop ends.
    for (std::string& part : parts) {
        if (pos > input.size()) break;
        const size_t end = std::min(input.find('\0', pos), input.size());
        part = input.substr(pos, end - pos);
        pos = end + 1;
    }
    const std::string& members = parts[0];

    for (const std::string& line : MemberLines(members)) {
        std::string address = line, rights;
        corvane::SplitMemberLine(address, rights, true);
        for (const int32_t def : {0, 1, 4, 255}) {
            const int32_t r = corvane::GetMemberRights(rights, def);
            Check(r != 0, "rights of 0 stand for the default", line);
            // Both calls must get the same default, because the text is written relative to it.
            Check(corvane::GetMemberRights(corvane::MemberRightsText(r, def), def) == r,
                  "the stored rights text reads back as the same rights", line);
        }
    }

    const std::string file = MemberFolder() + "/members.txt";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << members;
    // Written anew for each input, so a removal file left by the last run can't affect this one.
    // The temporary stream closes at the end of the statement, before the removals read it.
    std::ofstream(file + ".rem", std::ios::binary | std::ios::trunc) << parts[1];
    corvane::TListRun run;
    corvane::ApplyListRemovals(InsidePath(file), false, run);
    // The removal file names addresses separated by line ends or ";".
    std::set<std::string> removed;
    const std::string lowered = corvane::AnsiLowerCase(parts[1]);
    size_t start = 0;
    // The test is <= because the last item may be empty; the break below ends the loop. " A@x
    // ;\r\nb@y" gives "a@x" and "b@y".
    while (start <= lowered.size()) {
        const size_t end = lowered.find_first_of(";\r\n", start);
        std::string item = lowered.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!item.empty() && static_cast<unsigned char>(item.front()) <= ' ') item.erase(0, 1);
        while (!item.empty() && static_cast<unsigned char>(item.back()) <= ' ') item.pop_back();
        // Blank items, such as the one between CR and LF, are dropped, so an empty set means that
        // no address was named.
        if (!item.empty()) removed.insert(item);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The expected rewrite ends every kept line with CR LF, even one that had a bare LF or no line
    // end: "a\nb" without "a" becomes "b\r\n".
    std::string kept;
    for (const std::string& line : MemberLines(members))
        if (!removed.count(MemberKey(line))) kept += line + "\r\n";
    const std::string after = corvane::fuzzing::ReadAll(file);
    // A missing ".rem" file is the sign that the list was rewritten; while it is still there, the
    // members must be byte for byte the same.
    if (removed.empty())
        Check(after == members, "no removal leaves the list as it was", input);
    else if (!fs::exists(file + ".rem"))
        Check(after == kept, "the rewritten list holds every line not removed, whole", input);
    else
        Check(after == members, "a list that was not rewritten is left as it was", input);

    const std::string message = MemberFolder() + "/message.eml";
    std::ofstream(message, std::ios::binary | std::ios::trunc) << parts[2];
    corvane::TListRun personal;
    corvane::CollectPlaceholders(InsidePath(message), personal);
    std::string out;
    corvane::PersonalizeMessage(InsidePath(message), parts[3], out, personal);
    // rfind from position 0 tests only the start of the path.
    Check(out.rfind(InsidePath(MemberFolder()) + "\\temp\\", 0) == 0, "the copy is made in the temporary folder", out);
    // Deleted each time so that copies don't pile up over many runs.
    fs::remove(corvane::fuzzing::OsPath(out));
    // This walk is not recursive: "temp" is accepted by name and its contents are not looked at.
    for (const auto& entry : fs::directory_iterator(MemberFolder()))
        Check(entry.path().filename() == "members.txt" || entry.path().filename() == "members.txt.rem" ||
                  entry.path().filename() == "message.eml" || entry.path().filename() == "temp",
              "no other file is made", entry.path().string());
    return 0;
}
