"""The plain conversion on every Python 3 that tools/test-python3s made a
virtualenv for (.py2/py3-9 to .py2/py3-13), beside the 2.7 command: whole
processes at one blob size, each with the import baseline of its Python
(a process that imports NumPy and the protobuf runtime and does nothing
else), all alternating, the median of the rounds after one uncounted
round. Prints one line for each Python.

Run: bench/python3s [--side 1024] [--repeat 15]
"""
from __future__ import print_function

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from end_to_end import (BASELINE, ROOT, VERSIONS, environment, environment_py3, measure,
                        median, write_blob)

MINORS = (9, 10, 11, 12, 13)


def pythons():
    """(name, interpreter) of the 2.7 command's Python and of each Python 3
    virtualenv there is."""
    found = [('2.7', sys.executable)]
    for minor in MINORS:
        python = os.path.join(ROOT, '.py2', 'py3-%d' % minor, 'bin', 'python')
        if os.path.exists(python):
            found.append(('3.%d' % minor, python))
    return found


def environment_of(name):
    return environment(ROOT) if name == '2.7' else environment_py3()


def runs(name, python, mean_bin, out):
    """(what, argv) of the command and the baseline."""
    package = 'data' if name == '2.7' else 'tolvarin'
    return [('command', [python, '-m', package, mean_bin, out]),
            ('baseline', [python, '-c', BASELINE])]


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
        mean_bin = os.path.join(tmp, 'mean.binaryproto')
        write_blob(mean_bin, options.side, seed=options.side)
        out = os.path.join(tmp, 'mean.npy')
        figures = dict(((name, what), []) for name, _ in each for what in ('command', 'baseline'))
        for round_ in range(options.repeat + 1):
            for name, python in each:
                for what, argv in runs(name, python, mean_bin, out):
                    result = measure(argv, environment_of(name), tmp,
                                     os.path.join(tmp, 'stderr'))
                    if round_:
                        figures[name, what].append(result['wall'])
    finally:
        shutil.rmtree(tmp)
    plain = median(figures['2.7', 'command'])
    print('3x%dx%d, median of %d rounds:' % (options.side, options.side, options.repeat))
    for name, python in each:
        versions = subprocess.check_output(
            [python, '-c', VERSIONS], env=environment_of(name)).decode().strip()
        command, baseline = median(figures[name, 'command']), median(figures[name, 'baseline'])
        print('%s: command %.0f ms (%.2f x the 2.7 command), import baseline %.0f ms (%s)'
              % (name, command * 1e3, command / plain, baseline * 1e3, versions))


if __name__ == '__main__':
    main()
