# Reads an item's attachment folder as another program would. Arguments:
# the item folder. Prints one line: the MD5 of its "~index.dat" as hashlib
# computes it, then for each line of "~rev/~index.dat" its revision id and
# hash (URL-decoded), all separated by blanks.
import hashlib
import os
import sys
import urllib.parse


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, '~index.dat'), 'rb') as f:
        out = [hashlib.md5(f.read()).hexdigest()]
    index = os.path.join(folder, '~rev', '~index.dat')
    if os.path.exists(index):
        with open(index, 'rb') as f:
            for line in f.read().split(b'\r\n'):
                if not line:
                    continue
                fields = line.split(b'&')
                out.append(urllib.parse.unquote_to_bytes(fields[0]).decode('latin-1'))
                out.append(urllib.parse.unquote_to_bytes(fields[1]).decode('latin-1'))
    print(' '.join(out))


main()
