"""python2.7 -m data MEAN_BIN MEAN_NPY: the command line of tolvarin.cli,
converting with the native module data.tolvarin."""
from __future__ import absolute_import

import sys

from tolvarin.cli import command

if __name__ == '__main__':
    sys.exit(command())
