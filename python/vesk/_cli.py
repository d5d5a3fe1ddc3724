"""python -m vesk pack | unpack | info | preview: the pack job from the command line.

Every failure is one line on standard error, "vesk CMD: why", with exit
status 2; an interrupt (Ctrl-C or SIGTERM) is one line too, with status 130
(143 for SIGTERM), after the job's partial output has been removed. Output
into a pipe that closes early (``| head``) ends the command quietly, with
status 141 as a Unix tool killed by SIGPIPE.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any, NoReturn

from vesk import pack, sources
from vesk.codecs import FrameCodec
from vesk.pack._cluster import WORKER_ENV, trimmed_workers
from vesk.pack._inprocess import TASK_TIMEOUT
from vesk.pack._plan import ALONE_BELOW, DEFAULT_CODEC, codec_classes, make_codec
from vesk.pack._read import info_text, leftover_notes
from vesk.pack._stop import Interrupted
from vesk.pack._store import discard
from vesk.sources import Option
from vesk.sources._source import positive_int

# Codec settings the pack job sets itself: its frames always have a channel axis.
FIXED_FIELDS = frozenset({"channels_last"})
WORKER_NOTE = (
    "note: the workers run with MALLOC_TRIM_THRESHOLD_ set, which slows the codec; start them with "
)


# What the command line says of some codec settings beyond their name.
FIELD_HELP = {
    "quality": "0 (smallest) to 15; qualities 10 to 15 give the same frames",
}


def command_started() -> float:
    """The ``time.perf_counter()`` at which this process started (from
    /proc/self/stat), or now where that cannot be read."""
    now = time.perf_counter()
    try:
        with open("/proc/self/stat") as f:
            ticks = int(f.read().rsplit(")", 1)[1].split()[19])
        age = time.clock_gettime(time.CLOCK_BOOTTIME) - ticks / os.sysconf("SC_CLK_TCK")
    except OSError, ValueError, IndexError:
        return now
    return now - min(max(age, 0.0), 3600.0)


class Parser(argparse.ArgumentParser):
    """Usage errors as one line, "vesk CMD: ...", and exit status 2."""

    command = ""

    def error(self, message: str) -> NoReturn:
        name = f"vesk {self.command}" if self.command else "vesk"
        print(f"{name}: {message} (see {self.prog} --help)", file=sys.stderr)
        sys.exit(2)


def typed(parse: Callable[[str], Any]) -> Callable[[str], Any]:
    """`parse` as an argparse type: its ValueError's message names the argument."""

    def convert(text: str) -> Any:
        try:
            return parse(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None

    convert.__name__ = parse.__name__
    return convert


positive = typed(positive_int)


def number_or_text(text: str) -> int | bool | str:
    """A codec setting's value: an integer when it reads as one, true or false
    as such, else the text."""
    if text.lower() in ("true", "false"):
        return text.lower() == "true"
    try:
        return int(text)
    except ValueError:
        return text


def codec_fields() -> dict[str, list[str]]:
    """Each codec setting the command line offers, and the codecs that have it."""
    out: dict[str, list[str]] = {}
    for name, cls in codec_classes().items():
        for f in cls.fields:
            if f not in FIXED_FIELDS:
                out.setdefault(f, []).append(name)
    return out


def option(field: str) -> str:
    return "--" + field.replace("_", "-")


def source_options() -> dict[str, tuple[Option, list[str]]]:
    """Each source option the command line offers, and the sources that take it
    (a name two sources take means one thing to both)."""
    out: dict[str, tuple[Option, list[str]]] = {}
    for cls in sources.SOURCES:
        for o in cls.options:
            first, takers = out.setdefault(o.name, (o, []))
            if first.parse is not o.parse:
                raise TypeError(
                    f"the {cls.name} and {takers[0]} sources read {option(o.name)} apart"
                )
            takers.append(cls.name)
    return out


def parser() -> Parser:
    p = Parser(prog="python -m vesk", description=__doc__)
    sub = p.add_subparsers(dest="command", required=True)
    add_pack(sub)

    up = sub.add_parser("unpack", help="write every frame of a store as a PNG")
    up.command = "unpack"
    up.add_argument("store")
    up.add_argument("folder")
    up.add_argument(
        "--overwrite",
        action="store_true",
        help="replace FOLDER when it exists (only a folder of frame_NNNNN.png files)",
    )
    up.add_argument(
        "--workers",
        type=positive,
        metavar="N",
        help="processes that decode and write frames, 1 or more (default: one per core)",
    )

    inf = sub.add_parser("info", help="what a store holds, without decoding it")
    inf.command = "info"
    inf.add_argument("store")
    inf.add_argument("--json", action="store_true")
    inf.add_argument(
        "--clean",
        action="store_true",
        help="remove what killed jobs left beside the store and in it "
        "(and put back a store a killed replace moved aside)",
    )

    pv = sub.add_parser("preview", help="a contact sheet of a store's frames, as a PNG")
    pv.command = "preview"
    pv.add_argument("store")
    pv.add_argument("out", help="the PNG to write")
    pv.add_argument(
        "--every",
        type=positive,
        metavar="N",
        help="draw every Nth frame from the first (default: about 24 frames in all)",
    )
    pv.add_argument(
        "--width",
        type=positive,
        default=256,
        metavar="PX",
        help="each frame's width on the sheet, in pixels (default 256)",
    )
    pv.add_argument("--overwrite", action="store_true", help="replace OUT when it is a file")
    return p


def add_pack(sub: Any) -> None:
    pk = sub.add_parser("pack", help="pack frames into a Zarr store with Dask")
    pk.command = "pack"
    pk.add_argument("source", help=", or ".join(cls.usage for cls in sources.SOURCES))
    pk.add_argument("store", help="the Zarr store to write")
    pk.add_argument(
        "--overwrite",
        action="store_true",
        help="replace STORE when it exists (only a Zarr store apart from the source)",
    )
    names = list(codec_classes())
    pk.add_argument(
        "--codec",
        choices=names,
        default=DEFAULT_CODEC,
        help=f"how frames are stored (default {DEFAULT_CODEC}: exactly)",
    )
    for f, takers in codec_fields().items():
        more = f"; {FIELD_HELP[f]}" if f in FIELD_HELP else ""
        pk.add_argument(
            option(f),
            dest=f"codec_{f}",
            type=number_or_text,
            metavar=f.upper(),
            help=f"the codec's {f.replace('_', ' ')} ({', '.join(takers)}{more})",
        )
    pk.add_argument(
        "--scale-to-8-bits",
        action="store_true",
        help="store samples of more than 8 bits scaled to 8 bits over the source's range "
        "(which the store records), for the lossy codec; the report measures the error "
        "against the source's samples",
    )
    pk.add_argument(
        "--chunk-frames", type=positive, default=8, metavar="K", help="frames per chunk (default 8)"
    )
    pk.add_argument(
        "--shard-frames",
        type=positive,
        metavar="N",
        help="write a sharded array (Zarr 3): files of N frames (a multiple of K), each "
        "holding chunks of K frames, the unit of decoding",
    )
    pk.add_argument("--zarr-format", type=int, choices=[2, 3], default=3)
    where = pk.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=positive,
        metavar="N",
        help="local worker processes; 1 packs in this process, with no cluster (default: "
        "one per core, or this process alone for a pack of less than "
        f"{ALONE_BELOW >> 20} MiB)",
    )
    where.add_argument(
        "--scheduler", metavar="ADDRESS", help="a running Dask scheduler, as tcp://host:8786"
    )
    pk.add_argument(
        "--task-timeout",
        type=typed(seconds),
        default=TASK_TIMEOUT,
        metavar="SECONDS",
        help="fail the pack when no task has finished for this long (default "
        f"{TASK_TIMEOUT:g}); workers that stop answering are dropped well before",
    )
    for name, (o, takers) in source_options().items():
        pk.add_argument(
            option(name),
            dest=f"source_{name}",
            type=typed(o.parse),
            metavar=o.metavar or name.upper(),
            help=f"{', '.join(takers)}: {o.help} (default {o.default})",
        )
    pk.add_argument("--quiet", action="store_true", help="no progress bar")


