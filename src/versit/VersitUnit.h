#pragma once
// The typed versit objects' common layer and the note. TXVersitParser keeps
// what a typed class does not model: when text is read it collects every
// extension property (a name starting with "X-", or one of X_Related) into
// X with its parameters, and the X- parameters of other lines (with the
// line they came from) into X_Attributes, and puts them back when the
// object is written, so they survive a read and a write. TvNote is a vNote (1.1, or 1.0 in the 7-bit
// format) held as fields.
//
// Names a descendant models itself are not collected (they would come out
// twice), and each read replaces the kept lists of the one before.
//
// Ownership and threads as for TVersitParser: an object owns its items and
// lists and belongs to one thread at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "versit/VersitTypes.h"
#include "versit/VersitValues.h"

namespace corvane {

class TXVersitParser : public TVersitParser {
public:
    TXVersitParser();

    // Also empties X and X_Attributes unless DataOnly; X_Related stays.
    void ClearVersit(bool DataOnly) override;
    // The engine's reader, then the extensions of the text read replace the
    // kept ones.
    bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false) override;
    // Adds the kept extension lines, puts each kept parameter back on the
    // line of that name whose value is unchanged, then writes.
    std::string GetVersit(bool Recreate = true) override;
    // Index of the first kept property named exactly Name; -1 when none.
    int32_t FindX(const std::string& Name) const;
    // Removes the first kept property named exactly Name; false when none.
    bool DeleteX(const std::string& Name);
    // The writer of a descendant's fields into items; nothing here.
    virtual void GetItems();

    // Kept extension properties (name, decoded value, encoding).
    TVersitAttributeList X;
    std::vector<std::string> X_Related;
    // Kept X- parameters of the other lines, with the line's name and the
    // MD5 of its value.
    TVersitAttributeList X_Attributes;

protected:
    // A property the descendant reads into a field and writes back itself.
    virtual bool IsModelledName(const std::string& Name) const;
    // Keeps Item as an extension line with its own parameters.
    void KeepLine(const TVersitItem& Item);
    // The GetVersit of a descendant that models fields: with Recreate the
    // items go first (the fields stay), then GetItems writes the fields.
    std::string GetVersitOfFields(bool Recreate);
    // What every field writer sets first: ObjectType, the version (Version8
    // or Version7 by the format when none is set), the 8-bit format for a
    // version from DefaultFormatVersion on, and ProdID.
    void BeginItems(const char* ObjectType, const char* Version8, const char* Version7);
    // Attachments replaced by those of the ATTACH items, in order.
    void ReadAttachments(TvAttachments& Attachments);

private:
    // The parameters of each entry of X, in step with it: a line's
    // parameters go back to that line, even when others have its value.
    std::vector<TVersitAttributeList> FXParams;
};

// A parameter name that is written back as the same name: letters, digits
// and "-".
bool IsWritableParamName(std::string_view Name);

class TvNote : public TXVersitParser {
public:
    TvNote();

    void ClearVersit(bool DataOnly) override;
    bool SetVersit(const std::string& Obj, bool Embedded = false, bool SetPlain = false) override;
    // With Recreate the items go first (the fields stay).
    std::string GetVersit(bool Recreate = true) override;
    // The writer of the fields into items.
    void GetItems() override;

    std::string UID;
    TVersitClass Class_ = vcPublic;
    std::string Categories;  // comma list
    std::string Summary;
    std::string Description;
    std::string AltDesc;  // HTML form of the description
    std::string Body;
    std::string URL;   // not part of the text
    std::string Temp;  // scratch for callers
    TDateTime Created = 0;
    TDateTime Modified = 0;
    TDateTime DTStamp = 0;
    TvAttachments Attachments;

protected:
    bool IsModelledName(const std::string& Name) const override;
};

}  // namespace corvane
