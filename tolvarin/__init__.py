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

__all__ = ['load_mean', 'save_mean_blob', 'FormError', '__version__']


def load_mean(path, per_channel=False, rgb=False, hwc=False, float32=False):
    """The array that `tolvarin MEAN_BIN MEAN_NPY` writes of the file at path,
    with the options of the same names (--per-channel, --rgb, --hwc,
    --float32). path is a Caffe mean blob, converted as the command converts
    it, or a .npy or .npz file (of one array), read back; for one of those
    the forms asked for take a (C, H, W) mean, as the plain conversion
    writes it.

    Caffe's Python interface is used where it imports, the bundled reader
    otherwise, without a word. Any failure raises FormError, whose message
    is the line the command prints for it with a form option, after
    'tolvarin: '."""
    from tolvarin.formvalue import Form
    form = Form(per_channel=per_channel, rgb=rgb, hwc=hwc, float32=float32)
    return _run(path, lambda forms, name, reader: forms.load_mean(name, form, reader))


def save_mean_blob(array, path, channels_last=False):
    """Writes the array (of shape (C, H, W) or (1, C, H, W); with
    channels_last, (H, W, C) or (1, H, W, C)) to path as the Caffe mean blob
    that `tolvarin to-blob` writes, through a temporary file (a failure
    leaves a file at path as it was). Returns the notice that to-blob prints
    when float32 changed any value (without 'tolvarin: '), else None.

    Caffe's interface, or the bundled reader, as for load_mean; any failure
    raises FormError with the one line, naming 'the array for PATH'."""
    def write(forms, name, reader):
        from tolvarin import paths
        paths.check_output(name)
        return forms.save_mean_blob(array, name, reader, channels_last)
    return _run(path, write, check_input=False)


def _run(path, act, check_input=True):
    from tolvarin import paths, reader
    from tolvarin._compat import fspath
    from tolvarin.messages import Refused, failure_line
    try:
        name = fspath(path)
    except TypeError:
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
    except Exception as exc:
        raise FormError(failure_line(exc, name))
