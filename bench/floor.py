"""The floor: the job done by hand in the fewest steps, for bench/end_to_end.

Run: floor.py MEAN_BIN MEAN_NPY C H W

It knows the layout of the files the benchmark writes (the packed floats are
the file's last 4 * C * H * W bytes), so it parses nothing: it reads the
file, views the floats in place, widens them to float64 and saves them. BLAS
gets one thread, as the tolvarin command gives it.
"""
import os
import sys

for _name in ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS'):
    os.environ.setdefault(_name, '1')

import numpy as np  # noqa: E402 (after the thread setting, which it reads)


def main():
    mean_bin, mean_npy = sys.argv[1:3]
    channels, height, width = [int(n) for n in sys.argv[3:6]]
    count = channels * height * width
    content = open(mean_bin, 'rb').read()
    values = np.frombuffer(content, '<f4', count, len(content) - 4 * count)
    np.save(open(mean_npy, 'wb'), values.astype(np.float64).reshape(channels, height, width))


if __name__ == '__main__':
    main()
