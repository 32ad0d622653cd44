"""The module's statements run as interpreted code with Caffe's own rule for
the conversion (np.array(blob.data), reshaped): what a user writes with
Caffe's caffe.io, for bench/end_to_end.

Run: caffe_rule.py MEAN_BIN MEAN_NPY

Caffe's messages come from Caffe where it imports, else from the bundled
reader; the conversion is Caffe's own where Caffe's caffe.io imports, else
the rule below, never the bundled reader's.
"""
import sys
import types

import numpy as np

from tolvarin import caffe_compat
import interpreted

_LEGACY_DIMS = ('num', 'channels', 'height', 'width')


def blobproto_to_array(blob, return_diff=False):
    values = np.array(blob.diff if return_diff else blob.data)
    if any(blob.HasField(name) for name in _LEGACY_DIMS):
        return values.reshape(blob.num, blob.channels, blob.height, blob.width)
    return values.reshape(blob.shape.dim)


def caffe_io_imports():
    try:
        from caffe.io import blobproto_to_array  # noqa: F401
    except Exception:  # a half-built Caffe can fail in any way
        return False
    return True


def main():
    own = caffe_io_imports()
    caffe_compat.install()
    if not own:
        io = types.ModuleType('caffe.io')
        io.blobproto_to_array = blobproto_to_array
        sys.modules['caffe.io'] = sys.modules['caffe'].io = io
    interpreted.load()['save'](sys.argv[1], sys.argv[2])


if __name__ == '__main__':
    main()
