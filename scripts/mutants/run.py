#!/usr/bin/env python3
"""Broken-host harness: builds the host stack once in a scratch tree, then breaks it one small
fault at a time (mutants.txt) and shows which broken hosts the simulated device and the quick test
suite catch. A developer tool, not part of CI; see README.md.

For each mutant, in turn, in ONE scratch copy of the committed tree with ONE build directory:
apply the edit, rebuild (only the changed file recompiles; shared libraries do not relink their
users), run (a) the demo under strict `zel-sim run` (the plain call "graph" with its expected
output, then the streaming call "stream" with its own) and (b) `ctest -LE install`, then put the
file back.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MUTANTS = Path(__file__).resolve().parent / "mutants.txt"


@dataclasses.dataclass
class Mutant:
    name: str
    file: str = ""
    why: str = ""
    old: list[str] = dataclasses.field(default_factory=list)
    new: list[str] = dataclasses.field(default_factory=list)

    def old_text(self) -> str:
        return "\n".join(self.old)

    def new_text(self) -> str:
        return "\n".join(self.new)


def parse_mutants(path: Path) -> list[Mutant]:
    mutants: list[Mutant] = []
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        where = f"{path.name}:{number}"
        if raw.startswith("#") or not raw.strip():
            continue
        if raw.startswith("[") and raw.endswith("]"):
            mutants.append(Mutant(raw[1:-1]))
            continue
        if not mutants:
            sys.exit(f"{where}: text before the first [name]")
        current = mutants[-1]
        if raw.startswith("file: "):
            current.file = raw[len("file: "):]
        elif raw.startswith("why: "):
            current.why = raw[len("why: "):]
        elif raw[0] in "-+" and (len(raw) == 1 or raw[1] == " "):
            (current.old if raw[0] == "-" else current.new).append(raw[2:])
        else:
            sys.exit(f"{where}: not understood: {raw!r}")
    names = [m.name for m in mutants]
    for m in mutants:
        if not m.file or not m.why or not m.old:
            sys.exit(f"{path.name}: mutant {m.name} needs file:, why: and '-' lines")
        if names.count(m.name) != 1:
            sys.exit(f"{path.name}: mutant name {m.name} is used twice")
    return mutants


def apply(tree: Path, mutant: Mutant) -> str:
    """Applies `mutant` in `tree`; returns the file's original text."""
    path = tree / mutant.file
    original = path.read_text()
    found = original.count(mutant.old_text())
    if found != 1:
        raise ValueError(f"{mutant.name}: its text occurs {found} times in {mutant.file}, not once")
    path.write_text(original.replace(mutant.old_text(), mutant.new_text(), 1))
    return original


def run(command: list[str], log: Path, timeout: float, env: dict[str, str] | None = None,
        cwd: Path | None = None) -> tuple[int | None, float]:
    """Runs `command` with its output in `log`; returns (exit code or None on timeout, seconds)."""
    started = time.monotonic()
    with log.open("w") as out:
        out.write("$ " + " ".join(command) + "\n")
        out.flush()
        try:
            # A session of its own, so that a timeout ends the whole process group.
            process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                       start_new_session=True)
            code: int | None = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.wait()
            out.write(f"\n(timed out after {timeout:.0f} s)\n")
            code = None
    return code, time.monotonic() - started


