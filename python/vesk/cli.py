"""python -m vesk pack | unpack | info: the pack job from the command line."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from vesk import frames, pack


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m vesk", description=__doc__)
    sub = p.add_subparsers(dest="command", required=True)

    pk = sub.add_parser("pack", help="pack frames into a Zarr store with Dask")
    pk.add_argument(
        "source",
        help="a folder of pictures of one size (PNG, JPEG, TIFF), or "
        "'pan': a camera pan over sample pictures",
    )
    pk.add_argument("store", help="the Zarr store to write (replaced if it exists)")
    pk.add_argument("--codec", choices=["lossy", "delta"], default="lossy")
    pk.add_argument("--quality", type=int, default=5, help="lossy: 0 (smallest) to 15")
    pk.add_argument(
        "--preset",
        choices=["normal", "Extreme"],
        default="normal",
        help="lossy: how hard the layers are compressed",
    )
    pk.add_argument("--level", type=int, default=None, help="delta: the zstd level")
    pk.add_argument(
        "--chunk-frames", type=int, default=8, metavar="K", help="frames per chunk (default 8)"
    )
    pk.add_argument("--zarr-format", type=int, choices=[2, 3], default=3)
    where = pk.add_mutually_exclusive_group()
    where.add_argument(
        "--workers", type=int, metavar="N", help="local worker processes (default: one per core)"
    )
    where.add_argument(
        "--scheduler", metavar="ADDRESS", help="a running Dask scheduler, as tcp://host:8786"
    )
    pk.add_argument("--frames", type=int, default=48, help="pan: the number of frames")
    pk.add_argument("--size", default="1280x720", help="pan: WIDTHxHEIGHT")
    pk.add_argument("--quiet", action="store_true", help="no progress bar")

    up = sub.add_parser("unpack", help="write every frame of a store as a PNG")
    up.add_argument("store")
    up.add_argument("folder")

    inf = sub.add_parser("info", help="what a store holds, without decoding it")
    inf.add_argument("store")
    inf.add_argument("--json", action="store_true")
    return p


def show_info(d: dict[str, Any]) -> str:
    ratio = f"{d['ratio']:.2f}" if d["ratio"] else "-"
    return "\n".join(
        [
            f"{d['store']}: Zarr {d['zarr_format']} array",
            f"  shape      {list(d['shape'])} {d['dtype']}, chunks {list(d['chunks'])}",
            f"  codec      {json.dumps(d['codec'])}",
            f"  bytes      {d['bytes']} raw, {d['stored']} stored, ratio {ratio}",
            f"  attributes {json.dumps(d['attributes'])}",
        ]
    )


def main(argv: list[str] | None = None) -> int:
    a = parser().parse_args(argv)
    try:
        if a.command == "pack":
            source = frames.open_source(a.source, a.frames, a.size)
            codec = pack.make_codec(a.codec, a.quality, a.preset, a.level)
            with pack.cluster(a.workers, a.scheduler) as client:
                if a.scheduler and pack.trimmed_workers(client):
                    env = " ".join(f"{k}='{v}'" for k, v in pack.WORKER_ENV.items())
                    print(
                        f"note: the workers run with MALLOC_TRIM_THRESHOLD_ set, which slows "
                        f"the codec; start them with {env}",
                        file=sys.stderr,
                    )
                report = pack.pack(
                    source,
                    a.store,
                    codec,
                    client,
                    a.chunk_frames,
                    a.zarr_format,
                    progress=not a.quiet,
                )
            print(report.text())
        elif a.command == "unpack":
            n = pack.unpack(a.store, a.folder)
            print(f"wrote {n} frames to {a.folder}")
        else:
            d = pack.info(a.store)
            print(json.dumps(d, default=list) if a.json else show_info(d))
    except (ValueError, TypeError, FileNotFoundError) as e:
        print(f"vesk {a.command}: {e}", file=sys.stderr)
        return 2
    return 0
