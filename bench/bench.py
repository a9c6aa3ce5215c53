#!/usr/bin/env python3
"""Runs the benchmarks of bench/ and writes their table; bench/run.sh builds and calls it.

Each measurement is repeated (--reps) with the two sides alternating, and the
table shows the median. Ratios are the median of the per-repetition ratios, so
that a side measured while the machine was busier is compared with its own
neighbour in time.
"""
import argparse
import datetime
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

KINDS = ["mp3", "aac", "heaac", "opus", "flac", "s16le"]
FLOOR_TARGET = 1.03
FFMPEG_CPU_TARGET = 0.95
FFMPEG_RSS_TARGET = 0.5
IDLE_TARGET_MIB = 4.0
SCALE_TARGET = 0.9
SCALE_FIXED = [1, 10, 100, 500]
NOT_BUILT = 3  # ventrix-bench's exit code for a protocol kind the module lacks
RUN_TIMEOUT = 600
MIB = 1024 * 1024

# Rates and bitrates as bench/BenchKinds.h has them.
KIND_RATE = {"mp3": 44100, "aac": 44100, "opus": 48000}
KIND_BITRATE = {"mp3": 128000, "aac": 128000, "opus": 128000}
ENCODER_NOTE = {"mp3": "libmp3lame both", "opus": "libopus both",
                "aac": "module libfdk_aac, ffmpeg native aac"}


class Measured:
    """A finished child: exit code, output, CPU seconds and peak RSS (bytes) from wait4."""

    def __init__(self, rc, out, err, user, sys_, maxrss, wall):
        self.rc, self.out, self.err = rc, out, err
        self.user, self.sys, self.cpu = user, sys_, user + sys_
        self.maxrss, self.wall = maxrss, wall

    def result(self):
        for line in self.out.splitlines():
            if line.startswith("result"):
                return dict(item.split("=", 1) for item in line.split()[1:])
        return None


def run_measured(cmd, timeout=RUN_TIMEOUT, cwd=None):
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        start = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, cwd=cwd)
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        return Measured(proc.returncode, out.read(), err.read(), usage.ru_utime, usage.ru_stime,
                        usage.ru_maxrss * 1024, wall)


def closed_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def median(values):
    return statistics.median(values) if values else None


def fmt(value, digits=2, unit=""):
    return "—" if value is None else f"{value:.{digits}f}{unit}"


def verdict(ok):
    return "met" if ok else "**missed**"


