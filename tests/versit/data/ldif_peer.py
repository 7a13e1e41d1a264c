# python-ldap's LDIF reader and writer, for the LDIF tests.
#   read FILE: prints every entry of the LDIF file as "DN <dn in Base64>",
#     one "<attribute> <value in Base64>" line per value, then "NEXT";
#     "." after the last entry.
#   write SPEC OUT: SPEC holds entries in that form, each ended by "NEXT";
#     they are written to OUT by the LDIF writer, lines folded at 20
#     columns, LF line ends; prints ".".
import base64
import io
import sys

import ldif


def b64(data):
    return base64.b64encode(data).decode("ascii")


def read(path):
    with open(path, "rb") as f:
        records = ldif.LDIFRecordList(f)
        records.parse()
    for dn, entry in records.all_records:
        print("DN " + b64(dn.encode("utf-8")))
        for name, values in entry.items():
            for value in values:
                print(name + " " + b64(value))
        print("NEXT")
    print(".")


def write(spec, out):
    text = io.StringIO()
    writer = ldif.LDIFWriter(text, cols=20, line_sep="\n")
    dn, entry = None, {}
    with open(spec) as f:
        for line in f:
            line = line.rstrip("\n")
            if line == "NEXT":
                writer.unparse(dn, entry)
                dn, entry = None, {}
                continue
            name, value = line.split(" ", 1)
            value = base64.b64decode(value)
            if name == "DN":
                dn = value.decode("utf-8")
            else:
                entry.setdefault(name, []).append(value)
    with open(out, "w", newline="") as f:
        f.write(text.getvalue())
    print(".")


if sys.argv[1] == "read":
    read(sys.argv[2])
else:
    write(sys.argv[2], sys.argv[3])
sys.stdout.flush()
