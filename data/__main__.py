"""python2.7 -m data MEAN_BIN MEAN_NPY: the command line of data.cli."""
from __future__ import absolute_import

import sys

from data.cli import command

if __name__ == '__main__':
    sys.exit(command())
