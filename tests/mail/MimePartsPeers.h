#pragma once
// The leaf parts of a message file as two outside readers see them, nested
// messages walked: Python's email package (data/mime_parts_peer.py) and
// GMime. Each part gives its content type, its file name and its decoded
// content (GMime: the bytes after the transfer decoding).
#include <fcntl.h>
#include <gmime/gmime.h>

#include <map>
#include <string>
#include <vector>

#include "support/PeerScript.h"

namespace corvane::testing {

inline const std::string MimePartsPeerScript = std::string(CORVANE_TEST_DATA) + "/mime_parts_peer.py";

// The peer's NAME=value lines ("ERROR" set when it failed).
inline std::map<std::string, std::string> PartsWithPython(const std::string& OsPath) {
    return RunPeerScript(MimePartsPeerScript, {OsPath});
}

// One value of leaf part Index ("TYPE", "NAME", "CTE", "TEXT", "LONGEST",
// "ZIP"), or "<none>".
inline std::string PythonPart(const std::map<std::string, std::string>& Fields, int Index, const std::string& Key) {
    const auto it = Fields.find("P" + std::to_string(Index) + "_" + Key);
    return it == Fields.end() ? "<none>" : it->second;
}

struct TGMimePart {
    std::string Type, Name, Content;
};

struct TGMimeParts {
    bool Parsed = false;
    std::vector<TGMimePart> Parts;
    int Warnings = 0;
};

inline void CountGMimePartsWarning(gint64, GMimeParserWarning, const gchar*, gpointer Data) {
    ++*static_cast<int*>(Data);
}

inline void CollectGMimeParts(GMimeObject* Object, std::vector<TGMimePart>& Parts, int Depth = 0) {
    if (!Object || Depth > 200) return;
    if (GMIME_IS_MULTIPART(Object)) {
        GMimeMultipart* m = GMIME_MULTIPART(Object);
        for (int i = 0; i < g_mime_multipart_get_count(m); ++i)
            CollectGMimeParts(g_mime_multipart_get_part(m, i), Parts, Depth + 1);
    } else if (GMIME_IS_MESSAGE_PART(Object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(Object));
        if (inner) CollectGMimeParts(g_mime_message_get_mime_part(inner), Parts, Depth + 1);
    } else if (GMIME_IS_PART(Object)) {
        TGMimePart p;
        char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(Object));
        p.Type = type ? type : "";
        g_free(type);
        const char* name = g_mime_part_get_filename(GMIME_PART(Object));
        p.Name = name ? name : "";
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(Object));
        if (content) {
            GMimeStream* mem = g_mime_stream_mem_new();
            g_mime_data_wrapper_write_to_stream(content, mem);
            GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
            p.Content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
            g_object_unref(mem);
        }
        Parts.push_back(std::move(p));
    }
}

inline TGMimeParts PartsWithGMime(const std::string& OsPath) {
    static const bool init = [] {
        g_mime_init();
        return true;
    }();
    (void)init;
    TGMimeParts r;
    GMimeParserOptions* options = g_mime_parser_options_new();
    g_mime_parser_options_set_warning_callback(options, CountGMimePartsWarning, &r.Warnings);
    GMimeStream* stream = g_mime_stream_fs_open(OsPath.c_str(), O_RDONLY, 0644, nullptr);
    if (stream) {
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* message = g_mime_parser_construct_message(parser, options);
        if (message) {
            r.Parsed = true;
            CollectGMimeParts(g_mime_message_get_mime_part(message), r.Parts);
            g_object_unref(message);
        }
        g_object_unref(parser);
        g_object_unref(stream);
    }
    g_mime_parser_options_free(options);
    return r;
}

// Bytes as lower-case hex, as the Python peer writes non-text content.
inline std::string HexOf(const std::string& Bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string r;
    for (const unsigned char c : Bytes) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

} // namespace corvane::testing
