#pragma once
// The field and result-set classes the drivers share: TDBVariant (one
// column value: null, 64-bit integer, double, 8-bit text or date-time),
// TField (one column of the current row, read as text, integer, float,
// date-time or variant), TFields (the columns of a result, found by name
// without regard to ASCII case) and TDBDataSet, the statement interface
// every driver's query object offers to the database layer.
//
// Text of a value: integers in decimal, doubles as FloatToStr writes
// them (15 significant digits, "." as separator), date-times as "yyyy-mm-dd hh:nn:ss" (with ".zzz" when the
// milliseconds are not 0), which every supported server accepts as a literal
// and ParseDBDateTime reads back; null is "".
//
// Ownership: a TFields owns its fields; a data set owns its fields and SQL
// list. One thread at a time uses a data set and its fields.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/AnsiStrings.h"
#include "platform/DateTime.h"
#include "runtime/DBTypes.h"

namespace corvane {

struct TDBVariant {
    enum TKind : uint8_t { vtNull, vtInt64, vtDouble, vtString, vtDateTime };
    TKind Kind = vtNull;
    int64_t Int = 0;
    double Float = 0;  // the double or the date-time
    std::string Str;
    // A null that stands for an empty text: the MySQL driver reads an empty
    // text as null, and a copy of its rows needs to tell the two apart.
    bool EmptyText = false;
    // An integer of an unsigned 64-bit column: Int holds its bits, so one
    // above the signed maximum keeps its value in the text and float forms.
    bool Unsigned = false;

    static TDBVariant Null() { return TDBVariant(); }
    static TDBVariant FromInt(int64_t V);
    static TDBVariant FromUnsigned(uint64_t V);
    static TDBVariant FromFloat(double V);
    static TDBVariant FromString(std::string V);
    static TDBVariant FromDateTime(TDateTime V);

    bool IsNull() const { return Kind == vtNull; }
    std::string AsString() const;
    // Text is read with StrToInt64Num (32-bit: StrToNum); a double is
    // rounded, a date-time gives its day number.
    int64_t AsInt64() const;
    double AsFloat() const;
    // Text through ParseDBDateTime (an unreadable text gives 0).
    TDateTime AsDateTime() const;
};

// The text form of a date-time used for field texts and literals.
std::string DBDateTimeToStr(TDateTime Value);

class TField : public TObject {
public:
    explicit TField(std::string Name) : FFieldName(std::move(Name)) {}
    const std::string& FieldName() const { return FFieldName; }

    virtual TDBVariant AsVariant() const = 0;
    virtual bool IsNull() const { return AsVariant().IsNull(); }
    virtual std::string AsString() const { return AsVariant().AsString(); }
    virtual int32_t AsInteger() const { return static_cast<int32_t>(AsVariant().AsInt64()); }
    virtual int64_t AsLargeInt() const { return AsVariant().AsInt64(); }
    virtual double AsFloat() const { return AsVariant().AsFloat(); }
    virtual TDateTime AsDateTime() const { return AsVariant().AsDateTime(); }

private:
    std::string FFieldName;
};

// A field whose value is a variant set by its driver for each row.
class TVariantField : public TField {
public:
    using TField::TField;
    TDBVariant AsVariant() const override { return FVariant; }
    bool IsNull() const override { return FVariant.IsNull(); }
    std::string AsString() const override { return FVariant.AsString(); }
    // A text value is read with StrToNum.
    int32_t AsInteger() const override;
    void SetValue(TDBVariant V) { FVariant = std::move(V); }
    void Clear() { FVariant = TDBVariant(); }
    // Clear, and the room of a text value given back: Clear keeps it, since
    // moving an empty text in leaves the old buffer where it was.
    void Release() {
        FVariant = TDBVariant();
        std::string().swap(FVariant.Str);
    }

private:
    TDBVariant FVariant;
};

class TFields {
public:
    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    TField& Fields(int32_t Index) const;  // raises EDatabaseError for a bad index
    TField& operator[](int32_t Index) const { return Fields(Index); }
    // The field of that name (ASCII case ignored), or nullptr.
    TField* FindField(std::string_view Name) const;
    // Raises EDatabaseError "Field 'Name' not found" for an unknown name.
    TField& FieldByName(std::string_view Name) const;
    void Add(std::unique_ptr<TField> Field) { FItems.push_back(std::move(Field)); }
    void Clear() { FItems.clear(); }
    // Empties the list, handing its fields to the caller.
    std::vector<std::unique_ptr<TField>> TakeAll() { return std::exchange(FItems, {}); }

private:
    std::vector<std::unique_ptr<TField>> FItems;
};

// What the database layer needs of a driver's statement object. Open runs a
// statement that returns rows and makes the first row current; ExecSQL runs
// one without rows; Close releases the result (and, for Firebird, commits
// the statement's transaction).
class TDBDataSet : public TObject {
public:
    TDBDataSet() = default;
    TDBDataSet(const TDBDataSet&) = delete;
    TDBDataSet& operator=(const TDBDataSet&) = delete;

    TAnsiStringList& SQL() { return FSQL; }
    TFields& Fields() { return FFields; }

    virtual void Open() = 0;
    virtual void ExecSQL() = 0;
    virtual void Close() = 0;
    virtual bool Eof() const = 0;
    virtual void Next() = 0;
    virtual int32_t MoveBy(int32_t Distance) = 0;
    virtual int64_t RowsAffected() const = 0;

protected:
    TAnsiStringList FSQL;
    TFields FFields;
};

// Reads "year-month-day hour:minute:second.milliseconds"; any tail of the
// form may be missing (a date alone is midnight of that day); an empty text
// gives 0. Raises EConvertError for a date or time that does not exist.
TDateTime ParseDBDateTime(std::string_view Text);

} // namespace corvane
