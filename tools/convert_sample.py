"""tools/convert with no arguments: converts the bundled sample mean blob
with the command line (tolvarin.cli) and describes the result. The blob is
written (again, where an older sample differs) with the tests' own encoder:
3 x 256 x 256 floats that look like the mean image of a Caffe model trained
on ImageNet, always the same."""
from __future__ import division, print_function

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, "sample")
MEAN_BIN = os.path.join(SAMPLE, "mean.binaryproto")
MEAN_NPY = os.path.join(SAMPLE, "mean.npy")
CHANNELS, HEIGHT, WIDTH = 3, 256, 256

sys.path.insert(0, ROOT)
sys.path.insert(1, os.path.join(ROOT, "tests"))

# What training images average out to, per channel in Caffe's BGR order:
# ImageNet's channel means (those of the mean of Caffe's ILSVRC 2012 models,
# which prototxts round to 104, 117, 123); lighter and bluer at the top (sky), darker at the
# bottom (ground); a warmer, brighter centre, where photographers put the
# subject; and a faint low-frequency unevenness, as a finite set of photos
# leaves. Each term has mean 0, so the channel means stay the base ones.
BASE = (104.00698793, 116.66876762, 122.67891434)
TOP_TO_BOTTOM = (13.0, 9.0, 6.0)
CENTRE = (10.0, 13.0, 15.0)
UNEVEN = (2.5, 2.0, 2.5)


def sample_mean(height=HEIGHT, width=WIDTH):
    """The sample as a (3, 256, 256) float32 array; the same picture at
    another size for height and width (the benchmarks' mean-like blobs)."""
    import numpy as np
    y = ((np.arange(height) + 0.5) / height)[:, None]
    x = ((np.arange(width) + 0.5) / width)[None, :]
    top = np.cos(np.pi * y) * np.ones_like(x)
    centre = np.exp(-((x - 0.5) ** 2 + (y - 0.46) ** 2) / (2 * 0.23 ** 2))
    mean = np.empty((CHANNELS, height, width))
    for c in range(CHANNELS):
        uneven = (np.sin(2 * np.pi * (1.1 * x + 0.3 * y) + 1.3 * c)
                  * np.cos(2 * np.pi * 0.7 * y + 0.8 - 0.5 * c))
        terms = [TOP_TO_BOTTOM[c] * top, CENTRE[c] * centre, UNEVEN[c] * uneven]
        mean[c] = BASE[c] + sum(term - term.mean() for term in terms)
    return mean.astype(np.float32)


def write_sample(path):
    """Writes the sample to path where it is missing or differs; an
    interrupted write leaves no half a sample."""
    import blobwire
    content = blobwire.encode_blob(data=sample_mean().ravel().tolist(), num=1,
                                   channels=CHANNELS, height=HEIGHT, width=WIDTH)
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == content:
                return
    folder = os.path.dirname(path)
    if folder and not os.path.isdir(folder):
        os.makedirs(folder)
    partial = path + ".partial"
    with open(partial, "wb") as f:
        f.write(content)
    os.rename(partial, path)


def main(prog):
    write_sample(MEAN_BIN)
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
