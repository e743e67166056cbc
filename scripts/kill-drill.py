#!/usr/bin/env python3
"""Kill drill: tamso-run over a small corpus and a 64 MB yEnc posting in 88
parts, killed with SIGKILL at random moments, then run once to the end.
Passes when no real file name ever holds a cut or wrong file, and the last
pass leaves every file once and right, the work directory and the journal as
a clean pass leaves them.

Usage: scripts/kill-drill.py BUILD_DIR [KILLS [SEED]] [--inn]
       (defaults: 40 kills, seed 1)

The articles are served by a small news server of the drill's own on a free
port of 127.0.0.1. With --inn they are posted to the local INN instead (once;
a second run finds them there): INN must run with the group
tamso.test.drill (scripts/inn-start.sh makes it), and the drill must not run
beside another user of that INN. Prints one line per kill and
a summary; exit 0 when the drill passed.
"""
import binascii
import hashlib
import importlib.util
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

GROUP = "tamso.test.drill"
VERSION = "v1"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

spec = importlib.util.spec_from_file_location("posting", os.path.join(ROOT, "bench", "yenc_posting_inn.py"))
posting = importlib.util.module_from_spec(spec)
spec.loader.exec_module(posting)

BIG_NAME, BIG_SIZE = "drill64m.bin", 64 << 20
BIG_PART = BIG_SIZE // 88 + 1


def uuencode(data, name):
    lines = [b"begin 644 " + name.encode()]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45], backtick=True).rstrip(b"\n"))
    return lines + [b"`", b"end"]


def yenc_parts(data, name, parts):
    size = (len(data) + parts - 1) // parts
    out = []
    for k in range(parts):
        raw = data[k * size:(k + 1) * size]
        body = [b"=ybegin part=%d total=%d line=128 size=%d name=%s" % (k + 1, parts, len(data), name.encode()),
                b"=ypart begin=%d end=%d" % (k * size + 1, k * size + len(raw))]
        body += posting.encode(raw)
        body.append(b"=yend size=%d part=%d pcrc32=%08x" % (len(raw), k + 1, zlib.crc32(raw)))
        out.append((b'[1/1] - "%s" yEnc (%d/%d)' % (name.encode(), k + 1, parts), body))
    return out


def small_corpus():
    """(files wanted, [(subject, body)]) in posting order."""
    rng = random.Random(17)
    want, articles = {}, []
    for i in range(1, 4):
        name = "whole%d.bin" % i
        want[name] = rng.randbytes(40000 + 9000 * i)
        articles.append((name.encode(), uuencode(want[name], name)))
    want["split.bin"] = rng.randbytes(150000)
    lines = uuencode(want["split.bin"], "split.bin")
    third = len(lines) // 3 + 1
    for k in range(3):
        articles.append((b"split.bin [%d/3]" % (k + 1), lines[k * third:(k + 1) * third]))
    want["single.zip"] = rng.randbytes(70000)
    articles += yenc_parts(want["single.zip"], "single.zip", 1)
    want["multi.rar"] = rng.randbytes(600000)
    articles += yenc_parts(want["multi.rar"], "multi.rar", 6)
    return want, articles


def big_posting():
    """The 64 MB posting as the INN bench posts it: (subjects and bodies, sha256)."""
    total = (BIG_SIZE + BIG_PART - 1) // BIG_PART
    rng = random.Random(BIG_SIZE)
    sha = hashlib.sha256()
    articles = []
    for n in range(1, total + 1):
        begin = (n - 1) * BIG_PART
        raw = rng.randbytes(min(BIG_PART, BIG_SIZE - begin))
        sha.update(raw)
        body = [b"=ybegin part=%d total=%d line=128 size=%d name=%s" % (n, total, BIG_SIZE, BIG_NAME.encode()),
                b"=ypart begin=%d end=%d" % (begin + 1, begin + len(raw))]
        body += posting.encode(raw)
        body.append(b"=yend size=%d part=%d pcrc32=%08x" % (len(raw), n, zlib.crc32(raw)))
        articles.append((b'[1/1] - "%s" yEnc (%d/%d)' % (BIG_NAME.encode(), n, total), body))
    return articles, sha.hexdigest()


