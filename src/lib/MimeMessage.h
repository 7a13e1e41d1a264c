#pragma once
// The object model of a mail message: a message (TMail) is a MIME part
// (TMimeBlock) whose item 0 is its header (TMailHeader, fields in file order
// as "Name: " keys and raw values, continuation lines kept) and whose
// further items are its body: for a single part one range of the source
// file (TMimeFileData), for a multipart its preamble ("_preamble_"), its
// parts (child TMimeBlocks) and its epilogue ("_epilogue_"). Bodies,
// preambles and epilogues stay in the file and are copied when the message
// is saved, so a large message is never held in memory; only headers are.
//
// Saving an unchanged message writes back exactly the bytes it was parsed
// from: each header is copied as it was while its fields are unchanged, and
// every boundary line keeps the line breaks it had. A header that was
// changed is written field by field with CR LF line ends.
//
// Lines end at LF, CR LF or a CR alone. Parsing never recurses: multiparts
// nested deeper than MaxMimeDepth keep their whole body as one range, and a
// boundary line of any enclosing multipart ends every part inside it, so a
// missing closing boundary does not swallow the rest of the message.
//
// A TMail owns its source file and keeps it open until it is destroyed, so
// the file must not be replaced before the message is saved elsewhere.
// Parts own their items. One thread uses a message at a time; the boundary
// generator uses the run time's shared random generator.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/AssocList.h"

namespace corvane {

class TFileObj;

// Multiparts nested deeper than this are kept as one body range.
constexpr int32_t MaxMimeDepth = 64;
// Header fields that end beyond this many header bytes are read and dropped.
constexpr int64_t MaxMimeHeaderBytes = 1000000;

class TMailHeader : public TAssocList {
public:
    TMailHeader() = default;
    // The value of Key up to, not including, its first ";".
    std::string MetaFirst(std::string_view Key) const;
    std::string MailTo() const { return GetS("To: "); }
};

// Text held in memory, written as it is.
class TMimeData : public TAssocAnsiStringItem {
public:
    TMimeData(std::string AKey, std::string S) : TAssocAnsiStringItem(std::move(AKey), std::move(S)) {}
    virtual void WriteData(TFileObj& AF);
};

// A byte range of a source file (not owned), copied when written; its value
// is read from the file on demand.
class TMimeFileData : public TMimeData {
public:
    TMimeFileData(TFileObj* ASrcFile, int64_t ADataSize, int64_t ADataStart);
    std::string GetValue() const override;
    void WriteData(TFileObj& AF) override;
    int64_t DataStart() const { return FDataStart; }
    int64_t DataSize() const { return FDataSize; }

private:
    TFileObj* FF;
    int64_t FDataStart;
    int64_t FDataSize;
};

class TMimeBlock : public TAssocList {
public:
    TMimeBlock();
    // A part of AContentTypeFull holding the bytes of AFileName as they are
    // (no transfer encoding is applied here), item key AFileName.
    static std::unique_ptr<TMimeBlock> CreateSimpleFile(std::string_view AContentTypeFull, const std::string& AFileName,
                                                        std::string_view AContentTransferEncoding);

    TMailHeader& Header() const;
    std::string ContentTypeFull() const { return Header().GetS("Content-Type: "); }
    void SetContentTypeFull(const std::string& Value) { Header().SetS("Content-Type: ", Value); }
    std::string ContentType() const { return Header().MetaFirst("Content-Type: "); }
    std::string ContentTransferEncoding() const { return Header().GetS("Content-Transfer-Encoding: "); }
    void SetContentTransferEncoding(const std::string& Value) { Header().SetS("Content-Transfer-Encoding: ", Value); }
    const std::string& Boundary() const { return FBoundary; }
    const std::string& EndBoundary() const { return FEndBoundary; }
    bool MultiPart() const { return FMultiPart; }
    bool BoundaryEnd() const { return IsBoundaryEnd; }

