/*
 * Keeps the attributes of groupware items in two tables: ItemAttribute holds a row per attribute,
 * ItemAttributeValue its value as numbered chunks of URL-encoded text. A write encodes the value,
 * cuts it and inserts the chunks; a read gets them back in chunk order, joins them and only then
 * decodes. Attribute changes take several statements, so they run inside a session transaction,
 * and value rows go before the attribute rows through which they are found. The folder-wide
 * removals pick their items with a subselect on the item tables, so they must run while the items'
 * rows still exist.
 */
#include "groupware/GWAttributes.h"

#include <exception>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWTransactions.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// The fields of one result line ("v1&v2&...&"), still encoded.
std::vector<std::string_view> ResultLineFields(std::string_view Line) {
    // Each field is closed by its "&", so text after the last one is dropped: "a&b&" gives a and
    // b, "a&b" only a. The views point into Line and live no longer than its text.
    std::vector<std::string_view> fields;
    size_t start = 0, amp;
    while ((amp = Line.find('&', start)) != std::string_view::npos) {
        fields.push_back(Line.substr(start, amp - start));
        start = amp + 1;
    }
    return fields;
}

// The lines of a result text, without their CR LF.
std::vector<std::string_view> SplitResultLines(std::string_view Text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // A line end at the very end of Text adds no empty last line, while an empty line in the
    // middle is kept. The views point into Text, which must outlive them.
    while (start < Text.size()) {
        size_t lf = Text.find('\n', start);
        size_t end = lf == std::string_view::npos ? Text.size() : lf;
        std::string_view line = Text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

// The item selection of RemoveAttributesOfItems and RemoveTagLinksOfItems:
// the ids of the group's items in folder Selection, narrowed by Extra.
std::string ItemsOfFolder(std::string_view GroupID, std::string_view Selection, bool IsEvent,
                          std::string_view Extra) {
    // For an event in group G1 and folder Work with the Extra text "A Or B", this gives: Select
    // EVN_ID From Event Where EVNGRP_ID = 'G1' And EvnFolder = 'Work' And (A Or B). Extra goes in
    // as SQL just as it stands, so values inside it must already be escaped.
    const char* id = IsEvent ? "EVN_ID" : "ITM_ID";
    const char* table = IsEvent ? "Event" : "ContactItem";
    const char* group = IsEvent ? "EVNGRP_ID" : "ITMGRP_ID";
    const char* folder = IsEvent ? "EvnFolder" : "ItmFolder";
    std::string sql = std::string("Select ") + id + " From " + table + " Where " + group + " = '" +
                      EscapeSQLString(GroupID) + "' And " + folder + " = '" + EscapeSQLString(Selection) + "'";
    // Bracketed, so an Or of the caller's condition cannot reach past the
    // group and folder terms.
    if (!Extra.empty()) sql += " And (" + std::string(Extra) + ")";
    return sql;
}

// Runs Fn inside a session transaction; false when Fn failed or this close
// ran the queue and the run failed.
template <typename F>
bool InSessionTransaction(TGWSessionObject& Session, F Fn) {
    BeginSessionTransaction(Session);
    bool ok = false;
    try {
        ok = Fn();
    } catch (const std::exception& e) {
        // Caught here so that the transaction begun above is still closed when Fn throws; the
        // exception counts as a failed Fn.
        LogDBError(e.what());
        ok = false;
    }
    const bool committed = EndSessionTransaction(Session, /*ForceCommit=*/false);
    return ok && committed;
}

} // namespace

std::vector<std::string> SplitAttributeValue(std::string_view Value) {
    const std::string encoded = URLEncode(Value);
    std::vector<std::string> chunks;
    // Rounds up: were AttributeChunkSize 100, 200 encoded bytes would give 199 / 100 + 1 = 2
    // chunks and 201 bytes 3. An empty value still gives one empty chunk, so its attribute gets a
    // value row too.
    const size_t n = encoded.empty() ? 1 : (encoded.size() - 1) / AttributeChunkSize + 1;
    for (size_t i = 0; i < n; ++i) chunks.push_back(encoded.substr(i * AttributeChunkSize, AttributeChunkSize));
    return chunks;
}

std::string JoinAttributeValue(const std::vector<std::string>& Chunks) {
    std::string joined;
    for (const std::string& c : Chunks) joined += Trim(c);
    // Decoding waits until all chunks are joined, because a cut may fall inside a percent escape,
    // which neither half could decode alone.
    return URLDecode(joined);
}

void WriteItemAttribute(TGWSessionObject& Session, std::string_view ItemID, std::string_view Type,
                        std::string& AttributeIDOut, std::string_view AttributeID, std::string_view Parameter,
                        std::string_view Value) {
    // Stays empty unless the whole write succeeds, so callers can take an empty id as failure.
    AttributeIDOut.clear();
    std::string id;
    const bool ok = InSessionTransaction(Session, [&] {
        if (!AttributeID.empty()) {
            // Replacing is a delete followed by an insert under the same id, which also clears the
            // old chunks when the new value needs fewer. The delete opens its own session
            // transaction inside this one.
            if (!DeleteItemAttributes(Session, ItemID, AttributeID, {})) return false;
            id = AttributeID;
        } else {
            id = GenerateItemID();
        }
        if (!ExecSessionSQL(Session,
                            "Insert Into ItemAttribute (ATR_ID, ATRITM_ID, AtrType, AtrParam) Values ('" +
                                EscapeSQLString(id) + "', '" + EscapeSQLString(ItemID) + "', '" +
                                EscapeSQLString(Type) + "', '" + EscapeSQLString(Parameter) + "')",
                            false))
            return false;
        const std::vector<std::string> chunks = SplitAttributeValue(Value);
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (!ExecSessionSQL(Session,
                                "Insert Into ItemAttributeValue (ATR_ID, AtvChunk, DataValue) Values ('" +
                                    EscapeSQLString(id) + "', " + std::to_string(i + 1) + ", '" +
                                    EscapeSQLString(chunks[i]) + "')",
                                false))
                return false;
        }
        return true;
    });
    if (ok) AttributeIDOut = id;
}