class Server:
    """Serves the articles as group GROUP, numbered from 1, to any number of
    connections: the commands tamso-run sends, nothing more."""

    def __init__(self, articles):
        self.heads, self.bodies = {}, {}
        for n, (subject, body) in enumerate(articles, 1):
            head = [b"Path: drill", b"From: Tamso Drill <drill@tamso.test>", b"Newsgroups: " + GROUP.encode(),
                    b"Subject: " + subject, b"Message-ID: " + self.message_id(n)]
            self.heads[n] = self.text(head)
            self.bodies[n] = self.text(body)
        self.last = len(articles)
        self.first_group = None  # when a client first selected the group
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    @staticmethod
    def message_id(n):
        return b"<drill-%d@tamso.test>" % n

    @staticmethod
    def text(lines):
        return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            conn.sendall(b"200 drill server ready\r\n")
            reader = conn.makefile("rb")
            current = 0
            for line in reader:
                words = line.strip().split()
                verb = words[0].upper() if words else b""
                arg = words[1] if len(words) > 1 else b""
                if verb == b"QUIT":
                    conn.sendall(b"205 bye\r\n")
                    return
                if verb == b"MODE":
                    reply = b"200 reader mode\r\n"
                elif verb == b"GROUP":
                    if arg.decode() == GROUP:
                        current = 1
                        self.first_group = self.first_group or time.monotonic()
                        reply = b"211 %d 1 %d %s\r\n" % (self.last, self.last, arg)
                    else:
                        reply = b"411 no such group\r\n"
                elif verb == b"NEXT":
                    if current >= self.last:
                        reply = b"421 no next article in this group\r\n"
                    else:
                        current += 1
                        reply = b"223 %d %s\r\n" % (current, self.message_id(current))
                elif verb in (b"STAT", b"HEAD", b"BODY", b"ARTICLE"):
                    n = int(arg) if arg.isdigit() else current
                    if not 1 <= n <= self.last:
                        reply = b"423 no such article number\r\n"
                    else:
                        current = n
                        status = b"%d %s" % (n, self.message_id(n))
                        if verb == b"STAT":
                            reply = b"223 " + status + b"\r\n"
                        elif verb == b"HEAD":
                            reply = b"221 " + status + b"\r\n" + self.heads[n]
                        elif verb == b"BODY":
                            reply = b"222 " + status + b"\r\n" + self.bodies[n]
                        else:
                            reply = b"220 " + status + b"\r\n" + self.heads[n][:-3] + b"\r\n" + self.bodies[n]
                else:
                    reply = b"500 What?\r\n"
                conn.sendall(reply)
        except OSError:
            pass  # a killed client
        finally:
            conn.close()


