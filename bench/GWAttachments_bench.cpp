// Item attachments beside plain file calls doing the same work:
// - 1,000 attachments of 4 KB saved into one item and loaded back through
//   the attachment routines (a real mailbox folder, the folder-size cache on
//   SQLite), beside each file written to a temporary name, flushed, renamed
//   (the folder flushed) and one index line appended, then the index and
//   every file read back; the paired run does both in turns, 50 files at a
//   time, so that both meet the same disk load;
// - the thumbnail of a 3000 x 2000 JPEG beside libjpeg decoding it, the same
//   nearest-neighbour scaling and libjpeg encoding at the writer's quality
//   (both results are compared byte for byte);
// - an index rewrite of 1,000 entries beside the same bytes written to a
//   temporary name, flushed, renamed and the folder flushed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "accounts/DirectoryCache.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GroupwareUnits.h"
#include "platform/Paths.h"
#include "platform/Pictures.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;

constexpr int kAttachments = 1000;
constexpr size_t kAttachmentSize = 4096;
constexpr int kIndexEntries = 1000;
constexpr int kPictureWidth = 3000, kPictureHeight = 2000;

std::string Folder;  // OS path of the bench's own folder
TGWSessionRef Session;
std::string Group = "grp-bench";

std::string AttachmentName(int I) {
    char N[32];
    std::snprintf(N, sizeof N, "file-%04d.bin", I);
    return N;
}

std::string AttachmentData(int I) {
    std::string D(kAttachmentSize, '\0');
    for (size_t K = 0; K < D.size(); ++K) D[K] = static_cast<char>('a' + (K * 7 + static_cast<size_t>(I)) % 26);
    return D;
}

// ---- Plain file calls of the peers ------------------------------------------------------

