#!/usr/bin/env python3
"""End-to-end benchmark: the marlowen program as the user runs it.

Lays out an installation, serves its update folder from sshd and nginx on
loopback (started here the way the tests' fixtures start them: a chrooted
throwaway account with a random password, TLS from a test CA made for the
run, Basic authentication), runs the real program unattended and offscreen,
and compares it with one `sftp` session and one `curl` invocation fetching
the same listings and files. Every run starts from a dropped page cache; the
figures are medians, and the ratio is tool time / program time (above 1: the
program was faster). The timed program runs are watched only for the time
they waited for a processor; the download phase of the one-installer cases
comes from as many runs again under a finer trace, which costs about 5 % of
a processor and is left out of the timed runs.

Optionally the servers sit behind tests/fixtures/relay (marlowen-relay), a
simulated WAN link (--rtt ms, --mbit Mbit/s); the probe targets and the tools
go through the same relays. Everything stays on 127.0.0.1.

Needs root (the chrooted account, drop_caches). Run on request only:

    cmake --build build --target marlowen marlowen-relay
    sudo unshare -n sh -c 'ip link set lo up && bench/e2e/bench_e2e.py --runs 3 --trace'

(its own network namespace: free ports and the program's single-instance
socket never meet another run's).

With --round-trips, the nothing-pending case is run once more for the
program and for the tool under strace: the round trips to the server per
step (the program's log and its marlowen.steps lines, ssh -v and sftp's
batch echo, curl -v) and the time from exec to the first network packet.

Prints Markdown tables with the figures and the commands used.
"""

import argparse
import os
import re
import resource
import secrets
import shlex
import shutil
import signal
import sqlite3
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SITE = "site1"
BUILD = "1"  # filled in from the program's embedded version at start


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def random_text(n):
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(n))


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, proc, what, timeout=15):
    import socket
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended at once: {proc.stderr.read().decode(errors='replace') if proc.stderr else ''}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen within {timeout} s")


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


# ---------------------------------------------------------------- servers

