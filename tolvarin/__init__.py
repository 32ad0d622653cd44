"""tolvarin: a Caffe mean blob (BlobProto) file as a NumPy array, and back.

For programs, on Python 2.7 and 3:

    import tolvarin
    mean = tolvarin.load_mean('mean.binaryproto', rgb=True, hwc=True)
    tolvarin.save_mean_blob(mean.transpose(2, 0, 1)[::-1], 'again.binaryproto')

The command line is tolvarin.cli (`tolvarin MEAN_BIN MEAN_NPY`, or `python
-m tolvarin`). Both use the same core: the conversion, the forms, the
reader. Nothing heavy is imported here: NumPy and protobuf load at the
first call, and no call changes the caller's process: Caffe's names are
used where they import, and the bundled reader's are handed to the code
that needs them, never put into sys.modules."""
from __future__ import absolute_import

from tolvarin.messages import FormError
from tolvarin.version import __version__

__all__ = ['load_mean', 'save_mean_blob', 'load_preprocessing', 'FormError', '__version__']


def load_mean(path, per_channel=False, rgb=False, hwc=False, float32=False, crop=None,
              keepdims=False):
    """The array that `tolvarin MEAN_BIN MEAN_NPY` writes of the file at path,
    with the options of the same names (--per-channel, --rgb, --hwc,
    --float32, --crop: SIZE or (HEIGHT, WIDTH), --keepdims). path is a
    Caffe mean blob, converted as the command converts it, or a .npy or
    .npz file (of one array), read back; for one of those the forms asked
    for take a (C, H, W) mean, as the plain conversion writes it.

    Caffe's Python interface is used where it imports, the bundled reader
    otherwise, without a word. Any failure raises FormError, whose message
    is the line the command prints for it with a form option, after
    'tolvarin: '."""
    from tolvarin.formvalue import Form
    if keepdims and not per_channel:
        raise FormError('%s: keepdims needs per_channel: it keeps the axes of the mean of each '
                        'channel, (C, 1, 1)' % (path,))
    form = Form(per_channel=per_channel, rgb=rgb, hwc=hwc, float32=float32,
                crop=_crop(path, crop), keepdims=keepdims)
    return _run(path, lambda forms, name, reader: forms.load_mean(name, form, reader))


def _crop(path, crop):
    # SIZE, or (HEIGHT, WIDTH), as --crop takes them.
    import numbers
    if crop is None:
        return None
    sizes = [crop] * 2 if isinstance(crop, numbers.Integral) else (
        list(crop) if isinstance(crop, (tuple, list)) else [])
    if len(sizes) == 2 and all(isinstance(n, numbers.Integral) and not isinstance(n, bool)
                               and n > 0 for n in sizes):
        return tuple(int(n) for n in sizes)
    raise FormError('%s: crop=%r; give SIZE or (HEIGHT, WIDTH), whole numbers above 0'
                    % (path, crop))


def save_mean_blob(array, path, channels_last=False, rgb=False):
    """Writes the array (of shape (C, H, W) or (1, C, H, W); with
    channels_last, (H, W, C) or (1, H, W, C); with rgb, its 3 channels in
    RGB order, reversed into Caffe's BGR) to path as the Caffe mean blob
    that `tolvarin to-blob` writes, through a temporary file (a failure
    leaves a file at path as it was). Returns the notice that to-blob prints
    when float32 changed any value (without 'tolvarin: '), else None.

    Caffe's interface, or the bundled reader, as for load_mean; any failure
    raises FormError with the one line, naming 'the array for PATH'."""
    def write(forms, name, reader):
        from tolvarin import paths
        paths.check_output(name)
        return forms.save_mean_blob(array, name, reader, channels_last, rgb)
    return _run(path, write, check_input=False, role='output')


def _run(path, act, check_input=True, role='input'):
    # path is the call's input, or with role 'output' its output.
    from tolvarin import paths, reader
    from tolvarin._compat import fspath
    from tolvarin.messages import Refused, failure_line, system_line
    try:
        name = fspath(path)
    except TypeError:
        name = None
    # Refused also where 2.7 has no fspath to refuse it: an int above all,
    # which open() would take for a descriptor.
    if not isinstance(name, (str, type(u''))):
        raise FormError('%r is no file name: give the path of the file as a string' % (path,))
    try:
        if check_input:
            paths.check_input(name)
        chosen = reader.choose()
        from tolvarin import forms
        return act(forms, name, chosen)
    except FormError:
        raise
    except Refused as refusal:
        raise FormError(str(refusal))
    except EnvironmentError as exc:
        if exc.errno is not None and exc.filename in (name, None):
            raise FormError(system_line(exc, role, name))
        raise FormError(failure_line(exc, name))
    except Exception as exc:
        raise FormError(failure_line(exc, name))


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
    not give it. A mean blob is read as load_mean reads one. Any failure
    raises FormError with the command's one line."""
    from tolvarin import preprocess
    if phase not in preprocess.PHASES:
        raise FormError("%s: phase %r; give 'test' or 'train'" % (prototxt, phase))
    if size is not None:
        size = preprocess.checked_size(prototxt, size)

    def load(forms, name, reader):
        from tolvarin.preprocess import plan
        return plan.load(name, reader, phase, mean, layer, size)
    return _run(prototxt, load, check_input=False)