bool WriteAllTo(int Fd, const std::string& Data) {
    size_t Done = 0;
    while (Done < Data.size()) {
        const ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
        if (N <= 0) return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

bool SyncFolder(const std::string& Dir) {
    const int Fd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (Fd < 0) return false;
    const bool Ok = ::fsync(Fd) == 0;
    ::close(Fd);
    return Ok;
}

// Written to a temporary name, flushed, renamed, the folder flushed.
bool WriteReplacing(const std::string& Dir, const std::string& Name, const std::string& Data) {
    const std::string Tmp = Dir + "/" + Name + ".tmp", Target = Dir + "/" + Name;
    const int Fd = ::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (Fd < 0) return false;
    bool Ok = WriteAllTo(Fd, Data) && ::fsync(Fd) == 0;
    Ok = ::close(Fd) == 0 && Ok;
    return Ok && ::rename(Tmp.c_str(), Target.c_str()) == 0 && SyncFolder(Dir);
}

bool AppendLine(const std::string& File, const std::string& Line) {
    const int Fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (Fd < 0) return false;
    const bool Ok = WriteAllTo(Fd, Line);
    return ::close(Fd) == 0 && Ok;
}

std::string ReadAll(const std::string& File) {
    std::string Out;
    const int Fd = ::open(File.c_str(), O_RDONLY);
    if (Fd < 0) return Out;
    char Buf[65536];
    ssize_t N;
    while ((N = ::read(Fd, Buf, sizeof Buf)) > 0) Out.append(Buf, static_cast<size_t>(N));
    ::close(Fd);
    return Out;
}

void SetRate(benchmark::State& State, int Count, const char* Name) {
    State.counters[Name] =
        benchmark::Counter(static_cast<double>(State.iterations()) * Count, benchmark::Counter::kIsRate);
}

// ---- Save and load ---------------------------------------------------------------------

// The attachments' contents and the parameters of their saves.
void MakeAttachments(std::vector<std::string>& Params, std::vector<std::string>& Data) {
    Params.assign(kAttachments, std::string());
    Data.resize(kAttachments);
    for (int I = 0; I < kAttachments; ++I) {
        Data[I] = AttachmentData(I);
        AppendParam(Params[I], "AttName", AttachmentName(I));
        AppendParam(Params[I], "AttType", "F");
        AppendParam(Params[I], "AttSize", std::to_string(kAttachmentSize));
    }
}

// Our load of every attachment of Item, adding the bytes read to Loaded;
// false when the index does not list them all.
bool LoadOurs(const std::string& Item, size_t& Loaded) {
    TAttachments Entries;
    LoadItemAttachments(*Session, 0, Group, Item, Entries, "");
    if (Entries.size() != kAttachments) return false;
    for (const TAttachment& A : Entries)
        Loaded += LoadAttachmentData(*Session, 0, Group, Item, A.Name, "").size();
    // The cache's queued statements are part of the saves' work.
    DirectoryCache()->FlushQueues();
    return true;
}

void BM_Attachments_SaveLoad(benchmark::State& State) {
    std::vector<std::string> Params, Data;
    MakeAttachments(Params, Data);
    const std::string Item = "itm-saveload";
    size_t Loaded = 0;
    for (auto _ : State) {
        for (int I = 0; I < kAttachments; ++I)
            if (SaveItemAttachment(*Session, 0, Group, Item, Data[I], Params[I]).empty())
                return State.SkipWithError("a save failed");
        if (!LoadOurs(Item, Loaded)) return State.SkipWithError("the index does not hold every entry");
        State.PauseTiming();
        DeleteAllItemAttachments(*Session, 0, Group, Item);
        DirectoryCache()->FlushQueues();
        State.ResumeTiming();
    }
    if (Loaded != static_cast<size_t>(State.iterations()) * kAttachments * kAttachmentSize)
        State.SkipWithError("not every attachment was read back whole");
    SetRate(State, kAttachments, "attachments/s");
}
BENCHMARK(BM_Attachments_SaveLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

// The peer's work: the file written to a temporary name, flushed, renamed,
// the folder flushed, and its index line appended.
struct TPeerSaveLoad {
    std::vector<std::string> Lines, Data;
    std::string Dir, Index;

    explicit TPeerSaveLoad(const std::string& Name)
        : Lines(kAttachments), Data(kAttachments), Dir(Folder + "/" + Name), Index(Dir + "/~index.dat") {
        for (int I = 0; I < kAttachments; ++I) {
            Data[I] = AttachmentData(I);
            Lines[I] = AttachmentName(I) + ";F;0;" + std::to_string(kAttachmentSize) + ";;;\r\n";
        }
    }
    bool Save(int I) const { return WriteReplacing(Dir, AttachmentName(I), Data[I]) && AppendLine(Index, Lines[I]); }
    // The index and every file it names read back; the number of entries.
    int Load(size_t& Loaded) const {
        const std::string Text = ReadAll(Index);
        size_t Start = 0;
        int Entries = 0;
        while (Start < Text.size()) {
            const size_t End = Text.find("\r\n", Start);
            Loaded += ReadAll(Dir + "/" + Text.substr(Start, Text.find(';', Start) - Start)).size();
            ++Entries;
            Start = End + 2;
        }
        return Entries;
    }
};

void BM_PlainFiles_SaveLoad(benchmark::State& State) {
    const TPeerSaveLoad Peer("peer-saveload");
    size_t Loaded = 0;
    for (auto _ : State) {
        std::filesystem::create_directories(Peer.Dir);
        for (int I = 0; I < kAttachments; ++I)
            if (!Peer.Save(I)) return State.SkipWithError("a write failed");
        if (Peer.Load(Loaded) != kAttachments) return State.SkipWithError("the index does not hold every entry");
        State.PauseTiming();
        std::filesystem::remove_all(Peer.Dir);
        State.ResumeTiming();
    }
    if (Loaded != static_cast<size_t>(State.iterations()) * kAttachments * kAttachmentSize)
        State.SkipWithError("not every file was read back whole");
    SetRate(State, kAttachments, "attachments/s");
}
BENCHMARK(BM_PlainFiles_SaveLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

// Ours and the peer in turns, 50 saves of each at a time, then both loads:
// the flush times of a shared disk swing from one second to the next, and
// the two benchmarks above, run one after the other, meet different ones.
// The timing is ours alone; "x_peer" is our time over the peer's, both
// taken in the same turns.
void BM_Attachments_SaveLoadPaired(benchmark::State& State) {
    constexpr int kTurn = 50;
    std::vector<std::string> Params, Data;
    MakeAttachments(Params, Data);
    const TPeerSaveLoad Peer("peer-paired");
    const std::string Item = "itm-paired";
    using Clock = std::chrono::steady_clock;
    double Ours = 0, Theirs = 0;
    size_t Loaded = 0, PeerLoaded = 0;
    auto Since = [](Clock::time_point T) { return std::chrono::duration<double>(Clock::now() - T).count(); };
    for (auto _ : State) {
        State.PauseTiming();
        std::filesystem::create_directories(Peer.Dir);
        State.ResumeTiming();
        for (int First = 0; First < kAttachments; First += kTurn) {
            const Clock::time_point Start = Clock::now();
            for (int I = First; I < First + kTurn; ++I)
                if (SaveItemAttachment(*Session, 0, Group, Item, Data[I], Params[I]).empty())
                    return State.SkipWithError("a save failed");
            Ours += Since(Start);
            State.PauseTiming();
            const Clock::time_point PeerStart = Clock::now();
            for (int I = First; I < First + kTurn; ++I)
                if (!Peer.Save(I)) return State.SkipWithError("a write failed");
            Theirs += Since(PeerStart);
            State.ResumeTiming();
        }
        const Clock::time_point Start = Clock::now();
        if (!LoadOurs(Item, Loaded)) return State.SkipWithError("the index does not hold every entry");
        Ours += Since(Start);
        State.PauseTiming();
        const Clock::time_point PeerStart = Clock::now();
        if (Peer.Load(PeerLoaded) != kAttachments) return State.SkipWithError("the peer's index is short");
        Theirs += Since(PeerStart);
        DeleteAllItemAttachments(*Session, 0, Group, Item);
        DirectoryCache()->FlushQueues();
        std::filesystem::remove_all(Peer.Dir);
        State.ResumeTiming();
    }
    const size_t Expected = static_cast<size_t>(State.iterations()) * kAttachments * kAttachmentSize;
    if (Loaded != Expected || PeerLoaded != Expected)
        return State.SkipWithError("not every attachment was read back whole");
    SetRate(State, kAttachments, "attachments/s");
    if (Theirs > 0) State.counters["x_peer"] = Ours / Theirs;
}
BENCHMARK(BM_Attachments_SaveLoadPaired)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Thumbnail --------------------------------------------------------------------------

// A 3000 x 2000 picture with gradients and a fine pattern, so that the coded
// data is of a photograph's size rather than a flat colour's.
const std::string& SourceJPEG() {
    static const std::string Jpeg = [] {
        TPicture P;
        P.Width = kPictureWidth;
        P.Height = kPictureHeight;
        P.RGB.resize(static_cast<size_t>(P.Width) * P.Height * 3);
        uint32_t Seed = 12345;
        for (int Y = 0; Y < P.Height; ++Y)
            for (int X = 0; X < P.Width; ++X) {
                Seed = Seed * 1103515245u + 12345u;
                uint8_t* D = &P.RGB[(static_cast<size_t>(Y) * P.Width + X) * 3];
                D[0] = static_cast<uint8_t>(X * 255 / P.Width + ((Seed >> 16) & 15));
                D[1] = static_cast<uint8_t>(Y * 255 / P.Height + ((X ^ Y) & 31));
                D[2] = static_cast<uint8_t>((X + Y) & 255);
            }
        // Written by libjpeg directly at a camera's quality.
        jpeg_compress_struct Info;
        jpeg_error_mgr Err;
        Info.err = jpeg_std_error(&Err);
        jpeg_create_compress(&Info);
        unsigned char* Buffer = nullptr;
        unsigned long Length = 0;
        jpeg_mem_dest(&Info, &Buffer, &Length);
        Info.image_width = static_cast<JDIMENSION>(P.Width);
        Info.image_height = static_cast<JDIMENSION>(P.Height);
        Info.input_components = 3;
        Info.in_color_space = JCS_RGB;
        jpeg_set_defaults(&Info);
        jpeg_set_quality(&Info, 90, TRUE);
        jpeg_start_compress(&Info, TRUE);
        while (Info.next_scanline < Info.image_height) {
            JSAMPROW Row = &P.RGB[static_cast<size_t>(Info.next_scanline) * P.Width * 3];
            jpeg_write_scanlines(&Info, &Row, 1);
        }
        jpeg_finish_compress(&Info);
        jpeg_destroy_compress(&Info);
        std::string Out(reinterpret_cast<const char*>(Buffer), Length);
        std::free(Buffer);
        return Out;
    }();
    return Jpeg;
}

// The peer: a whole decode, the nearest-neighbour scaling the thumbnail
// uses, and an encode at the same quality with libjpeg's defaults.
std::string PeerThumbnail(const std::string& Jpeg, int MaxWidth, int MaxHeight) {
    jpeg_decompress_struct In;
    jpeg_error_mgr Err;
    In.err = jpeg_std_error(&Err);
    jpeg_create_decompress(&In);
    jpeg_mem_src(&In, reinterpret_cast<const unsigned char*>(Jpeg.data()), static_cast<unsigned long>(Jpeg.size()));
    jpeg_read_header(&In, TRUE);
    In.out_color_space = JCS_RGB;
    jpeg_start_decompress(&In);
    const int SW = static_cast<int>(In.output_width), SH = static_cast<int>(In.output_height);
    std::vector<uint8_t> Pixels(static_cast<size_t>(SW) * SH * 3);
    while (In.output_scanline < In.output_height) {
        JSAMPROW Row = &Pixels[static_cast<size_t>(In.output_scanline) * SW * 3];
        jpeg_read_scanlines(&In, &Row, 1);
    }
    jpeg_finish_decompress(&In);
    jpeg_destroy_decompress(&In);
    int W = SW, H = SH;
    if (W > MaxWidth || H > MaxHeight) {
        if (W < H) {
            W = static_cast<int>(std::nearbyint(W * (static_cast<double>(MaxHeight) / H)));
            H = MaxHeight;
        } else {
            H = static_cast<int>(std::nearbyint(H * (static_cast<double>(MaxWidth) / W)));
            W = MaxWidth;
        }
    }
    std::vector<uint8_t> Small(static_cast<size_t>(W) * H * 3);
    for (int Y = 0; Y < H; ++Y) {
        const uint8_t* S = &Pixels[static_cast<size_t>(static_cast<int64_t>(Y) * SH / H) * SW * 3];
        uint8_t* D = &Small[static_cast<size_t>(Y) * W * 3];
        for (int X = 0; X < W; ++X, D += 3) {
            const uint8_t* P = S + static_cast<size_t>(static_cast<int64_t>(X) * SW / W) * 3;
            D[0] = P[0], D[1] = P[1], D[2] = P[2];
        }
    }
    jpeg_compress_struct Out;
    Out.err = jpeg_std_error(&Err);
    jpeg_create_compress(&Out);
    unsigned char* Buffer = nullptr;
    unsigned long Length = 0;
    jpeg_mem_dest(&Out, &Buffer, &Length);
    Out.image_width = static_cast<JDIMENSION>(W);
    Out.image_height = static_cast<JDIMENSION>(H);
    Out.input_components = 3;
    Out.in_color_space = JCS_RGB;
    jpeg_set_defaults(&Out);
    jpeg_set_quality(&Out, DefaultJPEGQuality, TRUE);
    jpeg_start_compress(&Out, TRUE);
    while (Out.next_scanline < Out.image_height) {
        JSAMPROW Row = &Small[static_cast<size_t>(Out.next_scanline) * W * 3];
        jpeg_write_scanlines(&Out, &Row, 1);
    }
    jpeg_finish_compress(&Out);
    jpeg_destroy_compress(&Out);
    std::string Result(reinterpret_cast<const char*>(Buffer), Length);
    std::free(Buffer);
    return Result;
}

std::string OurThumbnail(const std::string& Jpeg) {
    std::string Data = Jpeg, Mime = "image/jpeg";
    if (!MakeAttachmentThumbnail(Data, Mime, 300, 300)) return std::string();
    return Data;
}

void BM_Attachments_Thumbnail(benchmark::State& State) {
    const std::string& Jpeg = SourceJPEG();
    if (OurThumbnail(Jpeg) != PeerThumbnail(Jpeg, 300, 300))
        return State.SkipWithError("the thumbnail differs from the peer's");
    for (auto _ : State) {
        const std::string T = OurThumbnail(Jpeg);
        if (T.empty()) return State.SkipWithError("no thumbnail");
        benchmark::DoNotOptimize(T.data());
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Jpeg.size()));
}
BENCHMARK(BM_Attachments_Thumbnail)->Unit(benchmark::kMillisecond);

void BM_Libjpeg_Thumbnail(benchmark::State& State) {
    const std::string& Jpeg = SourceJPEG();
    for (auto _ : State) {
        const std::string T = PeerThumbnail(Jpeg, 300, 300);
        if (T.empty()) return State.SkipWithError("no thumbnail");
        benchmark::DoNotOptimize(T.data());
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Jpeg.size()));
}
BENCHMARK(BM_Libjpeg_Thumbnail)->Unit(benchmark::kMillisecond);

// ---- Index rewrite ------------------------------------------------------------------------

TAttachments IndexEntries() {
    TAttachments Out(kIndexEntries);
    for (int I = 0; I < kIndexEntries; ++I) {
        TAttachment& A = Out[static_cast<size_t>(I)];
        A.Name = AttachmentName(I);
        A.Type_ = "F";
        A.Time = 1'700'000'000u + static_cast<uint32_t>(I);
        A.Size = static_cast<uint32_t>(kAttachmentSize);
        A.Desc = "Quarterly report " + std::to_string(I) + ".pdf";
        A.Params = "mimetype=application/pdf";
    }
    return Out;
}

void BM_Attachments_IndexRewrite(benchmark::State& State) {
    const TAttachments Entries = IndexEntries();
    const std::string Item = "itm-index";
    // The item's folder and a first index, as a rewrite finds them.
    if (!SaveItemAttachmentIndex(*Session, 0, Group, Item, Entries, ""))
        return State.SkipWithError("the index was not written");
    for (auto _ : State)
        if (!SaveItemAttachmentIndex(*Session, 0, Group, Item, Entries, ""))
            return State.SkipWithError("the index was not written");
    DirectoryCache()->FlushQueues();
    SetRate(State, kIndexEntries, "entries/s");
}
BENCHMARK(BM_Attachments_IndexRewrite)->Unit(benchmark::kMicrosecond);

void BM_PlainFiles_IndexRewrite(benchmark::State& State) {
    const std::string Text = AttachmentIndexText(IndexEntries());
    const std::string Dir = Folder + "/peer-index";
    std::filesystem::create_directories(Dir);
    for (auto _ : State)
        if (!WriteReplacing(Dir, "~index.dat", Text)) return State.SkipWithError("the index was not written");
    SetRate(State, kIndexEntries, "entries/s");
}
BENCHMARK(BM_PlainFiles_IndexRewrite)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    InitGroupwareUnits();
    const char* Tmp = std::getenv("TMPDIR");
    std::string Made = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/cvattbench.XXXXXX";
    if (!mkdtemp(Made.data())) return 1;
    Folder = Made;
    const std::string Inside = FromOsPath(Folder);
    SetConfigPath(Inside + "\\");
    MailSettings().LogPath = Inside + "\\logs\\";
    MailSettings().MailRoot = Inside + "\\mail\\";
    std::filesystem::create_directories(Folder + "/mail/example.com/jo");
    // The real folder-size cache, on SQLite in the bench's folder.
    SetDirectoryCacheConnection(Inside + "\\dircache.db;;;;7;3");
    InitDirectoryCacheUnit();
    if (!DirectoryCache() || !DirectoryCache()->EnsureDatabase() ||
        !DirectoryCache()->AddDirectory(MailSettings().MailRoot.Str(), 0)) {
        std::fprintf(stderr, "the folder-size cache could not be set up\n");
        return 1;
    }
    Session = CreateGWSession();
    if (!Session) return 1;
    Session->OwnerID = "o1";
    Session->Email = "jo@example.com";
    Session->User.MailBoxPath.Assign("example.com\\jo\\");
    TGroupRights Full;
    SetGroupRights(Full, 0x800001FFu, true);
    AddGroupSession(*Session, Group, "o1", Full);
    Session->GroupSessions[0].GroupType = gtPrimary;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    Session.Reset();
    FiniDirectoryCacheUnit();
    SetDirectoryCacheConnection("");
    FiniGroupwareUnits();
    std::error_code Ec;
    std::filesystem::remove_all(Folder, Ec);
    return 0;
}
