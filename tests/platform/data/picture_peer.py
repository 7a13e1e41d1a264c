# Makes pictures for the picture tests and reads the ones the system writes.
#   make FORMAT MODE WIDTH HEIGHT PATH   a picture whose top half is TOP and
#                                        bottom half BOTTOM (FORMAT: JPEG,
#                                        BMP or PNG; MODE: a PIL mode); prints
#                                        "done" and the RGB of the top-left and
#                                        bottom-right pixels as PIL reads the
#                                        file back
#   info PATH                            prints "FORMAT WIDTH HEIGHT"
#   quality PATH QUALITY                 prints "same" when the JPEG's
#                                        quantisation tables are those of
#                                        that quality, else "differs"
import io
import sys

from PIL import Image

TOP = (200, 30, 90)
BOTTOM = (20, 60, 220)


def make(fmt, mode, width, height, path):
    im = Image.new('RGB', (width, height), BOTTOM)
    im.paste(TOP, (0, 0, width, height // 2))
    if mode == 'P':
        im = im.quantize(colors=16)
    elif mode != 'RGB':
        im = im.convert(mode)
    args = {'quality': 95} if fmt == 'JPEG' else {}
    im.save(path, fmt, **args)


def quality(path, q):
    ours = Image.open(path).quantization
    buf = io.BytesIO()
    Image.new('RGB', (8, 8)).save(buf, 'JPEG', quality=q)
    theirs = Image.open(io.BytesIO(buf.getvalue())).quantization
    return 'same' if ours == theirs else 'differs'


def main():
    cmd = sys.argv[1]
    if cmd == 'make':
        make(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
        im = Image.open(sys.argv[6]).convert('RGB')
        w, h = im.size
        print('done', *im.getpixel((0, 0)), *im.getpixel((w - 1, h - 1)))
    elif cmd == 'info':
        im = Image.open(sys.argv[2])
        im.load()
        print(im.format, im.size[0], im.size[1])
    elif cmd == 'quality':
        print(quality(sys.argv[2], int(sys.argv[3])))


main()
