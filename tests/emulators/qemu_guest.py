#!/usr/bin/env python3
"""Boots Debian's Linux kernel in the kova QEMU (build/qemu/qemu-system-x86_64, TCG) with a
busybox initramfs whose program, kova_ports, drives the kova-isa device at its I/O ports as a
driver does (see kova_ports.c), and checks what the host side sees: the host changes the disc
over QMP while the guest runs, resets the machine, and reads the drive's audio output.

    qemu_guest.py --qemu QEMU --guest KOVA_PORTS --kernel DIR --work DIR CASE

CASE is one of the cases below, or `errors` (bad -device lines, no guest). DIR of --kernel is
scripts/linux-guest.sh's kernel folder (WORK/kernel after --fetch-only). Exit status: 0 pass,
1 fail (a tool this machine lacks among the causes), 2 usage, 3 no kova QEMU built (ctest
skips the test).
"""

import argparse
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))

# Discs made here with xorriso from generated files: sizes in 2048-byte blocks, about.
DISCS = {"a": 420, "b": 190, "c": 260}

# device: the -device kova-isa properties; guest: kova_ports' arguments (discs under /discs).
CASES = {
    # Two drives on the plain card, the disc changed by the host while the guest runs.
    "plain": {
        "device": "iobase=0x340,irq=5,image={a},image2={b},trace={trace}",
        "guest": "--board plain --base 0x340 --irq 5 --disc /discs/a.iso --second /discs/b.iso "
                 "--change /discs/c.iso",
        "change": "c",
    },
    # Behind the Echo Speech card, on the second PIC, with the drive's times shortened
    # through options (the comma doubled as QEMU's command line wants).
    "echo": {
        "device": "board=echo,iobase=0x340,irq=10,image={a},"
                  "options=spin_up_time=300ms,,toc_read_time=200ms",
        "guest": "--board echo --base 0x340 --irq 10 --disc /discs/a.iso --spin-up-max 1.0",
    },
    # Behind the Media Vision card at its usual base.
    "mediavision": {
        "device": "board=mediavision,iobase=0x388,irq=5,image={b}",
        "guest": "--board mediavision --base 0x388 --irq 5 --disc /discs/b.iso",
    },
    # One second of CD audio to the WAV property and to QEMU's audio backend, then a
    # power cycle by system_reset.
    "audio": {
        "device": "image=demo,wav={wav},audiodev=snd0",
        "qemu": ["-audiodev", "wav,id=snd0,path={qemu_wav}"],
        "guest": "--board plain --base 0x340 --irq 5 --audio --power-cycle",
        "reset": True,
    },
}

# Bad -device lines: QEMU must refuse each with a message holding these words.
ERRORS = [
    ("image=/nonexistent/disc.iso", "/nonexistent/disc.iso"),
    ("board=soundblaster", "plain, echo or mediavision"),
    ("irq=16", "irq=16"),
    ("options=board=echo", "property of its own"),
    ("options=spin_up_time=3", "unit"),
    ("board=echo,echo-port=0x230", "0x224 or 0x244"),
    ("board=mediavision,iobase=0x38a", "multiple of 4"),
    ("iobase=0xfffe", "beyond"),
    ("image=demo,wav=/nonexistent/out.wav", "/nonexistent/out.wav"),
]


class Failure(Exception):
    pass


def say(text):
    print(f"qemu-guest: {text}", flush=True)


def make_disc(work, name, blocks):
    """An ISO 9660 image of generated files (the same every run) of about `blocks` blocks."""
    iso = os.path.join(work, f"{name}.iso")
    tree = os.path.join(work, f"{name}-files")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    rng = random.Random(name)
    left = (blocks - 180) * 2048  # what the file system itself takes
    i = 0
    while left > 0:
        n = min(left, rng.randrange(1000, 120000))
        with open(os.path.join(tree, f"file{i:02d}.bin"), "wb") as f:
            f.write(rng.randbytes(n))
        left -= n
        i += 1
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-V", f"KOVA_{name.upper()}",
                    "-o", iso, tree], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    shutil.rmtree(tree)
    return iso


