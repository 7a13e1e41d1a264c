#pragma once
// Random tracked operations of the mail store, shared by the tests and the
// second process: writes, appends, copies, moves (within and across roots,
// into a black-hole folder), deletes, and folder creation, copies, moves and
// deletes, each caller in subtrees of its own below every root.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "accounts/MailStoreHelpers.h"
#include "platform/Paths.h"
#include "runtime/AccountHooks.h"

namespace corvane::testing {

class TRandomTrackedOps {
public:
    // Roots with their trailing "\"; Hole a black-hole folder below the mail
    // root. Tag names the caller's own subtrees.
    TRandomTrackedOps(uint32_t Seed, std::vector<std::string> Roots, std::string Hole, std::string Tag)
        : FRandom(Seed), FRoots(std::move(Roots)), FHole(std::move(Hole)), FTag(std::move(Tag)) {
        for (const std::string& r : FRoots) FTops.push_back(r + FTag + "\\");
        FTops.push_back(FHole + FTag + "\\");
        for (const std::string& t : FTops) ForceDirectoriesTracked(t, false);
        Rescan();
    }

    // Runs Count operations; false when one that must succeed failed.
    bool Run(int Count) {
        for (int i = 0; i < Count; ++i)
            if (!Step()) return false;
        return true;
    }
    bool StepOnce() { return Step(); }

private:
    size_t Pick(size_t N) { return std::uniform_int_distribution<size_t>(0, N - 1)(FRandom); }
    std::string Data() { return std::string(Pick(3000), static_cast<char>('a' + Pick(26))); }
    std::string NewName(const char* Prefix) { return Prefix + std::to_string(FCounter++); }
    bool InHole(const std::string& Path) const { return Path.rfind(FHole, 0) == 0; }
    bool IsTop(const std::string& Folder) const {
        for (const std::string& t : FTops)
            if (t == Folder) return true;
        return false;
    }
    // Folders outside the black hole (new folders and copies go there).
    std::vector<std::string> Counted() const {
        std::vector<std::string> out;
        for (const std::string& f : FFolders)
            if (!InHole(f)) out.push_back(f);
        return out;
    }

    bool Step() {
        const size_t r = Pick(100);
        if (r < 25 || FFiles.empty()) {
            const std::string name = FFolders[Pick(FFolders.size())] + NewName("f");
            FFiles.push_back(name);
            LastOp = "write " + name;
            return SaveStringToFileTracked(Data(), name, false, false, false, false);
        }
        const size_t fi = Pick(FFiles.size());
        const std::string file = FFiles[fi];
        LastOp = "op " + std::to_string(r) + " " + file;
        if (r < 35) return SaveStringToFileTracked(Data(), file, false, /*Append=*/true, false, false);
        if (r < 42) return SaveStringToFileTracked(Data(), file, false, false, false, /*SafeReplace=*/Pick(2) == 0);
        if (r < 52) {
            const std::string dest = FFolders[Pick(FFolders.size())] + NewName("c");
            FFiles.push_back(dest);
            LastOp += " copy to " + dest;
            return CopyFileTracked(file, dest, false, false, /*ViaTemp=*/Pick(2) == 0, false);
        }
        if (r < 66) {
            // Over an existing file now and then.
            const bool over = Pick(4) == 0 && FFiles.size() > 1;
            size_t di = fi;
            while (over && di == fi) di = Pick(FFiles.size());
            const std::string dest = over ? FFiles[di] : FFolders[Pick(FFolders.size())] + NewName("m");
            FFiles.erase(FFiles.begin() + static_cast<std::ptrdiff_t>(fi));
            if (!over) FFiles.push_back(dest);
            LastOp += " move to " + dest;
            return MoveFileTracked(file, dest, false, false);
        }
        if (r < 76) {
            FFiles.erase(FFiles.begin() + static_cast<std::ptrdiff_t>(fi));
            return DeleteFileTracked(file, false, false);
        }
        const std::vector<std::string> counted = Counted();
        if (r < 84) {
            ForceDirectoriesTracked(counted[Pick(counted.size())] + NewName("d") + "\\" + NewName("e") + "\\", false);
            return Rescan();
        }
        // Folder operations on a folder that is not one of the tops.
        std::vector<std::string> inner;
        for (const std::string& f : FFolders)
            if (!IsTop(f)) inner.push_back(f);
        if (inner.empty()) return true;
        const std::string src = inner[Pick(inner.size())];
        LastOp = "folder op " + std::to_string(r) + " " + src;
        std::vector<std::string> targets;
        for (const std::string& f : FFolders)
            if (f.rfind(src, 0) != 0) targets.push_back(f);
        if (r < 90) {
            std::vector<std::string> out;
            for (const std::string& f : targets)
                if (!InHole(f)) out.push_back(f);
            if (out.empty()) return true;
            std::string errors;
            const std::string dest = out[Pick(out.size())] + NewName("k") + "\\";
            LastOp += " copy to " + dest;
            const bool ok = CopyDirectoryTracked(src, dest, "", true, false, false, errors, false);
            return Rescan() && ok;
        }
        if (r < 95) {
            if (targets.empty()) return true;
            std::string from = src, to = targets[Pick(targets.size())] + NewName("n");
            from.pop_back();
            LastOp += " move to " + to;
            const bool ok = MoveFileTracked(from, to, false, false);
            return Rescan() && ok;
        }
        const bool ok = DeleteDirectoryTracked(src, "", true, false, false);
        return Rescan() && ok;
    }

    // The files and folders of the own subtrees, from the disk.
    bool Rescan() {
        FFiles.clear();
        FFolders.clear();
        for (const std::string& t : FTops) {
            FFolders.push_back(t);
            const std::filesystem::path top(ToOsPath(t));
            for (auto it = std::filesystem::recursive_directory_iterator(top);
                 it != std::filesystem::recursive_directory_iterator(); ++it) {
                std::string rel = it->path().lexically_relative(top).string();
                for (char& c : rel)
                    if (c == '/') c = '\\';
                if (it->is_directory()) FFolders.push_back(t + rel + "\\");
                else FFiles.push_back(t + rel);
            }
        }
        return true;
    }

public:
    // What the last step did, for messages.
    std::string LastOp;

private:
    std::mt19937 FRandom;
    std::vector<std::string> FRoots;
    std::string FHole, FTag;
    std::vector<std::string> FTops, FFiles, FFolders;
    int FCounter = 0;
};

} // namespace corvane::testing
