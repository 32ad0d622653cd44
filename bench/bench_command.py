"""What the command's safe replacement of MEAN_NPY costs: the command
(tolvarin.cli.main, in this process) against data.tolvarin.save writing the
output directly, for the 3 x 256 x 256 sample, into a folder on disk (the
command syncs the file and the folder; save does not).

Run: bench/run, or PYTHONPATH=$PY2SITE:.:tests $PY bench/bench_command.py
"""
import os
import shutil
import sys
import tempfile
import timeit

import blobwire
from tolvarin import caffe_compat, cli

caffe_compat.install()
from data import tolvarin  # noqa: E402  (after the reader is in place)


def best(function, number=5, repeat=5):
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number


def main():
    # Beside the repository, so on a disk rather than a tmpfs /tmp.
    folder = tempfile.mkdtemp(prefix='.bench-command-', dir=os.path.dirname(__file__))
    try:
        mean_bin = os.path.join(folder, 'mean.binaryproto')
        mean_npy = os.path.join(folder, 'mean.npy')
        blobwire.write_blob(mean_bin, data=[0.5] * (3 * 256 * 256), shape=[1, 3, 256, 256])
        direct = best(lambda: tolvarin.save(mean_bin, mean_npy))
        command = best(lambda: cli.main([mean_bin, mean_npy], prog='tolvarin'))
        print('sample    save %8.2f ms   command %8.2f ms   command - save %+.2f ms'
              % (direct * 1e3, command * 1e3, (command - direct) * 1e3))
    finally:
        shutil.rmtree(folder)


if __name__ == '__main__':
    sys.exit(main())
