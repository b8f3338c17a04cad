"""The peer of bench/report: inside the virtual machine of the real-stack tests (tests/vm: a
Linux kernel with Bluetooth, two virtual controllers on one virtual radio, BlueZ serving both),
the simulated gimbal (zarvo-peripheral on hci1, 20 attitude pushes a second) is listened to for
the same time by `vizizaru telemetry` and by a short client on Debian's python3-bleak
(bench/peer/bleak_telemetry.py), one after the other, both on hci0. Each one's CPU time is the
guest kernel's accounting of its process (bench/peer/measure.py).

The virtual machine is the tests' own: their base image (tests/vm/build-image, cached) and
their /init, which brings the Bluetooth stack up and then runs /opt/zarvo/cases. Laid over it
here: bench/peer/cases.sh as those cases, the two programs, and Debian's Python 3.11 with
python3-bleak and python3-dbus-fast (downloaded once with apt-get into the image cache; the
base image has no Python)."""

import base64
import glob
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

import zarvo_bench as zb

VM = os.path.join(zb.REPO, "tests", "vm")
PEER = os.path.join(zb.REPO, "bench", "peer")
PEER_PACKAGES = ["python3-bleak", "python3-dbus-fast"]
PYTHON = "/usr/bin/python3.11"
STDLIB = "/usr/lib/python3.11"
# Parts of the standard library the peer never loads.
STDLIB_SKIP = {"config-3.11-x86_64-linux-gnu", "test", "idlelib", "tkinter", "turtledemo",
               "ensurepip", "lib2to3", "pydoc_data", "distutils", "site-packages",
               "dist-packages"}
def console_log(run):
    return os.path.join(tempfile.gettempdir(), f"vizizaru-peer-console-{run}.log")
# The guest has these in the same version (Debian 12, as the host).
SYSTEM_LIBS = ("ld-linux", "libc.so", "libm.so", "libpthread.so", "libdl.so", "librt.so",
               "libresolv.so")


class Unavailable(Exception):
    """The peer could not be measured; the message says why."""


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.environ.get("VIZIZARU_VM_CACHE") or os.path.join(base, "vizizaru-vm")


def check_harness(peripheral):
    if not sys.platform.startswith("linux"):
        raise Unavailable("the virtual machine runs on Linux hosts only")
    for part in ("build-image", os.path.join("guest", "init")):
        if not os.path.exists(os.path.join(VM, part)):
            raise Unavailable(f"the virtual-machine harness is not in this tree (tests/vm/{part})")
    if not shutil.which("qemu-system-x86_64"):
        raise Unavailable("qemu-system-x86_64 is missing (scripts/setup installs it)")
    if not os.access(peripheral, os.X_OK):
        raise Unavailable("zarvo-peripheral was not built")
    if not (os.access(PYTHON, os.X_OK) and os.path.isdir(STDLIB)):
        raise Unavailable(f"Debian's Python 3.11 ({PYTHON}) is not on this machine")
    if os.environ.get("VIZIZARU_SKIP_VM") == "1":
        raise Unavailable("VIZIZARU_SKIP_VM=1")


def bleak_tree():
    """python3-bleak and python3-dbus-fast unpacked (downloaded once)."""
    root = os.path.join(cache_dir(), "peer", "root")
    if os.path.isdir(os.path.join(root, "usr", "lib", "python3", "dist-packages", "bleak")):
        return root
    debs = os.path.join(cache_dir(), "peer", "debs")
    shutil.rmtree(os.path.join(cache_dir(), "peer"), ignore_errors=True)
    os.makedirs(debs)
    got = subprocess.run(["apt-get", "download", *PEER_PACKAGES], cwd=debs,
                         capture_output=True, text=True)
    if got.returncode != 0:
        raise Unavailable(f"apt-get download {' '.join(PEER_PACKAGES)} failed: "
                          f"{got.stderr.strip().splitlines()[-1:] or got.returncode}")
    staging = root + ".tmp"
    for deb in glob.glob(os.path.join(debs, "*.deb")):
        subprocess.run(["dpkg-deb", "-x", deb, staging], check=True)
    os.rename(staging, root)
    return root


