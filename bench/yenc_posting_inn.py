#!/usr/bin/env python3
"""Posts one yEnc posting to the local INN (once: a second run finds it there)
and writes its SHA-256 beside it.

Usage: yenc_posting_inn.py NAME SIZE PART_SIZE GROUP OUT_SHA256_FILE

The file's bytes come from a seeded generator, part by part, so nothing of
the size of the file is ever held in memory; lines of about 128 characters.
"""
import hashlib
import random
import re
import socket
import sys

VERSION = "v3"


class Nntp:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", 119), timeout=120)
        self.file = self.sock.makefile("rb")
        self.reply()
        self.command(b"MODE READER")

    def reply(self):
        line = self.file.readline()
        return int(line[:3]), line

    def command(self, text):
        self.sock.sendall(text + b"\r\n")
        return self.reply()


SHIFT = bytes((b + 42) % 256 for b in range(256))
LINE = re.compile(rb"(?:=.|[^=]){1,128}", re.S)


def escape(byte):
    return b"=" + bytes([byte[0] + 64])


def encode(raw):
    enc = raw.translate(SHIFT)
    enc = enc.replace(b"=", b"=}").replace(b"\0", b"=@").replace(b"\n", b"=J").replace(b"\r", b"=M")
    lines = LINE.findall(enc)
    # As posters do: a dot or blank that begins a line, and a blank that
    # ends it, escaped. A line beginning ".." would otherwise lose a dot to
    # readers that undo dot-stuffing once more.
    for i, line in enumerate(lines):
        if line[:1] in (b".", b" ", b"\t"):
            line = escape(line[:1]) + line[1:]
        if line[-1:] in (b" ", b"\t"):
            line = line[:-1] + escape(line[-1:])
        lines[i] = line
    return lines


def main():
    name, size, part_size, group, sha_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
    total = (size + part_size - 1) // part_size
    nntp = Nntp()
    rng = random.Random(size)
    sha = hashlib.sha256()
    posted = 0
    for n in range(1, total + 1):
        begin = (n - 1) * part_size
        raw = rng.randbytes(min(part_size, size - begin))
        sha.update(raw)
        msgid = b"<yenc-%s-%s-%d@tamso.test>" % (VERSION.encode(), name.encode(), n)
        code, _ = nntp.command(b"STAT " + msgid)
        if code == 223:
            continue
        head = [
            b"From: Tamso Bench <bench@tamso.test>",
            b"Newsgroups: " + group.encode(),
            b'Subject: [1/1] - "%s" yEnc (%d/%d)' % (name.encode(), n, total),
            b"Message-ID: " + msgid,
        ]
        body = [b"=ybegin part=%d total=%d line=128 size=%d name=%s" % (n, total, size, name.encode()),
                b"=ypart begin=%d end=%d" % (begin + 1, begin + len(raw))]
        body += encode(raw)
        body.append(b"=yend size=%d part=%d pcrc32=%08x" % (len(raw), n, __import__("zlib").crc32(raw)))
        code, line = nntp.command(b"POST")
        if code != 340:
            sys.exit("POST refused: %r" % line)
        text = b"\r\n".join(head) + b"\r\n\r\n" + b"\r\n".join(
            (b"." + l if l.startswith(b".") else l) for l in body) + b"\r\n.\r\n"
        nntp.sock.sendall(text)
        code, line = nntp.reply()
        if code != 240:
            sys.exit("article %d not taken: %r" % (n, line))
        posted += 1
    with open(sha_file, "w") as f:
        f.write(sha.hexdigest() + "\n")
    print("%s: %d parts, %d posted now" % (name, total, posted), file=sys.stderr)


if __name__ == "__main__":
    main()
