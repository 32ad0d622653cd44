"""Back to a Caffe mean blob: of a NumPy file's array (to-blob), of a
program's array (tolvarin.save_mean_blob), of a prototxt's mean_value
numbers (from-values); with the notice of the values float32 changed.

Caffe's messages are imported as a blob is made, so that they come from
wherever the command put them: Caffe's own interface or the bundled
reader."""
from __future__ import absolute_import, division

import numpy as np

from tolvarin.blobformat import DATA
from tolvarin.forms import mean_image, read_array
from tolvarin.forms.layout import write_npy
from tolvarin.forms.npyfile import MAX_ARRAY_BYTES, MAX_ARRAY_TEXT, check_numeric
from tolvarin.messages import FormError
from tolvarin.narrowing import _QUIET_32, to_float32
from tolvarin.safefile import open_output, replacing


def reversed_channels(path, image, what):
    if image.shape[0] != 3:
        raise FormError('%s: --rgb takes 3 channels (RGB); this %s has %d'
                        % (path, what, image.shape[0]))
    return image[::-1]


def mean_blob(path, array, reader, channels_last=False, rgb=False, form='to-blob',
              hint='pass --channels-last'):
    """The Caffe mean blob of an array (see image_blob); with rgb, its 3
    channels reversed from RGB into Caffe's BGR. A refusal names path, the
    form asked for and, for an array that looks (H, W, C), the hint of how
    to ask for it."""
    image = mean_image(path, array, form, hint, channels_last)
    if rgb:
        image = reversed_channels(path, image, 'array')
    return image_blob(path, image, reader)


def image_blob(path, image, reader):
    """The Caffe mean blob of a (C, H, W) image, as Caffe's mean tool writes
    one: num 1 and the legacy channels, height, width, the values as
    float32, each rounded once from the array's own value as the tool's C++
    does. Returned as its serialization in parts, made as they are written
    (BlobParts), whose notice then says whether float32 changed any value."""
    blob = reader.new_blob()
    blob.num = 1
    blob.channels, blob.height, blob.width = image.shape
    # Fields 1 to 4, then data, 5: the order of the blob's own serialization.
    return BlobParts(path, blob.SerializeToString(), image)


class BlobParts(object):
    """A mean blob's serialization in parts, each made as it is asked for:
    its fields 1 to 4, the tag and length of its data run (known before
    the values: 4 bytes each), then the run's float32 values a row block at
    a time, so that nothing the size of the image is made beside it. Once
    all are made, notice is the line to print when float32 changed any
    value (see Float32Changes), or None."""

    def __init__(self, path, fields, image):
        self.path = path
        self.fields = fields
        self.image = image
        self.notice = None

    def __iter__(self):
        from tolvarin.caffe_compat import packed_run_head
        image = self.image
        yield self.fields
        if image.size:  # a run of no values is not written at all
            yield packed_run_head(DATA, 4 * image.size)
        changes = Float32Changes(image.dtype)
        for _, _, given in row_blocks(image):
            stored = _float32_values(given)
            changes.add(given, stored)
            yield stored.astype('<f4', copy=False).tobytes()
        self.notice = changes.line(self.path, image.size)


def _float32_values(image):
    """A new float32 array of the image's values in C order, each signalling
    NaN made quiet, as a float32 that passes through a Python float is (the
    blob has always held them so)."""
    if image.dtype == np.float64:
        values = to_float32(image)  # without NumPy's warnings of the cast
    else:
        # Values float32 does not hold become infinity, as in C; NumPy 2
        # warns of that (its error state is this thread's own).
        with np.errstate(over='ignore', invalid='ignore'):
            values = np.array(image, dtype=np.float32, order='C')
    nans = np.flatnonzero(np.isnan(values))
    if nans.size:
        bits = values.reshape(-1).view(np.uint32)
        bits[nans] |= _QUIET_32
    return values


