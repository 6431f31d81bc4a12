"""python3 -m kvfilters ARGS: the command line, as the kvfilters program runs it."""

import sys

from . import _kvfilters


def main():
    return _kvfilters.main(["kvfilters"] + sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
