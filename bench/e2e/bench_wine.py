#!/usr/bin/env python3
"""The Windows package under Wine beside the Linux program: one unattended
HTTPS run of marlowen.exe (the zip that the MinGW tree's package-zip target
makes, unpacked into a Wine prefix of its own) and one of the Linux program,
against the same nginx on loopback (bench_e2e's servers), fetching and
installing the same update: the package's sample installer of each platform,
padded to the same size. For information only: Wine is not Windows, and the
figure says what a run costs under Wine here, not on a Windows machine.

Every run starts from a fresh installation (empty history), with the page
cache warm (the Linux program's libraries and Wine's are both in memory after
the first run; neither side's cold start is measured here). The Wine prefix
is made once and its wineserver kept running across the runs (`wineserver
-p`), as Windows' own services are running when a scheduler starts the
program. Figures are medians; the ratio is Wine time / Linux time.

Needs root (bench_e2e's servers make a chrooted SFTP account). Run on request:

    cmake --build build --target marlowen marlowen-sample-installer
    cmake --build build-win-program --target package-zip
    sudo unshare -n sh -c 'ip link set lo up && bench/e2e/bench_wine.py --runs 5'

Prints a Markdown table and the commands used.
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_e2e  # noqa: E402  (the servers and the Linux installation)

ROOT = bench_e2e.ROOT
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
NAME = "20240115 001 Base.EXE"


def padded_installer(program, size, path):
    """The sample installer Program, padding, and its behaviour lines at its
    end (where it reads them): Size bytes in all."""
    with open(program, "rb") as f:
        head = f.read()
    tail = b"\nMARLOWEN-SAMPLE-BEHAVIOUR\nresult=0\n"
    if len(head) + len(tail) > size:
        raise RuntimeError(f"{program} is larger than {size} bytes")
    with open(path, "wb") as f:
        f.write(head)
        left = size - len(head) - len(tail)
        block = os.urandom(1 << 20)
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
        f.write(tail)
    os.chmod(path, 0o644)


def win_name(path):
    return "Z:" + path.replace("/", "\\")


class WinePrefix:
    """A Wine prefix of its own with the host's registry key; the package is
    unpacked afresh for each run."""

    def __init__(self, work, zip_path):
        self.dir = os.path.join(work, "wine")
        self.zip = zip_path
        self.env = dict(os.environ)
        for k in ("QT_QPA_PLATFORM", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "WINEPATH", "OPENSSL_CONF",
                  "SSL_CERT_FILE", "SSL_CERT_DIR", "DISPLAY", "WAYLAND_DISPLAY", "SUDO_UID", "PKEXEC_UID"):
            self.env.pop(k, None)
        self.env.update(WINEPREFIX=os.path.join(self.dir, "prefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", MARLOWEN_PROBE_TARGETS_ONLY="1", no_proxy="127.0.0.1",
                        HOME=os.path.join(self.dir, "home"), XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        os.makedirs(self.env["HOME"])
        self.wine(["wineboot", "--init"])
        self.wine(["reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"])
        host = os.path.join(self.dir, "host", "Kelta") + "/"
        os.makedirs(host + "Data")
        key = "HKCU\\Software\\Brackwater\\Kelta32\\General"
        self.wine(["reg", "add", key, "/v", "InstallDirectory", "/d", win_name(host), "/f"])
        self.wine(["reg", "add", key, "/v", "DataDirectory", "/d", win_name(host + "Data/"), "/f"])
        # Kept running across the runs, as Windows' services are.
        self.server = subprocess.Popen([WINESERVER, "-p", "-f"], env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.count = 0

    def wine(self, args):
        subprocess.run([WINE] + args, env=self.env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def install(self, https_port, ca):
        self.count += 1
        folder = os.path.join(self.dir, "prefix", "drive_c", f"Marlowen {self.count}")
        os.makedirs(folder)
        subprocess.run(["unzip", "-q", self.zip, "-d", folder], check=True)
        program = os.path.join(folder, os.path.basename(self.zip)[:-4]) + "/"
        # Wine keeps no owner on files: an elevated start would refuse the
        # folder (docs/windows.md), so the check is off, as in the tests.
        bench_e2e.write(program + "TARNWELD.INI", (
            "[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\nUseHTTP=1\r\n"
            f"ProbeHttpServer=127.0.0.1:{https_port}\r\n[Database]\r\nDatabaseServer=LOCAL\r\n"
            "DatabaseDomain=localhost\r\nDatabaseForceIPAddress=127.0.0.1\r\n").encode())
        shutil.copy(ca, program + "https-ca.pem")
        return program

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        self.server.wait()


def history_count(program):
    import sqlite3
    path = program + "UPDATE_HISTORY.ADT"
    if not os.path.exists(path):
        return 0
    with sqlite3.connect(path) as db:
        return db.execute("SELECT count(*) FROM UPDATE_HISTORY").fetchone()[0]


def check(program, status, installs, what):
    try:
        with open(program + "TARNWELD.LOG", "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError:
        text = ""
    end = "No additional update files available" if installs else "No update files available"
    if status != 0 or end not in text or history_count(program) != installs:
        raise RuntimeError(f"{what}: the run did not end as expected (status {status}):\n{text}")


def timed(cmd, env, cwd):
    t0 = time.perf_counter()
    status = subprocess.run(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    return time.perf_counter() - t0, status


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--windows-build", default=os.path.join(ROOT, "build-win-program"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--mib", type=int, default=64, help="size of the installer")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench_wine needs root (bench_e2e's chrooted SFTP account)")
    zips = sorted(glob.glob(os.path.join(args.windows_build, "package", "marlowen-*-windows-x64.zip")))
    if not zips:
        sys.exit(f"no Windows package in {args.windows_build}/package (its package-zip target)")
    with open(os.path.join(args.build, "marlowen"), "rb") as f:
        import re
        m = re.search(rb"\x7fMARLOWEN-VERSIONINFO\x7fFileVersion=([0-9.]+)", f.read())
    build_number = m.group(1).decode().split(".")[-1] if m else "1"

    work = tempfile.mkdtemp(prefix="marlowen-bench-wine-", dir="/var/tmp")
    os.chmod(work, 0o755)
    servers = bench_e2e.Servers()
    prefix = None
    try:
        servers.start()
        prefix = WinePrefix(work, zips[-1])
        # The same update for both: each platform's sample installer, padded
        # to one size. The Windows one comes out of the package.
        probe = prefix.install(servers.https_port, servers.ca)
        content = os.path.join(work, "content")
        os.makedirs(content)
        size = args.mib << 20
        padded_installer(os.path.join(args.build, "tools", "marlowen-sample-installer"), size,
                         os.path.join(content, "linux.EXE"))
        padded_installer(probe + "marlowen-sample-installer.exe", size, os.path.join(content, "windows.EXE"))
        # The same build number on both sides (MARLOWEN_VERSION of both
        # trees): neither run takes a new version of itself.
        version = os.path.join(content, "version.txt")
        bench_e2e.write(version, f"Version={build_number}\r\nUpdateFileName=marlowen\r\n".encode())

        stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        print(f"## The Windows package under Wine beside the Linux program ({stamp}, load average at start "
              f"{os.getloadavg()[0]:.1f})\n")
        print("| Case | Linux program | marlowen.exe under Wine | Ratio Wine/Linux |\n|---|---|---|---|")
        for label, installs in (("nothing pending", 0), (f"one {args.mib} MiB installer", 1)):
            files = {"tarnweld/version.txt": version}
            if installs:
                files[f"kelta32/linux/{NAME}"] = os.path.join(content, "linux.EXE")
                files[f"kelta32/windows/{NAME}"] = os.path.join(content, "windows.EXE")
            servers.publish(files)
            for site in ("linux", "windows"):
                for top in (servers.root, os.path.join(servers.www, "ftproot")):
                    os.makedirs(os.path.join(top, "kelta32", site), exist_ok=True)
                listing = os.path.join(servers.www, "ftproot", "kelta32", site, "files.txt")
                if not os.path.exists(listing):
                    bench_e2e.write(listing, b"")
            linux, wine = [], []
            for i in range(args.runs + 1):  # the first of each is a warm-up
                inst = bench_e2e.Installation(work, args.build, "https", servers.https_port, servers, None)
                inst.args = [a if not a.startswith("Dir=") else "Dir=linux" for a in inst.args]
                t, status = timed([inst.program + "marlowen"] + inst.args, inst.env, inst.program)
                check(inst.program, status, installs, "Linux program")
                inst.remove()
                program = prefix.install(servers.https_port, servers.ca)
                cmd = [WINE, program + "marlowen.exe", "App=kelta32", "Dir=windows", "Ftp=127.0.0.1",
                       f"PortHttp={servers.https_port}", f"User={servers.http_user}",
                       f"Pass={servers.http_password}", "Unattended=TRUE"]
                tw, status = timed(cmd, prefix.env, work)
                check(program, status, installs, "marlowen.exe under Wine")
                shutil.rmtree(os.path.dirname(program.rstrip("/")), ignore_errors=True)
                if i > 0:
                    linux.append(t)
                    wine.append(tw)
            lm, wm = statistics.median(linux), statistics.median(wine)
            print(f"| {label} | {lm:.3f} s | {wm:.3f} s | {wm / lm:.2f} |")
            bench_e2e.log(f"{label}: linux {[round(x, 3) for x in linux]} wine {[round(x, 3) for x in wine]}")
            sys.stdout.flush()
        print(f"\nMedians of {args.runs} runs each after one warm-up, alternating; load average at the end "
              f"{os.getloadavg()[0]:.1f} (2 cores). Commands:\n")
        print("    marlowen App=kelta32 Dir=linux Ftp=127.0.0.1 PortHttp=<port> User=<user> Pass=<password> "
              "Unattended=TRUE")
        print("    wine64 'C:\\Marlowen N\\...\\marlowen.exe' App=kelta32 Dir=windows Ftp=127.0.0.1 PortHttp=<port> "
              "User=<user> Pass=<password> Unattended=TRUE")
    finally:
        if prefix:
            prefix.stop()
        servers.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
