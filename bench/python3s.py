"""The plain conversion on every Python 3 that tools/test-python3s made a
virtualenv for (.py2/py3-9 to .py2/py3-13), beside the 2.7 command: whole
processes at one blob size, each Python's command with the floor written
as the command writes and the import baseline of that Python (the
command's own imports, bench/imports.py), in rounds of every process, the
order rotated, after one uncounted round. Prints one line for each Python:
the medians, and the command's ratio to its own floor, the median of the
per-round ratios.

Run: bench/python3s [--side 1024] [--repeat 15]
"""
from __future__ import print_function

import argparse
import os
import shutil
import sys
import tempfile

from end_to_end import (ROOT, Python, argv, measure, median, paired, rotated, run_environment,
                        write_blob)

MINORS = (9, 10, 11, 12, 13)
WHATS = ('command', 'floor_synced', 'baseline')


def pythons():
    """The 2.7 command's Python and each Python 3 virtualenv there is."""
    found = [Python('2.7', sys.executable)]
    for minor in MINORS:
        python = os.path.join(ROOT, '.py2', 'py3-%d' % minor, 'bin', 'python')
        if os.path.exists(python):
            found.append(Python('3.%d' % minor, python))
    return found


def main():
    parser = argparse.ArgumentParser(prog='bench/python3s', description=__doc__.split('\n\n')[0])
    parser.add_argument('--side', type=int, default=1024)
    parser.add_argument('--repeat', type=int, default=15)
    options = parser.parse_args()
    each = pythons()
    if len(each) == 1:
        sys.exit('python3s: no virtualenv .py2/py3-N: tools/test-python3s makes them')
    tmp = tempfile.mkdtemp(prefix='tolvarin-python3s-')
    try:
        for python in each:
            python.record_imports(tmp)
        mean_bin = os.path.join(tmp, 'mean.binaryproto')
        write_blob(mean_bin, options.side, seed=options.side)
        out = os.path.join(tmp, 'mean.npy')
        order = [(python, what) for python in each for what in WHATS]
        runs = dict(((python.key, what), []) for python, what in order)
        for round_ in range(options.repeat + 1):
            for python, what in rotated(order, round_):
                result = measure(argv(what, python, mean_bin, out, options.side),
                                 run_environment(what, python), tmp, os.path.join(tmp, 'stderr'))
                if round_:
                    runs[python.key, what].append(result)
    finally:
        shutil.rmtree(tmp)
    print('3x%dx%d, median of %d rounds:' % (options.side, options.side, options.repeat))
    for python in each:
        size = {'runs': dict((what, runs[python.key, what]) for what in WHATS)}
        walls = dict((what, median([r['wall'] for r in runs[python.key, what]]) * 1e3)
                     for what in WHATS)
        print('%s: command %.0f ms (%.2f x its synced floor, %.0f ms), import baseline %.0f ms '
              '(%s)' % (python.key, walls['command'], paired(size, 'command', 'floor_synced'),
                        walls['floor_synced'], walls['baseline'], python.versions))


if __name__ == '__main__':
    main()
