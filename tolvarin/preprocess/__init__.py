"""A Caffe net's whole preprocessing, read from its prototxt: the data
layer's transformation (mean, crop, scale, channel order) and the input
shape, as a value (load_preprocessing), as lines for torchvision, OpenCV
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


def load_preprocessing(prototxt, phase='test', mean=None, layer=None, size=None):
    """The preprocessing of the Caffe net described in the text file
    prototxt (a train_val.prototxt, a deploy.prototxt, or a solver, whose
    net is read), as `tolvarin preprocess` prints it: an object with the
    fields mean (the float32 (C, H, W) mean image of a mean file, or the
    per-channel mean_value numbers, or None), scale, crop ((h, w) or None),
    crop_offsets, input_shape, image_size, channels, channel_order ('BGR')
    and more (see tolvarin.preprocess.plan.Preprocessing), and the methods
    transform(image) (Caffe's test-phase transformation of an (H, W, C) BGR
    image as cv2.imread reads it, or a (C, H, W) one, to float32 (C, h, w)),
    to_onnx(path, opset=None) and lines().

    phase is 'test' or 'train' (the data layer read); mean a mean file in
    place of the net's mean; layer the data layer's name, where the phase
    has more than one; size the image's (height, width), where the net does
    not give it. The bundled Caffe-compatible reader reads a mean blob
    where Caffe's Python interface does not import, as tolvarin.load_mean
    does. Any failure raises FormError with the command's one line."""
    if phase not in PHASES:
        raise FormError("%s: phase %r; give 'test' or 'train'" % (prototxt, phase))
    if size is not None:
        size = _size(prototxt, size)
    try:
        from tolvarin import caffe_compat
        caffe_compat.install()
        from tolvarin.preprocess import plan
        return plan.load(prototxt, phase, mean, layer, size)
    except FormError:
        raise
    except Exception as exc:
        # A file that cannot be read names itself (IOError and its kin).
        text = '%s: %s' % (type(exc).__name__, exc) if str(exc) else type(exc).__name__
        if getattr(exc, 'filename', None) is None:
            text = '%s: %s' % (prototxt, text)
        raise FormError(text)


def _size(prototxt, size):
    try:
        height, width = size
        if int(height) == height > 0 and int(width) == width > 0:
            return int(height), int(width)
    except (TypeError, ValueError):
        pass
    raise FormError('%s: size %r; give (height, width), whole numbers above 0' % (prototxt, size))