def shared_libraries(paths):
    """The shared libraries `paths` load, except the C library's own."""
    libs = set()
    for p in paths:
        out = subprocess.run(["ldd", p], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[1] == "=>" and parts[2].startswith("/"):
                if not os.path.basename(parts[2]).startswith(SYSTEM_LIBS):
                    libs.add(parts[2])
    return sorted(libs)


RUNS = ("telemetry", "telemetry-dbus", "bleak", "speed", "speed-dbus")


def overlay(root, viz, peripheral, seconds, speed_seconds):
    """Everything laid over the base image, as a directory tree."""
    zarvo = os.path.join(root, "opt", "zarvo")
    for d in ("bin", "lib", "peer"):
        os.makedirs(os.path.join(zarvo, d))
    shutil.copy(os.path.join(VM, "guest", "init"), os.path.join(root, "init"))
    with open(os.path.join(PEER, "cases.sh")) as f:
        cases = f.read().replace("@SECONDS@", f"{seconds:g}").replace(
            "@SPEED_SECONDS@", f"{speed_seconds:g}")
    with open(os.path.join(zarvo, "cases"), "w") as f:
        f.write(cases)
    # vizizaru's BlueZ backend is a module it loads from beside itself.
    module = os.path.join(os.path.dirname(viz), "vizizaru-bluez.so")
    programs = [viz, peripheral] + ([module] if os.path.exists(module) else [])
    for prog in programs:
        shutil.copy(prog, os.path.join(zarvo, "bin"))
    for script in ("measure.py", "bleak_telemetry.py"):
        shutil.copy(os.path.join(PEER, script), os.path.join(zarvo, "peer"))

    os.makedirs(os.path.join(root, "usr", "bin"))
    shutil.copy(PYTHON, os.path.join(root, "usr", "bin", "python3.11"))
    os.symlink("python3.11", os.path.join(root, "usr", "bin", "python3"))
    shutil.copytree(STDLIB, os.path.join(root, STDLIB.lstrip("/")), symlinks=True,
                    ignore=lambda d, names: STDLIB_SKIP if d == STDLIB else set())
    packages = os.path.join(bleak_tree(), "usr", "lib", "python3", "dist-packages")
    shutil.copytree(packages, os.path.join(root, "usr", "lib", "python3", "dist-packages"))

    loaded = programs + [PYTHON]
    loaded += glob.glob(os.path.join(STDLIB, "lib-dynload", "*.so"))
    loaded += glob.glob(os.path.join(packages, "**", "*.so"), recursive=True)
    for lib in shared_libraries(loaded):
        shutil.copy(lib, os.path.join(zarvo, "lib"))


def initrd(base, tree, out):
    """The base image's initramfs with `tree` appended as a second archive."""
    shutil.copy(base, out)
    names = subprocess.run(["find", ".", "-mindepth", "1"], cwd=tree, capture_output=True,
                           text=True, check=True).stdout
    names = "\n".join(sorted(names.split())) + "\n"
    with open(out, "ab") as f:
        cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=tree,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        gz = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=f)
        cpio.stdout.close()
        cpio.stdin.write(names.encode())
        cpio.stdin.close()
        if cpio.wait() != 0 or gz.wait() != 0:
            raise Unavailable("packing the overlay failed")


def accelerator():
    """As the tests' own boot chooses: VIZIZARU_VM_ACCEL (kvm, icount or mttcg) when set;
    otherwise KVM where the processor has hardware virtualisation (a /dev/kvm without it can
    hang the guest), else emulation with the guest's clock counting the instructions it ran
    (icount): a busy host then only slows the guest down, it never makes the guest's kernel
    see a Bluetooth controller time out, and CPU time in the guest counts instructions."""
    forced = os.environ.get("VIZIZARU_VM_ACCEL")
    if forced in ("kvm", "icount", "mttcg"):
        return forced
    try:
        with open("/proc/cpuinfo") as f:
            flags = set(f.read().split())
    except OSError:
        flags = set()
    if os.access("/dev/kvm", os.R_OK | os.W_OK) and flags & {"vmx", "svm"}:
        return "kvm"
    return "icount"


ACCEL_ARGS = {
    "kvm": ["-accel", "kvm", "-smp", "2"],
    "mttcg": ["-accel", "tcg,thread=multi", "-smp", "2"],
    "icount": ["-accel", "tcg", "-icount", "shift=0,sleep=off", "-smp", "1"],
}