def codec_from(a: argparse.Namespace) -> FrameCodec:
    """The --codec with the settings given on the command line."""
    cls = codec_classes()[a.codec]
    given = {
        f: getattr(a, f"codec_{f}")
        for f in codec_fields()
        if getattr(a, f"codec_{f}", None) is not None
    }
    for f in given:
        if f not in cls.fields:
            own = [option(g) for g in cls.fields if g not in FIXED_FIELDS]
            raise pack.PackError(
                f"{option(f)} is not a setting of the {a.codec} codec "
                f"(its settings: {', '.join(own) or 'none'})"
            )
    return make_codec(a.codec, **given)


def source_from(a: argparse.Namespace) -> sources.Source:
    """The SOURCE with the options given on the command line."""
    cls = sources.source_for(a.source)
    given = {
        n: getattr(a, f"source_{n}")
        for n in source_options()
        if getattr(a, f"source_{n}", None) is not None
    }
    own = [o.name for o in cls.options]
    for n in given:
        if n not in own:
            raise pack.PackError(
                f"{option(n)} is not an option of the {cls.name} source "
                f"(its options: {', '.join(map(option, own)) or 'none'})"
            )
    return sources.open_source(a.source, **given)


def seconds(text: str) -> float:
    """A time in seconds, more than 0."""
    try:
        v = float(text)
    except ValueError:
        raise ValueError(f"must be a number of seconds, not {text!r}") from None
    if not v > 0:
        raise ValueError(f"must be more than 0 seconds, not {text}")
    return v


