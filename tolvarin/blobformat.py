"""Facts of Caffe's BlobProto that several parts of the package use: its
field numbers, the legacy dims, and float32's limits, without NumPy."""
from __future__ import absolute_import

# BlobProto's fields: the legacy dims, the float runs, the shape message
# and the double runs, by number.
NUM, CHANNELS, HEIGHT, WIDTH, DATA, DIFF, SHAPE, DOUBLE_DATA, DOUBLE_DIFF = range(1, 10)
LEGACY_DIMS = ('num', 'channels', 'height', 'width')

# The largest finite float32, as a Python float.
FLOAT32_MAX = float.fromhex('0x1.fffffep+127')
# The float64 halfway from the largest float32 to 2**128: C rounds it, and
# all beyond it, to infinity; all between to the largest float32.
FLOAT32_HALFWAY_UP = float.fromhex('0x1.ffffffp+127')