def log(text):
    print(text, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, args):
        self.args = args
        self.tool = os.path.join(args.build, "bench", "ventrix-bench")
        self.bare = os.path.join(args.build, "bench", "bare-encode")
        self.work = tempfile.mkdtemp(prefix="ventrix-bench-")
        self.sections = []
        self.notes = []
        self.mp3_rtf = None
        self.meter = LoadMeter()

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def check(self, measured, what):
        if measured.rc != 0:
            raise RuntimeError(f"{what} exited {measured.rc}: {measured.err.strip()[-500:]}")
        return measured

    def add_section(self, title, text, header, rows, load=True):
        """A table; the text ends with how busy the rest of the machine was since the last one."""
        if load:
            others = self.meter.others()
            text += f" Other processes kept {others:.1f} of {os.cpu_count()} cores busy meanwhile."
        self.sections.append((title, text, header, rows))
        self.meter = LoadMeter()

    # 1. Encoder floor
    def floor(self, kinds=KINDS):
        log("encoder floor ...")
        instructions = self.floor_instructions(kinds)
        rows = []
        for kind in kinds:
            module_cpu, bare_cpu, ratios, sys_share = [], [], [], []
            frames = set()
            for rep in range(self.args.reps):
                pair = {}
                order = ["bare", "module"] if rep % 2 == 0 else ["module", "bare"]
                for side in order:
                    m = self.check(run_measured(self.floor_command(side, kind, self.args.seconds)),
                                   f"{side} {kind}")
                    pair[side] = m.result()
                frames.add((pair["bare"]["frame"], pair["module"]["frame"]))
                b, mo = float(pair["bare"]["cpu"]), float(pair["module"]["cpu"])
                bare_cpu.append(b)
                module_cpu.append(mo)
                ratios.append(mo / b)
                sys_share.append(float(pair["module"]["sys"]))
            if any(a != b for a, b in frames):
                self.notes.append(f"floor {kind}: frame sizes differ between the sides: {sorted(frames)}")
            ratio = median(ratios)
            counted = instructions.get(kind)
            rows.append([kind, next(iter(frames))[1], fmt(median(bare_cpu), 3), fmt(median(module_cpu), 3),
                         fmt(median(sys_share), 3), fmt(ratio, 3) + "x",
                         fmt(min(module_cpu) / min(bare_cpu), 3) + "x",
                         fmt(counted, 4) + "x" if counted else "—",
                         fmt(self.args.seconds / median(bare_cpu), 0) + "x",
                         f"≤ {FLOOR_TARGET:.2f}x: {verdict(ratio <= FLOOR_TARGET)}"])
            if kind == "mp3":
                self.mp3_rtf = self.args.seconds / median(bare_cpu)
            log(f"  {kind}: bare {median(bare_cpu):.3f} s, module {median(module_cpu):.3f} s, {ratio:.3f}x")
        counted_text = (
            f" \"user-space instructions\" counts the instructions of the two loops alone under callgrind "
            f"({self.args.instructions:g} s of programme; independent of the machine's load; no kernel time)."
            if instructions else "")
        self.add_section(
            f"1. Encoder floor: {self.args.seconds:g} s of stereo PCM, as fast as possible",
            "Module: `ventrix-bench floor`, a udp stream (plain payloads) to a closed local port, one frame "
            "per PushAudio, only the push loop timed. Bare: `bare-encode`, the same encoder, options, "
            "sample-format converter and frame size through libavcodec, no muxer, no network. CPU = user + "
            "system time of the process during the loop; \"module sys\" is the system part (socket sends); "
            "\"best of\" is the ratio of the smallest CPU times, which a busy machine inflates least."
            + counted_text,
            ["kind", "frame", "bare CPU s", "module CPU s", "module sys s", "module / bare",
             f"best of {self.args.reps}", "user-space instructions", "encoder real-time factor", "target"],
            rows)

    def callgrind(self, jobs):
        """Runs every job {key: (callgrind options, command)} under callgrind at once; answers
        {key: instruction count or None}."""
        running = {}
        for n, (key, (options, cmd)) in enumerate(jobs.items()):
            out = os.path.join(self.work, f"callgrind-{n}.out")
            full = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + options + cmd
            running[key] = (subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL), out)
        counts = {}
        for key, (proc, out) in running.items():
            try:
                proc.wait(timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            counts[key] = callgrind_total(out) if proc.returncode == 0 else None
        return counts

    def floor_command(self, side, kind, seconds):
        if side == "bare":
            return [self.bare, "--kind", kind, "--seconds", str(seconds)]
        return [self.tool, "floor", "--kind", kind, "--seconds", str(seconds)]

    def floor_instructions(self, kinds):
        """Module / bare instruction counts of the loops under callgrind, all runs at once."""
        if self.args.instructions <= 0:
            return {}
        if not shutil.which("valgrind"):
            self.notes.append("valgrind is not installed: no instruction counts")
            return {}
        log("  counting instructions under callgrind ...")
        loops = {"module": "*PushAll*", "bare": "*EncodeAll*"}
        jobs = {(kind, side): ([f"--toggle-collect={loop}", "--collect-atstart=no"],
                               self.floor_command(side, kind, self.args.instructions))
                for kind in kinds for side, loop in loops.items()}
        counts = self.callgrind(jobs)
        ratios = {}
        for kind in kinds:
            m, b = counts.get((kind, "module")), counts.get((kind, "bare"))
            if m and b:
                ratios[kind] = m / b
            else:
                self.notes.append(f"floor {kind}: no instruction count")
        return ratios

    # 2. Against the ffmpeg command line
    def ffmpeg_rows(self):
        rows = [
            ("UDP MPEG-TS", "udp_mpegts", "mp3"),
            ("UDP MPEG-TS", "udp_mpegts", "aac"),
            ("UDP MPEG-TS", "udp_mpegts", "opus"),
            ("RTP", "rtp", "mp3"),
            ("HLS to a folder", "hls_file", "mp3"),
            ("HLS to a folder", "hls_file", "aac"),
            ("Icecast (local icecast2)", "icecast20", "mp3"),
        ]
        return rows

    def module_has(self, protocol):
        m = run_measured([self.tool, "probe", "--protocol", protocol], timeout=60)
        if m.rc not in (0, NOT_BUILT):
            raise RuntimeError(f"probe {protocol} exited {m.rc}: {m.err.strip()}")
        return m.rc == 0

    @staticmethod
    def mux_rate(bitrate):
        # As the module computes it for a lossy kind.
        pps = (4.0 + -(-bitrate // 1424) + 1.0 + 1.0) * 1.05
        return int(1504.0 * pps)

    def ffmpeg_encoder(self, kind):
        if kind == "mp3":
            return ["-c:a", "libmp3lame", "-b:a", "128k", "-compression_level", "2", "-reservoir", "1",
                    "-joint_stereo", "0"]
        if kind == "opus":
            return ["-c:a", "libopus", "-b:a", "128k"]
        # Debian's ffmpeg has no libfdk_aac: its native encoder stands in.
        return ["-c:a", "aac", "-profile:a", "aac_low", "-b:a", "128k"]

    def ffmpeg_command(self, protocol, kind, wav, target):
        cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", wav]
        cmd += self.ffmpeg_encoder(kind)
        service = ["-metadata", "service_name=TALVEX Relay.WQ", "-metadata", "service_provider=TALVEX",
                   "-mpegts_service_type", "advanced_codec_digital_radio"]
        if protocol == "udp_mpegts":
            cmd += ["-f", "mpegts"] + service + [
                "-pat_period", "0.5", "-sdt_period", "1", "-pcr_period", "10",
                "-muxrate", str(self.mux_rate(KIND_BITRATE[kind])), "-max_delay", "2000000",
                f"udp://127.0.0.1:{target}?pkt_size=188"]
        elif protocol == "rtp":
            cmd += ["-f", "rtp", f"rtp://127.0.0.1:{target}"]
        elif protocol == "hls_file":
            cmd += ["-f", "hls"] + service + [
                "-hls_time", "6.4", "-hls_list_size", "5", "-hls_segment_type", "mpegts",
                "-hls_flags", "delete_segments+discont_start+temp_file", "-strftime", "1",
                "-max_delay", "12800000",
                "-hls_segment_filename", os.path.join(target, "bench-%Y%m%d-%H%M%S.ts"),
                os.path.join(target, "bench.m3u8")]
        elif protocol == "icecast20":
            port, mount = target
            cmd += ["-f", "mp3", "-write_xing", "0", "-content_type", "audio/mpeg",
                    f"icecast://source:benchpass@127.0.0.1:{port}{mount}"]
        return cmd

    def module_command(self, protocol, kind, wav, target):
        cmd = [self.tool, "deliver", "--protocol", protocol, "--kind", kind, "--wav", wav]
        if protocol in ("udp_mpegts", "rtp"):
            cmd += ["--host", "127.0.0.1", "--port", str(target)]
        elif protocol == "hls_file":
            cmd += ["--host", target, "--mount", "bench"]
        elif protocol == "icecast20":
            port, mount = target
            cmd += ["--host", "127.0.0.1", "--port", str(port), "--mount", mount, "--user", "source",
                    "--password", "benchpass"]
        return cmd

    def target_for(self, protocol, side, rep, icecast):
        if protocol in ("udp_mpegts", "rtp"):
            return closed_udp_port()
        if protocol == "hls_file":
            folder = os.path.join(self.work, f"hls-{side}-{rep}")
            os.makedirs(folder, exist_ok=True)
            return folder
        return (icecast.port, f"/bench-{side}-{rep}")

    def write_wavs(self, seconds, tag):
        wavs = {}
        for rate in sorted(set(KIND_RATE.values())):
            wavs[rate] = os.path.join(self.work, f"programme-{tag}-{rate}.wav")
            self.check(run_measured([self.tool, "wav", "--out", wavs[rate], "--rate", str(rate),
                                     "--seconds", str(seconds)]), "wav")
        return wavs

    def delivery_instructions(self, rows, built, icecast):
        """Module / ffmpeg instruction counts of whole processes under callgrind, all at once."""
        if self.args.instructions <= 0 or not shutil.which("valgrind"):
            return {}
        log("  counting instructions under callgrind ...")
        # Two lengths give each side's fixed cost (start-up) and cost per second, so the
        # count can be carried to the full length without running it under callgrind.
        lengths = (self.args.instructions / 2, self.args.instructions)
        jobs = {}
        for n, seconds in enumerate(lengths):
            wavs = self.write_wavs(seconds, f"short{n}")
            for label, protocol, kind in rows:
                if not built[protocol] or (protocol == "icecast20" and not icecast):
                    continue
                for side in ("ffmpeg", "module"):
                    make = self.ffmpeg_command if side == "ffmpeg" else self.module_command
                    target = self.target_for(protocol, side, f"callgrind{n}", icecast)
                    jobs[(label, kind, side, n)] = ([], make(protocol, kind, wavs[KIND_RATE[kind]], target))
        counts = self.callgrind(jobs)

        def at_full_length(label, kind, side):
            short, long_ = counts.get((label, kind, side, 0)), counts.get((label, kind, side, 1))
            if not short or not long_:
                return None
            per_second = (long_ - short) / (lengths[1] - lengths[0])
            return long_ + per_second * (self.args.seconds - lengths[1])

        ratios = {}
        for label, protocol, kind in rows:
            m, f = at_full_length(label, kind, "module"), at_full_length(label, kind, "ffmpeg")
            if m and f:
                ratios[(label, kind)] = m / f
        return ratios

    def against_ffmpeg(self):
        log("against the ffmpeg command line ...")
        wavs = self.write_wavs(self.args.seconds, "full")
        table = self.ffmpeg_rows()
        built = {protocol: self.module_has(protocol) for _, protocol, _ in table}
        icecast = None
        if any(protocol == "icecast20" for _, protocol, _ in table):
            icecast = Icecast(self.work)
            if not icecast.start():
                self.notes.append(f"icecast2 did not start: {icecast.error}")
                icecast = None
        rows = []
        try:
            instructions = self.delivery_instructions(table, built, icecast)
            for label, protocol, kind in table:
                wav = wavs[KIND_RATE[kind]]
                if protocol == "icecast20" and not icecast:
                    rows.append([label, kind, "—", "—"] + ["n/a (no icecast2)"] + ["—"] * 7)
                    continue
                ff_cpu, ff_rss, mo_cpu, mo_rss, cpu_ratios, rss_ratios = [], [], [], [], [], []
                for rep in range(self.args.reps):
                    sides = ["ffmpeg", "module"] if rep % 2 == 0 else ["module", "ffmpeg"]
                    pair = {}
                    for side in sides:
                        if side == "module" and not built[protocol]:
                            continue
                        target = self.target_for(protocol, side, rep, icecast)
                        make = self.ffmpeg_command if side == "ffmpeg" else self.module_command
                        pair[side] = self.check(run_measured(make(protocol, kind, wav, target)),
                                                f"{side} {label} {kind}")
                    ff_cpu.append(pair["ffmpeg"].cpu)
                    ff_rss.append(pair["ffmpeg"].maxrss)
                    if built[protocol]:
                        mo_cpu.append(pair["module"].cpu)
                        mo_rss.append(pair["module"].maxrss)
                        cpu_ratios.append(pair["module"].cpu / pair["ffmpeg"].cpu)
                        rss_ratios.append(pair["module"].maxrss / pair["ffmpeg"].maxrss)
                encoder = f"{kind} 128k ({ENCODER_NOTE[kind]})"
                if not built[protocol]:
                    rows.append([label, encoder, fmt(median(ff_cpu), 3), fmt(median(ff_rss) / MIB, 1)] +
                                ["n/a (not built)"] * 6 + ["—", "—"])
                    log(f"  {label} {kind}: module n/a (not built), ffmpeg {median(ff_cpu):.3f} s")
                    continue
                cr, rr = median(cpu_ratios), median(rss_ratios)
                counted = instructions.get((label, kind))
                rows.append([label, encoder, fmt(median(ff_cpu), 3), fmt(median(ff_rss) / MIB, 1),
                             fmt(median(mo_cpu), 3), fmt(median(mo_rss) / MIB, 1),
                             fmt(cr, 3) + "x", fmt(min(mo_cpu) / min(ff_cpu), 3) + "x",
                             fmt(counted, 3) + "x" if counted else "—", fmt(rr, 3) + "x",
                             f"< {FFMPEG_CPU_TARGET}x: {verdict(cr < FFMPEG_CPU_TARGET)}",
                             f"≤ {FFMPEG_RSS_TARGET}x: {verdict(rr <= FFMPEG_RSS_TARGET)}"])
                log(f"  {label} {kind}: CPU {cr:.3f}x, peak RSS {rr:.3f}x")
        finally:
            if icecast:
                icecast.stop()
        counted_text = (
            f" \"user-space instructions\" counts whole processes under callgrind on "
            f"{self.args.instructions / 2:g} s and {self.args.instructions:g} s files and carries the counts to "
            f"{self.args.seconds:g} s (start-up once, the rest per second; kernel time not counted)."
            if self.args.instructions > 0 else "")
        self.add_section(
            f"2. Against the ffmpeg command line: the same {self.args.seconds:g} s WAV file (16-bit stereo, "
            "44.1 kHz; 48 kHz for Opus), encoded and delivered as fast as possible",
            "Module: `ventrix-bench deliver`, a host that reads the file block by block and pushes it. ffmpeg: "
            "Debian's ffmpeg " + ffmpeg_version() + " with the same encoder options and the muxer options "
            "the module sets where ffmpeg has them (MPEG-TS periods, mux rate and max delay; HLS segment "
            "time, list size, strftime names, delete_segments, discont_start, temp_file). CPU = user + "
            "system time and peak RSS of the whole process (wait4). UDP and RTP go to a closed local port. "
            "AAC rows are not the same encoder: Debian's ffmpeg has no libfdk_aac, so its native aac "
            "encoder stands in." + counted_text,
            ["destination", "encoder", "ffmpeg CPU s", "ffmpeg peak RSS MiB", "module CPU s",
             "module peak RSS MiB", "CPU module / ffmpeg", f"CPU best of {self.args.reps}",
             "user-space instructions", "RSS module / ffmpeg", "CPU target", "RSS target"],
            rows)

    # 3. Scale
    def scale_run(self, count):
        m = self.check(run_measured([self.tool, "scale", "--streams", str(count), "--seconds",
                                     str(self.args.scale_seconds), "--lag", str(self.args.lag),
                                     "--frames", str(self.args.scale_frames)]),
                       f"scale {count}")
        r = m.result()
        r["ok"] = int(r["realtime"]) == count and int(r["failed"]) == 0
        return r

    def encoder_rtf_now(self):
        """The mp3 encoder's real-time factor measured again (median of the repetitions): this
        machine's speed drifts, and the scale runs come minutes after benchmark 1."""
        seconds = 30
        cpu = []
        for _ in range(self.args.reps):
            m = self.check(run_measured(self.floor_command("bare", "mp3", seconds)), "bare mp3")
            cpu.append(float(m.result()["cpu"]))
        return seconds / median(cpu)

    def scale(self):
        log("scale ...")
        cores = os.cpu_count()
        rtf_now = self.encoder_rtf_now()
        rows = []
        passing, failing = 0, None
        per_stream_rss = None
        for count in SCALE_FIXED:
            runs = [self.scale_run(count) for _ in range(self.args.reps)]
            ok = all(r["ok"] for r in runs)
            cpu = median([float(r["cpu_per_stream"]) for r in runs])
            push = median([float(r["push_cpu_per_stream"]) for r in runs])
            rss = median([float(r["rss_per_stream"]) for r in runs])
            lag = median([float(r["maxlag"]) for r in runs])
            realtime = median([int(r["realtime"]) for r in runs])
            rows.append([str(count), fmt(cpu * 100, 2, " %"), fmt(push * 100, 2, " %"), fmt(push * rtf_now, 2) + "x",
                         fmt(rss / MIB, 2),
                         f"{realtime:g} / {count}", fmt(lag, 3), "yes" if ok else "no"])
            log(f"  N={count}: {cpu * 100:.2f} % of a core per stream, {rss / MIB:.2f} MiB, real time {ok}")
            per_stream_rss = rss
            if ok:
                passing = max(passing, count)
            elif failing is None or count < failing:
                failing = count
        search_load = LoadMeter()
        largest = self.search_largest(passing, failing, per_stream_rss)
        others = search_load.others()
        target = SCALE_TARGET * cores * self.mp3_rtf if self.mp3_rtf else None
        free_target = SCALE_TARGET * max(cores - others, 0) * rtf_now
        summary = [["largest real-time N", str(largest[0]) + largest[1]],
                   ["cores", str(cores)],
                   ["mp3 encoder real-time factor (benchmark 1)", fmt(self.mp3_rtf, 1) + "x"],
                   ["target: ≥ 90 % of cores × real-time factor",
                    ("≥ " + fmt(target, 0) + ": " + verdict(largest[0] >= target)) if target else "—"],
                   ["for comparison: the real-time factor again just before the scale runs",
                    fmt(rtf_now, 1) + "x"],
                   ["for comparison: cores other processes kept busy during the search", fmt(others, 1)],
                   ["for comparison: 90 % of the cores they left × that factor",
                    "≥ " + fmt(free_target, 0) + ": " + verdict(largest[0] >= free_target)]]
        self.add_section(
            f"3. Scale: N concurrent real-time mp3 128k streams to udp in one process, "
            f"{self.args.scale_seconds:g} s per run",
            f"`ventrix-bench scale`: one worker thread per core serves the streams, the next free worker "
            f"taking the block that fell due first; a block "
            f"({self.args.scale_frames} frame{'s' if self.args.scale_frames > 1 else ''} of 1152 samples) is "
            f"due when the wall clock reaches its audio time. A stream is in real time when none of its "
            f"blocks is pushed more than {self.args.lag:g} s after it was due. CPU per stream is the "
            f"process's CPU time per second of audio pushed (100 % = one core; a stream in real time "
            f"pushes one second each second), \"in PushAudio\" the part spent "
            f"inside PushAudio calls (thread CPU time), and \"× encoder\" compares that part with the bare "
            f"encoder's own cost for the same audio ({rtf_now:.1f}x real time, measured just before); "
            f"RSS per stream is the growth of the resident set from before the streams were made to the end "
            f"of the run, over N.",
            ["N", "CPU per stream", "in PushAudio", "× encoder", "RSS per stream MiB", "streams in real time", "worst lag s",
             "all in real time"], rows)
        self.add_section("Scale: largest N in real time", "Searched upward from the fixed N: doubling "
                         "until a run misses real time, then halving the interval down to 5 %.",
                         ["", ""], summary, load=False)

    def search_largest(self, passing, failing, per_stream_rss):
        limit = self.args.scale_max
        if per_stream_rss:
            # Leave half the free memory to the rest of the machine.
            limit = min(limit, int(available_memory() * 0.5 / max(per_stream_rss, 1)))
        deadline = time.monotonic() + self.args.scale_budget
        note = ""
        lo, hi = passing, failing
        if hi is not None and hi <= lo:
            # A smaller N missed while a larger one kept up: the machine was busier then.
            self.notes.append(f"scale: {hi} streams missed real time once while {lo} kept up")
            hi = None
        while hi is None:
            if lo >= limit:
                return lo, f" (the cap of {limit} streams was reached)"
            trial = min(max(lo * 2, 1), limit)
            log(f"  search N={trial} ...")
            if self.scale_run(trial)["ok"]:
                lo = trial
            else:
                hi = trial
            if time.monotonic() > deadline:
                return lo, " (search stopped by its time budget)"
        while hi - lo > max(1, lo // 20):
            if time.monotonic() > deadline:
                note = f" (search stopped by its time budget; {hi} failed)"
                break
            trial = (lo + hi) // 2
            log(f"  search N={trial} ...")
            if self.scale_run(trial)["ok"]:
                lo = trial
            else:
                hi = trial
        if not note:
            note = f" ({hi} streams missed real time)"
        return lo, note

    # Idle prepared stream
    def idle(self):
        log("idle prepared stream ...")
        runs = [self.check(run_measured([self.tool, "idle", "--streams", "20"]), "idle").result()
                for _ in range(self.args.reps)]
        each = median([float(r["each"]) for r in runs]) / MIB
        first = median([float(r["first"]) for r in runs]) / MIB
        self.add_section(
            "Idle prepared stream (mp3 128k, udp; CreateStream, SetEncoder, ApplySettings, not connected)",
            "`ventrix-bench idle`: resident-set growth of preparing one stream. The first stream of a "
            "process also maps the encoder's code and the allocator's first pools; each further stream "
            "is the mean over 20.",
            ["", "RSS MiB", "target"],
            [["each further stream", fmt(each, 2), f"< {IDLE_TARGET_MIB:g} MiB: {verdict(each < IDLE_TARGET_MIB)}"],
             ["the first stream of a process", fmt(first, 2), "—"]])

    def markdown(self, started, duration):
        lines = ["# Benchmark results", "",
                 f"Run {started:%Y-%m-%d %H:%M} for {duration / 60:.1f} min on {os.cpu_count()} cores "
                 f"({cpu_model()}), load average at the start {load_average()}; "
                 f"{self.args.reps} repetitions, medians; module commit {git_commit()}.", ""]
        for title, text, header, rows in self.sections:
            lines += [f"## {title}", "", text, ""]
            lines.append("| " + " | ".join(header) + " |")
            lines.append("|" + "|".join(["---"] * len(header)) + "|")
            for row in rows:
                lines.append("| " + " | ".join(str(c) for c in row) + " |")
            lines.append("")
        if self.notes:
            lines += ["## Notes", ""] + [f"- {n}" for n in self.notes] + [""]
        return "\n".join(lines)


class Icecast:
    """A local icecast2 from a temporary configuration, run as its own user, stopped by its pid."""

    def __init__(self, work):
        self.dir = os.path.join(work, "icecast")
        self.port = free_tcp_port()
        self.proc = None
        self.error = ""

    def start(self):
        if not shutil.which("icecast2"):
            self.error = "icecast2 is not installed"
            return False
        os.makedirs(os.path.join(self.dir, "log"), exist_ok=True)
        os.chmod(self.dir, 0o755)
        os.chmod(os.path.dirname(self.dir), 0o755)
        config = os.path.join(self.dir, "icecast.xml")
        owner = ""
        if os.geteuid() == 0:
            # icecast2 refuses to run as root; it drops to its own user.
            shutil.chown(os.path.join(self.dir, "log"), "icecast2", "icecast")
            owner = "<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
        with open(config, "w") as f:
            f.write(f"""<icecast>
  <limits><clients>10</clients><sources>20</sources><queue-size>524288</queue-size>
    <source-timeout>10</source-timeout><burst-size>65535</burst-size></limits>
  <authentication><source-password>benchpass</source-password>
    <admin-user>admin</admin-user><admin-password>benchadmin</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{self.port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>1</fileserve>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>{self.dir}/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot>{owner}</security>
</icecast>
""")
        self.proc = subprocess.Popen(["icecast2", "-c", config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(100):
            if self.proc.poll() is not None:
                self.error = self.proc.stderr.read().decode(errors="replace").strip()
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return True
            except OSError:
                time.sleep(0.05)
        self.error = "no answer on its port"
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class LoadMeter:
    """How many cores other processes kept busy while a section ran: the machine's busy time
    from /proc/stat less the CPU time of this script's children."""

    def __init__(self):
        self.busy0, self.own0, self.wall0 = machine_busy_seconds(), own_children_seconds(), time.monotonic()

    def others(self):
        wall = time.monotonic() - self.wall0
        busy = machine_busy_seconds() - self.busy0
        own = own_children_seconds() - self.own0
        return max(0.0, (busy - own) / wall) if wall > 0 else 0.0


def machine_busy_seconds():
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle, iowait
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def own_children_seconds():
    t = os.times()
    return t.children_user + t.children_system


def callgrind_total(path):
    """The event total of a callgrind output file (its "totals:" or "summary:" line)."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(("totals:", "summary:")):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def available_memory():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 8 * 1024 * MIB


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def load_average():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def git_commit():
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        out = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
        dirty = subprocess.run(["git", "-C", here, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return out.stdout.strip() + (" with local changes" if dirty else "")
    except OSError:
        return "unknown"


def ffmpeg_version():
    try:
        out = subprocess.run(["ffmpeg", "-hide_banner", "-version"], capture_output=True, text=True).stdout
        return out.split()[2] if out.startswith("ffmpeg version") else "?"
    except OSError:
        return "(missing)"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build folder with bench/ventrix-bench")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results.md"))
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=120, help="programme length of benchmarks 1 and 2")
    parser.add_argument("--scale-seconds", type=float, default=10)
    parser.add_argument("--scale-max", type=int, default=16000, help="most streams the search tries")
    parser.add_argument("--scale-budget", type=float, default=240, help="seconds the upward search may take")
    parser.add_argument("--scale-frames", type=int, default=1, help="encoder frames per push in the scale runs")
    parser.add_argument("--lag", type=float, default=0.2, help="seconds a block may be late in real time")
    parser.add_argument("--instructions", type=float, default=10,
                        help="programme seconds of the floor's callgrind instruction count; 0 skips it")
    parser.add_argument("--only", default="floor,ffmpeg,scale,idle")
    args = parser.parse_args()
    if args.reps < 1:
        parser.error("--reps must be at least 1")

    started = datetime.datetime.now()
    t0 = time.monotonic()
    bench = Bench(args)
    parts = args.only.split(",")
    try:
        if "floor" in parts:
            bench.floor()
        elif "scale" in parts:
            bench.floor(["mp3"])  # the scale target needs the encoder's real-time factor
        if "ffmpeg" in parts:
            bench.against_ffmpeg()
        if "scale" in parts:
            bench.scale()
        if "idle" in parts:
            bench.idle()
    finally:
        bench.close()
    text = bench.markdown(started, time.monotonic() - t0)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)
    log(f"written to {args.out}")


if __name__ == "__main__":
    main()
