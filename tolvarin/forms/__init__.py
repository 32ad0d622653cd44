"""What people do with a mean next: read what it holds (describe), write it
in the layout another framework takes (layout), turn an array back into a
Caffe mean blob (blob), and look at it as a PNG (picture), a module each;
npyfile reads a mean's NumPy file. Plain functions over arrays and
messages; tolvarin.cli parses the command line and calls them, by the names
this package gives them.

Here is the reading of a mean that they share: a Caffe blob as converted,
or the array of a .npy or .npz file. A blob is read with the reader the
caller hands in (tolvarin.reader): Caffe's own names, or the bundled
reader's."""
from __future__ import absolute_import, division

import numpy as np

from tolvarin.messages import FormError
from tolvarin.blobformat import LEGACY_DIMS
from tolvarin.reading import read_whole
from tolvarin import sniff
from tolvarin.sniff import NPY_MAGIC, ZIP_MAGIC, shape_text

__all__ = ['convert', 'description', 'description_json', 'description_lines', 'from_image',
           'from_values', 'load_mean', 'png_module', 'preview', 'read_array', 'read_mean',
           'save_mean_blob', 'to_blob']

ACCEPTED = '(C, H, W) or (1, C, H, W)'


def exception_text(exc):
    """'Type: message' of an exception, or its type alone, for the
    parenthesis of a failure's line."""
    return '%s: %s' % (type(exc).__name__, exc) if str(exc) else type(exc).__name__


def _read_as(raw):
    """What a mean file is read as, by its first bytes: 'npy' or 'npz' by
    NumPy's magic, else 'blob', as a Caffe blob has none. (sniff.kind tells
    what a file that failed to read is.)"""
    if raw.startswith(NPY_MAGIC):
        return 'npy'
    if raw.startswith(ZIP_MAGIC):
        return 'npz'
    return 'blob'


def parse_blob(path, raw, reader):
    """The blob message of a Caffe blob file's bytes, and the array that
    Caffe's blobproto_to_array makes of it (its stored shape)."""
    reader.reading()  # --caffe's ImportError is said as itself, not as the file's fault
    try:
        blob, stored = reader.read(raw)
    except Exception as exc:  # the parse error's type depends on protobuf's implementation
        raise FormError(sniff.not_a_blob(path, raw, exception_text(exc)))
    return blob, stored


def dims_from(blob):
    """Where blobproto_to_array takes the shape from: 'legacy' when any of
    num, channels, height, width is set, else 'shape' (shape.dim)."""
    return 'legacy' if any(blob.HasField(name) for name in LEGACY_DIMS) else 'shape'


def converted(path, stored):
    """The blob's array as the conversion writes it: its first axis dropped
    by the same reshape as data.tolvarin.save's."""
    shape = stored.shape
    try:
        return stored.reshape(shape[1], shape[2], shape[3])
    except (IndexError, ValueError):
        raise FormError('%s: a blob of shape %s, not one mean image: a mean blob has shape '
                        '(1, C, H, W)' % (path, shape_text(shape)))


def read_array(path):
    """The numeric array of a .npy file, or of a .npz that holds one."""
    raw = read_whole(path)
    read_as = _read_as(raw)
    if read_as == 'blob':
        raise FormError(sniff.not_an_array(path, raw))
    return npyfile.read(path, raw, read_as)


def read_mean(path, reader):
    """A Caffe blob as converted, or the array of a .npy or .npz file; with
    the blob's stored shape and dims_from (None for a NumPy file)."""
    raw = read_whole(path)
    read_as = _read_as(raw)
    if read_as == 'blob':
        blob, stored = parse_blob(path, raw, reader)
        return converted(path, stored), stored.shape, dims_from(blob)
    return npyfile.read(path, raw, read_as), None, None


def check_mean(path, array):
    """A mean of anything needs values, and none of them NaN."""
    if not array.size:
        raise FormError('%s: holds no values, so it has no mean' % path)
    nans = int(np.count_nonzero(np.isnan(array))) if array.dtype.kind == 'f' else 0
    if nans:
        raise FormError('%s: holds NaN (%d of %d values), so it has no mean'
                        % (path, nans, array.size))


def looks_channels_last(shape):
    """An image of 1 to 4 channels with them last: more rows than channels."""
    return len(shape) == 3 and 1 <= shape[2] <= 4 and shape[0] > 4


# A blob that looks (1, H, W, C), and what to do with it.
CHANNELS_LAST = "looks channels-last, (1, H, W, C), where Caffe's blobs are (N, C, H, W)"
CHANNELS_FIRST = ('to write it channels first, tolvarin %s MEAN_NPY, then tolvarin to-blob '
                  '--channels-last MEAN_NPY MEAN_BIN')


def blob_looks_channels_last(shape):
    """A converted blob's shape, (C, H, W) to Caffe, that looks (H, W, C), as
    an image's array stored as it is does: 1 to 4 last, and more than 4 in
    each of the others (a mean of many channels of 1 x 1 is none)."""
    return looks_channels_last(shape) and shape[1] > 4


def mean_image(path, array, form, hint, channels_last=False):
    """The (C, H, W) image of a (C, H, W) or (1, C, H, W) array; with
    channels_last, of an (H, W, C) or (1, H, W, C) one. An array that looks
    like (H, W, C) is refused with the hint of how to move its channels."""
    shape = array.shape
    image = array[0] if len(shape) == 4 and shape[0] == 1 else array
    if image.ndim == 3 and channels_last:
        return image.transpose(2, 0, 1)
    if image.ndim == 3 and not looks_channels_last(image.shape):
        return image
    if channels_last:
        raise FormError('%s: an array of shape %s; with --channels-last %s takes (H, W, C) or '
                        '(1, H, W, C)' % (path, shape_text(shape), form))
    looks = ', and this one looks like (H, W, C): %s' % hint if image.ndim == 3 else ''
    raise FormError('%s: an array of shape %s; %s takes %s%s'
                    % (path, shape_text(shape), form, ACCEPTED, looks))


def load_mean(path, form, reader):
    """tolvarin.load_mean: the plain conversion of a Caffe blob in the form
    asked for, as convert writes it; or the array of a .npy or .npz file,
    and where a form is asked for, that form of it as a (C, H, W) mean."""
    raw = read_whole(path)
    read_as = _read_as(raw)
    if read_as == 'blob':
        from tolvarin import conversion
        mean = conversion.converted_array(raw, reader)
        del raw
        layout.check_channels_first(path, mean, form)
        return layout.layout(path, mean, form)
    del raw
    array = read_array(path)
    if form.plain:
        return array
    if array.ndim != 3 or looks_channels_last(array.shape):
        looks = (', and this one looks like (H, W, C): move its channels first '
                 '(transpose(2, 0, 1))' if array.ndim == 3 else '')
        raise FormError('%s: an array of shape %s; the forms take a (C, H, W) mean, as the '
                        'plain conversion writes it%s' % (path, shape_text(array.shape), looks))
    return layout.layout(path, array, form)


# The forms, a module each, read their means by the names above, and so are
# imported after them: an import of any of them imports this package first.
from tolvarin.forms import npyfile  # noqa: E402
from tolvarin.forms import layout  # noqa: E402
from tolvarin.forms.describe import (  # noqa: E402
    description, description_json, description_lines)
from tolvarin.forms.layout import convert  # noqa: E402
from tolvarin.forms.blob import from_values, save_mean_blob, to_blob  # noqa: E402
from tolvarin.forms.picture import from_image, png_module, preview  # noqa: E402