class Servers:
    """sshd (chrooted SFTP account) and nginx (TLS, Basic auth) on loopback,
    both serving the same update tree (hard links)."""

    def __init__(self):
        parent = "/var/lib/marlowen-tests"
        os.makedirs(parent, exist_ok=True)
        os.chmod(parent, 0o755)
        self.base = os.path.join(parent, "bench-e2e-" + random_text(8))
        self.root = os.path.join(self.base, "root")  # the SFTP chroot: "/" for the account
        self.www = os.path.join(self.base, "nginx", "www")  # nginx document root
        os.makedirs(self.root)
        os.chmod(self.base, 0o755)
        os.chmod(self.root, 0o755)
        os.makedirs(os.path.join(self.www, "ftproot"))
        self.procs = []
        self.user = None

    def start(self):
        self._start_sshd()
        self._start_nginx()

    def _start_sshd(self):
        os.makedirs("/run/sshd", exist_ok=True)
        self.user = "mlwb" + random_text(8).lower()
        self.password = random_text(20)
        run(["/usr/sbin/useradd", "-M", "-N", "-d", "/", "-s", "/usr/sbin/nologin", self.user])
        run(["/usr/sbin/chpasswd"], input=f"{self.user}:{self.password}\n".encode())
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.base, "host_key")])
        self.ssh_port = free_port()
        config = os.path.join(self.base, "sshd_config")
        write(config, f"""ListenAddress 127.0.0.1
Port {self.ssh_port}
HostKey {self.base}/host_key
PidFile {self.base}/sshd.pid
LogLevel ERROR
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers {self.user}
Subsystem sftp internal-sftp
Match User {self.user}
    ChrootDirectory {self.root}
    ForceCommand internal-sftp
    AllowTcpForwarding no
    X11Forwarding no
""".encode())
        p = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        self.procs.append(p)
        wait_listening(self.ssh_port, p, "sshd")

    def _start_nginx(self):
        b = os.path.join(self.base, "nginx")
        os.makedirs(os.path.join(b, "temp"), exist_ok=True)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-keyout", f"{b}/ca.key", "-out", f"{b}/ca.pem", "-days", "2",
             "-subj", "/CN=Marlowen Bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["openssl", "req", *ec, "-keyout", f"{b}/server.key", "-out", f"{b}/server.csr", "-subj", "/CN=127.0.0.1"])
        write(f"{b}/server.ext", b"subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        run(["openssl", "x509", "-req", "-in", f"{b}/server.csr", "-CA", f"{b}/ca.pem", "-CAkey", f"{b}/ca.key",
             "-CAcreateserial", "-out", f"{b}/server.pem", "-days", "2", "-extfile", f"{b}/server.ext"])
        self.ca = f"{b}/ca.pem"
        self.http_user = "user" + random_text(6)
        self.http_password = random_text(20)
        hashed = run(["openssl", "passwd", "-6", "-stdin"], input=(self.http_password + "\n").encode()).stdout.strip()
        write(f"{b}/htpasswd", self.http_user.encode() + b":" + hashed + b"\n")
        self.https_port = free_port()
        write(f"{b}/nginx.conf", f"""daemon off;
master_process on;
worker_processes 1;
user root;
pid {b}/nginx.pid;
error_log {b}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {b}/temp/body;
  proxy_temp_path {b}/temp/proxy;
  fastcgi_temp_path {b}/temp/fastcgi;
  uwsgi_temp_path {b}/temp/uwsgi;
  scgi_temp_path {b}/temp/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.https_port} ssl;
    ssl_certificate {b}/server.pem;
    ssl_certificate_key {b}/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {b}/www;
    location / {{
      auth_basic "updates";
      auth_basic_user_file {b}/htpasswd;
    }}
  }}
}}
""".encode())
        p = subprocess.Popen(["/usr/sbin/nginx", "-p", b, "-e", f"{b}/error.log", "-c", f"{b}/nginx.conf"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        wait_listening(self.https_port, p, "nginx")

    def publish(self, files):
        """Replaces the served tree by files: {relative path: source file}.
        Over HTTPS every folder also gets files.txt (name|size lines)."""
        for top in (self.root, os.path.join(self.www, "ftproot")):
            for entry in os.listdir(top):
                shutil.rmtree(os.path.join(top, entry))
        folders = {f"kelta32/{SITE}": []}  # the update folder, even when empty
        for folder in folders:
            for top in (self.root, os.path.join(self.www, "ftproot")):
                os.makedirs(os.path.join(top, folder), exist_ok=True)
                os.chmod(os.path.join(top, folder), 0o755)
                os.chmod(os.path.dirname(os.path.join(top, folder)), 0o755)
        for rel, src in files.items():
            for top in (self.root, os.path.join(self.www, "ftproot")):
                dst = os.path.join(top, rel)
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                os.chmod(os.path.dirname(dst), 0o755)
                os.link(src, dst)
            folders.setdefault(os.path.dirname(rel), []).append((os.path.basename(rel), os.path.getsize(src)))
        for folder, entries in folders.items():
            listing = "".join(f"{n}|{s}\r\n" for n, s in entries).encode()
            write(os.path.join(self.www, "ftproot", folder, "files.txt"), listing)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if self.user:
            subprocess.run(["/usr/sbin/userdel", "-f", self.user], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.base, ignore_errors=True)


class Relays:
    """One marlowen-relay per server (SFTP, HTTPS)."""

    def __init__(self, exe, servers, rtt, mbit):
        self.procs = []
        self.ports = {}
        for name, port in (("ssh", servers.ssh_port), ("https", servers.https_port)):
            p = subprocess.Popen([exe, "--target", f"127.0.0.1:{port}", "--rtt", str(rtt), "--mbit", str(mbit)],
                                 stdout=subprocess.PIPE)
            self.procs.append(p)
            self.ports[name] = int(p.stdout.readline())

    def stop(self):
        for p in self.procs:
            p.terminate()
            p.wait()


# ---------------------------------------------------------------- content

def installer(path, payload_bytes):
    """A #!/bin/sh installer that records result 0 and exits; its payload
    after `exit 0` is never read."""
    script = (b"#!/bin/sh\n"
              b"sed -i 's/^UpdateResult=-1/UpdateResult=0/' TARNWELD.INI\n"
              b"exit 0\n")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        f.write(script)
        left = payload_bytes
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
    os.chmod(path, 0o644)


def notes(path, title):
    write(path, ("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 {\\b " + title +
                 "}\\par This update brings the changes listed here.\\par}").encode())


class Case:
    def __init__(self, name, updates):
        self.name = name
        self.updates = updates  # [(file name without .EXE, payload bytes)]


def case_files(work, case):
    """Server files of a case: {relative path: local file}; made once."""
    src = os.path.join(work, "content", case.name)
    files = {}
    version = os.path.join(src, "tarnweld", "version.txt")
    write(version, f"Version={BUILD}\r\nUpdateFileName=marlowen\r\n".encode())
    files["tarnweld/version.txt"] = version
    os.makedirs(os.path.join(src, "site"), exist_ok=True)
    for name, size in case.updates:
        exe = os.path.join(src, "site", name + ".EXE")
        if not os.path.exists(exe):
            installer(exe, size)
        files[f"kelta32/{SITE}/{name}.EXE"] = exe
        rtf = os.path.join(src, "site", name + ".rtf")
        notes(rtf, name)
        files[f"kelta32/{SITE}/{name}.rtf"] = rtf
    return files


# ---------------------------------------------------------------- the program

class Installation:
    def __init__(self, work, build, kind, port, servers, known_hosts):
        self.dir = tempfile.mkdtemp(prefix="inst-", dir=work)
        os.chmod(self.dir, 0o755)
        self.program = os.path.join(self.dir, "program") + "/"
        os.makedirs(self.program)
        shutil.copy(os.path.join(build, "marlowen"), self.program + "marlowen")
        write(self.program + "DEFAULTS.INI",
              b"[Database]\r\nDatabaseServer=LOCAL\r\nDatabaseDomain=localhost\r\nDatabaseForceIPAddress=127.0.0.1\r\n")
        probe = "ProbeHttpServer" if kind == "https" else "ProbeFtpServer"
        # The remote operations database: refused on loopback, no waiting.
        ini = ("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
               f"{'UseHTTP=1' + chr(13) + chr(10) if kind == 'https' else ''}{probe}=127.0.0.1:{port}\r\n"
               "[Database]\r\nDatabase=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
        write(self.program + "TARNWELD.INI", ini.encode())
        if kind == "https":
            shutil.copy(servers.ca, self.program + "https-ca.pem")
        elif known_hosts:
            shutil.copy(known_hosts, self.program + "known_hosts")
        host = os.path.join(self.dir, "host") + "/"
        os.makedirs(host + "Kelta/Data")
        write(os.path.join(self.dir, "config/Brackwater/Kelta32.ini"),
              f"[General]\r\nInstallDirectory={host}Kelta/\r\nDataDirectory={host}Kelta/Data/\r\n".encode())
        os.makedirs(os.path.join(self.dir, "home"))
        self.env = dict(os.environ)
        self.env.update(XDG_CONFIG_HOME=os.path.join(self.dir, "config"), HOME=os.path.join(self.dir, "home"),
                        QT_QPA_PLATFORM="offscreen", MARLOWEN_PROBE_TARGETS_ONLY="1", no_proxy="127.0.0.1")
        for k in ("SUDO_UID", "PKEXEC_UID", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        self.args = Installation.arguments(kind, port, servers)

    @staticmethod
    def arguments(kind, port, servers):
        if kind == "https":
            return ["App=kelta32", f"Dir={SITE}", "Ftp=127.0.0.1", f"PortHttp={port}",
                    f"User={servers.http_user}", f"Pass={servers.http_password}", "Unattended=TRUE"]
        return ["App=kelta32", f"Dir={SITE}", "Ftp=127.0.0.1", f"Port={port}", f"User={servers.user}",
                f"Pass={servers.password}", "Unattended=TRUE"]

    def log_text(self):
        try:
            with open(self.program + "TARNWELD.LOG", "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def history_count(self):
        path = self.program + "UPDATE_HISTORY.ADT"
        if not os.path.exists(path):
            return 0
        with sqlite3.connect(path) as db:
            return db.execute("SELECT count(*) FROM UPDATE_HISTORY").fetchone()[0]

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Watcher(threading.Thread):
    """Time-stamps, every 5 ms, the lines the program appends to its log and
    the files that appear in and leave its "updates" folder: a trace of the
    run's phases at a finer grain than the log's one-second stamps.

    Light: only the time the program waited for a processor, every 25 ms.
    The full trace costs about 5 % of a processor, which a timed run on two
    cores would feel; the timed runs are watched lightly, and the download
    phase comes from runs of its own."""

    def __init__(self, inst, t0, pid, light=False):
        super().__init__(daemon=True)
        self.inst, self.t0, self.pid, self.light = inst, t0, pid, light
        self.lines, self.files = [], []
        self.downloads = {}  # open unnamed download file (descriptor) -> [first seen, last seen]
        self.runqueue = {}  # thread -> seconds it waited for a processor (schedstat)
        self.stop = False

    def run(self):
        logfile = self.inst.program + "TARNWELD.LOG"
        updates = self.inst.program + "updates"
        offset, seen, partial = 0, set(), b""
        while self.light:
            self.sample_runqueue()
            if self.stop:
                return
            time.sleep(0.025)
        while True:
            now = time.perf_counter() - self.t0
            try:
                with open(logfile, "rb") as f:
                    f.seek(offset)
                    data = f.read()
                    offset += len(data)
                partial += data
                *complete, partial = partial.split(b"\n")
                for line in complete:
                    text = line.decode(errors="replace").rstrip("\r")
                    text = re.sub(r"^\S+ \S+ [AP]M: ", "", text)
                    self.lines.append((now, text))
            except OSError:
                pass
            try:
                names = set(os.listdir(updates))
            except OSError:
                names = set()
            for n in names - seen:
                self.files.append((now, "+", n))
            for n in seen - names:
                self.files.append((now, "-", n))
            seen = names
            # A download goes to an unnamed file in "updates" (linked in
            # under its name when complete): it shows as an open descriptor.
            try:
                fds = os.listdir(f"/proc/{self.pid}/fd")
            except OSError:
                fds = []
            for fd in fds:
                try:
                    target = os.readlink(f"/proc/{self.pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith(updates + "/") and (target.endswith("(deleted)") or ".part" in target):
                    key = (fd, target)
                    if key in self.downloads:
                        self.downloads[key][1] = now
                    else:
                        self.downloads[key] = [now, now]
            self.sample_runqueue()
            if self.stop:
                return
            time.sleep(0.005)

    def sample_runqueue(self):
        # How long the program's threads were ready to run but waited for a
        # processor (this machine has 2 cores, shared).
        try:
            for task in os.listdir(f"/proc/{self.pid}/task"):
                with open(f"/proc/{self.pid}/task/{task}/schedstat") as f:
                    self.runqueue[task] = int(f.read().split()[1]) / 1e9
        except (OSError, ValueError, IndexError):
            pass


def run_program(inst, trace=True, wrapper=None, stderr=None, light=False):
    drop_caches()
    cmd = (wrapper or []) + [inst.program + "marlowen"] + inst.args
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, env=inst.env, cwd=inst.program, stdout=subprocess.DEVNULL,
                         stderr=stderr or subprocess.DEVNULL)
    w = Watcher(inst, t0, p.pid, light) if trace else None
    if w:
        w.start()
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if w:
        w.stop = True
        w.join()
    return {"time": elapsed, "status": p.returncode, "maxrss_mib": usage.ru_maxrss / 1024, "watch": w,
            "cpu": usage.ru_utime + usage.ru_stime}


def download_phase(watch, name):
    """Seconds from the first sight of the open download file of Name until
    Name appears in "updates" (to within the 5 ms sampling)."""
    end = [t for t, op, n in watch.files if op == "+" and n == name]
    if not end:
        return None
    starts = [first for first, last in watch.downloads.values() if first <= end[0] and last >= end[0] - 0.02]
    return end[0] - max(starts) if starts else None


# ---------------------------------------------------------------- the tools

class Tools:
    def __init__(self, work, servers, ports):
        self.work, self.servers, self.ports = work, servers, ports
        askpass = os.path.join(work, "askpass.sh")
        write(askpass, f"#!/bin/sh\necho '{servers.password}'\n".encode(), 0o700)
        self.env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
        self.sftp = ["sftp", "-q", "-P", str(ports["ssh"]), "-c", "aes128-gcm@openssh.com", "-o", "Compression=no",
                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                     "-o", "PubkeyAuthentication=no", f"{servers.user}@127.0.0.1"]
        self.out = os.path.join(work, "tool-out")

    def sftp_batch(self, case):
        lines = ["ls -l /tarnweld", f"get /tarnweld/version.txt {self.out}/version.txt", f"ls -l /kelta32/{SITE}"]
        for name, _ in case.updates:
            lines.append(f'get "/kelta32/{SITE}/{name}.EXE" "{self.out}/{name}.EXE"')
            lines.append(f'get "/kelta32/{SITE}/{name}.rtf" "{self.out}/{name}.rtf"')
        return "\n".join(lines) + "\n"

    def curl_args(self, case):
        base = f"https://127.0.0.1:{self.ports['https']}/ftproot"
        pairs = [(f"{base}/tarnweld/files.txt", "t-files.txt"), (f"{base}/tarnweld/version.txt", "version.txt"),
                 (f"{base}/kelta32/{SITE}/files.txt", "files.txt")]
        for name, _ in case.updates:
            q = name.replace(" ", "%20")
            pairs += [(f"{base}/kelta32/{SITE}/{q}.EXE", name + ".EXE"), (f"{base}/kelta32/{SITE}/{q}.rtf", name + ".rtf")]
        args = ["curl", "-sS", "--fail", "--http1.1", "--cacert", self.servers.ca, "-u",
                f"{self.servers.http_user}:{self.servers.http_password}"]
        for url, out in pairs:
            args += ["-o", os.path.join(self.out, out), url]
        return args

    def fresh(self):
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)

    def timed(self, case, what, cmd, stdin=None, env=None):
        """Wall time and CPU time (user+sys, with its children) of one tool run."""
        self.fresh()
        drop_caches()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        r = subprocess.run(cmd, input=stdin, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        t = time.perf_counter() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.check(case, r, what)
        return t, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

    def time_sftp(self, case):
        return self.timed(case, "sftp", self.sftp, self.sftp_batch(case).encode(), self.env)

    def time_curl(self, case):
        return self.timed(case, "curl", self.curl_args(case))

    def check(self, case, r, what):
        missing = [n for n, _ in case.updates if not os.path.exists(os.path.join(self.out, n + ".EXE"))]
        if r.returncode != 0 or missing or not os.path.exists(os.path.join(self.out, "version.txt")):
            raise RuntimeError(f"{what} failed ({r.returncode}): {r.stderr.decode(errors='replace')} missing {missing}")


# ---------------------------------------------------------------- round trips

TRACED_CALLS = "execve,connect,sendto,recvfrom,sendmsg,recvmsg,read,write,writev,exit_group"


def strace_prefix(path):
    """strace of every process of a run: the calls that move bytes, each with
    its time and, through -yy, the connection or file behind its descriptor."""
    return ["strace", "-f", "-tt", "-yy", "-s", "160", "-qq", "--seccomp-bpf", "-e", f"trace={TRACED_CALLS}",
            "-o", path]


def strace_string(text):
    """The quoted string argument of a strace line, unescaped."""
    m = re.search(r'"((?:[^"\\]|\\.)*)"', text)
    if not m:
        return ""
    return m.group(1).encode("latin-1", "replace").decode("unicode_escape", "replace")


def round_trips(path, port, rtt_ms, markers):
    """Reads a strace of one run: the round trips on the connections to
    127.0.0.1:port, each dated and put under the step that was current when
    its request left (a step begins at each line markers(fd_text, data)
    recognises in what the run wrote: its log lines, the tools' own -v
    lines). A round trip is a receive that follows a send on one connection
    after at least half the delay line's round-trip time: data the server
    sends unasked (a banner right after another message) is no round trip.

    Returns (first network byte in s after exec, steps), steps a list of
    [name, round trips, seconds from the step's first line to the next]."""
    line_re = re.compile(r"^(\d+)\s+(\d+):(\d+):(\d+\.\d+) (\w+)\((.*)$")
    start = first_net = end = None
    steps = [["start", 0, 0.0]]
    step_times = [None]
    state = {}  # connection -> (last direction, time of the last send that followed a receive)
    pending = {}  # (process, descriptor) -> the part of a line written so far
    peer = f"->127.0.0.1:{port}]"
    with open(path, errors="replace") as f:
        for line in f:
            m = line_re.match(line)
            if not m:
                continue
            _, h, mi, sec, call, rest = m.groups()
            t = int(h) * 3600 + int(mi) * 60 + float(sec)
            if start is None:
                start = t
            end = t
            if call == "connect" and f"sin_port=htons({port})" in rest:
                if first_net is None:
                    first_net = t
                continue
            fd_text = rest.split(",", 1)[0]
            if peer in fd_text and ("TCP:[" in fd_text):
                if " = -1 " in rest or rest.rstrip().endswith("= 0"):
                    continue
                sending = call in ("sendto", "write", "sendmsg", "writev")
                last, sent_at = state.get(fd_text, (None, None))
                if sending:
                    if first_net is None:
                        first_net = t
                    if last != "send":
                        state[fd_text] = ("send", t)
                elif call in ("recvfrom", "read", "recvmsg"):
                    if last == "send" and t - sent_at >= rtt_ms / 2000:
                        steps[-1][1] += 1
                    state[fd_text] = ("recv", sent_at)
                continue
            if call in ("write", "writev"):
                # Lines are put together from the pieces written (curl -v
                # writes "*", " ", then the rest).
                key = (m.group(1), fd_text)
                pending[key] = pending.get(key, "") + strace_string(rest)
                *complete, pending[key] = pending[key].split("\n")
                for text in complete:
                    name = markers(fd_text, text.strip())
                    if name:
                        steps.append([name, 0, 0.0])
                        step_times.append(t)
    step_times[0] = start
    for i, s in enumerate(steps):
        s[2] = (step_times[i + 1] if i + 1 < len(steps) else end) - step_times[i]
    return (first_net - start if first_net is not None else None), steps


def program_markers(fd_text, text):
    # Its log lines, and the session's steps (marlowen.steps) on standard error.
    if text.startswith("marlowen.steps: "):
        return text[len("marlowen.steps: "):].replace('"', "")
    if "TARNWELD.LOG" not in fd_text or not text:
        return None
    return re.sub(r"^\S+ \S+ [AP]M: ", "", text)


def sftp_markers(fd_text, text):
    # ssh -v on standard error, sftp's echo of each batch command.
    for key, name in (("debug1: Connecting to", "connect"), ("debug1: SSH2_MSG_KEXINIT sent", "key exchange"),
                      ("debug1: SSH2_MSG_SERVICE_ACCEPT received", "authenticate"),
                      ("debug1: Authentication succeeded", "open the SFTP channel"),
                      ("debug1: Sending subsystem", "SFTP subsystem")):
        if text.startswith(key):
            return name
    if text.startswith("sftp> "):
        return " ".join(text[6:].split()[:2])
    return None


def curl_markers(fd_text, text):
    if text.startswith("*   Trying"):
        return "connect"
    if text.startswith("* TLSv1.3 (OUT), TLS handshake, Client hello") or \
            text.startswith("* TLSv1.2 (OUT), TLS handshake, Client hello"):
        return "TLS handshake"
    if text.startswith("> GET "):
        return "GET " + text[6:].split(" ")[0]
    return None


def trace_round_trips(args, work, servers, tools, kind, port, case, known_hosts):
    """One program run and one tool run under strace: round trips and time
    per step (the times carry strace's own cost; the counts do not)."""
    out = {}
    inst = Installation(work, args.build, kind, port, servers, known_hosts.get(kind))
    inst.env.update(QT_LOGGING_RULES="marlowen.steps.debug=true")
    path = os.path.join(work, f"rt-program-{kind}.strace")
    r = run_program(inst, trace=False, wrapper=strace_prefix(path))
    inst.remove()
    if r["status"] != 0:
        raise RuntimeError(f"round-trip trace: the program ended with {r['status']}")
    out["program"] = round_trips(path, port, args.rtt, program_markers) + (r["time"],)
    path = os.path.join(work, f"rt-tool-{kind}.strace")
    tools.fresh()
    drop_caches()
    if kind == "ssh":
        # -v (ssh's steps on standard error) in place of -q, which would silence it.
        cmd = strace_prefix(path) + [tools.sftp[0], "-v"] + [a for a in tools.sftp[1:] if a != "-q"]
        t0 = time.perf_counter()
        r = subprocess.run(cmd, input=tools.sftp_batch(case).encode(), env=tools.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        markers = sftp_markers
    else:
        a = tools.curl_args(case)
        cmd = strace_prefix(path) + [a[0], "-v"] + a[1:]
        t0 = time.perf_counter()
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        markers = curl_markers
    elapsed = time.perf_counter() - t0
    tools.check(case, r, "traced tool")
    out["tool"] = round_trips(path, port, args.rtt, markers) + (elapsed,)
    return out


def print_round_trips(label, tool, traced):
    def total(steps):
        return sum(n for _, n, _ in steps)
    p_first, p_steps, p_time = traced["program"]
    t_first, t_steps, t_time = traced["tool"]
    print(f"\nRound trips, {label} (one run each under strace; times include strace's cost): program "
          f"{total(p_steps)} in {fmt(p_time)}, first network byte {fmt(p_first)} after exec; {tool} "
          f"{total(t_steps)} in {fmt(t_time)}, first network byte {fmt(t_first)} after exec\n")
    print("| Who | Step (from its own log or -v lines) | Round trips | Time in step |\n|---|---|---|---|")
    for who, steps in (("program", p_steps), (tool, t_steps)):
        for name, n, t in steps:
            if n or t >= 0.005:
                print(f"| {who} | {name.replace('|', '/')} | {n} | {t * 1000:.0f} ms |")


# ---------------------------------------------------------------- the benchmark

def expected_end(case):
    return "No additional update files available" if case.updates else "No update files available"


def measure(args, work, servers, tools, kind, port, case, known_hosts, runs):
    """Medians of `runs` program runs and `runs` tool runs, alternating; the
    program's runs watched lightly. Then, for the one-installer cases,
    `runs` more program runs under the full trace for the download phase."""
    servers.publish(case_files(work, case))
    prog, tool, rss, phases, cpu, tool_cpu, waited = [], [], [], [], [], [], []
    last_trace = None

    def one_run(light):
        inst = Installation(work, args.build, kind, port, servers, known_hosts.get(kind))
        r = run_program(inst, light=light)
        text = inst.log_text()
        if r["status"] != 0 or expected_end(case) not in text or inst.history_count() != len(case.updates):
            raise RuntimeError(f"{case.name}/{kind}: the run did not end as expected (status {r['status']}, "
                               f"{inst.history_count()} history rows):\n{text}")
        if kind == "ssh" and os.path.exists(inst.program + "known_hosts"):
            keep = os.path.join(work, "known_hosts")
            shutil.copy(inst.program + "known_hosts", keep)
            known_hosts["ssh"] = keep
        inst.remove()
        return r

    one_run(light=True)  # warms up and records the host key
    for _ in range(runs):
        r = one_run(light=True)
        prog.append(r["time"])
        rss.append(r["maxrss_mib"])
        cpu.append(r["cpu"])
        waited.append(sum(r["watch"].runqueue.values()))
        t, c = tools.time_sftp(case) if kind == "ssh" else tools.time_curl(case)
        tool.append(t)
        tool_cpu.append(c)
    for _ in range(runs if len(case.updates) == 1 else 1 if args.trace else 0):
        r = one_run(light=False)
        if len(case.updates) == 1:
            d = download_phase(r["watch"], case.updates[0][0] + ".EXE")
            if d is not None:
                phases.append(d)
        last_trace = r["watch"]
    traced = None
    if args.round_trips and not case.updates:
        traced = trace_round_trips(args, work, servers, tools, kind, port, case, known_hosts)
    display = None
    if args.display_trace and len(case.updates) == 1:
        display = display_trace(args, work, servers, kind, port, known_hosts)
    if args.wrap:
        # One more run, untimed for the table, under a profiler.
        inst = Installation(work, args.build, kind, port, servers, known_hosts.get(kind))
        wrapper = shlex.split(args.wrap.replace("{case}", f"{case.name}-{kind}"))
        r = run_program(inst, wrapper=wrapper)
        log(f"  under {' '.join(wrapper)}: {r['time']:.3f} s, status {r['status']}")
        inst.remove()
    return {"program": statistics.median(prog), "tool": statistics.median(tool), "all_program": prog, "all_download": phases,
            "all_tool": tool, "rss": max(rss), "cpu": statistics.median(cpu), "waited": statistics.median(waited), "tool_cpu": statistics.median(tool_cpu), "download": statistics.median(phases) if phases else None,
            "trace": last_trace, "display": display, "round_trips": traced}


def display_trace(args, work, servers, kind, port, known_hosts):
    """One more run, untimed for the table, with the program's own trace of
    every move of the progress bar and bytes caption (marlowen.display) and of
    every pass of pending events during a transfer (marlowen.events, where a
    Cancel click is seen): the longest gaps between them while the installer
    downloads."""
    inst = Installation(work, args.build, kind, port, servers, known_hosts.get(kind))
    inst.env.update(QT_LOGGING_RULES="marlowen.display.debug=true\nmarlowen.events.debug=true",
                    QT_MESSAGE_PATTERN="%{time process} %{category} %{message}")
    path = os.path.join(work, "display-trace.txt")
    with open(path, "wb") as f:
        r = run_program(inst, stderr=f)
    inst.remove()
    moves, passes = [], []
    with open(path, errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 4 and parts[1] == "marlowen.display" and parts[2] == "caption":
                moves.append((float(parts[0]), int(parts[3])))
            elif len(parts) >= 4 and parts[1] == "marlowen.display" and parts[2] == "begin":
                moves.append((float(parts[0]), None))
            elif len(parts) >= 3 and parts[1] == "marlowen.events":
                passes.append(float(parts[0]))
    if r["status"] != 0 or not any(m[1] for m in moves):
        return None
    # One download per run of rising counts; the installer's is the largest.
    segments, current = [], []
    for m in moves:
        if m[1] is None:
            segments.append(current)
            current = []
        else:
            current.append(m)
    segments.append(current)
    seg = max((x for x in segments if x), key=lambda x: x[-1][1])
    big = seg[-1][1]
    span = [t for t, _ in seg]
    if len(span) < 2:
        return None
    t0, t1 = span[0], span[-1]
    gaps = [b - a for a, b in zip(span, span[1:])]
    inside = [t for t in passes if t0 <= t <= t1]
    pgaps = [b - a for a, b in zip(inside, inside[1:])]
    return {"moves": len(span), "seconds": t1 - t0, "max_gap_ms": 1000 * max(gaps),
            "events": len(inside), "max_event_gap_ms": 1000 * max(pgaps) if pgaps else None, "bytes": big}


def cold_start(args, work, servers, runs):
    """The program alone, from exec to exit, where it ends at once: the
    edition missing from the command line ("Application not specified"),
    after the window and the settings are up but before any network."""
    times = []
    for _ in range(runs):
        inst = Installation(work, args.build, "ssh", 1, servers, None)
        inst.args = ["App=KELTA32", "Ftp=h", f"Dir={SITE}", "Unattended=TRUE"]
        r = run_program(inst, trace=False)
        text = inst.log_text()
        if "Application not specified" not in text:
            raise RuntimeError("cold start: unexpected log:\n" + text)
        times.append(r["time"])
        inst.remove()
    return statistics.median(times), times


def curl_cold_start(runs):
    """`curl --version` from a dropped page cache: what loading curl and its
    libraries costs the tool, beside the program's cold start."""
    times = []
    for _ in range(runs):
        drop_caches()
        t0 = time.perf_counter()
        subprocess.run(["curl", "--version"], stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def libraries_at_start(program):
    """How many shared libraries the system maps before the program's main
    (ldd lists them, the dynamic loader included)."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def loader_floor(program, work, runs):
    """What the dynamic loader alone costs from a dropped page cache: a
    program whose main returns at once, linked against every library the
    program maps at start. No start of the program can be shorter. None
    when no C compiler is there."""
    libraries = [line.split()[2] for line in
                 subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout.splitlines()
                 if len(line.split()) >= 3 and line.split()[2].startswith("/")]
    source, floor = os.path.join(work, "floor.c"), os.path.join(work, "floor")
    write(source, b"int main(void) { return 0; }\n")
    if subprocess.run(["cc", source, "-o", floor, "-Wl,--no-as-needed"] + libraries,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return None
    times = []
    for _ in range(runs):
        drop_caches()
        t0 = time.perf_counter()
        subprocess.run([floor], check=True)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def fmt(t):
    return f"{t:.3f} s"


def print_trace(title, trace):
    print(f"\n{title}\n")
    print("| t (s) | event |\n|---|---|")
    events = [(t, "log: " + s) for t, s in trace.lines if s.strip()] + \
             [(t, f"updates/ {op}{n}") for t, op, n in trace.files if not n.endswith(".txt") or op == "+"]
    for t, e in sorted(events):
        print(f"| {t:.3f} | {e} |")


def main():
    global BUILD
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--wan-runs", type=int, help="runs per case on the simulated WAN (default: --runs)")
    ap.add_argument("--big-mib", type=int, default=512)
    ap.add_argument("--wan-mib", type=int, default=100)
    ap.add_argument("--small", type=int, default=10, help="number of small updates")
    ap.add_argument("--small-kib", type=int, default=100)
    ap.add_argument("--rtt", type=float, default=50)
    ap.add_argument("--mbit", type=float, default=50)
    ap.add_argument("--no-loopback", action="store_true")
    ap.add_argument("--no-wan", action="store_true")
    ap.add_argument("--trace", action="store_true", help="print each case's last trace")
    ap.add_argument("--display-trace", action="store_true",
                    help="one more run of the one-installer cases with the program's trace of the progress "
                         "display and of its event passes: longest gaps while it downloads")
    ap.add_argument("--round-trips", action="store_true",
                    help="one more run of the program and of the tool in the nothing-pending case under strace: "
                         "their round trips to the server and time per step")
    ap.add_argument("--cases", default="nothing,small,big", help="which cases (nothing,small,big)")
    ap.add_argument("--kinds", default="ssh,https", help="which protocols (ssh,https)")
    ap.add_argument("--wrap", help="one more run per case under this command prefix, e.g. "
                                   "'strace -f -tt -o /tmp/{case}.strace'")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench_e2e needs root (chrooted SFTP account, drop_caches)")
    exe = os.path.join(args.build, "marlowen")
    relay = os.path.join(args.build, "tests", "fixtures", "relay", "marlowen-relay")
    with open(exe, "rb") as f:
        m = re.search(rb"\x7fMARLOWEN-VERSIONINFO\x7fFileVersion=([0-9.]+)", f.read())
    BUILD = m.group(1).decode().split(".")[-1] if m else "1"

    work = tempfile.mkdtemp(prefix="marlowen-bench-e2e-", dir="/var/tmp")
    os.chmod(work, 0o755)
    servers = Servers()
    relays = None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        servers.start()
        known_hosts = {}
        small = [(f"202401{d:02d} 001 Update {d:02d}", args.small_kib * 1024) for d in range(1, args.small + 1)]
        nothing = Case("nothing", [])
        ten = Case("small", small)
        big = Case("big", [("20240115 001 Base", args.big_mib << 20)])
        wan_big = Case("wanbig", [("20240115 001 Base", args.wan_mib << 20)])

        stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        print(f"## End-to-end run ({stamp}, load average at start {os.getloadavg()[0]:.1f})\n")
        c, cs = cold_start(args, work, servers, args.runs)
        print(f"Cold start alone (exec to exit, ending at the edition check): median {fmt(c)} "
              f"(runs: {', '.join(f'{t:.3f}' for t in cs)}); libraries mapped at start: "
              f"{libraries_at_start(os.path.join(args.build, 'marlowen'))}; "
              f"`curl --version` from a dropped page cache: {fmt(curl_cold_start(args.runs))}; "
              f"the dynamic loader alone with the program's libraries (a main that returns at once): "
              f"{fmt(floor) if (floor := loader_floor(exe, work, args.runs)) is not None else 'no C compiler'}\n")

        def table(title, ports, cases, runs):
            tools = Tools(work, servers, ports)
            hidden = {servers.password: "<password>", servers.http_password: "<password>"}

            def show(words):
                text = " ".join(shlex.quote(w) for w in words)
                for secret, mask in hidden.items():
                    text = text.replace(secret, mask)
                return text.replace(work, "<work>")
            print(f"Commands ({title}; every run from a dropped page cache; the tools as in the one-installer case, "
                  "the other cases name their own files):\n")
            print(f"    marlowen {show(Installation.arguments('ssh', ports['ssh'], servers))}")
            print(f"    marlowen {show(Installation.arguments('https', ports['https'], servers))}")
            batch = tools.sftp_batch(big).strip().replace(chr(10), "; ").replace(work, "<work>")
            print(f"    {show(tools.sftp)}  <<< '{batch}'")
            print(f"    {show(tools.curl_args(big))}\n")
            print(f"### {title} (medians of {runs} runs)\n")
            print("| Case | Protocol | Program | Tool (one session) | Ratio tool/program | Download phase "
                  "| Tool / download phase | CPU program / tool | Program waiting for a CPU | Peak RSS |")
            print("|---|---|---|---|---|---|---|---|---|---|")
            traces, displays, round_trip_runs = [], [], []
            for key, case, label in cases:
                if key not in args.cases.split(","):
                    continue
                for kind, tool in (("ssh", "sftp"), ("https", "curl")):
                    if kind not in args.kinds.split(","):
                        continue
                    log(f"{title}: {label} over {kind}")
                    m = measure(args, work, servers, tools, kind, ports[kind], case, known_hosts, runs)
                    d = m["download"]
                    d = f"{fmt(d)} | {m['tool'] / d:.2f}" if d else "- | -"
                    print(f"| {label} | {'SFTP' if kind == 'ssh' else 'HTTPS'} | {fmt(m['program'])} | "
                          f"{tool} {fmt(m['tool'])} | {m['tool'] / m['program']:.2f} | {d} | {m['cpu']:.2f} / {m['tool_cpu']:.2f} s | {fmt(m['waited'])} | {m['rss']:.0f} MiB |")
                    sys.stdout.flush()
                    log(f"  program {[round(t, 3) for t in m['all_program']]} tool {[round(t, 3) for t in m['all_tool']]}"
                        f" download phase {[round(t, 3) for t in m['all_download']]}")
                    traces.append((f"{title}, {label}, {kind}", m["trace"]))
                    if m["round_trips"]:
                        round_trip_runs.append((f"{label}, {'SFTP' if kind == 'ssh' else 'HTTPS'}", m["round_trips"],
                                                tool))
                    if m["display"]:
                        displays.append((f"{label}, {'SFTP' if kind == 'ssh' else 'HTTPS'}", m["display"]))
            print(f"\nLoad average at the end of the table: {os.getloadavg()[0]:.1f} (2 cores)")
            for name, traced, tool in round_trip_runs:
                print_round_trips(name, tool, traced)
            print()
            if displays:
                print("Display trace (one more run each; bar and bytes caption moves and event passes while the "
                      "installer downloads; bound: 100 ms):\n")
                print("| Case | Download (traced) | Caption/bar moves | Longest gap between moves "
                      "| Event passes | Longest gap between event passes |\n|---|---|---|---|---|---|")
                for name, d in displays:
                    ev = f"{d['max_event_gap_ms']:.1f} ms" if d["max_event_gap_ms"] is not None else "-"
                    print(f"| {name} | {fmt(d['seconds'])} | {d['moves']} | {d['max_gap_ms']:.1f} ms | "
                          f"{d['events']} | {ev} |")
                print()
            if args.trace:
                for name, t in traces:
                    if t is None:
                        continue
                    print_trace(f"Trace of the last run: {name}", t)
                print()

        if not args.no_loopback:
            table("Loopback", {"ssh": servers.ssh_port, "https": servers.https_port},
                  [("nothing", nothing, "nothing pending"), ("small", ten, f"{args.small} small updates with notes"),
                   ("big", big, f"one {args.big_mib} MiB installer")], args.runs)
        if not args.no_wan:
            relays = Relays(relay, servers, args.rtt, args.mbit)
            known_hosts.pop("ssh", None)  # the relay's port is another host entry
            table(f"Simulated WAN ({args.rtt:g} ms round trip, {args.mbit:g} Mbit/s, marlowen-relay)", relays.ports,
                  [("nothing", nothing, "nothing pending"), ("small", ten, f"{args.small} small updates with notes"),
                   ("big", wan_big, f"one {args.wan_mib} MiB installer")], args.wan_runs or args.runs)
    finally:
        if relays:
            relays.stop()
        servers.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