bool ReadItemAttributes(std::string_view ItemID, std::string_view Condition, bool WithValues, std::string& Result,
                        bool Decoded) {
    Result.clear();
    const std::string cond = MakeAndClause(Condition, /*Bare=*/false);
    // Without values one plain query is enough, and Decoded has no effect.
    if (!WithValues) {
        return QueryToResult("Select ATR_ID, AtrType, AtrParam From ItemAttribute Where ATRITM_ID = '" +
                                 EscapeSQLString(ItemID) + "' " + cond + " Order By ATR_ID",
                             nullptr, false, Result);
    }
    // A derived table, so a condition may name ATR_ID without a table.
    const std::string_view head =
        "Select ATR_ID, AtrType, AtrParam, DataValue From (Select a.ATR_ID As ATR_ID, a.ATRITM_ID As ATRITM_ID, "
        "a.AtrType As AtrType, a.AtrParam As AtrParam, v.AtvChunk As AtvChunk, v.DataValue As DataValue "
        "From ItemAttribute a Left Join ItemAttributeValue v On v.ATR_ID = a.ATR_ID) x Where ATRITM_ID = ";
    const std::string tail = " " + cond + " Order By ATR_ID, AtvChunk";
    const std::function<std::string()> statement = [&] {
        std::string sql(head);
        sql += QuoteSQLString(ItemID);
        sql += tail;
        return sql;
    };
    // The item's id is bound, unless the condition holds a "?" of its own.
    std::string rows;
    // A "?" in the condition would be taken for a second placeholder with no value bound to it, so
    // such a query runs with the id quoted into its text.
    const bool bindable = tail.find('?') == std::string::npos;
    const TDBBoundValue values[] = {{true, 0, ItemID}};
    if (!(bindable ? QueryBoundToResult(std::string(head) + "?" + tail, values, 1, statement, rows)
                   : QueryToResult(statement(), nullptr, false, rows)))
        return false;
    const std::vector<std::string_view> lines = SplitResultLines(rows);
    if (lines.empty()) {
        if (!Decoded) Result = rows;
        return true;
    }
    std::string text(lines[0]);
    std::string lastID, joined;
    bool any = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string_view> fields = ResultLineFields(lines[i]);
        if (fields.size() < 4) continue;
        const std::string atrID = URLDecode(fields[0]);
        // Rows arrive sorted by ATR_ID, so a new id ends the previous attribute. The rows
        // "A&T&P&x&" and "A&T&P&y&" become the single line "A&T&P&xy&".
        if (!any || atrID != lastID) {
            if (any) text += joined + "&";
            joined.clear();
            text += "\r\n";
            for (size_t f = 0; f + 1 < fields.size(); ++f) {
                text += fields[f];
                text += '&';
            }
            lastID = atrID;
            any = true;
        }
        // The stored chunk is itself URL-encoded; the joined value stays so.
        joined += Trim(URLDecode(fields[fields.size() - 1]));
    }
    if (any) text += joined + "&";
    text += "\r\n";
    // joined is cleared at each new attribute, so Decoded returns the value of the last one by
    // ATR_ID; the condition should therefore select a single attribute.
    Result = Decoded ? (any ? URLDecode(joined) : std::string()) : text;
    return true;
}

