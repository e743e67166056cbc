#!/usr/bin/env python3
"""Writes the test articles of the INN integration tests and posts those that
the server does not have yet.

Usage: inn-corpus.py CORPUS_DIR HOST PORT

CORPUS_DIR/GROUP/NAME.art holds each article as the tests expect to read it
back: header lines, an empty line, body lines, every line ended by CR LF, not
dot-stuffed. The content is the same on every run (the Message-IDs carry a
version), so a second run finds every article on the server and posts none.
"""
import os
import random
import socket
import sys

VERSION = "v2"
DOMAIN = "tamso.test"


def small_articles():
    """Bodies that a line reader gets wrong: dots, empty lines, 8-bit bytes."""
    sjis = "受信終了 テスト".encode("cp932")
    bodies = [
        [b"plain text", b"", b"after an empty line", b"   leading blanks", b"tab\there"],
        [b".", b"..", b"...", b".x", b"..x", b"x.", b"."],
        [sjis, b"mixed " + sjis + b" ascii", b"\x81\x40\x81\x40"],
        [b"begin 644 tiny.bin", b"#0V%T", b"`", b"end"],
        [b"L" * 990, b"S" * 1, b"M" * 500],
        [b"", b"", b"body starts with two empty lines"],
    ]
    for n, body in enumerate(bodies, 1):
        head = [
            b"From: Tamso Test <test@%s>" % DOMAIN.encode(),
            b"Newsgroups: tamso.test.small",
            b"Subject: small article %d" % n,
            b"Message-ID: <tamso-%s-small-%d@%s>" % (VERSION.encode(), n, DOMAIN.encode()),
        ]
        yield "tamso.test.small", "small-%d" % n, head, body


def bulk_articles():
    """About 15 MB of uuencode-like 62-byte lines in articles of 500 KB."""
    rng = random.Random(4711)
    alphabet = bytes(0x21 + b % 64 for b in range(256))
    for n in range(1, 31):
        body = [b"begin 644 bulk-%d.bin" % n]
        for _ in range(8000):
            body.append(b"M" + rng.randbytes(60).translate(alphabet))
        body.append(b"end")
        head = [
            b"From: Tamso Test <test@%s>" % DOMAIN.encode(),
            b"Newsgroups: tamso.test.bulk",
            b"Subject: bulk article [%d/30]" % n,
            b"Message-ID: <tamso-%s-bulk-%d@%s>" % (VERSION.encode(), n, DOMAIN.encode()),
        ]
        yield "tamso.test.bulk", "bulk-%d" % n, head, body


class Nntp:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=60)
        self.file = self.sock.makefile("rb")

    def reply(self):
        line = self.file.readline().rstrip(b"\r\n")
        return int(line[:3]) if line[:3].isdigit() else 999, line

    def command(self, text):
        self.sock.sendall(text + b"\r\n")
        return self.reply()


def write_corpus(directory, group, name, head, body):
    path = os.path.join(directory, group)
    os.makedirs(path, exist_ok=True)
    text = b"".join(line + b"\r\n" for line in head + [b""] + body)
    with open(os.path.join(path, name + ".art"), "wb") as f:
        f.write(text)


def main():
    directory, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    articles = list(small_articles()) + list(bulk_articles())
    for group, name, head, body in articles:
        write_corpus(directory, group, name, head, body)

    nntp = Nntp(host, port)
    code, line = nntp.reply()
    if code >= 400:
        sys.exit("greeting: %r" % line)
    nntp.command(b"MODE READER")
    posted = 0
    for group, name, head, body in articles:
        message_id = next(h for h in head if h.startswith(b"Message-ID: ")).split(b" ", 1)[1]
        code, _ = nntp.command(b"STAT " + message_id)
        if code == 223:
            continue
        code, line = nntp.command(b"POST")
        if code != 340:
            sys.exit("POST refused: %r" % line)
        stuffed = [b"." + l if l.startswith(b".") else l for l in head + [b""] + body]
        nntp.sock.sendall(b"".join(l + b"\r\n" for l in stuffed) + b".\r\n")
        code, line = nntp.reply()
        if code != 240:
            sys.exit("%s not accepted: %r" % (name, line))
        posted += 1
    nntp.command(b"QUIT")
    print("posted %d of %d test articles" % (posted, len(articles)))


if __name__ == "__main__":
    main()
