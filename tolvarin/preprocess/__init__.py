"""A Caffe net's whole preprocessing, read from its prototxt: the data
layer's transformation (mean, crop, scale, channel order) and the input
shape, as a value (tolvarin.load_preprocessing), as lines for torchvision, OpenCV
and NumPy, as JSON, and as an ONNX model.

  schema     the net messages (Caffe's names and numbers) and the text parse
  netfile    the net read: its layers, its input, the data layer of a phase
  reference  Caffe's test-phase transformation, exactly
  plan       the Preprocessing value, worked out from a net
  lines      the block, the lines to paste and the JSON
  onnxmodel  the ONNX model (the onnx package is imported there alone)
  command    tolvarin preprocess: its arguments and its run

Nothing is imported here beyond the messages: NumPy and protobuf load at
the first call."""
from __future__ import absolute_import

from tolvarin.messages import FormError

PHASES = ('test', 'train')


def checked_size(prototxt, size):
    """size as (height, width), whole numbers above 0, or FormError."""
    try:
        height, width = size
        if int(height) == height > 0 and int(width) == width > 0:
            return int(height), int(width)
    except (TypeError, ValueError):
        pass
    raise FormError('%s: size %r; give (height, width), whole numbers above 0' % (prototxt, size))
