"""tolvarin: a Caffe mean blob (BlobProto) file as a NumPy array, and back.

The command line is tolvarin.cli (`tolvarin MEAN_BIN MEAN_NPY`, or
`python -m tolvarin`); the forms of a mean are tolvarin.forms, and the
Caffe-compatible reader used where Caffe is missing tolvarin.caffe_compat.
On Python 2.7 the conversion is the native module data.tolvarin; on Python
3 its steps in Python, tolvarin.conversion.

For programs, the same on both:

    import tolvarin
    mean = tolvarin.load_mean('mean.binaryproto', rgb=True, hwc=True)
    tolvarin.save_mean_blob(mean.transpose(2, 0, 1)[::-1], 'again.binaryproto')

Nothing heavy is imported here: NumPy and protobuf load at the first call."""
from __future__ import absolute_import

from tolvarin.messages import FormError
from tolvarin.preprocess import load_preprocessing

__version__ = '0.2.0'
__all__ = ['load_mean', 'save_mean_blob', 'load_preprocessing', 'FormError']


def load_mean(path, per_channel=False, rgb=False, hwc=False, float32=False, crop=None,
              keepdims=False):
    """The array that `tolvarin MEAN_BIN MEAN_NPY` writes of the file at path,
    with the options of the same names (--per-channel, --rgb, --hwc,
    --float32, --crop: SIZE or (HEIGHT, WIDTH), --keepdims). path is a
    Caffe mean blob, converted as the command converts it, or a .npy or
    .npz file (of one array), read back; for one of those the forms asked
    for take a (C, H, W) mean, as the plain conversion writes it.

    Caffe's Python interface is used where it imports; where it does not,
    this installs the bundled Caffe-compatible reader under Caffe's names,
    as the command does (tolvarin.caffe_compat.install()), without a word.
    Any failure raises FormError, whose message is the line the command
    prints for it with a form option, after 'tolvarin: '."""
    if keepdims and not per_channel:
        raise FormError('%s: keepdims needs per_channel: it keeps the axes of the mean of each '
                        'channel, (C, 1, 1)' % _path(path))
    form = dict(per_channel=per_channel, rgb=rgb, hwc=hwc, float32=float32,
                crop=_crop(path, crop), keepdims=keepdims)
    return _run(path, lambda forms, name: forms.load_mean(name, **form))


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
                    % (_path(path), crop))


def save_mean_blob(array, path, channels_last=False, rgb=False):
    """Writes the array (of shape (C, H, W) or (1, C, H, W); with
    channels_last, (H, W, C) or (1, H, W, C); with rgb, its 3 channels in
    RGB order, reversed into Caffe's BGR) to path as the Caffe mean blob
    that `tolvarin to-blob` writes, through a temporary file (a failure
    leaves a file at path as it was). Returns the notice that to-blob prints
    when float32 changed any value (without 'tolvarin: '), else None.

    Caffe's interface, or the bundled reader, as for load_mean; any failure
    raises FormError with the one line, naming 'the array for PATH'."""
    def write(forms, name):
        from tolvarin import cli
        cli.check_output(name)
        return forms.save_mean_blob(array, name, channels_last, rgb)
    return _run(path, write, check_input=False)


def _run(path, act, check_input=True):
    from tolvarin import cli
    name = _path(path)
    try:
        if check_input:
            cli.check_input(name)
        from tolvarin import caffe_compat
        caffe_compat.install()
        from tolvarin import forms
        return act(forms, name)
    except FormError:
        raise
    except cli.Refused as refusal:
        raise FormError(str(refusal))
    except Exception as exc:
        raise FormError(cli.failure_line(exc, name))


def _path(path):
    # A path object's path; Python 3's bytes as its file system text.
    import os
    path = getattr(os, 'fspath', lambda given: given)(path)
    if isinstance(path, bytes) and not isinstance(path, str):
        path = os.fsdecode(path)
    return path
