#include "runtime/DBTypes.h"

#include <cctype>

#include "lib/AnsiStrings.h"
#include "lib/Base64.h"
#include "lib/LogHooks.h"
#include "lib/NumberUnit.h"
#include "lib/RegEx.h"
#include "lib/StringUnit.h"
#include "net/Cipher.h"
#include "platform/SysUtils.h"

namespace corvane {

const char* const DBTypeNames[DBTypeCount] = {"default",   "msaccess", "mssql",    "mysql",
                                              "interbase", "oracle",   "firebird", "sqlite"};

void GetDefaultDBDetails(TDBDetails& Details) {
    Details.MagicQuotes = false;
    Details.ODBCCursors = true;
}

void GetDBDetails(TDBType DBType, TDBDetails& Details) {
    GetDefaultDBDetails(Details);
    if (DBType == dbtMySQL) {
        Details.MagicQuotes = true;
        Details.ODBCCursors = false;
    }
}

TDBDetails GetDBDetails(TDBType DBType) {
    TDBDetails d;
    GetDBDetails(DBType, d);
    return d;
}

std::string EscapeDBString(std::string_view Value, const TDBDetails& Details, bool KeepQuotes) {
    std::string out;
    out.reserve(Value.size() + 8);
    for (char c : Value) {
        if (c == '\\' && Details.MagicQuotes) out += '\\';
        else if (c == '\'' && !KeepQuotes) out += '\'';
        out += c;
    }
    return out;
}

std::string DoubleSingleQuotes(std::string_view Value) {
    return ReplaceString(Value, "'", "''", ReplaceAllFlag);
}

namespace {

// An optionally signed run of decimal digits. A sign alone is not a number:
// it would leave a bare operator in the statement.
// A sign alone passes IsNumeric but is no number any server takes: it is
// written as null like any other non-number.
bool IsDBNumber(std::string_view Value) {
    if (!IsNumeric(Value, false)) return false;
    return !(Value.size() == 1 && (Value[0] == '-' || Value[0] == '+'));
}

} // namespace

std::string FormatDBValue(std::string_view Value, TDBFieldType FieldType, const TDBDetails& Details) {
    switch (FieldType) {
    case ftString: {
        std::string v(Value);
        if (!v.empty() && static_cast<unsigned char>(v.back()) <= 32) v = Trim(v);
        return "'" + EscapeDBString(v, Details, false) + "'";
    }
    case ftNumber:
        return IsDBNumber(Value) ? std::string(Value) : std::string("null");
    default:
        return std::string();
    }
}

std::string FormatDBValueList(const TAnsiStrings& List, const TDBDetails& Details, TDBFieldType FieldType) {
    std::string out;
    for (int32_t i = 0; i < List.Count(); ++i) {
        if (i > 0) out += ", ";
        out += FormatDBValue(List[i], FieldType, Details);
    }
    return out;
}

std::string FormatDBBitTest(std::string_view Left, std::string_view Right, TDBType DBType) {
    const char* pattern = DBType == dbtOracle ? " bitand(%s,%s)>0" : "(%s & %s) > 0";
    const std::string l(Left), r(Right);
    return SafeFormat(pattern, {l, r});
}

std::string GetLikeEscapeClause(int32_t DBType) {
    switch (DBType) {
    case dbtDefault:
    case dbtOracle:
        return "{ESCAPE '\\'}";
    case dbtMSAccess:
    case dbtMSSQL:
    case dbtInterBase:
    case dbtFireBird:
    case dbtSQLite:
        return "ESCAPE '\\'";
    default:
        return std::string();
    }
}

std::string ProcessSQLTypes(std::string_view SQL, TDBType DBType) {
    const char* varcharT = DBType == dbtOracle ? "VARCHAR2" : "VARCHAR";
    const char* bigintT = DBType == dbtOracle ? "NUMBER(19)" : "BIGINT";
    const char* asciiT = DBType == dbtMySQL ? "ASCII" : "";
    const char* datetimeT = "DATETIME";
    if (DBType == dbtOracle || DBType == dbtFireBird) datetimeT = "TIMESTAMP";
    else if (DBType == dbtMSSQL) datetimeT = "DATETIME2";
    std::string s = ReplaceString(SQL, "%VARCHAR%", varcharT, ReplaceAllFlag);
    s = ReplaceString(s, "%BIGINT%", bigintT, ReplaceAllFlag);
    s = ReplaceString(s, "%ASCII%", asciiT, ReplaceAllFlag);
    return ReplaceString(s, "%DATETIME%", datetimeT, ReplaceAllFlag);
}

std::string ApplyOracleEmptyStringRule(std::string_view SQL) {
    if (SQL.find("= ''") == std::string_view::npos && SQL.find("<> ''") == std::string_view::npos)
        return std::string(SQL);
    std::string s = ReplaceString(SQL, "= ''", "IS NULL", ReplaceAllFlag);
    return ReplaceString(s, "<> ''", "IS NOT NULL", ReplaceAllFlag);
}

TDBFieldType GetColumnFieldType(std::string_view ColumnName, std::string_view CreateScript, bool& Found) {
    Found = false;
    const std::string script = LowerCaseA(CreateScript);
    const std::string needle = LowerCaseA(ColumnName) + " ";
    int32_t start = 1;
    for (;;) {
        const int32_t p = SearchString(needle, script, start);
        if (p == 0) return ftUnknown;
        if (p > 1) {
            const char before = script[p - 2];
            if (before == '\n' || before == ' ' || before == '(' || before == ',') {
                std::string word = GetToken(CopyA(script, p, 32), 1, ' ');
                word = TextBeforeChar(word, '(');
                word = TextBeforeChar(word, ')');
                word = TextBeforeChar(word, ',');
                Found = true;
                return word == "int" || word == "integer" ? ftNumber : ftString;
            }
        }
        start = p + 1;
    }
}

namespace {

// A word is a statement word unless it is part of a longer or quoted name
// ("[update]", "`update`"). Any other character ends it as the servers'
// tokenizers do: "union(select", "union" + vertical tab and MySQL's
// "1.0union" all run as a union.
bool IsNameChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool IsKeywordBoundaryBefore(char c) {
    return c != '[' && (!IsNameChar(c) || std::isdigit(static_cast<unsigned char>(c)));
}

bool IsKeywordBoundaryAfter(char c) { return c != ']' && c != '`' && !IsNameChar(c); }

// True when one of the statement words starts at position I (0-based).
bool KeywordAt(const std::string& s, size_t i) {
    static const char* const words[] = {"alter",  "create",   "delete", "drop", "insert",
                                        "into",   "truncate", "update", "union"};
    if (i > 0 && !IsKeywordBoundaryBefore(s[i - 1])) return false;
    for (const char* w : words) {
        const size_t n = std::char_traits<char>::length(w);
        if (i + n >= s.size()) continue;  // a word at the very end does not count
        bool same = true;
        for (size_t k = 0; k < n && same; ++k)
            same = std::tolower(static_cast<unsigned char>(s[i + k])) == w[k];
        if (same && IsKeywordBoundaryAfter(s[i + n])) return true;
    }
    return false;
}

// True when the fragment would reach beyond a condition: unbalanced quotes
// or brackets, a statement separator, a comment or a statement word.
// BackslashEscapes reads a backslash inside a literal as an escape, as MySQL
// and MariaDB do; HashComments takes "#" as a comment start.
bool FragmentViolates(const std::string& SQL, bool backslashEscapes, bool hashComments) {
    bool inQuote = false, inBracket = false, keyword = false, comment = false;
    char quoteChar = 0;
    int32_t quotes = 0, depth = 0, semicolons = 0;
    const size_t n = SQL.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = SQL[i];
        if (inQuote) {
            if (c == '\\' && backslashEscapes) {
                ++i;
            } else if (c == quoteChar) {
                if (i + 1 < n && SQL[i + 1] == quoteChar) {
                    ++i;  // an escaped quote keeps the quoted part open
                } else {
                    inQuote = false;
                    ++quotes;
                }
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            inQuote = true;
            quoteChar = c;
            ++quotes;
        } else if (c == '(' && !inBracket) {
            ++depth;
        } else if (c == ')' && !inBracket) {
            if (--depth < 0) break;
        } else if (c == ';' && !inBracket) {
            ++semicolons;
        } else if ((c == '-' || c == '/') && i + 1 < n && SQL[i + 1] == (c == '-' ? '-' : '*')) {
            // A comment would hide the rest of the statement the fragment
            // is put into; "#" starts one on MySQL as well.
            comment = true;
            break;
        } else if (c == '#' && hashComments) {
            comment = true;
            break;
        } else if (c == '[') {
            inBracket = true;
        } else if (c == ']') {
            inBracket = false;
        } else if (std::isalpha(static_cast<unsigned char>(c)) && KeywordAt(SQL, i)) {
            keyword = true;
            break;
        }
    }
    return depth != 0 || inBracket || semicolons > 0 || quotes % 2 != 0 || inQuote || keyword || comment;
}

} // namespace

bool SanitizeDBSQL(std::string& SQL, TDBType DBType, const TDBDetails& Details, bool ProcessEscapes,
                   bool CheckOrderBy) {
    if (SQL.empty()) return true;
    if (ProcessEscapes) {
        // The generic clause is the default type's; a type outside the
        // known ones keeps it as written.
        const std::string generic = GetLikeEscapeClause(dbtDefault);
        if (DBType < DBTypeCount && SQL.find(generic) != std::string::npos) {
            const std::string clause = GetLikeEscapeClause(DBType);
            if (clause != generic) SQL = ReplaceString(SQL, generic, clause, ReplaceAllFlag);
        }
        if (Details.MagicQuotes) SQL = ReplaceString(SQL, "\\", "\\\\", ReplaceAllFlag);
    }

    // The scan reads quotes as the server will: MySQL and MariaDB take a
    // backslash inside a literal as an escape whatever MagicQuotes says, so
    // 'a\' and ' union ...' is one literal and a union there; a server in
    // NO_BACKSLASH_ESCAPES mode reads it the other way, so on that family the
    // fragment must pass both readings.
    const bool mysql = DBType == dbtMySQL;
    if (FragmentViolates(SQL, mysql, mysql) || (mysql && FragmentViolates(SQL, false, true))) {
        if (GetDatabaseLogLevel() == 2) WriteDatabaseLog(SafeFormat("SanitizeDBSQL - Violation (%s)", {SQL}));
        SQL.clear();
        return false;
    }
    if (CheckOrderBy) CheckOrderByClause(SQL);
    return true;
}

void CheckOrderByClause(std::string& SQL) {
    static const char* const pattern =
        "^(\\s*(([a-z0-9$_]+(\\s+collate\\s+[a-z0-9$_]+)?)|(convert\\s*\\(\\s*[a-z0-9$_]+\\s+using\\s+"
        "[a-z0-9$_]+\\s*\\)))(\\s+(asc|desc))?\\s*,)+$";
    if (!RegExMatch(pattern, SQL + ",", RegExCaseless)) SQL = "1";
}

std::string CryptDBPassword(std::string_view Password, bool Encrypt) {
    static const char* const key = "718096031+-=_(){}[]<>?,./|~:;!*qwv+=~";
    if (Password.empty()) return std::string();
    if (Encrypt) {
        TCipher_Blowfish cipher;
        cipher.InitKey(key, nullptr);
        return "~#2" + Base64Encode(cipher.EncodeString(Password));
    }
    if (Password.size() > 2 && Password[0] == '~' && Password[1] == '#') {
        TCipher_Blowfish cipher;
        cipher.InitKey(key, nullptr);
        return cipher.DecodeString(Base64Decode(Password.substr(3)));
    }
    return std::string(Password);
}

} // namespace corvane
