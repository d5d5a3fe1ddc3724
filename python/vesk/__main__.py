import sys


def run() -> int:
    try:
        from vesk.cli import main

        return main()
    except KeyboardInterrupt:  # while the command line's modules load
        print("vesk: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(run())
