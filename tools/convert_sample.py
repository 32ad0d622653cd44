"""Converts the bundled sample mean blob with data.tolvarin and describes
the result. The blob (3 x 256 x 256 floats, a smooth colour gradient like a
real mean image) is written on first use, with the tests' own encoder."""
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


def use_caffe():
    try:
        import caffe.io  # noqa: F401
        from caffe.proto import caffe_pb2  # noqa: F401
        return "Caffe's Python interface"
    except ImportError:
        # No Caffe for this interpreter: fall back to the project's stand-in.
        sys.path.insert(0, os.path.join(ROOT, "tests", "stub"))
        for name in [n for n in sys.modules if n == "caffe" or n.startswith("caffe.")]:
            del sys.modules[name]
        return "the project's stand-in for Caffe (no caffe package imports here)"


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


def main():
    source = use_caffe()
    if not os.path.exists(MEAN_BIN):
        write_sample()
    import numpy as np
    from data.tolvarin import save
    save(MEAN_BIN, MEAN_NPY)
    mean = np.load(MEAN_NPY)
    print("converted %s (%d bytes) with %s" % (os.path.relpath(MEAN_BIN, ROOT),
                                               os.path.getsize(MEAN_BIN), source))
    print("wrote %s: shape %s, dtype %s, values %.3f to %.3f"
          % (os.path.relpath(MEAN_NPY, ROOT), mean.shape, mean.dtype, mean.min(), mean.max()))


if __name__ == "__main__":
    main()
