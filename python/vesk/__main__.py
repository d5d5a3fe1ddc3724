import sys


def run() -> int:
    try:
        from vesk._cli import main

        return main()
    except KeyboardInterrupt:  # while the command line's modules load
        print("vesk: interrupted", file=sys.stderr)
        return 130
    except ModuleNotFoundError as e:
        if e.name not in ("numcodecs", "zarr", "dask", "distributed", "tqdm", "PIL"):
            raise
        print(
            f"vesk: needs {e.name}, which is not installed: "
            f"pip install 'vesk_cpp[zarr]' installs the package with what it needs",
            file=sys.stderr,
        )
        return 2


if __name__ == "__main__":
    sys.exit(run())
