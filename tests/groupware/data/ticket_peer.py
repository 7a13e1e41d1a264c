# Decodes an access ticket and checks its signature as a receiving service
# would.  Arguments: ticket, super-user name, password, and for a stored
# ticket the parameter text of its row.  Prints "text" and the ticket text,
# then "params" and the parameter text it signs, then "signature ok" or
# "signature bad".
import base64
import hashlib
import sys
import urllib.parse
import zlib


def sha1(s):
    return hashlib.sha1(s.encode('latin-1')).hexdigest()


def sha256(s):
    return hashlib.sha256(s.encode('latin-1')).hexdigest()


def sign(params, user, password):
    a = sha1(params + password + user)
    b = sha1(password + a)
    return sha256(b + params + user + sha1(password))[:10]


def main():
    ticket, user, password = sys.argv[1:4]
    b64 = ticket.replace('.', '+').replace('_', '=').replace(',', '/')
    text = zlib.decompress(base64.b64decode(b64, validate=True)).decode('latin-1')
    print('text', text)
    body, sep, key = text.rpartition('&k=')
    if not sep:
        print('signature bad')
        return
    if body.startswith('t='):
        params = sys.argv[4]
    else:
        params = body
    print('params', params)
    ok = urllib.parse.unquote(key) == sign(params, user, password)
    print('signature', 'ok' if ok else 'bad')


main()
