#pragma once
// Header and footer texts put into a message: a copy of a message file in
// which a header text goes in front of, and a footer text after, the body
// text. The plain-text body takes the text template, the HTML body the HTML
// template, in every alternative of a multipart/alternative; attachments and
// attached messages are never touched. A message without a body part that
// can take them gets them as new parts (a multipart/alternative of text and
// HTML first and last in a multipart/mixed) through the message model.
//
// Templates come in pairs, "text;html": each item is a file name (relative
// names from the configuration folder) or inline text "data:" followed by
// the URL-encoded text. Template text is UTF-8: with a connection its
// system variables are expanded, and it is converted to the charset of the
// part that takes it (left in UTF-8 when that fails).
//
// The templates take the body's own transfer encoding: a base64 body is
// decoded and coded anew with them in 72-column lines; the lines of any
// other body are copied as they stand, the templates around them written
// as quoted-printable lines of at most 76 characters or as plain lines.
// Message files are carried dot-stuffed, and so are the template lines. The
// message header and every part header are copied as they are.
//
// Bounded work on any input: multiparts nested deeper than MaxMimeDepth are
// copied as they are, and a boundary line of an enclosing multipart ends the
// parts inside it, so a boundary that never closes cannot pull the rest of
// the message into one body. Any thread; each call works on its own files.
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Writes the copy of MessageFile with the templates of Header and Footer
// (pairs as above). OutFile receives the file the caller now holds:
// - Header and Footer of at most one character each: with DeleteSource
//   MessageFile itself (nothing is done); otherwise an unchanged copy under
//   a new unique ".tmp" name of the temporary folder.
// - Otherwise TargetName (a new unique ".tmp" name when empty), which the
//   copy replaces; with DeleteSource MessageFile is deleted once the copy is
//   flushed to the disk.
// Conn, when given, lends its system variables to the templates. TextOnly
// accepts only the inline "data:" items (file names add nothing) and
// expands their variables without the ones that read files or run
// commands. Unreadable template files add nothing.
// False when no copy was written (MessageFile cannot be opened or read to
// its end, the target cannot be written): OutFile then names MessageFile,
// which is kept, and no target is left behind. A header block that runs to
// the end of the file or past what the part reader takes is copied with no
// templates behind it, and a template line that reads as a boundary line of
// an open multipart is kept from being one.
bool AddHeaderFooter(std::string_view MessageFile, std::string_view Header, std::string_view Footer,
                     TSMTPConnection* Conn, bool DeleteSource, std::string_view TargetName, bool TextOnly,
                     std::string& OutFile);

} // namespace corvane
