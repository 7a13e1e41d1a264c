// Random sequences of changes over the mail root, the archive (switched on
// and off), an external folder and a black-hole folder, checked after each
// flush against a plain in-memory model of the sums.
#include <gtest/gtest.h>

#include <random>

#include "DirectoryCacheTestSupport.h"
#include "lib/StringUnit.h"

namespace corvane::testing {
namespace {

struct TModelFolder {
    std::string Full;  // full path as the test spells it
    std::map<std::string, int64_t> Files;
    int32_t Flags = 0;
};

class TSizeModel {
public:
    // Folders by root id and lower-case relative path.
    std::map<std::pair<int32_t, std::string>, TModelFolder> Folders;

    static bool IsHole(const std::string& Rel) { return Rel.find("~webmail\\~upload\\") != std::string::npos; }

    TCacheRows Expected() const {
        TCacheRows rows;
        for (const auto& [key, f] : Folders) {
            TCacheRow& r = rows[key];
            r.Flags = f.Flags;
            if (IsHole(key.second)) continue;
            for (const auto& [name, size] : f.Files) {
                r.OwnSize += size;
                ++r.OwnCount;
            }
        }
        for (auto& [key, r] : rows)
            for (const auto& [key2, r2] : rows)
                if (key2.first == key.first && key2.second.size() > key.second.size() &&
                    key2.second.compare(0, key.second.size(), key.second) == 0) {
                    r.ChildSize += r2.OwnSize;
                    r.ChildCount += r2.OwnCount;
                }
        return rows;
    }
    // The folder and every folder below it.
    std::vector<std::pair<int32_t, std::string>> Subtree(const std::pair<int32_t, std::string>& Key) const {
        std::vector<std::pair<int32_t, std::string>> out;
        for (const auto& [k, f] : Folders)
            if (k.first == Key.first && k.second.compare(0, Key.second.size(), Key.second) == 0) out.push_back(k);
        return out;
    }
};

class DirectoryCacheModelTest : public DirectoryCacheFixture, public ::testing::WithParamInterface<TCacheBackend> {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(GetParam());
    }

    std::string RootPath(int32_t Root) const { return Root == 1 ? Mail : Root == 2 ? Archive : External; }

    void AddModelFolder(int32_t Root, const std::string& Rel, const std::string& Full) {
        Model.Folders[{Root, LowerCaseA(Rel)}].Full = Full;
    }

    // A random folder; Usable filters the candidates.
    template <class F>
    const std::pair<const std::pair<int32_t, std::string>, TModelFolder>* Pick(F Usable) {
        std::vector<const std::pair<const std::pair<int32_t, std::string>, TModelFolder>*> list;
        for (const auto& e : Model.Folders)
            if ((e.first.first != 2 || ArchiveOn) && Usable(e)) list.push_back(&e);
        if (list.empty()) return nullptr;
        return list[Rng() % list.size()];
    }

    std::string NewName(const char* Prefix) { return Prefix + std::to_string(++Counter); }

