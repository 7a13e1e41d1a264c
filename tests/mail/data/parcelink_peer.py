"""Reads a message file with Python's email package (policy.default) and
prints its download links: LINKS (the number of X-Corvane-Parcelink
fields), L<i>_SIZE, L<i>_NAME, L<i>_URL and L<i>_ALL (each field's
parameters, unquoted), PLAIN and HTML (the decoded text/plain and
text/html leaf parts, joined), NAMES (the file names of the leaf parts,
joined by ","), DEFECTS (every defect found, empty when none). Values are
UTF-8 with backslash, CR and LF escaped by a backslash; END= closes the
output."""
import email
import email.message
import email.policy
import sys


def out(name, value):
    text = str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    sys.stdout.buffer.write((name + "=" + text + "\n").encode("utf-8", "surrogateescape"))


def params(value):
    # The field's parameters read as those of a Content-Type value.
    holder = email.message.Message()
    holder["Content-Type"] = "x/y; " + str(value)
    return {k: v for k, v in holder.get_params()[1:]}


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    defects = [type(d).__name__ for d in msg.defects]
    links = msg.get_all("X-Corvane-Parcelink") or []
    out("LINKS", len(links))
    for i, value in enumerate(links):
        p = params(value)
        for key in ("size", "name", "url", "all"):
            out("L%d_%s" % (i, key.upper()), p.get(key, "<none>"))
    plain, html, names = [], [], []
    for part in msg.walk():
        defects += [type(d).__name__ for d in part.defects]
        if part.is_multipart():
            continue
        if part.get_filename():
            names.append(part.get_filename())
        elif part.get_content_type() == "text/plain":
            plain.append(part.get_content())
        elif part.get_content_type() == "text/html":
            html.append(part.get_content())
    out("PLAIN", "".join(plain))
    out("HTML", "".join(html))
    out("NAMES", ",".join(names))
    out("DEFECTS", ",".join(defects))
    out("END", "")


main()