def post_small(articles):
    nntp = posting.Nntp()
    posted = 0
    for n, (subject, body) in enumerate(articles, 1):
        msgid = b"<drill-%s-%d@tamso.test>" % (VERSION.encode(), n)
        if nntp.command(b"STAT " + msgid)[0] == 223:
            continue
        head = [b"From: Tamso Drill <drill@tamso.test>", b"Newsgroups: " + GROUP.encode(),
                b"Subject: " + subject, b"Message-ID: " + msgid]
        if nntp.command(b"POST")[0] != 340:
            sys.exit("POST refused")
        nntp.sock.sendall(b"\r\n".join(head) + b"\r\n\r\n" + b"\r\n".join(
            (b"." + l if l.startswith(b".") else l) for l in body) + b"\r\n.\r\n")
        code, line = nntp.reply()
        if code != 240:
            sys.exit("article %d not taken: %r" % (n, line))
        posted += 1
    print("small corpus: %d articles, %d posted now" % (len(articles), posted), file=sys.stderr)


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Place:
    """A directory as cron would run tamso-run from: the program, its settings
    and its read state."""

    def __init__(self, program, root, port):
        self.dir = root
        os.makedirs(os.path.join(root, "out"))
        os.makedirs(os.path.join(root, "work"))
        self.program = os.path.join(root, "tamso-run")
        shutil.copy(program, self.program)
        with open(os.path.join(root, "tamso.ini"), "wb") as f:
            f.write(b"[INFO]\r\nADDR=127.0.0.1\r\nPORT=%d\r\nOUTD=%s/out\r\nWRKD=%s/work\r\n"
                    b"[DECO]\r\nDECO=1\r\nDEL=0\r\n" % (port, root.encode(), root.encode()))
        with open(os.path.join(root, "dedarud"), "wb") as f:
            f.write(b"#NOT\r\n\r\n#SUB\r\n%s 0 0 0 0 0 0\r\n#END\r\n" % GROUP.encode())
        self.stderr = open(os.path.join(root, "stderr"), "ab")

    def start(self):
        env = dict(os.environ, XDG_RUNTIME_DIR=self.dir)
        return subprocess.Popen([self.program], cwd=self.dir, env=env,
                                stdout=subprocess.DEVNULL, stderr=self.stderr)

    def run(self):
        return self.start().wait()

    def out(self):
        """Name -> sha256 of the output directory's files."""
        files = {}
        for name in os.listdir(os.path.join(self.dir, "out")):
            path = os.path.join(self.dir, "out", name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    h = hashlib.sha256()
                    for block in iter(lambda: f.read(1 << 20), b""):
                        h.update(block)
                files[name] = h.hexdigest()
        return files


def main():
    args = [a for a in sys.argv[1:] if a != "--inn"]
    inn = "--inn" in sys.argv[1:]
    build = args[0]
    kills = int(args[1]) if len(args) > 1 else 40
    seed = int(args[2]) if len(args) > 2 else 1
    program = next((p for p in (os.path.join(build, "shell", "tamso-run"),
                                os.path.join(build, "receive", "cli", "tamso-run")) if os.access(p, os.X_OK)),
                   None)
    if not program:
        sys.exit("no tamso-run in " + build)

    want_bytes, articles = small_corpus()
    want = {name: sha(data) for name, data in want_bytes.items()}
    if inn:
        port, server = 119, None
        post_small(articles)
        big_sha_file = tempfile.mktemp()
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "yenc_posting_inn.py"), BIG_NAME,
                        str(BIG_SIZE), str(BIG_PART), GROUP, big_sha_file], check=True)
        with open(big_sha_file) as f:
            want[BIG_NAME] = f.read().strip()
        os.unlink(big_sha_file)
    else:
        big, want[BIG_NAME] = big_posting()
        server = Server(articles + big)
        port = server.port

    failures = []
    scratch = tempfile.mkdtemp(prefix="tamso-drill-")
    if True:
        # A clean pass first: it times a whole pass, so that the kills fall
        # over all of it, and shows the corpus comes out right at all.
        clean = Place(program, os.path.join(scratch, "clean"), port)
        began = time.monotonic()
        process = clean.start()
        # Its start-up is no work to kill in: it ends at the first GROUP our
        # server sees or, against INN, when the group's journal is made.
        journal = os.path.join(clean.dir, "dedarud.jnl")
        journal_made = None
        while process.poll() is None:
            if journal_made is None and os.path.exists(journal):
                journal_made = time.monotonic()
            time.sleep(0.0005)
        code = process.returncode
        whole = time.monotonic() - began
        if code != 0 or clean.out() != want:
            sys.exit("the clean pass failed (exit %d): %s" % (code, sorted(clean.out())))
        if server and server.first_group:
            startup = server.first_group - began
        else:
            startup = journal_made - began if journal_made else 0
        print("clean pass: %.2f s, of them %.3f s start-up" % (whole, startup))

        place = Place(program, os.path.join(scratch, "drill"), port)
        moments = random.Random(seed)
        for kill in range(1, kills + 1):
            # After the start-up, at a moment within twice a pass's share of
            # the work: the passes together walk through the whole of it.
            delay = startup + moments.uniform(0, 2 * (whole - startup) / kills)
            process = place.start()
            time.sleep(delay)
            ended = process.poll() is not None
            process.send_signal(signal.SIGKILL)
            process.wait()
            out = place.out()
            bad = [n for n, h in out.items()
                   if not n.startswith(".tamso-") and want.get(n) != h]
            print("kill %2d after %4d ms%s: %d of %d files in place%s" % (
                kill, delay * 1000, " (had ended)" if ended else "",
                sum(1 for n in want if out.get(n) == want[n]), len(want),
                "; WRONG: " + ", ".join(sorted(bad)) if bad else ""))
            if bad:
                failures.append("kill %d: %s" % (kill, ", ".join(sorted(bad))))

        code = place.run()
        out = place.out()
        if code != 0:
            place.stderr.flush()
            with open(os.path.join(place.dir, "stderr"), "rb") as f:
                tail = f.read().decode("utf-8", "replace").splitlines()[-3:]
            failures.append("the last pass exited with %d: %s" % (code, " | ".join(tail)))
        if out != want:
            failures.append("after the last pass: missing %s, extra or wrong %s" % (
                sorted(set(want) - set(out)), sorted(n for n in out if want.get(n) != out[n])))
        # Records of postings done and par2's record of each posting's files stay.
        left = [n for n in os.listdir(os.path.join(place.dir, "work"))
                if not n.endswith(".yset") and not n.startswith("tamso-posting-")]
        if left:
            failures.append("left in the work directory: %s" % sorted(left))
        if os.path.exists(os.path.join(place.dir, "dedarud.jnl")):
            failures.append("the journal outlived the last pass")
        # A second pass finds nothing to do.
        if place.run() != 0 or place.out() != want:
            failures.append("a pass after the last one changed the output")

    if failures:
        print("FAILED (what it left is in %s):\n  " % scratch + "\n  ".join(failures))
        return 1
    shutil.rmtree(scratch)
    print("passed: %d kills, then every file once and right" % kills)
    return 0


if __name__ == "__main__":
    sys.exit(main())
