"""tools/convert with no arguments: converts the bundled sample mean blob
with the command line (tolvarin.cli) and describes the result. The blob (3 x
256 x 256 floats, a smooth colour gradient like a real mean image) is
written on first use, with the tests' own encoder."""
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, "sample")
MEAN_BIN = os.path.join(SAMPLE, "mean.binaryproto")
MEAN_NPY = os.path.join(SAMPLE, "mean.npy")
CHANNELS, HEIGHT, WIDTH = 3, 256, 256

sys.path.insert(0, ROOT)
sys.path.insert(1, os.path.join(ROOT, "tests"))


def write_sample():
    import blobwire
    base = (104.0, 117.0, 123.0)  # the familiar BGR means of ImageNet models
    values = []
    for c in range(CHANNELS):
        for y in range(HEIGHT):
            for x in range(WIDTH):
                values.append(base[c] + 20.0 * math.sin((x + 2 * y + 40 * c) / 50.0))
    if not os.path.isdir(SAMPLE):
        os.makedirs(SAMPLE)
    blobwire.write_blob(MEAN_BIN, data=values, num=1, channels=CHANNELS, height=HEIGHT, width=WIDTH)


def main(prog):
    if not os.path.exists(MEAN_BIN):
        write_sample()
    from tolvarin.cli import main as convert
    status = convert([MEAN_BIN, MEAN_NPY], prog=prog)
    if status != 0:
        return status
    import numpy as np
    mean = np.load(MEAN_NPY)
    mean_bin, mean_npy = os.path.relpath(MEAN_BIN), os.path.relpath(MEAN_NPY)
    print("converted %s (%d bytes, %d x %d x %d floats) into %s"
          % (mean_bin, os.path.getsize(MEAN_BIN), CHANNELS, HEIGHT, WIDTH, mean_npy))
    print("%s: shape %s, dtype %s, values %.3f to %.3f, channel means %s"
          % (mean_npy, mean.shape, mean.dtype, mean.min(), mean.max(),
             ", ".join("%.3f" % m for m in mean.mean(axis=(1, 2)))))
    print("the same for a file of your own: %s MEAN_BIN MEAN_NPY" % prog)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "tools/convert"))