class Scratch:
    def __init__(self, directory: Path, jobs: int, timeout: float, revision: str = "HEAD"):
        self.dir = directory
        self.src = directory / "src"
        # The build sits inside the tree as in a developer's checkout, so that the compiler sees the
        # same relative paths and a shared ccache serves the scratch build from other builds.
        self.build = self.src / "build"
        self.logs = directory / "logs"
        self.jobs = jobs
        self.timeout = timeout
        self.revision = revision
        self.simulator_only = False
        self.demo_env: dict[str, str] = {}

    def prepare(self) -> None:
        """A copy of the committed tree (kept when it is already of this commit), configured once."""
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", self.revision], check=True,
                                capture_output=True, text=True).stdout.strip()
        marker = self.dir / "commit"
        if not marker.exists() or marker.read_text().strip() != commit:
            shutil.rmtree(self.src, ignore_errors=True)  # with its build directory
            self.src.mkdir(parents=True)
            archive = subprocess.Popen(["git", "-C", str(ROOT), "archive", "--format=tar", commit],
                                       stdout=subprocess.PIPE)
            subprocess.run(["tar", "-x", "-C", str(self.src)], stdin=archive.stdout, check=True)
            if archive.wait() != 0:
                sys.exit("git archive failed")
            marker.write_text(commit + "\n")
        self.logs.mkdir(parents=True, exist_ok=True)
        if not (self.build / "build.ninja").exists():
            env = dict(os.environ)
            if shutil.which("ccache"):
                env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
                env.setdefault("CMAKE_C_COMPILER_LAUNCHER", "ccache")
            code, _ = run(["cmake", "-S", str(self.src), "-B", str(self.build), "-G", "Ninja",
                           "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DZEL_BENCH=OFF",
                           "-DCMAKE_LINK_DEPENDS_NO_SHARED=ON"],
                          self.logs / "configure.log", 600, env=env)
            if code != 0:
                sys.exit(f"configuring the scratch build failed; see {self.logs / 'configure.log'}")
        print(f"scratch tree {self.src} at {commit[:12]}, build {self.build}", flush=True)

    def compile(self, log: Path) -> bool:
        code, _ = run(["cmake", "--build", str(self.build), "-j", str(self.jobs)], log, 3600)
        return code == 0

    def make_demo(self) -> None:
        demo = self.dir / "demo"
        shutil.rmtree(demo, ignore_errors=True)
        made = subprocess.run([str(self.build / "bin" / "zel-sim"), "demo", str(demo)], check=True,
                              capture_output=True, text=True).stdout
        for line in made.splitlines():
            key, _, value = line.removeprefix("export ").partition("=")
            self.demo_env[key] = value.strip("'")
        self.demo = demo

    def simulator_catches(self, log_prefix: Path) -> tuple[bool, str]:
        """Runs the demo's two calls under strict `zel-sim run`; a failed run is a catch."""
        graph = dict(os.environ, **self.demo_env)
        stream = dict(graph, ZEL_SMOKE_CALL="stream", ZEL_SMOKE_INPUT=str(self.demo / "stream.input"),
                      ZEL_SMOKE_EXPECTED=str(self.demo / "stream.expected"))
        command = [str(self.build / "bin" / "zel-sim"), "run", "--",
                   str(self.build / "bin" / "hardware_smoke"), "--include-ignored"]
        for call, env in (("graph", graph), ("stream", stream)):
            log = log_prefix.with_name(log_prefix.name + f".sim-{call}.log")
            code, _ = run(command, log, self.timeout, env=env)
            if code is None:
                return True, f"{call}: hung"
            if code != 0:
                named = "zel-sim: protocol:" in log.read_text(errors="replace")
                return True, f"{call}: " + ("violation or leak" if code == 3 else f"exit {code}") + (
                    ", protocol line" if named and code != 3 else "")
        return False, ""

    def suite_catches(self, log: Path) -> tuple[bool, str]:
        if self.simulator_only:
            return False, "not run"
        code, _ = run(["ctest", "--test-dir", str(self.build), "-LE", "install", "-j", str(self.jobs),
                       "--timeout", str(int(self.timeout))], log, self.timeout * 20)
        if code == 0:
            return False, ""
        if code is None:
            return True, "hung"
        # ctest lists them after "The following tests FAILED:" as "  7 - NAME (Failed)".
        text = log.read_text()
        listed = text.split("The following tests FAILED:", 1)[-1] if "tests FAILED" in text else ""
        names = [line.split(" - ", 1)[1].split(" (")[0] for line in listed.splitlines() if " - " in line]
        if not names:
            return True, f"ctest exit {code}"
        return True, ", ".join(names[:3]) + (f" and {len(names) - 3} more" if len(names) > 3 else "")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scratch", type=Path, default=ROOT / "build-mutants",
                        help="scratch directory for the tree copy, build and logs (default build-mutants "
                             "in the repository, which git ignores)")
    parser.add_argument("--jobs", type=int, default=2, help="build and test parallelism (default 2)")
    parser.add_argument("--timeout", type=float, default=120,
                        help="seconds before a demo run or a single test counts as hung (default 120)")
    parser.add_argument("--check", action="store_true",
                        help="only check that every mutant applies to the committed tree; build nothing")
    parser.add_argument("--commit", default="HEAD",
                        help="the commit whose tree is broken (default HEAD), e.g. to compare with an earlier one")
    parser.add_argument("--simulator-only", action="store_true",
                        help="only the demo runs under the simulator; the suite is not run (much quicker)")
    parser.add_argument("names", nargs="*", help="run only these mutants")
    args = parser.parse_args()

    mutants = parse_mutants(MUTANTS)
    unknown = set(args.names) - {m.name for m in mutants}
    if unknown:
        print(f"unknown mutants: {' '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    if args.names:
        mutants = [m for m in mutants if m.name in args.names]

    scratch = Scratch(args.scratch.resolve(), args.jobs, args.timeout, args.commit)
    scratch.simulator_only = args.simulator_only
    scratch.prepare()
    if args.check:
        bad = 0
        for mutant in mutants:
            try:
                original = apply(scratch.src, mutant)
                (scratch.src / mutant.file).write_text(original)
                print(f"applies  {mutant.name}")
            except ValueError as error:
                print(f"BROKEN   {error}")
                bad += 1
        return 1 if bad else 0

    print("baseline: building the unbroken host", flush=True)
    if not scratch.compile(scratch.logs / "baseline.build.log"):
        print(f"the unbroken tree does not build; see {scratch.logs / 'baseline.build.log'}", file=sys.stderr)
        return 2
    scratch.make_demo()
    sim_caught, why = scratch.simulator_catches(scratch.logs / "baseline")
    suite_caught, suite_why = scratch.suite_catches(scratch.logs / "baseline.suite.log")
    if sim_caught or suite_caught:
        print(f"the unbroken host does not pass: {why or suite_why}; see {scratch.logs}", file=sys.stderr)
        return 2

    rows: list[tuple[str, str, str, str]] = []
    for number, mutant in enumerate(mutants, 1):
        started = time.monotonic()
        prefix = scratch.logs / mutant.name
        try:
            original = apply(scratch.src, mutant)
        except ValueError as error:
            rows.append((mutant.name, "does not apply", "does not apply", str(error)))
            print(f"[{number}/{len(mutants)}] {mutant.name}: does not apply", flush=True)
            continue
        try:
            if not scratch.compile(prefix.with_name(prefix.name + ".build.log")):
                rows.append((mutant.name, "does not build", "does not build", mutant.why))
            else:
                sim = scratch.simulator_catches(prefix)
                suite = scratch.suite_catches(prefix.with_name(prefix.name + ".suite.log"))
                rows.append((mutant.name,
                             "caught (" + sim[1] + ")" if sim[0] else "ESCAPED",
                             "not run" if args.simulator_only else
                             "caught (" + suite[1] + ")" if suite[0] else "ESCAPED", mutant.why))
        finally:
            (scratch.src / mutant.file).write_text(original)
        print(f"[{number}/{len(mutants)}] {mutant.name}: simulator {rows[-1][1]}; suite {rows[-1][2]} "
              f"({time.monotonic() - started:.0f} s)", flush=True)
    # Leave the scratch build as the unbroken tree, ready for the next run.
    scratch.compile(scratch.logs / "restore.build.log")

    counted = [r for r in rows if r[1].startswith(("caught", "ESCAPED"))]
    lines = ["| mutant | caught by simulator | caught by suite | fault |", "|---|---|---|---|"]
    lines += [f"| {name} | {sim} | {suite} | {why} |" for name, sim, suite, why in rows]
    if counted:
        sim_rate = 100 * sum(r[1].startswith("caught") for r in counted) / len(counted)
        suite_rate = 100 * sum(r[2].startswith("caught") for r in counted) / len(counted)
        either = 100 * sum(r[1].startswith("caught") or r[2].startswith("caught") for r in counted) / len(counted)
        if args.simulator_only:
            lines += ["", f"{len(counted)} mutants run: simulator caught {sim_rate:.0f} % (suite not run)"]
        else:
            lines += ["", f"{len(counted)} mutants run: simulator caught {sim_rate:.0f} %, suite caught "
                          f"{suite_rate:.0f} %, either {either:.0f} %"]
    table = "\n".join(lines)
    (scratch.dir / "results.md").write_text(table + "\n")
    print(table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
