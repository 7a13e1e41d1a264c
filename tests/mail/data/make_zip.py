#!/usr/bin/python3
"""Makes the ZIP fixtures of the anti-virus tests with Python's zipfile.

Usage: make_zip.py KIND PATH [NAME...]
  plain   PATH NAME...   one small entry per NAME
  nested  PATH NAME...   one entry "inner.zip", a ZIP holding the NAMEs
  many    PATH COUNT LAST  COUNT-1 entries "f<i>.txt", then LAST
  lying   PATH COUNT     a small ZIP whose end record claims COUNT entries
  encrypted PATH NAME... entries marked encrypted (flag bit 0), data as is
"""
import io
import struct
import sys
import zipfile

kind, path = sys.argv[1], sys.argv[2]
args = sys.argv[3:]

if kind == "plain":
    with zipfile.ZipFile(path, "w") as z:
        for n in args:
            z.writestr(n, "data of " + n)
elif kind == "nested":
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w") as z:
        for n in args:
            z.writestr(n, "data")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("inner.zip", inner.getvalue())
elif kind == "many":
    count, last = int(args[0]), args[1]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(count - 1):
            z.writestr("f%d.txt" % i, "")
        z.writestr(last, "x")
elif kind == "lying":
    count = int(args[0])
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("a.txt", "a")
        z.writestr("b.exe", "b")
    data = bytearray(buf.getvalue())
    eocd = data.rfind(b"PK\x05\x06")
    n = min(count, 0xFFFF)
    struct.pack_into("<HH", data, eocd + 8, n, n)
    with open(path, "wb") as f:
        f.write(data)
elif kind == "encrypted":
    with zipfile.ZipFile(path, "w") as z:
        for n in args:
            info = zipfile.ZipInfo(n)
            info.flag_bits |= 1
            z.writestr(info, "secret")
else:
    sys.exit("unknown kind " + kind)