    // The body items (after the header) that are parts, in order.
    std::vector<TMimeBlock*> Parts() const;
    // The preamble / epilogue item, or null.
    TMimeData* Preamble() const;
    TMimeData* Epilogue() const;

    // A new random boundary of 12 characters from 0-9 and a-z, kept as this
    // part's boundary.
    std::string GenerateBoundary();
    // Makes this part a multipart/alternative of a text/plain part from
    // TextFilename and a text/html part from HtmlFilename (each only when
    // the file holds more than 1 byte), both quoted-printable encoded.
    void CreateMimeTextHtmlFile(const std::string& TextFilename, const std::string& HtmlFilename);
    // Makes this part multipart/mixed with one child that takes over its
    // content type, transfer encoding, disposition and body; nothing when it
    // is multipart/mixed already.
    void SwitchToMultipartMixed();
    // A multipart/alternative part of the two files before the first part /
    // after the last one (never before a preamble or after an epilogue);
    // nothing when neither file holds more than 1 byte.
    void InsertHeader(const std::string& TextFilename, const std::string& HtmlFilename);
    void InsertFooter(const std::string& TextFilename, const std::string& HtmlFilename);
    void InsertAlternative(const std::string& TextFilename, const std::string& HtmlFilename, int32_t Index);

    // Parses this part from the current position of File (not owned).
    void Parse(TFileObj& File, std::string_view EndBoundary);
    void WriteHeader(TFileObj& File);
    void WriteParts(TFileObj& File);
    void WriteMime(TFileObj& File);
    // True when Line is "--" Boundary (opening) or "--" Boundary "--"
    // (closing; sets IsBoundaryEnd); trailing blanks make it no boundary.
    bool IsBoundaryLine(std::string_view Line, std::string_view Boundary);

protected:
    friend class TMimeParser;

    TFileObj* FF = nullptr;
    std::string FBoundary;
    std::string FEndBoundary;
    bool FMultiPart = false;
    int64_t FDataStart = 0;
    int64_t FDataSize = 0;
    bool IsBoundaryEnd = false;

    // What a save needs to give back the parsed bytes: the header as read
    // (range and fields), the line breaks around this part's own boundary
    // line, and, for a multipart, whether and how its closing line was
    // written. Parts made in memory have none of it and get CR LF.
    bool FParsed = false;
    int64_t FHeaderStart = 0;
    int64_t FHeaderSize = 0;
    std::vector<std::pair<std::string, std::string>> FHeaderAsRead;
    std::string FDelimiterBreak;
    std::string FDelimiterEnd = "\r\n";
    bool FClosed = true;
    // A multipart kept as one body range (too deep, or no boundary).
    bool FWholeBody = false;
    std::string FCloseBreak = "\r\n";
    std::string FCloseEnd = "\r\n";

private:
    bool HeaderUnchanged() const;
    void SnapshotHeader();
    int32_t FirstPartIndex() const;
    int32_t EndPartIndex() const;
};

class TMail : public TMimeBlock {
public:
    TMail();
    ~TMail() override;
    static std::unique_ptr<TMail> CreateLoadHeader(const std::string& AFileName);
    // Opens the file (UTF-8 name) and parses its header only.
    void LoadHeader(const std::string& AFileName);
    // Opens the file and parses the whole message. Always True; a file that
    // cannot be read fails with the file object's in/out error.
    bool LoadEmail(const std::string& AFileName);
    // Writes the whole message to a temporary file beside AFileName (its
    // name, the saving thread's id and ".cpy") and renames it over AFileName
    // once complete and flushed, so the message's own source may be the
    // target and two saves of one target each leave a whole message. A source that ends before its ranges raises
    // "TFileObj.CopyFrom: Error loading data!"; on any failure AFileName is
    // left as it was and the temporary file is removed.
    void SaveEmail(const std::string& AFileName);
    // The raw value of the header field ParamName ("Subject: ") of a file.
    static std::string GetFileHeaderParameter(const std::string& AFileName, std::string_view ParamName);

private:
    std::unique_ptr<TFileObj> FSrcFile;
};

} // namespace corvane
