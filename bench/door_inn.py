#!/usr/bin/env python3
"""Whole processes fetching from the local INN over one connection, side by
side in interleaved runs: tamso-run of a build, tamso-run of a reference
build, NZBGet; then tamso-decode against sharutils uudecode on one 10 MB
uuencoded article. Each on an idle disk and with a writer beside it (dd of
256 MB with conv=fsync in a loop, on the file system of the output
directories). Also counts the flushes of one pass per workload with strace.

Run through bench/door_inn.sh, which starts INN and posts the workloads; see
there for the usage. Subcommands:
  post-small GROUP ENCODING COUNT SIZE   posts COUNT single-part files (once)
  run [options]                          the benchmark
"""
import argparse
import binascii
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from xml.sax.saxutils import escape as xml_escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import yenc_posting_inn as yp  # noqa: E402  (the NNTP client and the yEnc encoder)

BIG_NAME = "y64m.bin"
BIG_SIZE = 64 << 20
BIG_PART = BIG_SIZE // 88 + 1
SMALL_VERSION = "v1"
KEEP = []  # directories of failed runs: the temporary directory stays


# ---------------------------------------------------------------- posting

def small_name(i):
    return "f%04d.bin" % i


def small_bytes(i, size):
    return random.Random(1_000_000 + i).randbytes(size)


def small_msgid(encoding, i):
    return "<small-%s-%s-%04d@tamso.test>" % (SMALL_VERSION, encoding, i)


def post_small(group, encoding, count, size):
    """Posts COUNT single-part files of SIZE bytes into GROUP, one article
    each, yEnc (=ybegin without part=) or uuencoded; skips articles the
    server has already."""
    nntp = yp.Nntp()
    posted = 0
    for i in range(1, count + 1):
        msgid = small_msgid(encoding, i).encode()
        code, _ = nntp.command(b"STAT " + msgid)
        if code == 223:
            continue
        name = small_name(i).encode()
        raw = small_bytes(i, size)
        if encoding == "yenc":
            subject = b'"%s" yEnc (1/1)' % name
            body = [b"=ybegin line=128 size=%d name=%s" % (len(raw), name)]
            body += yp.encode(raw)
            body.append(b"=yend size=%d crc32=%08x" % (len(raw), zlib.crc32(raw)))
        else:
            subject = b"%s" % name
            body = [b"begin 644 %s" % name]
            body += [binascii.b2a_uu(raw[k:k + 45]).rstrip(b"\n") for k in range(0, len(raw), 45)]
            body += [b"`", b"end"]
        head = [
            b"From: Tamso Bench <bench@tamso.test>",
            b"Newsgroups: " + group.encode(),
            b"Subject: " + subject,
            b"Message-ID: " + msgid,
        ]
        code, line = nntp.command(b"POST")
        if code != 340:
            sys.exit("POST refused: %r" % line)
        text = b"\r\n".join(head) + b"\r\n\r\n" + b"\r\n".join(
            (b"." + l if l.startswith(b".") else l) for l in body) + b"\r\n.\r\n"
        nntp.sock.sendall(text)
        code, line = nntp.reply()
        if code != 240:
            sys.exit("article %d not taken: %r" % (i, line))
        posted += 1
    print("%s: %d files, %d posted now" % (group, count, posted), file=sys.stderr)


# ---------------------------------------------------------------- workloads

