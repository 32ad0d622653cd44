"""The conversion alone, in one process, for bench/end_to_end: the bundled
reader's blobproto_to_array against Caffe's rule (bench/caffe_rule.py) on
one parsed blob, alternating, ROUNDS times each after one uncounted round.

Run: conversion.py MEAN_BIN ROUNDS
Prints {"bundled": [seconds, ...], "caffe_rule": [seconds, ...]} as JSON.
"""
import json
import os
import sys
import time

for _name in ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS'):
    os.environ.setdefault(_name, '1')

from tolvarin import caffe_compat  # noqa: E402 (after the thread setting)
import caffe_rule  # noqa: E402

CONVERSIONS = (('bundled', caffe_compat.blobproto_to_array),
               ('caffe_rule', caffe_rule.blobproto_to_array))


def main():
    blob = caffe_compat.BlobProto()
    with open(sys.argv[1], 'rb') as f:
        blob.ParseFromString(f.read())
    rounds = int(sys.argv[2])
    times = dict((name, []) for name, _ in CONVERSIONS)
    arrays = {}
    for round_ in range(rounds + 1):
        for name, convert in CONVERSIONS:
            start = time.time()
            array = convert(blob)
            elapsed = time.time() - start
            if round_:
                times[name].append(elapsed)
            else:
                arrays[name] = (array.dtype.str, array.shape, array.tobytes())
            del array
        if not round_ and arrays['bundled'] != arrays['caffe_rule']:
            sys.exit("conversion: the bundled reader's array is not Caffe's rule's")
        arrays.clear()
    json.dump(times, sys.stdout)


if __name__ == '__main__':
    main()
