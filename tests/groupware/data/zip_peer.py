# Reads a ZIP archive as a receiver would, with Python's zipfile.  Prints
# one line per entry: its name (UTF-8), its size and the MD5 of its
# content, then "end"; "bad <entry>" when an entry fails its CRC.
import hashlib
import sys
import zipfile


def say(text):
    sys.stdout.buffer.write(text.encode('utf-8') + b'\n')


def main():
    with zipfile.ZipFile(sys.argv[1]) as z:
        bad = z.testzip()
        if bad is not None:
            say('bad ' + bad)
            return
        for info in z.infolist():
            data = z.read(info)
            say('%s %d %s' % (info.filename, len(data), hashlib.md5(data).hexdigest()))
    say('end')


main()