class Workload:
    """A group on the server, the files a pass must leave and an NZB of it."""

    def __init__(self, key, title, group, expected):
        self.key, self.title, self.group = key, title, group
        self.expected = expected  # name -> sha256 hex

    def nzb(self, path):
        """Writes an NZB of the group's articles as the server lists them
        (OVER), one <file> per name, segments numbered by the subject's
        last (n/m)."""
        nntp = yp.Nntp()
        code, line = nntp.command(b"GROUP " + self.group.encode())
        if code != 211:
            sys.exit("GROUP %s: %r" % (self.group, line))
        _, _, first, last = line.split()[:4]
        code, line = nntp.command(b"OVER %s-%s" % (first, last))
        if code != 224:
            sys.exit("OVER: %r" % line)
        files = {}
        while True:
            row = nntp.file.readline().rstrip(b"\r\n")
            if row == b".":
                break
            f = row.decode("latin-1").split("\t")
            subject, msgid, size = f[1], f[4], int(f[6] or 0)
            m = re.search(r'"([^"]+)"', subject) or re.search(r"(\S+\.bin)", subject)
            name = m.group(1) if m else subject
            if name not in self.expected:
                continue
            parts = re.findall(r"\((\d+)/(\d+)\)", subject)
            number = int(parts[-1][0]) if parts else 1
            files.setdefault(name, {})[number] = (msgid, size, subject)
        missing = set(self.expected) - set(files)
        if missing:
            sys.exit("%s lacks %d of its files on the server" % (self.group, len(missing)))
        out = ['<?xml version="1.0" encoding="UTF-8"?>',
               '<nzb xmlns="http://www.newzbin.com/DTD/2003/nzb">']
        for name in sorted(files):
            segs = files[name]
            subject = segs[min(segs)][2]
            out.append('<file poster="bench@tamso.test" date="1700000000" subject="%s">'
                       % xml_escape(subject, {'"': "&quot;"}))
            out.append("<groups><group>%s</group></groups><segments>" % self.group)
            for n in sorted(segs):
                msgid, size, _ = segs[n]
                out.append('<segment bytes="%d" number="%d">%s</segment>'
                           % (size, n, xml_escape(msgid.strip("<>"))))
            out.append("</segments></file>")
        out.append("</nzb>")
        with open(path, "w") as f:
            f.write("\n".join(out) + "\n")


def big_workload(sha_file, group):
    with open(sha_file) as f:
        sha = f.read().split()[0]
    return Workload("a", "64 MB posting in 88 yEnc parts", group, {BIG_NAME: sha})