@contextlib.contextmanager
def dask_quiet() -> Iterator[None]:
    """Dask's own log lines kept from the user for the block: the job says what
    went wrong in its own words."""
    # Dask's loggers have levels of their own and share the handlers of the
    # "distributed" logger, which its import sets up: those are silenced.
    import distributed  # noqa: F401

    handlers = list(logging.getLogger("distributed").handlers)
    old = [h.level for h in handlers]
    for h in handlers:
        h.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        for h, level in zip(handlers, old, strict=True):
            h.setLevel(level)


def run_pack(a: argparse.Namespace) -> None:
    started = command_started()
    codec = codec_from(a)
    source = source_from(a)
    plan = pack.plan(
        source,
        a.store,
        codec,
        a.chunk_frames,
        a.zarr_format,
        a.overwrite,
        a.shard_frames,
        a.scale_to_8_bits,
    )
    progress = not a.quiet
    for note in leftover_notes(plan.store):
        print(note, file=sys.stderr)
    if pack.runs_alone(plan, a.workers, a.scheduler):
        report = pack.run(plan, None, progress, started, a.task_timeout)
        print(report.text())
        return
    try:
        with dask_quiet(), pack.cluster(a.workers, a.scheduler) as client:
            if a.scheduler and trimmed_workers(client):
                env = " ".join(f"{k}='{v}'" for k, v in WORKER_ENV.items())
                print(WORKER_NOTE + env, file=sys.stderr)
            report = pack.run(plan, client, progress, started, a.task_timeout)
    finally:
        # Once more after a local cluster's workers have stopped: a task still
        # running when the pack failed may have written into the partial store
        # after it was removed.
        discard(plan.partial)
    print(report.text())


def run_preview(a: argparse.Namespace) -> None:
    drawn = pack.preview(a.store, a.out, a.every, a.width, a.overwrite)
    print(f"drew {len(drawn)} frames of {a.store} into {a.out}")


def run_unpack(a: argparse.Namespace) -> None:
    n = pack.unpack(a.store, a.folder, a.overwrite, a.workers)
    print(f"wrote {n} frames to {a.folder}")


def run_info(a: argparse.Namespace) -> None:
    d = pack.info(a.store, a.clean)
    print(json.dumps(d, default=list) if a.json else info_text(d))
    if d["check"] == "damaged":
        more = f" (and {len(d['problems']) - 1} more)" if len(d["problems"]) > 1 else ""
        raise pack.PackError(f"{d['store']}: damaged: {d['problems'][0]}{more}")


COMMANDS: dict[str, Callable[[argparse.Namespace], None]] = {
    "pack": run_pack,
    "unpack": run_unpack,
    "info": run_info,
    "preview": run_preview,
}


@contextlib.contextmanager
def sigterm_interrupts() -> Iterator[None]:
    """SIGTERM raises Interrupted in the main thread for the block, so that the
    command cleans up as it does on Ctrl-C."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def interrupt(signum: int, frame: Any) -> None:
        raise Interrupted(signum)

    old = signal.signal(signal.SIGTERM, interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, old)


def one_line(e: BaseException) -> str:
    text = " ".join(str(e).split())
    if isinstance(e, ValueError | OSError | TypeError | LookupError):
        return text or type(e).__name__
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


def main(argv: list[str] | None = None) -> int:
    a = parser().parse_args(argv)
    name = f"vesk {a.command}"
    try:
        with sigterm_interrupts():
            COMMANDS[a.command](a)
            sys.stdout.flush()
    except BrokenPipeError:
        # The reader has gone (`| head`): nothing more is written, and the
        # interpreter's last flush must not fail either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt as e:
        print(f"{name}: interrupted", file=sys.stderr)
        return 128 + (e.signum if isinstance(e, Interrupted) else signal.SIGINT)
    except Exception as e:
        print(f"{name}: {one_line(e)}", file=sys.stderr)
        return 2
    return 0