def boot(image, initrd_path, work, limit):
    """One boot; gives (console text, results text, seconds, accelerator)."""
    accel = accelerator()
    results = os.path.join(work, "results.raw")
    open(results, "w").close()
    start = time.monotonic()
    with open(os.path.join(work, "console.raw"), "wb") as console:
        subprocess.run(
            ["timeout", "--kill-after=10", str(int(limit)), "qemu-system-x86_64", "-machine",
             "q35", *ACCEL_ARGS[accel], "-cpu", "max", "-m", "1024", "-display", "none",
             "-monitor", "none", "-no-reboot", "-nic", "none", "-serial", "stdio", "-serial",
             f"file:{results}", "-kernel", os.path.join(image, "vmlinuz"), "-initrd",
             initrd_path, "-append",
             # no_timer_check: on a busy host the emulated timer can miss the kernel's boot
             # check, which then panics ("IO-APIC + timer doesn't work").
             "console=ttyS0 rdinit=/init panic=-1 quiet loglevel=3 no_timer_check"],
            stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
    took = time.monotonic() - start
    with open(os.path.join(work, "console.raw"), "rb") as f:
        text = f.read().decode(errors="replace").replace("\r", "")
    with open(results, "rb") as f:
        raw = f.read().decode(errors="replace").replace("\r", "")
    return text, raw, took, accel


def unpack_results(raw, into):
    for line in raw.splitlines():
        parts = line.split(" ")
        if len(parts) == 3 and parts[0] == "ZARVO-RESULT":
            with tarfile.open(fileobj=io.BytesIO(base64.b64decode(parts[2])), mode="r:gz") as t:
                t.extractall(into)


def speed_frames(path):
    """The speed frames the gimbal received: their count and the sorted intervals (ms)."""
    report = zb.read_report(path)
    if report is None:
        return None
    times = [f.t_us for f in report.frames if f.is_speed]
    return len(times), sorted((b - a) / 1000 for a, b in zip(times, times[1:]))


def measure(viz, peripheral, tmp, seconds, speed_seconds=20, run=1):
    """{"telemetry": …, "telemetry-dbus": …, "bleak": …, "speed": …, "speed-dbus": …} with
    each one's measure.json (and, for speed, the frames the gimbal received), plus how the
    guest ran; raises Unavailable with the reason when it could not be measured."""
    check_harness(peripheral)
    work = os.path.join(tmp, f"peer-{run}")
    os.makedirs(work)
    log = os.path.join(work, "build-image.log")
    with open(log, "w") as f:
        rc = subprocess.run([os.path.join(VM, "build-image")], stdout=f,
                            stderr=subprocess.STDOUT).returncode
    if rc == 77:
        raise Unavailable("the virtual-machine image is skipped here (build-image said so)")
    if rc != 0:
        with open(log) as f:
            tail = f.read().strip().splitlines()[-1:] or [f"status {rc}"]
        raise Unavailable(f"the virtual-machine image could not be built: {tail[0]}")
    image = os.path.join(cache_dir(), "image")

    tree = os.path.join(work, "overlay")
    overlay(tree, viz, peripheral, seconds, speed_seconds)
    initrd_path = os.path.join(work, "initrd.img")
    initrd(os.path.join(image, "initrd.img"), tree, initrd_path)

    # Generous: under icount a busy host slows the guest down without the guest noticing.
    limit = 3 * seconds + 2 * speed_seconds + 3000
    for attempt in (1, 2):
        console, raw, took, accel = boot(image, initrd_path, work, limit)
        with open(console_log(run), "w") as f:
            f.write(console)
        infra = [l for l in console.splitlines() if "ZARVO-VM-INFRA:" in l]
        if infra and attempt == 1:
            continue  # the guest's Bluetooth stack failed, not a program under test: once more
        break
    if "ZARVO-VM-DONE" not in console:
        why = (infra or [l for l in console.splitlines() if "ZARVO-VM-FATAL" in l] or
               [f"the guest did not get through (qemu ran {took:.0f} s)"])[0]
        raise Unavailable(f"the virtual machine failed: {why.strip()} "
                          f"(its console: {console_log(run)})")
    results = os.path.join(work, "results")
    unpack_results(raw, results)
    out = {"accel": accel, "boot_s": took}
    for name in RUNS:
        path = os.path.join(results, name, "measure.json")
        try:
            with open(path) as f:
                m = json.load(f)
        except (OSError, ValueError):
            raise Unavailable(f"the guest gave no measurement of {name}")
        if m["status"] != 0 or m["lines"] == 0:
            err = ""
            try:
                with open(os.path.join(results, name, "stderr")) as f:
                    err = (f.read().strip().splitlines() or [""])[-1]
            except OSError:
                pass
            raise Unavailable(f"{name} in the guest ended with status {m['status']} after "
                              f"{m['lines']} lines: {err}")
        try:
            with open(os.path.join(results, name, "harness")) as f:
                m["harness"] = f.read().strip()
        except OSError:
            m["harness"] = ""
        if name.startswith("speed"):
            m["frames"] = speed_frames(os.path.join(results, name, "report.json"))
            if m["frames"] is None:
                raise Unavailable(f"the gimbal gave no report of {name}")
        out[name] = m
    return out
