/*
 * Opens a message file through GMime and copies what the parser found into a plain struct, so
 * callers hold no GMime objects. ReadWithGMime drives the work: parser warnings reach the result
 * through a callback while the message is being built, then header fields, mailboxes, times and
 * the text body are read from it. The small helpers turn nulls into fixed markers and take over
 * the release of date objects. A file that can't be opened or parsed comes back with Parsed false.
 */
#pragma once
// A message file as GMime reads it, with strict RFC 2047 and address rules
// and every parser warning counted: the field names in order, the first
// trace field unfolded and its time, the date, the decoded sender,
// recipients and subject, the Message-Id and a text body with its charset.
#include <fcntl.h>
#include <gmime/gmime.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

// A null from GMime becomes a visible marker, which keeps an absent value apart from an empty one
// and avoids building a std::string from null.
inline std::string GMimeText(const char* S) { return S ? S : "<none>"; }

inline void CountGMimeWarning(gint64 /*Offset*/, GMimeParserWarning Code, const gchar* Item, gpointer Data) {
    auto* warnings = static_cast<std::vector<std::string>*>(Data);
    warnings->push_back(std::to_string(static_cast<int>(Code)) + ":" + GMimeText(Item));
}

// What GMime found in one message.
struct TGMimeReading {
    std::vector<std::string> Warnings;
    std::string FieldNames, Received, Subject, MessageId, Charset, Body;
    // Stays -1 when the message has no such date or GMime yields none.
    int64_t ReceivedTime = -1, DateTime = -1;
    std::vector<std::pair<std::string, std::string>> From, To;  // name, address
    bool Parsed = false;
};

// A null list gives an empty result. A group stays one entry with "<group>" as its address; its
// members are not expanded.
inline std::vector<std::pair<std::string, std::string>> GMimeMailboxes(InternetAddressList* List) {
    std::vector<std::pair<std::string, std::string>> r;
    for (int i = 0; List && i < internet_address_list_length(List); ++i) {
        InternetAddress* a = internet_address_list_get_address(List, i);
        const std::string address =
            INTERNET_ADDRESS_IS_MAILBOX(a) ? GMimeText(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)))
                                           : "<group>";
        const char* name = internet_address_get_name(a);
        r.emplace_back(name ? name : "", address);
    }
    return r;
}

// Consumes the caller's reference to T, so a borrowed date must be referenced before it is passed
// in.
inline int64_t GMimeUnixTime(GDateTime* T) {
    if (!T) return -1;
    const int64_t s = g_date_time_to_unix(T);
    g_date_time_unref(T);
    return s;
}

inline TGMimeReading ReadWithGMime(const std::string& OsPath) {
    static const bool init = [] {
        g_mime_init();
        return true;
    }();
    (void)init;
    TGMimeReading r;
    GMimeParserOptions* options = g_mime_parser_options_new();
    g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    // The options keep a pointer into r, so r must stay in place until parsing ends.
    g_mime_parser_options_set_warning_callback(options, CountGMimeWarning, &r.Warnings);
    GMimeStream* stream = g_mime_stream_fs_open(OsPath.c_str(), O_RDONLY, 0644, nullptr);
    if (!stream) {
        g_mime_parser_options_free(options);
        return r;
    }
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, options);
    if (message) {
        r.Parsed = true;
        // GMime keeps the Content- fields with the body part; they follow
        // the message's own.
        std::vector<GMimeHeader*> fields;
        // The header pointers collected here belong to the message, which must therefore outlive
        // the loop over them.
        for (GMimeObject* o : {GMIME_OBJECT(message), g_mime_message_get_mime_part(message)}) {
            GMimeHeaderList* list = o ? g_mime_object_get_header_list(o) : nullptr;
            for (int i = 0; list && i < g_mime_header_list_get_count(list); ++i)
                fields.push_back(g_mime_header_list_get_header_at(list, i));
        }
        for (GMimeHeader* h : fields) {
            if (!r.FieldNames.empty()) r.FieldNames += ",";
            r.FieldNames += GMimeText(g_mime_header_get_name(h));
            if (r.Received.empty() && g_ascii_strcasecmp(g_mime_header_get_name(h), "Received") == 0) {
                // The raw value keeps the folding; unfolding takes out the
                // line ends only.
                std::string raw = GMimeText(g_mime_header_get_raw_value(h));
                std::string unfolded;
                // Blanks after a line end stay: "a\r\n        by b" becomes "a        by b", the
                // same form WrittenField produces.
                for (const char c : raw)
                    if (c != '\r' && c != '\n') unfolded += c;
                size_t start = unfolded.find_first_not_of(' ');
                r.Received = start == std::string::npos ? std::string() : unfolded.substr(start);
                // The date follows the last semicolon, so earlier ones in the value do no harm;
                // with none, ReceivedTime remains -1.
                const size_t semi = r.Received.rfind(';');
                if (semi != std::string::npos)
                    r.ReceivedTime = GMimeUnixTime(g_mime_utils_header_decode_date(r.Received.c_str() + semi + 1));
            }
        }
        // The message owns its date, so the extra reference balances the release inside
        // GMimeUnixTime.
        r.DateTime = GMimeUnixTime(g_mime_message_get_date(message) ? g_date_time_ref(g_mime_message_get_date(message))
                                                                : nullptr);
        r.From = GMimeMailboxes(g_mime_message_get_from(message));
        r.To = GMimeMailboxes(g_mime_message_get_to(message));
        r.Subject = GMimeText(g_mime_message_get_subject(message));
        r.MessageId = GMimeText(g_mime_message_get_message_id(message));
        GMimeObject* body = g_mime_message_get_mime_part(message);
        if (body && GMIME_IS_TEXT_PART(body)) {
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(body));
            r.Body = GMimeText(text);
            g_free(text);
            r.Charset = GMimeText(g_mime_object_get_content_type_parameter(body, "charset"));
        }
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    g_mime_parser_options_free(options);
    return r;
}

// Each item ends in ";", so {"1:a", "2:b"} gives "1:a;2:b;" and an empty string means no warnings.
inline std::string JoinedWarnings(const std::vector<std::string>& Items) {
    std::string all;
    for (const std::string& s : Items) all += s + ";";
    return all;
}

} // namespace corvane::testing