def build_initramfs(run, guest, images, args):
    tree = os.path.join(run, "initramfs")
    for d in ("bin", "etc", "discs"):
        os.makedirs(os.path.join(tree, d))
    busybox = shutil.which("busybox")
    shutil.copy(busybox, os.path.join(tree, "bin", "busybox"))
    shutil.copy(guest, os.path.join(tree, "bin", "kova_ports"))
    shutil.copy(os.path.join(HERE, "init"), os.path.join(tree, "init"))
    os.chmod(os.path.join(tree, "init"), 0o755)
    for name, path in images.items():
        shutil.copy(path, os.path.join(tree, "discs", f"{name}.iso"))
    with open(os.path.join(tree, "etc", "kova-ports.args"), "w") as f:
        f.write(args + "\n")
    out = os.path.join(run, "initramfs.gz")
    files = subprocess.run(["find", "."], cwd=tree, check=True, capture_output=True).stdout
    cpio = subprocess.run([busybox, "cpio", "-o", "-H", "newc", "-R", "0:0"], cwd=tree,
                          input=files, check=True, capture_output=True).stdout
    with open(out, "wb") as f:
        f.write(subprocess.run(["gzip", "-1"], input=cpio, check=True,
                               capture_output=True).stdout)
    shutil.rmtree(tree)
    return out