bool DeleteItemAttributes(TGWSessionObject& Session, std::string_view ItemID, std::string_view AttributeID,
                          std::string_view Type) {
    // Both filters narrow the item's attributes; with both empty, all attributes of the item go.
    std::string extra;
    if (!AttributeID.empty()) extra += " And ATR_ID = '" + EscapeSQLString(AttributeID) + "'";
    if (!Type.empty()) extra += " And AtrType = '" + EscapeSQLString(Type) + "'";
    return InSessionTransaction(Session, [&] {
        // The values go first, since the subselect finds their ids in the ItemAttribute rows that
        // the next statement removes.
        ExecSessionSQL(Session,
                       "Delete From ItemAttributeValue Where ATR_ID In (Select ATR_ID From ItemAttribute Where "
                       "ATRITM_ID = '" +
                           EscapeSQLString(ItemID) + "'" + extra + ")",
                       false);
        return ExecSessionSQL(
            Session, "Delete From ItemAttribute Where ATRITM_ID = '" + EscapeSQLString(ItemID) + "'" + extra, false);
    });
}

bool RemoveAttributesOfItems(TGWSessionObject& Session, std::string_view GroupID, std::string_view Selection,
                             bool IsEvent, std::string_view Extra) {
    const std::string items = ItemsOfFolder(GroupID, Selection, IsEvent, Extra);
    return InSessionTransaction(Session, [&] {
        const bool values = ExecSessionSQL(Session,
                                           "Delete From ItemAttributeValue Where ATR_ID In (Select ATR_ID From "
                                           "ItemAttribute Where ATRITM_ID In (" +
                                               items + "))",
                                           false);
        // Runs even when the value delete failed, as both results are combined only afterwards.
        const bool attributes =
            ExecSessionSQL(Session, "Delete From ItemAttribute Where ATRITM_ID In (" + items + ")", false);
        return values && attributes;
    });
}

bool RemoveTagLinksOfItems(TGWSessionObject& Session, std::string_view GroupID, std::string_view Selection,
                           bool IsEvent, std::string_view Extra) {
    return ExecSessionSQL(
        Session, "Delete From TagLinks Where TGLITM_ID In (" + ItemsOfFolder(GroupID, Selection, IsEvent, Extra) + ")",
        false);
}

bool RemoveItemTagLinks(TGWSessionObject& Session, std::string_view ItemID, std::string_view ItemSelect) {
    std::string sql = "Delete From TagLinks Where TGLITM_ID = '" + EscapeSQLString(ItemID) + "'";
    // ItemSelect is a subselect of item ids: the links go only when it returns ItemID as well.
    if (!ItemSelect.empty()) sql += " And TGLITM_ID In (" + std::string(ItemSelect) + ")";
    return ExecSessionSQL(Session, sql, false);
}

} // namespace corvane