def small_workload(group, encoding, count, size):
    expected = {small_name(i): hashlib.sha256(small_bytes(i, size)).hexdigest()
                for i in range(1, count + 1)}
    what = "yEnc single-part" if encoding == "yenc" else "uuencoded"
    return Workload("b", "%d files of %d kB, %s" % (count, size // 1024, what), group, expected)


def check_files(directory, expected):
    """None when DIRECTORY holds exactly the expected files, or what is wrong."""
    try:
        names = set(os.listdir(directory))
    except OSError as e:
        return str(e)
    missing = set(expected) - names
    if missing:
        return "%d files missing (%s ...)" % (len(missing), sorted(missing)[0])
    for name, sha in expected.items():
        with open(os.path.join(directory, name), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != sha:
                return name + " has the wrong bytes"
    return None


# ---------------------------------------------------------------- programs

def find_program(build, *candidates):
    for c in candidates:
        p = os.path.join(build, c)
        if os.access(p, os.X_OK):
            return p
    sys.exit("none of %s in %s" % (", ".join(candidates), build))


class TamsoRun:
    """tamso-run of one build: a copy of the program in a directory of its
    own with its settings beside it and the workload's group subscribed."""

    def __init__(self, label, build):
        self.label = label
        self.program = find_program(build, "shell/tamso-run", "receive/cli/tamso-run")

    def prepare(self, d, workload):
        os.makedirs(d + "/out")
        os.makedirs(d + "/work")
        shutil.copy2(self.program, d + "/tamso-run")
        with open(d + "/tamso.ini", "wb") as f:
            f.write(("[INFO]\r\nADDR=127.0.0.1\r\nPORT=119\r\nCONN=1\r\nOUTD=%s/out\r\nWRKD=%s/work\r\n"
                     "[DECO]\r\nDECO=1\r\nDEL=0\r\n" % (d, d)).encode())
        with open(d + "/dedarud", "wb") as f:
            f.write(("#NOT\r\n\r\n#SUB\r\n%s 0 0 0 0 0 0\r\n#END\r\n" % workload.group).encode())
        return dict(argv=[d + "/tamso-run"], env=dict(os.environ, XDG_RUNTIME_DIR=d), cwd=d,
                    out=d + "/out", wait_for=None)


class NzbGet:
    """NZBGet from a generated configuration: one connection to the local
    server, no par check, unpack or scripts, its own directories. It sends
    no MODE READER, which innd on port 119 wants before ARTICLE, so it reads
    from the same server's nnrpd on port 11119, with its login; the NZB
    lies in its NZB directory at start. It has no mode that ends after a
    download: its time is from start until every file is in its
    destination directory (watched every 5 ms), then it is stopped."""

    label = "NZBGet"

    def __init__(self, nzb_files):
        self.nzb_files = nzb_files  # workload key -> NZB path

    def prepare(self, d, workload):
        for sub in ("dst", "inter", "nzb", "queue", "tmp"):
            os.makedirs(d + "/" + sub)
        with socket.socket() as s:  # a free control port; nothing connects to it
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        conf = {
            "MainDir": d, "DestDir": d + "/dst", "InterDir": d + "/inter", "NzbDir": d + "/nzb",
            "QueueDir": d + "/queue", "TempDir": d + "/tmp", "LockFile": d + "/nzbget.lock",
            "LogFile": d + "/nzbget.log", "WebDir": "", "ConfigTemplate": "", "ScriptDir": d,
            "Server1.Active": "yes", "Server1.Name": "inn", "Server1.Level": "0",
            "Server1.Host": "127.0.0.1", "Server1.Port": "11119", "Server1.Username": "tamso",
            "Server1.Password": "tamso-test", "Server1.Encryption": "no", "Server1.Connections": "1",
            "ControlIP": "127.0.0.1", "ControlPort": str(port), "ControlUsername": "",
            "ControlPassword": "", "SecureControl": "no", "UpdateCheck": "none",
            "AppendCategoryDir": "no", "NzbDirInterval": "1", "NzbDirFileAge": "1",
            "DupeCheck": "no", "DiskSpace": "0", "ParCheck": "manual", "ParRepair": "no",
            "ParRename": "no", "RarRename": "no", "DirectRename": "no", "Unpack": "no",
            "DirectUnpack": "no", "HealthCheck": "none", "ScriptOrder": "", "Extensions": "",
            "OutputMode": "loggable", "WriteLog": "append", "CrashTrace": "no",
            "DaemonUsername": "root", "UMask": "1000",
        }
        with open(d + "/nzbget.conf", "w") as f:
            f.writelines("%s=%s\n" % kv for kv in conf.items())
        nzb = d + "/nzb/bench-" + workload.key + ".nzb"
        shutil.copy(self.nzb_files[workload.key], nzb)
        old = time.time() - 3600  # older than NzbDirFileAge: taken at the first scan
        os.utime(nzb, (old, old))
        out = d + "/dst/bench-" + workload.key
        return dict(argv=["nzbget", "-c", d + "/nzbget.conf", "-s"], env=os.environ, cwd=d,
                    out=out, wait_for=(out, len(workload.expected)))


def count_done(directory):
    try:
        return sum(1 for e in os.scandir(directory) if e.is_file())
    except OSError:
        return -1


def timed(spec, limit):
    """Runs one prepared command; returns (seconds, status, note). With
    wait_for, the time ends when the directory holds that many files, and
    the process is then asked to end (SIGTERM) and reaped untimed."""
    start = time.monotonic()
    proc = subprocess.Popen(spec["argv"], env=spec["env"], cwd=spec["cwd"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(spec["cwd"] + "/stderr", "wb"),
                            start_new_session=True)
    note = ""
    if spec["wait_for"] is None:
        try:
            status = proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return None, "timeout", ""
        return time.monotonic() - start, status, note
    directory, want = spec["wait_for"]
    while True:
        if proc.poll() is not None:
            return None, proc.returncode, "ended before its files were in place"
        if time.monotonic() - start > limit:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return None, "timeout", ""
        if os.path.isdir(directory) and count_done(directory) >= want:
            seconds = time.monotonic() - start
            break
        time.sleep(0.005)
    stop = time.monotonic()
    # Under strace the program is strace's child: it gets the signal, and
    # strace ends after it with its count.
    target = [proc.pid]
    if os.path.basename(spec["argv"][0]) == "strace":
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            target = [int(x) for x in f.read().split()]
    for pid in target:
        os.kill(pid, signal.SIGTERM)
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    return seconds, 0, "stop %.2f s" % (time.monotonic() - stop)


# ---------------------------------------------------------------- decode

class DecodeCmd:
    """tamso-decode of a build (-o into a fresh directory), or uudecode
    (program None) in that directory."""

    def __init__(self, label, program):
        self.label, self.program = label, program

    def prepare(self, d, article):
        os.makedirs(d + "/out")
        argv = [self.program, "-o", d + "/out", article] if self.program else ["uudecode", article]
        return dict(argv=argv, env=os.environ, cwd=d + "/out", out=d + "/out", wait_for=None)


def make_uu_article(path, name, size):
    raw = random.Random(size).randbytes(size)
    with open(path, "wb") as f:
        f.write(b"From: Tamso Bench <bench@tamso.test>\r\nNewsgroups: tamso.bench\r\n"
                b"Subject: %s\r\nMessage-ID: <uu10m@tamso.test>\r\n\r\nbegin 644 %s\r\n"
                % (name.encode(), name.encode()))
        for k in range(0, size, 45):
            f.write(binascii.b2a_uu(raw[k:k + 45]).rstrip(b"\n") + b"\r\n")
        f.write(b"`\r\nend\r\n")
    return {name: hashlib.sha256(raw).hexdigest()}


# ---------------------------------------------------------------- harness

class Writer:
    """dd of 256 MB with conv=fsync in a loop, in its own process group."""

    def __init__(self, directory):
        self.directory = directory
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["sh", "-c", 'while :; do dd if=/dev/zero of="$1/ddfile" bs=1M count=256 conv=fsync '
             '2>/dev/null; done', "writer", self.directory], start_new_session=True)
        time.sleep(2)  # let it reach the flushing part of its loop
        return self

    def __exit__(self, *exc):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()
        try:
            os.unlink(self.directory + "/ddfile")
        except OSError:
            pass


def disk_counters(path):
    """(seconds, sectors written, flushes done) of the disk holding PATH, as
    /proc/diskstats counts them for all processes; None if not found."""
    dev = os.stat(path).st_dev
    with open("/proc/diskstats") as f:
        for line in f:
            c = line.split()
            if int(c[0]) == os.major(dev) and int(c[1]) == os.minor(dev):
                return time.monotonic(), int(c[9]), int(c[17]) if len(c) > 17 else 0
    return None


def disk_note(before, after):
    if not before or not after:
        return "disk activity unknown"
    t = after[0] - before[0]
    return "meanwhile, all processes: the disk %.1f MB/s written, %.1f flushes/s; load average %.1f" % (
        (after[1] - before[1]) * 512 / t / 1e6, (after[2] - before[2]) / t, os.getloadavg()[0])


def interleave(programs, subject, expected, runs, warmup, root, limit):
    """Runs each program RUNS times after WARMUP uncounted rounds, one of
    each in turn, the order rotating every round; returns label -> times."""
    times = {p.label: [] for p in programs}
    disk_before = disk_counters(root)
    notes = {p.label: [] for p in programs}
    for rnd in range(warmup + runs):
        order = programs[rnd % len(programs):] + programs[:rnd % len(programs)]
        for p in order:
            d = tempfile.mkdtemp(prefix="run-", dir=root)
            spec = p.prepare(d, subject)
            subprocess.run(["sync"], check=True)
            seconds, status, note = timed(spec, limit)
            if seconds is None or status != 0:
                KEEP.append(d)
                err = open(d + "/stderr", "rb").read()[-400:].decode("utf-8", "replace")
                sys.exit("%s failed (status %s%s): %s" % (p.label, status, ", " + note if note else "", err))
            wrong = check_files(spec["out"], expected)
            if wrong:
                KEEP.append(d)
                sys.exit("%s: %s (kept in %s)" % (p.label, wrong, d))
            shutil.rmtree(d)
            if rnd >= warmup:
                times[p.label].append(seconds)
                if note:
                    notes[p.label].append(note)
    notes["disk"] = disk_note(disk_before, disk_counters(root))
    return times, notes


def report(title, programs, times, notes, pairs):
    print("\n%s" % title)
    print("  %-26s %8s %8s %8s   (s, %d runs)" % ("", "median", "min", "max", len(next(iter(times.values())))))
    for p in programs:
        t = times[p.label]
        extra = ("  [" + notes[p.label][0] + " ...]") if notes[p.label] else ""
        print("  %-26s %8.3f %8.3f %8.3f%s" % (p.label, statistics.median(t), min(t), max(t), extra))
    for a, b in pairs:
        if a not in times or b not in times:
            continue
        r = [x / y for x, y in zip(times[a], times[b])]
        print("  %-44s median %5.3g  min %5.3g  max %5.3g  (run by run)"
              % (a + " / " + b, statistics.median(r), min(r), max(r)))
    print("  (%s)" % notes["disk"])
    sys.stdout.flush()


SYNC_CALLS = ("fsync", "fdatasync", "sync_file_range", "syncfs")


def flush_counts(title, programs, subject, root, limit):
    """One run of each program under strace -f -c; prints its flushes."""
    print("\nflushes in one run, %s (strace -f -c -e trace=%s):" % (title, ",".join(SYNC_CALLS)))
    for p in programs:
        d = tempfile.mkdtemp(prefix="strace-", dir=root)
        spec = p.prepare(d, subject)
        trace = d + "/strace.txt"
        spec = dict(spec, argv=["strace", "-f", "-c", "-o", trace, "-e", "trace=" + ",".join(SYNC_CALLS)]
                    + spec["argv"])
        subprocess.run(["sync"], check=True)
        seconds, status, _ = timed(spec, limit)
        if seconds is None or status != 0:
            KEEP.append(d)
            sys.exit("%s under strace failed (status %s; kept in %s)" % (p.label, status, d))
        calls = {}
        with open(trace) as f:
            for line in f:
                cols = line.split()
                if len(cols) >= 5 and cols[-1] in SYNC_CALLS:
                    calls[cols[-1]] = int(cols[3])
        parts = ", ".join("%s %d" % kv for kv in sorted(calls.items())) or "none"
        print("  %-26s %5d  (%s)" % (p.label, sum(calls.values()), parts))
        shutil.rmtree(d)
    sys.stdout.flush()


def section(title, disk, programs, subject, expected, runs, warmup, root, pairs, limit):
    """Interleaved runs on an idle disk or with the writer beside them."""
    if disk == "writer":
        with Writer(root):
            times, notes = interleave(programs, subject, expected, runs, warmup, root, limit)
    else:
        times, notes = interleave(programs, subject, expected, runs, warmup, root, limit)
    report("%s, %s:" % (title, "writer beside it" if disk == "writer" else "idle disk"),
           programs, times, notes, pairs)


def main_run(args):
    root = tempfile.mkdtemp(prefix="tamso-door-bench-", dir=args.tmp)
    try:
        workloads = []
        if "a" in args.workloads:
            workloads.append(big_workload(args.big_sha, args.big_group))
        if "b" in args.workloads:
            workloads.append(small_workload(args.small_group, args.small_encoding, args.small_count,
                                            args.small_size))
        nzbs = {}
        for w in workloads:
            nzbs[w.key] = root + "/bench-%s.nzb" % w.key
            w.nzb(nzbs[w.key])
        programs = [TamsoRun("tamso-run", args.build)]
        if args.ref:
            programs.append(TamsoRun("tamso-run (reference)", args.ref))
        if args.nzbget:
            programs.append(NzbGet(nzbs))
        pairs = [("tamso-run", "NZBGet"), ("tamso-run (reference)", "NZBGet"),
                 ("tamso-run", "tamso-run (reference)")]
        print("build:     %s\nreference: %s\ntemporary: %s (%s)\nruns: %d counted after %d warm-up, "
              "interleaved, one connection each" % (args.build, args.ref or "-", root,
                                                    fs_of(root), args.runs, args.warmup))
        sys.stdout.flush()

        # NZBGet waits about 40 ms for every article from this server (the
        # reply's status line and its body come in separate segments, and
        # the body waits for a delayed ACK): about 2 minutes for the 2,000
        # small files, so there only when asked.
        def programs_for(w):
            return [p for p in programs if w.key == "a" or args.nzbget_small or not isinstance(p, NzbGet)]

        for disk in args.disks:
            for w in workloads:
                section(w.title, disk, programs_for(w), w, w.expected, args.runs, args.warmup, root, pairs,
                        args.limit)
        if args.strace:
            for w in workloads:
                flush_counts(w.title, programs_for(w), w, root, args.limit)
        if args.decode:
            article = root + "/uu10m.art"
            expected = make_uu_article(article, "uu10m.bin", 10 << 20)
            decs = [DecodeCmd("tamso-decode", find_program(args.build, "decode/cli/tamso-decode"))]
            if args.ref:
                decs.append(DecodeCmd("tamso-decode (reference)",
                                      find_program(args.ref, "decode/cli/tamso-decode")))
            decs.append(DecodeCmd("uudecode", None))
            dpairs = [("tamso-decode", "uudecode"), ("tamso-decode (reference)", "uudecode"),
                      ("tamso-decode", "tamso-decode (reference)")]
            title = "one 10 MB uuencoded article, whole process"
            for disk in args.disks:
                section(title, disk, decs, article, expected, args.decode_runs, 1, root, dpairs, args.limit)
            if args.strace:
                flush_counts(title, decs, article, root, args.limit)
    finally:
        if not args.keep and not KEEP:
            shutil.rmtree(root, ignore_errors=True)


def fs_of(path):
    out = subprocess.run(["df", "--output=source,fstype", path], capture_output=True, text=True).stdout
    return " ".join(out.split()[2:4])


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("post-small")
    p.add_argument("group")
    p.add_argument("encoding", choices=("yenc", "uu"))
    p.add_argument("count", type=int)
    p.add_argument("size", type=int)
    r = sub.add_parser("run")
    r.add_argument("--build", required=True)
    r.add_argument("--ref")
    r.add_argument("--big-sha")
    r.add_argument("--big-group", default="tamso.bench.yenc.small")
    r.add_argument("--small-group", default="tamso.bench.small2k")
    r.add_argument("--small-encoding", default="yenc", choices=("yenc", "uu"))
    r.add_argument("--small-count", type=int, default=2000)
    r.add_argument("--small-size", type=int, default=8192)
    r.add_argument("--workloads", default="ab")
    r.add_argument("--disks", default="idle,writer", type=lambda s: s.split(","))
    r.add_argument("--runs", type=int, default=3)
    r.add_argument("--warmup", type=int, default=1)
    r.add_argument("--decode-runs", type=int, default=9)
    r.add_argument("--no-nzbget", dest="nzbget", action="store_false")
    r.add_argument("--nzbget-small", action="store_true", help="NZBGet on the small files too")
    r.add_argument("--no-strace", dest="strace", action="store_false")
    r.add_argument("--no-decode", dest="decode", action="store_false")
    r.add_argument("--limit", type=float, default=300, help="seconds one run may take")
    r.add_argument("--tmp", default=os.environ.get("TMPDIR", "/tmp"))
    r.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if args.cmd == "post-small":
        post_small(args.group, args.encoding, args.count, args.size)
    else:
        main_run(args)


if __name__ == "__main__":
    main()