class Qmp:
    """QEMU's machine protocol over a UNIX socket: one command at a time, events skipped."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise Failure("QEMU's QMP socket never opened")
                time.sleep(0.05)
        self.sock.settimeout(30)
        self.file = self.sock.makefile("rw")
        self._read()  # the greeting
        self.call("qmp_capabilities")

    def _read(self):
        while True:
            line = self.file.readline()
            if not line:
                raise Failure("QEMU closed its QMP socket")
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def call(self, command, **arguments):
        try:
            self.file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
            self.file.flush()
            return self._read()
        except OSError as e:
            raise Failure(f"QMP {command}: {e}")

    def close(self):
        self.sock.close()


def wait_console(console, text, proc, deadline):
    while time.monotonic() < deadline:
        if os.path.exists(console):
            with open(console, "rb") as f:
                if text.encode() in f.read():
                    return
        if proc.poll() is not None:
            raise Failure(f"QEMU exited ({proc.returncode}) before the guest printed '{text}'")
        time.sleep(0.05)
    raise Failure(f"the guest never printed '{text}'")


def change_disc(qmp, images, name):
    """The host's hand on the drive: a bad image first (refused, the disc stays), then the
    new disc."""
    bad = qmp.call("qom-set", path="/machine/peripheral/kova0", property="disc",
                   value="/nonexistent/disc.iso")
    if "error" not in bad or "/nonexistent/disc.iso" not in bad["error"]["desc"]:
        raise Failure(f"qom-set of a missing image answered {bad}")
    say(f"qom-set of a missing image refused: {bad['error']['desc']}")
    ok = qmp.call("qom-set", path="/machine/peripheral/kova0", property="disc",
                  value=images[name])
    if "error" in ok:
        raise Failure(f"qom-set of {images[name]} failed: {ok['error']['desc']}")
    now = qmp.call("qom-get", path="/machine/peripheral/kova0", property="disc")
    if now.get("return") != images[name]:
        raise Failure(f"qom-get disc answered {now}")
    say(f"disc changed to {images[name]} over QMP")


def check_wavs(device_wav, qemu_wav):
    with wave.open(device_wav) as w:
        frames = w.getnframes()
        pcm = w.readframes(frames)
        if w.getnchannels() != 2 or w.getsampwidth() != 2 or w.getframerate() != 44100:
            raise Failure("the device's WAV is not 16-bit stereo at 44.1 kHz")
    loud = sum(1 for i in range(0, len(pcm), 2)
               if abs(int.from_bytes(pcm[i:i + 2], "little", signed=True)) > 1000)
    if frames != 75 * 588 or loud < frames // 2:
        raise Failure(f"the device's WAV holds {frames} frames, {loud} loud samples "
                      f"(one second of a tone: 44100 frames)")
    with wave.open(qemu_wav) as w:
        qpcm = w.readframes(w.getnframes())
    if not any(qpcm):
        raise Failure("QEMU's audio backend received only silence")
    say(f"audio: {frames} frames in the device's WAV, {len(qpcm) // 4} frames through QEMU's "
        "audio backend")


def check_trace(trace):
    with open(trace) as f:
        text = f.read()
    for needle in ("power on, disc ", "out 0x0343 <- 0x88", "irq 1", "irq 0", "x2048 (data)",
                   "disc /"):
        if needle not in text:
            raise Failure(f"the device's trace has no '{needle}'")
    say(f"trace: {text.count(chr(10))} lines")


def run_case(opts, name, case, images):
    run = os.path.join(opts.work, name)
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(run)
    paths = dict(images, trace=os.path.join(run, "trace.log"),
                 wav=os.path.join(run, "device.wav"), qemu_wav=os.path.join(run, "qemu.wav"))
    initrd = build_initramfs(run, opts.guest, images, case["guest"])
    with open(os.path.join(opts.kernel, "release")) as f:
        release = f.read().strip()
    kernel = os.path.join(opts.kernel, "root", "boot", f"vmlinuz-{release}")
    console = os.path.join(run, "console.log")
    qmp_path = os.path.join(run, "qmp.sock")
    device = "kova-isa,id=kova0," + case["device"].format(**paths)
    cmd = [opts.qemu, "-accel", "tcg", "-M", "pc", "-m", "256", "-smp", "1", "-nodefaults",
           "-no-user-config", "-display", "none", "-serial", f"file:{console}",
           "-qmp", f"unix:{qmp_path},server=on,wait=off",
           "-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 panic=1 quiet",
           "-device", device] + [a.format(**paths) for a in case.get("qemu", [])]
    # system_reset turns into an exit under -no-reboot.
    if not case.get("reset"):
        cmd.append("-no-reboot")
    with open(os.path.join(run, "command"), "w") as f:
        f.write(" ".join(cmd) + "\n")
    start = time.monotonic()
    deadline = start + opts.timeout
    log = open(os.path.join(run, "qemu.log"), "wb")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    qmp = None
    try:
        qmp = Qmp(qmp_path, deadline)
        if "change" in case:
            wait_console(console, "kova-guest: CHANGE-DISC", proc, deadline)
            change_disc(qmp, images, case["change"])
        if case.get("reset"):
            wait_console(console, "kova-guest: RESET-ME", proc, deadline)
            if "error" in qmp.call("system_reset"):
                raise Failure("system_reset refused")
            say("system_reset")
        qmp.close()
        qmp = None
        proc.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise Failure(f"the guest did not power off within {opts.timeout} s")
    finally:
        if qmp:
            qmp.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()
    took = time.monotonic() - start
    text = open(console, "rb").read().decode(errors="replace") if os.path.exists(console) else ""
    for line in text.splitlines():
        if line.startswith("kova-guest: "):
            say("guest: " + line[len("kova-guest: "):])
    results = [l for l in text.splitlines()
               if l.startswith("kova-guest: PASS") or l.startswith("kova-guest: FAIL")]
    if not results or not results[-1].startswith("kova-guest: PASS"):
        tail = open(os.path.join(run, "qemu.log"), "rb").read().decode(errors="replace")[-2000:]
        raise Failure((results[-1] if results else "the guest printed no result") +
                      f" (QEMU status {proc.returncode}; console {console})\n{tail}")
    if proc.returncode != 0:
        raise Failure(f"QEMU exited with status {proc.returncode}")
    if name == "plain":
        check_trace(paths["trace"])
    if name == "audio":
        check_wavs(paths["wav"], paths["qemu_wav"])
    say(f"PASS {name} in {took:.1f} s")


def run_errors(opts):
    for props, words in ERRORS:
        out = subprocess.run([opts.qemu, "-M", "pc", "-nodefaults", "-display", "none", "-S",
                              "-device", "kova-isa," + props], capture_output=True, text=True,
                             timeout=60, stdin=subprocess.DEVNULL)
        if out.returncode == 0 or words not in out.stderr:
            raise Failure(f"-device kova-isa,{props}: status {out.returncode}, "
                          f"'{out.stderr.strip()}' (expected a refusal naming '{words}')")
        say(f"refused kova-isa,{props}: {out.stderr.strip().splitlines()[-1]}")
    say(f"PASS errors: {len(ERRORS)} bad device lines refused")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--guest", help="the static kova_ports program")
    ap.add_argument("--kernel", help="the unpacked Debian kernel (linux-guest.sh's WORK/kernel)")
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=float, default=240)
    ap.add_argument("case", choices=sorted(CASES) + ["errors"])
    opts = ap.parse_args()
    if not os.access(opts.qemu, os.X_OK):
        print(f"qemu-guest: no QEMU with the kova-isa device at {opts.qemu} "
              "(scripts/setup.sh qemu builds it)", file=sys.stderr)
        return 3
    try:
        if opts.case == "errors":
            run_errors(opts)
            return 0
        for tool in ("xorriso", "busybox", "gzip"):
            if not shutil.which(tool):
                print(f"qemu-guest: needs {tool} (scripts/setup.sh installs it)", file=sys.stderr)
                return 1
        if not opts.guest or not opts.kernel or not os.path.exists(
                os.path.join(opts.kernel, "ready")):
            print("qemu-guest: needs --guest and a fetched --kernel", file=sys.stderr)
            return 2
        os.makedirs(opts.work, exist_ok=True)
        discs = os.path.join(opts.work, f"discs-{opts.case}")
        shutil.rmtree(discs, ignore_errors=True)
        os.makedirs(discs)
        images = {name: make_disc(discs, name, blocks) for name, blocks in DISCS.items()}
        run_case(opts, opts.case, CASES[opts.case], images)
        return 0
    except Failure as e:
        say(f"FAIL {opts.case}: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
