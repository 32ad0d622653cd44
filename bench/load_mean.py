"""tolvarin.load_mean in a process that has imported it and read a blob
with it already, against np.frombuffer(...).astype(np.float64) on the same
bytes, for bench/end_to_end: ROUNDS rounds after one uncounted one, each
running every case once, the order rotated from round to round.

Run: load_mean.py MEAN_BIN ROUNDS
Prints {case: [seconds, ...]} as JSON, a figure a round: 'load_mean' (of
the file), 'frombuffer' (of its bytes, read before), 'read_frombuffer'
(the file read with open().read(), then the same).
"""
import json
import os
import sys
import time

for _name in ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS'):
    os.environ.setdefault(_name, '1')

import numpy as np  # noqa: E402 (after the thread setting, which it reads)

import tolvarin  # noqa: E402


def main():
    path, rounds = sys.argv[1], int(sys.argv[2])
    with open(path, 'rb') as f:
        raw = f.read()
    mean = tolvarin.load_mean(path)
    count = mean.size
    offset = len(raw) - 4 * count

    def frombuffer():
        return np.frombuffer(raw, '<f4', count, offset).astype(np.float64)

    def read_frombuffer():
        with open(path, 'rb') as f:
            content = f.read()
        return np.frombuffer(content, '<f4', count, len(content) - 4 * count).astype(np.float64)

    cases = [('load_mean', lambda: tolvarin.load_mean(path)), ('frombuffer', frombuffer),
             ('read_frombuffer', read_frombuffer)]
    if frombuffer().tobytes() != mean.tobytes():
        sys.exit('load_mean: its array is not the frombuffer one')
    del mean
    times = dict((name, []) for name, _ in cases)
    for round_ in range(rounds + 1):
        turn = round_ % len(cases)
        for name, case in cases[turn:] + cases[:turn]:
            start = time.time()
            array = case()
            elapsed = time.time() - start
            del array
            if round_:
                times[name].append(elapsed)
    json.dump(times, sys.stdout)


if __name__ == '__main__':
    main()
