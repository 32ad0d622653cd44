"""python2.7 -m data MEAN_BIN MEAN_NPY: the command line of tolvarin.cli,
converting with the native module data.tolvarin. On Python 3 it says, in
one line, what to run instead."""
from __future__ import absolute_import

import os
import sys


def _python3_line():
    python = os.path.basename(sys.executable) or 'python3'
    return ('tolvarin: %s -m data runs the module data.tolvarin, which is for Python 2.7; '
            'on Python %d.%d run %s -m tolvarin with the same arguments instead\n'
            % ((python,) + sys.version_info[:2] + (python,)))


if __name__ == '__main__':
    if sys.version_info[0] != 2:
        sys.stderr.write(_python3_line())
        sys.exit(1)
    import _tolvarin_command  # the command's way in: the signals first
    sys.exit(_tolvarin_command.run())
