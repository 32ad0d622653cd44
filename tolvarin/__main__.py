"""python -m tolvarin MEAN_BIN MEAN_NPY: the command line of tolvarin.cli,
through the command's way in (_tolvarin_command), which takes the signals
first."""
from __future__ import absolute_import

if __name__ == '__main__':
    import sys
    import _tolvarin_command
    sys.exit(_tolvarin_command.run())