def row_blocks(image, most=1 << 18):
    """(channel, rows, piece) of a (C, H, W) image: pieces of whole rows
    and at most about `most` values each, rows the slice of them; worked on
    piece by piece, they need little memory beside the image. In order,
    they are the image's values in C order."""
    channels, height, width = image.shape
    step = max(1, most // max(1, width))
    for channel in range(channels):
        for row in range(0, height, step):
            rows = slice(row, row + step)
            yield channel, rows, image[channel, rows]


class Float32Changes(object):
    """How many values float32 changed, and by how much at most, counted a
    piece at a time (NaN stays NaN, infinity infinity). int64, uint64 and
    long double are compared as long doubles, which hold their values where
    float64 would round some; a dtype whose every value float32 holds
    (uint8, float16, float32, ...) is not compared at all."""

    def __init__(self, dtype):
        wider = dtype.itemsize > (4 if dtype.kind in 'iu' else 8)
        self._exact = np.longdouble if wider else np.float64
        self._compared = not np.can_cast(dtype, np.float32)
        self.count, self.largest = 0, 0.0

    def add(self, given, stored):
        """Counts the values of the piece given that its float32 values
        stored changed."""
        if not self._compared:
            return
        # NaN left out before the cast and the comparison: a signalling one
        # would warn in either (the cast, on NumPy 1.24 and later).
        numbers = ~np.isnan(given)
        given, stored = given[numbers].astype(self._exact), stored[numbers].astype(self._exact)
        changed = stored != given
        if changed.any():
            self.count += int(np.count_nonzero(changed))
            self.largest = max(self.largest,
                               float(np.abs(stored[changed] - given[changed]).max()))

    def line(self, path, size):
        """The line that says how many of the size values float32 changed,
        and by how much at most; None when it changed none."""
        if not self.count:
            return None
        return ('%s: float32 changed %d of %d values, by at most %.3g'
                % (path, self.count, size, self.largest))


def to_blob(mean_npy, mean_bin, reader, channels_last=False, rgb=False):
    """Writes the blob of the array in mean_npy to mean_bin, through a
    temporary file; returns the float32 notice or None."""
    parts = mean_blob(mean_npy, read_array(mean_npy), reader, channels_last, rgb)
    write_blob(mean_bin, parts)
    return parts.notice


def write_blob(mean_bin, parts):
    """Writes a blob's serialization in parts to mean_bin, through a
    temporary file."""
    with replacing(mean_bin) as temporary:
        with open_output(temporary) as f:
            for part in parts:
                f.write(part)


def save_mean_blob(array, mean_bin, reader, channels_last=False, rgb=False):
    """tolvarin.save_mean_blob: what to-blob writes of a program's array,
    named in messages as the array for mean_bin."""
    name = 'the array for %s' % mean_bin
    array = np.asarray(array)
    check_numeric(name, array.dtype)
    parts = mean_blob(name, array, reader, channels_last, rgb, form='save_mean_blob',
                      hint='pass channels_last=True')
    write_blob(mean_bin, parts)
    return parts.notice


def from_values(values, size, out, reader):
    """Writes the mean image of a prototxt's mean_value numbers (one for
    each channel, in the blob's order) with size (height, width) pixels to
    out: a Caffe mean blob as to-blob writes one, or, where out ends in
    .npy, the array that the conversion of that blob gives (float64, each
    value as the blob's float32 holds it). Returns the float32 notice or
    None."""
    height, width = size
    count = len(values) * height * width
    if count * 8 > MAX_ARRAY_BYTES:
        raise FormError('%s: a mean of %d x %d x %d takes %d bytes as float64, more than any '
                        'mean takes (%s)' % (out, len(values), height, width, count * 8,
                                             MAX_ARRAY_TEXT))
    given = np.array(values, dtype=np.float64).reshape(-1, 1, 1)
    stored = given.astype(np.float32)
    if out.endswith('.npy'):
        image = np.empty((len(values), height, width))
        image[...] = stored
        with replacing(out) as temporary:
            write_npy(temporary, image)
    else:
        # The run repeats each channel's value: made a row block at a time
        # from the C values themselves, the image is never made.
        image = np.broadcast_to(stored, (len(values), height, width))
        write_blob(out, image_blob(out, image, reader))
    changed = stored != given
    if not changed.any():
        return None
    return ('%s: float32 changed %d of the %d mean_value numbers, by at most %.3g'
            % (out, np.count_nonzero(changed), len(values),
               np.abs(stored.astype(np.float64) - given).max()))