    void Step() {
        const int32_t op = static_cast<int32_t>(Rng() % 13);
        auto any = [](const auto&) { return true; };
        auto movable = [](const auto& e) {
            return !e.first.second.empty() && e.first.second.find("~webmail") == std::string::npos;
        };
        switch (op) {
        case 0:
        case 1: {  // a new folder
            auto p = Pick([](const auto& e) { return !TSizeModel::IsHole(e.first.second); });
            const std::string name = Rng() % 2 ? NewName("Dir") : NewName("d");
            const std::string full = p->second.Full + name + "\\";
            ASSERT_TRUE(Cache->AddDirectory(full, 0)) << full;
            AddModelFolder(p->first.first, p->first.second + name + "\\", full);
            break;
        }
        case 2:
        case 3: {  // a new file
            auto p = Pick(any);
            const std::string name = NewName("f");
            const int64_t size = 1 + Rng() % 5000;
            ASSERT_TRUE(Cache->AddFile(p->second.Full + name, size, false));
            Model.Folders[p->first].Files[name] = size;
            break;
        }
        case 4: {  // an overwritten file
            auto p = Pick([](const auto& e) { return !e.second.Files.empty(); });
            if (!p) break;
            auto& files = Model.Folders[p->first].Files;
            auto it = std::next(files.begin(), static_cast<std::ptrdiff_t>(Rng() % files.size()));
            const int64_t size = Rng() % 5000;
            ASSERT_TRUE(Cache->AddFile(p->second.Full + it->first, size - it->second, true));
            it->second = size;
            break;
        }
        case 5: {  // a deleted file
            auto p = Pick([](const auto& e) { return !e.second.Files.empty(); });
            if (!p) break;
            auto& files = Model.Folders[p->first].Files;
            auto it = std::next(files.begin(), static_cast<std::ptrdiff_t>(Rng() % files.size()));
            ASSERT_TRUE(Cache->DeleteFile(p->second.Full + it->first, it->second));
            files.erase(it);
            break;
        }
        case 6: {  // a moved file, sometimes replacing one
            auto s = Pick([](const auto& e) { return !e.second.Files.empty(); });
            auto d = Pick(any);
            if (!s || !d) break;
            auto& src = Model.Folders[s->first].Files;
            auto it = std::next(src.begin(), static_cast<std::ptrdiff_t>(Rng() % src.size()));
            auto& dst = Model.Folders[d->first].Files;
            std::string name = NewName("m");
            int64_t orig = 0;
            bool replace = false;
            if (!dst.empty() && Rng() % 2 && d->first != s->first) {
                name = dst.begin()->first;
                orig = dst.begin()->second;
                replace = true;
            }
            const std::string fileName = it->first;
            const int64_t size = it->second;
            ASSERT_TRUE(Cache->MoveFile(s->second.Full + fileName, d->second.Full + name, size, replace, orig));
            src.erase(fileName);
            Model.Folders[d->first].Files[name] = size;
            break;
        }
        case 7: {  // several files from several folders
            auto d = Pick(any);
            std::vector<std::string> sources;
            TDirCacheFileList list;
            for (int i = 0; i < 3; ++i) {
                auto s = Pick([&](const auto& e) { return !e.second.Files.empty() && e.first != d->first; });
                if (!s) break;
                auto& src = Model.Folders[s->first].Files;
                auto it = src.begin();
                const std::string name = NewName("n");
                sources.push_back(s->second.Full + it->first);
                list.emplace_back(name, it->second, false, 0);
                Model.Folders[d->first].Files[name] = it->second;
                src.erase(it);
            }
            if (!sources.empty()) {
                ASSERT_TRUE(Cache->MoveFiles(sources, d->second.Full, list));
            }
            break;
        }
        case 8:
        case 9: {  // a copied or moved folder
            auto s = Pick(movable);
            if (!s) break;
            const auto sKey = s->first;
            const std::string sFull = s->second.Full;
            auto d = Pick([&](const auto& e) {
                return !TSizeModel::IsHole(e.first.second) &&
                       !(e.first.first == sKey.first && e.first.second.compare(0, sKey.second.size(), sKey.second) == 0);
            });
            if (!d) break;
            const std::string name = NewName("c");
            const std::string dFull = d->second.Full + name + "\\";
            const std::string dRel = d->first.second + LowerCaseA(name) + "\\";
            const int32_t dRoot = d->first.first;
            const int kind = static_cast<int>(Rng() % 3);  // 0 own files, 1 tree copy, 2 move
            ASSERT_TRUE(Cache->CopyDirectory(sFull, dFull, kind != 0, kind == 2));
            if (kind == 0) {
                TModelFolder f = Model.Folders[sKey];
                f.Full = dFull;
                Model.Folders[{dRoot, dRel}] = f;
                break;
            }
            for (const auto& k : Model.Subtree(sKey)) {
                TModelFolder f = Model.Folders[k];
                const std::string rest = k.second.substr(sKey.second.size());
                f.Full = dFull + f.Full.substr(sFull.size());
                Model.Folders[{dRoot, dRel + rest}] = f;
                if (kind == 2) Model.Folders.erase(k);
            }
            break;
        }
        case 10: {  // a deleted folder
            auto s = Pick(movable);
            if (!s) break;
            const auto key = s->first;
            ASSERT_TRUE(Cache->DeleteDirectory(s->second.Full));
            for (const auto& k : Model.Subtree(key)) Model.Folders.erase(k);
            break;
        }
        case 11: {  // a wrapper mark
            auto s = Pick(any);
            const bool v = Rng() % 2;
            ASSERT_TRUE(Cache->SetDirectoryWrapper(s->second.Full, v, true));
            Model.Folders[s->first].Flags = v ? 3 : 1;
            break;
        }
        case 12: {  // archiving switched; changes under it go unrecorded while off
            ArchiveOn = !ArchiveOn;
            MailSettings().ArchiveEnabled = ArchiveOn;
            if (!ArchiveOn) {
                ASSERT_TRUE(Cache->AddFile(Archive + "ignored", 77, false));
            }
            break;
        }
        }
    }

    TSizeModel Model;
    std::mt19937 Rng;
    int32_t Counter = 0;
    bool ArchiveOn = true;
};

TEST_P(DirectoryCacheModelTest, RandomChangesKeepEverySum) {
    const int32_t steps = GetParam() == TCacheBackend::SQLite ? 300 : 120;
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Rng.seed(seed);
        Model = TSizeModel();
        ArchiveOn = true;
        MailSettings().ArchiveEnabled = 1;
        Cache = std::make_unique<TDirectoryCache>();
        ASSERT_TRUE(Cache->EnsureDatabase());
        ASSERT_TRUE(RunOn(Conn, "DELETE FROM DirectoryCache"));
        PrepareRoots();
        AddModelFolder(1, "", Mail);
        AddModelFolder(2, "", Archive);
        AddModelFolder(11, "", External);
        for (const char* rel : {"dom.com\\", "dom.com\\~webmail\\", "dom.com\\~webmail\\~upload\\"}) {
            ASSERT_TRUE(Cache->AddDirectory(Mail + rel, 0));
            AddModelFolder(1, rel, Mail + rel);
        }
        for (int32_t i = 0; i < steps; ++i) {
            ASSERT_NO_FATAL_FAILURE(Step());
            if (i % 7 == 6) {
                const TCacheRows rows = Rows();
                ASSERT_EQ(rows, Model.Expected()) << "after step " << i;
            }
        }
        ASSERT_EQ(Rows(), Model.Expected());
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryCacheModelTest,
                         ::testing::Values(TCacheBackend::SQLite, TCacheBackend::MariaDB), CacheBackendName);

} // namespace
} // namespace corvane::testing
