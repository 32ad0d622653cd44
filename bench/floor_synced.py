"""The floor, written as the command writes, for bench/end_to_end: the job
of bench/floor.py (the file read, the packed floats viewed in place and
widened to float64, np.save), with the command's way of writing its output
and of ending: a temporary file in the output's folder, flushed and synced,
renamed onto the output, the folder synced; the cyclic collector off, and
the process ended by os._exit after a flush, without the interpreter's
teardown. What the command does beyond this is its own work: the parse, the
checks, its imports.

Run: floor_synced.py MEAN_BIN MEAN_NPY C H W
"""
import gc
import os
import sys

gc.disable()
for _name in ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS'):
    os.environ.setdefault(_name, '1')

import numpy as np  # noqa: E402 (after the thread setting, which it reads)


def main():
    mean_bin, mean_npy = sys.argv[1:3]
    channels, height, width = [int(n) for n in sys.argv[3:6]]
    count = channels * height * width
    with open(mean_bin, 'rb') as f:
        content = f.read()
    values = np.frombuffer(content, '<f4', count, len(content) - 4 * count)
    mean = values.astype(np.float64).reshape(channels, height, width)
    folder = os.path.dirname(os.path.abspath(mean_npy))
    temporary = os.path.join(folder, '.%s.floor.tmp' % os.path.basename(mean_npy))
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    with os.fdopen(descriptor, 'wb') as f:
        np.save(f, mean)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temporary, mean_npy)
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


if __name__ == '__main__':
    main()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
