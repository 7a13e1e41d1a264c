"""Reads a message file with Python's email package (policy.default) and
prints what it found of every leaf part, nested messages walked, in order:
P<i>_TYPE (content type), P<i>_NAME (file name, empty when none), P<i>_CTE
(transfer encoding), P<i>_TEXT (for text/* the decoded text, else the hex
of the decoded bytes), P<i>_LONGEST (length of the longest encoded line),
and for a part whose name ends with ".zip" P<i>_ZIP (its entries as
name:size, sorted, opened with zipfile). TOP is the message's content type,
COUNT the number of leaf parts, DEFECTS every defect found (empty when
none). Values are UTF-8 with backslash, CR and LF escaped by a backslash;
END= closes the output."""
import email
import email.policy
import io
import sys
import zipfile


def out(name, value):
    text = str(value).replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
    sys.stdout.buffer.write((name + "=" + text + "\n").encode("utf-8", "surrogateescape"))


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    defects = []
    out("TOP", msg.get_content_type())
    n = 0
    for part in msg.walk():
        defects += [type(d).__name__ for d in part.defects]
        if part.is_multipart():
            continue
        p = "P%d_" % n
        n += 1
        out(p + "TYPE", part.get_content_type())
        name = part.get_filename() or ""
        out(p + "NAME", name)
        out(p + "CTE", part.get("Content-Transfer-Encoding", ""))
        raw = part.get_payload(decode=False)
        if isinstance(raw, str):
            out(p + "LONGEST", max((len(l) for l in raw.splitlines()), default=0))
        data = part.get_payload(decode=True) or b""
        if part.get_content_maintype() == "text":
            out(p + "TEXT", part.get_content())
        else:
            out(p + "TEXT", data.hex())
        if name.lower().endswith(".zip"):
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                bad = z.testzip()
                entries = sorted("%s:%d" % (i.filename, len(z.read(i))) for i in z.infolist())
                out(p + "ZIP", ",".join(entries) + ("" if bad is None else ";bad=" + bad))
    out("COUNT", n)
    out("DEFECTS", ",".join(defects))
    out("END", "")


main()
