"""What people do with a mean next: read what it holds, write it in the
layout another framework takes, turn an array back into a Caffe mean blob,
and look at it as a PNG. Plain functions over arrays and messages; tolvarin.cli
parses the command line and calls them.

Caffe's names (caffe.proto.caffe_pb2, caffe.io) are imported when a function
needs them, so that they come from wherever the command put them: Caffe's
own interface or the bundled reader."""
from __future__ import absolute_import, division

import io
import json
import struct
import tokenize
import zipfile
import zlib

import numpy as np
from numpy.lib import format as npy_format

from tolvarin.messages import FormError
from tolvarin.narrowing import to_float32
from tolvarin.safefile import read_whole, replacing
from tolvarin import sniff, wholeblob
from tolvarin.sniff import JPEG_MAGIC, NPY_MAGIC, PNG_MAGIC, ZIP_MAGIC, shape_text

LEGACY_DIMS = ('num', 'channels', 'height', 'width')
ACCEPTED = '(C, H, W) or (1, C, H, W)'
PREVIEW_EXTRA = "pip install 'tolvarin[preview]'"


def _exception(exc):
    return '%s: %s' % (type(exc).__name__, exc) if str(exc) else type(exc).__name__


# ---------------------------------------------------------------------------
# Reading

def _kind(raw):
    """'npy', 'npz' or 'blob', by the file's first bytes."""
    if raw.startswith(NPY_MAGIC):
        return 'npy'
    if raw.startswith(ZIP_MAGIC):
        return 'npz'
    return 'blob'


def parse_blob(path, raw):
    """The blob message of a Caffe blob file's bytes, and the array that
    Caffe's blobproto_to_array makes of it (its stored shape)."""
    from caffe.proto import caffe_pb2
    from caffe.io import blobproto_to_array
    blob = caffe_pb2.BlobProto()
    try:
        wholeblob.parse_whole(blob, raw)
        stored = blobproto_to_array(blob)
    except Exception as exc:  # the parse error's type depends on protobuf's implementation
        raise FormError(sniff.not_a_blob(path, raw, _exception(exc)))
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


def _check_numeric(path, dtype):
    if dtype.kind not in 'iuf':
        raise FormError('%s: holds an array of dtype %s, not of numbers' % (path, dtype))


# More than any mean takes: a .npy, or an .npz member, is refused past this
# before its values are read or decompressed.
MAX_ARRAY_BYTES = 1 << 30
MAX_ARRAY_TEXT = '1 GiB at most'
# A .npy header of numbers takes a few hundred bytes; one longer than this
# is refused as it is read.
MAX_HEADER_BYTES = 1 << 20
_CHUNK = 1 << 18


class _Counted(object):
    """A stream that gives no more than limit bytes of another, and counts
    what it gave: the length of the header NumPy's reader read."""

    def __init__(self, stream, limit):
        self._stream = stream
        self._left = limit
        self.taken = 0

    def read(self, size):
        data = self._stream.read(min(size, self._left))
        self._left -= len(data)
        self.taken += len(data)
        return data


def _npy_layout(path, stream):
    """(shape, fortran_order, dtype, the bytes its header and values take)
    of the .npy at the start of stream, or None where it starts with no
    .npy magic. Reads its header alone."""
    counted = _Counted(stream, MAX_HEADER_BYTES)
    magic = counted.read(len(NPY_MAGIC) + 2)
    if magic[:len(NPY_MAGIC)] != NPY_MAGIC:
        return None
    read_header = (npy_format.read_array_header_1_0 if magic[-2:] == b'\x01\x00'
                   else npy_format.read_array_header_2_0)
    try:
        shape, fortran_order, dtype = read_header(counted)
    except (SyntaxError, TypeError, tokenize.TokenError):  # NumPy's parse of a mangled header
        raise _unreadable(path, 'its .npy header does not parse')
    _check_numeric(path, dtype)
    if any(n < 0 for n in shape):
        raise ValueError('shape is not valid: %r' % (shape,))
    count = 1
    for n in shape:
        count *= n  # a Python int: no overflow
    return shape, fortran_order, dtype, counted.taken + count * dtype.itemsize


def _npy_values(stream, shape, fortran_order, dtype):
    """The array of the values that follow a .npy header in stream, read a
    chunk at a time into the array itself."""
    array = np.empty(shape[::-1] if fortran_order else shape, dtype)
    buffer = array.reshape(-1).view(np.uint8)
    filled = 0
    while filled < buffer.size:
        chunk = stream.read(min(_CHUNK, buffer.size - filled))
        if not chunk:
            raise ValueError('EOF: reading array data, expected %d bytes got %d'
                             % (buffer.size, filled))
        buffer[filled:filled + len(chunk)] = np.frombuffer(chunk, np.uint8)
        filled += len(chunk)
    return array.transpose() if fortran_order else array


def _unreadable(path, what):
    return FormError('%s: not a readable NumPy file (%s)' % (path, what))


def _too_large(path, what, size):
    return FormError('%s: %s %d bytes, more than any mean takes (%s)'
                     % (path, what, size, MAX_ARRAY_TEXT))


def _npy_array(path, raw):
    stream = io.BytesIO(raw)
    shape, fortran_order, dtype, size = _npy_layout(path, stream)
    if size > MAX_ARRAY_BYTES:
        raise _too_large(path, 'its .npy header declares', size)
    if size > len(raw):
        header = stream.tell()
        raise ValueError('EOF: reading array data, expected %d bytes got %d'
                         % (size - header, len(raw) - header))
    return _npy_values(stream, shape, fortran_order, dtype)


def _npz_array(path, raw):
    """The array of an .npz of one .npy member, refused by the member's size
    in the zip's directory and in its .npy header before its values are
    decompressed, and read no further than the size both say."""
    with zipfile.ZipFile(io.BytesIO(raw)) as archive:
        members = archive.infolist()
        if len(members) != 1:
            raise FormError('%s: holds %d arrays, not one' % (path, len(members)))
        member = members[0]
        name = member.filename
        if not isinstance(name, str):  # Python 2: a UTF-8 name that zipfile decoded
            name = name.encode('utf-8')
        if member.file_size > MAX_ARRAY_BYTES:
            raise _too_large(path, 'its member %s expands to' % name, member.file_size)
        # The header from the member's first bytes alone: zipfile checks the
        # CRC where it reaches a member's end, which a small member's first
        # read does, and would say only that.
        head = _member_start(raw, member, MAX_HEADER_BYTES + len(NPY_MAGIC) + 2)
        if head is not None:
            _checked_layout(path, name, io.BytesIO(head), member)
        size = member.file_size
        with archive.open(member) as stream:
            try:
                shape, fortran_order, dtype, size = _checked_layout(path, name, stream, member)
                array = _npy_values(stream, shape, fortran_order, dtype)
                longer = bool(stream.read(1))
            except zipfile.BadZipfile:
                # Python 3's zipfile stops at the directory's size, and its
                # CRC then fails where the member holds more.
                if head is None or not _member_longer(raw, member, size):
                    raise
                longer = True
            if longer:
                raise _unreadable(path, 'its member %s holds more than the %d bytes its zip '
                                  'directory and .npy header say' % (name, size))
    return array


def _checked_layout(path, name, stream, member):
    layout = _npy_layout(path, stream)
    if layout is None:
        raise FormError('%s: its member %s is not a NumPy array (.npy): save the mean '
                        'with numpy.save or numpy.savez' % (path, name))
    size = layout[3]
    if size != member.file_size:
        raise _unreadable(path, 'its member %s is %d bytes by the zip directory, and %d '
                          'by its .npy header' % (name, member.file_size, size))
    return layout


def _member_data(raw, member):
    """The decompressor and the compressed bytes of an archive member in raw
    (the whole zip), by its local header; None for a compression other than
    stored or deflated (zipfile then says what it says)."""
    start = member.header_offset
    local = raw[start:start + 30]
    if len(local) < 30 or local[:4] != ZIP_MAGIC:
        return None
    name_length, extra_length = struct.unpack('<HH', local[26:30])
    data = start + 30 + name_length + extra_length
    compressed = raw[data:data + member.compress_size]
    if member.compress_type == zipfile.ZIP_STORED:
        return None, compressed
    if member.compress_type == zipfile.ZIP_DEFLATED:
        return zlib.decompressobj(-zlib.MAX_WBITS), compressed
    return None


def _member_start(raw, member, most):
    """The first `most` bytes of an archive member, or None."""
    found = _member_data(raw, member)
    if found is None:
        return None
    decompressor, compressed = found
    if decompressor is None:
        return compressed[:most]
    return decompressor.decompress(compressed, most)


def _member_longer(raw, member, size):
    """Whether an archive member expands to more than size bytes, counted
    a chunk at a time."""
    found = _member_data(raw, member)
    if found is None:
        return False
    decompressor, compressed = found
    if decompressor is None:
        return len(compressed) > size
    total = 0
    while compressed and total <= size:
        total += len(decompressor.decompress(compressed, _CHUNK))
        compressed = decompressor.unconsumed_tail
    return total > size


def _array(path, raw, kind):
    """The numeric array of a .npy file's bytes, or of a .npz of one: its
    header read first, so that an array of other things, or of more bytes
    than the file holds, is never made."""
    try:
        return _npy_array(path, raw) if kind == 'npy' else _npz_array(path, raw)
    except (ValueError, zipfile.BadZipfile, zipfile.LargeZipFile, zlib.error, EOFError,
            NotImplementedError, RuntimeError) as exc:
        # NotImplementedError: a compression zipfile does not read;
        # RuntimeError: an encrypted member.
        raise _unreadable(path, _exception(exc))


def read_array(path):
    """The numeric array of a .npy file, or of a .npz that holds one."""
    raw = read_whole(path)
    kind = _kind(raw)
    if kind == 'blob':
        raise FormError(sniff.not_an_array(path, raw))
    return _array(path, raw, kind)


def read_mean(path, reading_blob=None):
    """A Caffe blob as converted, or the array of a .npy or .npz file; with
    the blob's stored shape and dims_from (None for a NumPy file).
    reading_blob, where given, is called before a blob is parsed."""
    raw = read_whole(path)
    kind = _kind(raw)
    if kind == 'blob':
        if reading_blob is not None:
            reading_blob()
        blob, stored = parse_blob(path, raw)
        return converted(path, stored), stored.shape, dims_from(blob)
    return _array(path, raw, kind), None, None


def _check_mean(path, array):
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


# ---------------------------------------------------------------------------
# Describe

def channel_axis(shape):
    """'C', 'CHW' or 'HWC': how a mean of this shape holds its channels, or
    None where it holds no channel axis that this can tell."""
    if len(shape) == 4 and shape[0] == 1:
        shape = shape[1:]
    if len(shape) == 1:
        return 'C'
    if len(shape) == 3:
        return 'HWC' if looks_channels_last(shape) else 'CHW'
    return None


def channel_means(array, axes):
    """The mean of each channel, in the stored order, as float64: infinite
    where a channel holds an infinity, NaN where it holds both. Computed so
    that no floating-point warning is printed, and NumPy's error state is
    left alone."""
    values = np.asarray(array, dtype=np.float64)
    if values.ndim == 4:
        values = values[0]
    if axes == 'C':
        return values
    axis = (1, 2) if axes == 'CHW' else (0, 1)
    if not values.size or max(values.max(), -values.min()) <= 2.0 ** 900:
        return values.mean(axis=axis)  # no sum of these can overflow
    finite = np.where(np.isfinite(values), values, 0.0)
    # Values whose sum could overflow are scaled by a power of two: exact.
    scale = 2.0 ** 100 if np.abs(finite).max() > 2.0 ** 900 else 1.0
    means = (finite / scale).mean(axis=axis) * scale
    rising, falling = (values == np.inf).any(axis=axis), (values == -np.inf).any(axis=axis)
    means[rising] = np.inf
    means[falling] = -np.inf
    means[rising & falling] = np.nan
    return means


def description(path, reading_blob=None):
    """What the mean file at path holds, as the fields of describe --json."""
    array, stored_shape, source = read_mean(path, reading_blob)
    _check_mean(path, array)
    axes = 'CHW' if source else channel_axis(array.shape)
    means = None if axes is None else [float(m) for m in channel_means(array, axes)]
    reversed_means = means[::-1] if means and len(means) == 3 else None
    return {
        'file': path,
        'kind': 'blob' if source else 'npy',
        'shape': list(array.shape),
        'dtype': str(array.dtype),
        'stored_shape': None if stored_shape is None else list(stored_shape),
        'dims_from': source,
        'layout': axes,
        'min': float(array.min()),
        'max': float(array.max()),
        'channel_means': means,
        'channel_means_rgb': reversed_means,
        'channel_means_rgb_unit': (None if reversed_means is None
                                   else [m / 255.0 for m in reversed_means]),
    }


def _json_value(value):
    """value for JSON, which has no number for infinities and NaN: each is
    the string "Infinity", "-Infinity" or "NaN"; a name in bytes is text."""
    if isinstance(value, list):
        return [_json_value(item) for item in value]
    if isinstance(value, float) and value != value:
        return 'NaN'
    if isinstance(value, float) and value in (np.inf, -np.inf):
        return 'Infinity' if value > 0 else '-Infinity'
    if isinstance(value, bytes):
        return _name_text(value)
    return value


def _name_text(name):
    """A file name's bytes as text: UTF-8, and each byte that is none as the
    lone surrogate U+DC80 to U+DCFF, as Python 3 decodes a name."""
    text = []
    while name:
        try:
            text.append(name.decode('utf-8'))
            break
        except UnicodeDecodeError as exc:
            text.append(name[:exc.start].decode('utf-8'))
            text.extend(u'%c' % (0xdc00 + byte) for byte in bytearray(name[exc.start:exc.end]))
            name = name[exc.end:]
    return u''.join(text)


def description_json(facts):
    """describe --json's text: one JSON object (RFC 8259), with the values
    that are no finite number as strings (see _json_value)."""
    return json.dumps(dict((key, _json_value(value)) for key, value in facts.items()),
                      sort_keys=True, allow_nan=False)


def _numbers(values):
    return ', '.join('%.6f' % v for v in values)


def description_lines(facts):
    """describe's text: a few lines for a person."""
    path = facts['file']
    if facts['kind'] == 'blob':
        origin = ('legacy num, channels, height, width' if facts['dims_from'] == 'legacy'
                  else 'shape.dim')
        lines = ['%s: Caffe blob of stored shape %s (from its %s)'
                 % (path, shape_text(facts['stored_shape']), origin),
                 'converted: shape %s, %s' % (shape_text(facts['shape']), facts['dtype'])]
    else:
        lines = ['%s: NumPy array of shape %s, %s'
                 % (path, shape_text(facts['shape']), facts['dtype'])]
    lines.append('values: %.6f to %.6f' % (facts['min'], facts['max']))
    # A blob's channels are Caffe's (BGR, as a rule); an array's are in
    # whatever order its maker chose, such as RGB after convert --rgb.
    blob = facts['kind'] == 'blob'
    if facts['channel_means'] is None:
        lines.append('channel means: none (no channel axis in this shape)')
    else:
        lines.append(('channel means, stored order (Caffe\'s is usually BGR): %s' if blob
                      else "channel means, in the array's order: %s")
                     % _numbers(facts['channel_means']))
    if facts['channel_means_rgb'] is not None:
        lines.append(('channel means, RGB order: %s' if blob else 'channel means, reversed: %s')
                     % _numbers(facts['channel_means_rgb']))
        lines.extend(_framework_lines(facts))
    return lines


def _literal(value):
    return repr(float(value))  # the shortest text that gives the float back


def _framework_lines(facts):
    """The means of a 3-channel mean as PyTorch's Normalize and OpenCV's
    blobFromImage take them, for a model trained on Caffe's 0..255 BGR input:
    Normalize after ToTensor (RGB, 0..1) subtracts the RGB means / 255 and
    divides by 1/255, giving the 0..255 values less the mean; blobFromImage
    subtracts the means in a BGR image's own order. None for means that are
    no finite numbers."""
    means = facts['channel_means']
    if not all(abs(m) < float('inf') for m in means):
        return []
    taken = '' if facts['kind'] == 'blob' else ", the array's order taken as BGR"
    return [
        'PyTorch, for a model trained on 0..255 BGR input (reverse the channels after)%s: '
        'torchvision.transforms.Normalize(mean=[%s], std=[%s])'
        % (taken, ', '.join(_literal(m) for m in facts['channel_means_rgb_unit']),
           ', '.join([_literal(1 / 255.0)] * 3)),
        'OpenCV, for a BGR image%s: cv2.dnn.blobFromImage(image, mean=(%s))'
        % (taken, ', '.join(_literal(m) for m in means)),
    ]


# ---------------------------------------------------------------------------
# Output forms of the conversion

def layout(path, mean, per_channel=False, rgb=False, hwc=False, float32=False, crop=None,
           keepdims=False):
    """The converted (C, H, W) mean in the form asked for: the centre crop
    to crop (height, width), channels reversed (rgb), then the per-channel
    mean (C,) ((C, 1, 1) with keepdims, (1, 1, C) with hwc too) or channels
    last (H, W, C), then float32. C order, for any NumPy to read as it is."""
    if crop:
        mean = centre_crop(path, mean, crop)
    if rgb:
        if mean.shape[0] != 3:
            raise FormError('%s: RGB order needs 3 channels; this mean has %d'
                            % (path, mean.shape[0]))
        mean = mean[::-1]
    if per_channel:
        _check_mean(path, mean)
        mean = mean.mean(axis=(1, 2), keepdims=keepdims)
        if keepdims and hwc:
            mean = mean.transpose(1, 2, 0)
    elif hwc:
        mean = mean.transpose(1, 2, 0)
    if float32:
        mean = to_float32(mean) if mean.dtype == np.float64 else mean.astype(np.float32)
    return np.ascontiguousarray(mean)


def centre_crop(path, mean, crop):
    """The (height, width) middle of a (C, H, W) mean, at the offsets of
    Caffe's test-phase crop: (H - height) // 2 and (W - width) // 2."""
    height, width = crop
    _, rows, columns = mean.shape
    if height > rows or width > columns:
        raise FormError('%s: --crop %d %d is larger than the mean, which is %d x %d (height x '
                        'width): crop to that or less' % (path, height, width, rows, columns))
    top, left = (rows - height) // 2, (columns - width) // 2
    return mean[:, top:top + height, left:left + width]


def write_npy(path, array):
    from tolvarin.conversion import npy_target
    with open(path, 'wb') as f:
        np.save(npy_target(f), array)


def plain_conversion(mean_bin):
    """The array that the plain conversion writes of mean_bin, taken by the
    same steps in Python (tolvarin.conversion) on every Python: the forms
    write from it, with no file of the module's to read back."""
    from tolvarin import conversion
    return conversion.mean_array(mean_bin)


def convert(mean_bin, mean_npy, **form):
    """The plain conversion of mean_bin in the form asked for, written to
    mean_npy through a temporary file and a rename."""
    mean = layout(mean_bin, plain_conversion(mean_bin), **form)
    with replacing(mean_npy) as temporary:
        write_npy(temporary, mean)


# ---------------------------------------------------------------------------
# Back to a blob

def _reversed_channels(path, image, what):
    if image.shape[0] != 3:
        raise FormError('%s: --rgb takes 3 channels (RGB); this %s has %d'
                        % (path, what, image.shape[0]))
    return image[::-1]


def mean_blob(path, array, channels_last=False, rgb=False, form='to-blob',
              hint='pass --channels-last'):
    """The Caffe mean blob of an array (see image_blob); with rgb, its 3
    channels reversed from RGB into Caffe's BGR. A refusal names path, the
    form asked for and, for an array that looks (H, W, C), the hint of how
    to ask for it."""
    image = mean_image(path, array, form, hint, channels_last)
    if rgb:
        image = _reversed_channels(path, image, 'array')
    return image_blob(path, image)


def image_blob(path, image):
    """The Caffe mean blob of a (C, H, W) image, as Caffe's mean tool writes
    one: num 1 and the legacy channels, height, width, the values as
    float32, each rounded once from the array's own value as the tool's C++
    does. Returned as its serialization in two parts (its other fields, then
    its data), with the notice to print when float32 changed any value, or
    None."""
    from caffe.proto import caffe_pb2
    from tolvarin.caffe_compat import packed_run
    values = _float32_values(image)
    blob = caffe_pb2.BlobProto()
    blob.num = 1
    blob.channels, blob.height, blob.width = image.shape
    notice = float32_notice(path, image, values)
    floats = values.astype('<f4', copy=False).tobytes()
    del values
    # Fields 1 to 4, then data, 5: the order of the blob's own serialization.
    return [blob.SerializeToString(), packed_run(5, floats)], notice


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
        bits[nans] |= np.uint32(0x00400000)
    return values


def _row_blocks(image, most=1 << 18):
    """(channel, rows, piece) of a (C, H, W) image: pieces of whole rows
    and at most about `most` values each, rows the slice of them; worked on
    piece by piece, they need little memory beside the image."""
    channels, height, width = image.shape
    step = max(1, most // max(1, width))
    for channel in range(channels):
        for row in range(0, height, step):
            rows = slice(row, row + step)
            yield channel, rows, image[channel, rows]


def float32_notice(path, image, values):
    """The line that says how many values float32 changed, and by how much
    at most; None when it changed none (NaN stays NaN, infinity infinity).
    int64, uint64 and long double are compared as long doubles, which hold
    their values where float64 would round some."""
    dtype = image.dtype
    wider = dtype.itemsize > (4 if dtype.kind in 'iu' else 8)
    exact = np.longdouble if wider else np.float64
    count, largest = 0, 0.0
    for channel, rows, given in _row_blocks(image):
        stored = values[channel, rows]
        # NaN left out before the cast and the comparison: a signalling one
        # would warn in either (the cast, on NumPy 1.24 and later).
        numbers = ~np.isnan(given)
        given, stored = given[numbers].astype(exact), stored[numbers].astype(exact)
        changed = stored != given
        if changed.any():
            count += int(np.count_nonzero(changed))
            largest = max(largest, float(np.abs(stored[changed] - given[changed]).max()))
    if not count:
        return None
    return ('%s: float32 changed %d of %d values, by at most %.3g'
            % (path, count, image.size, largest))


def to_blob(mean_npy, mean_bin, channels_last=False, rgb=False):
    """Writes the blob of the array in mean_npy to mean_bin, through a
    temporary file; returns the float32 notice or None."""
    parts, notice = mean_blob(mean_npy, read_array(mean_npy), channels_last, rgb)
    write_blob(mean_bin, parts)
    return notice


def write_blob(mean_bin, parts):
    """Writes a blob's serialization in parts to mean_bin, through a
    temporary file."""
    with replacing(mean_bin) as temporary:
        with open(temporary, 'wb') as f:
            for part in parts:
                f.write(part)


def save_mean_blob(array, mean_bin, channels_last=False, rgb=False):
    """tolvarin.save_mean_blob: what to-blob writes of a program's array,
    named in messages as the array for mean_bin."""
    name = 'the array for %s' % mean_bin
    array = np.asarray(array)
    _check_numeric(name, array.dtype)
    parts, notice = mean_blob(name, array, channels_last, rgb, form='save_mean_blob',
                              hint='pass channels_last=True')
    write_blob(mean_bin, parts)
    return notice


def load_mean(path, **form):
    """tolvarin.load_mean: the plain conversion of a Caffe blob in the form
    asked for, as convert writes it; or the array of a .npy or .npz file,
    and where a form is asked for, that form of it as a (C, H, W) mean."""
    with open(path, 'rb') as f:
        kind = _kind(f.read(len(NPY_MAGIC)))
    if kind == 'blob':
        return layout(path, plain_conversion(path), **form)
    array = read_array(path)
    if not any(form.values()):
        return array
    if array.ndim != 3 or looks_channels_last(array.shape):
        looks = (', and this one looks like (H, W, C): move its channels first '
                 '(transpose(2, 0, 1))' if array.ndim == 3 else '')
        raise FormError('%s: an array of shape %s; the forms take a (C, H, W) mean, as the '
                        'plain conversion writes it%s' % (path, shape_text(array.shape), looks))
    return layout(path, array, **form)


# ---------------------------------------------------------------------------
# Means from numbers

def from_values(values, size, out):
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
        write_blob(out, image_blob(out, np.broadcast_to(stored, (len(values), height, width)))[0])
    changed = stored != given
    if not changed.any():
        return None
    return ('%s: float32 changed %d of the %d mean_value numbers, by at most %.3g'
            % (out, np.count_nonzero(changed), len(values),
               np.abs(stored.astype(np.float64) - given).max()))


# ---------------------------------------------------------------------------
# Preview, and pictures back to blobs

def png_module(command='preview'):
    """Pillow's Image, or the error that names the extra to install."""
    try:
        from PIL import Image
    except ImportError as exc:
        raise FormError('%s needs Pillow, which does not import (%s): %s'
                        % (command, _exception(exc), PREVIEW_EXTRA))
    return Image


# Far more than any mean needs: a larger preview is refused before it is made.
MAX_PREVIEW_PIXELS = 1 << 26


def preview_pixels(path, mean, stretch=False, rgb=False, scale=1):
    """8-bit pixels of a (C, H, W) mean: (H, W, 3) in RGB order for 3
    channels (stored BGR, as Caffe's are, or RGB with rgb), (H, W) grey for
    1, each pixel scale x scale. Values are clipped to 0..255, or with
    stretch each channel mapped from its own range to it."""
    channels, height, width = mean.shape
    if channels not in (1, 3):
        raise FormError('%s: a mean of %d channels; a preview shows 1 (grey) or 3 (BGR)'
                        % (path, channels))
    if rgb:
        mean = _reversed_channels(path, mean, 'mean')
    if height * width * scale * scale > MAX_PREVIEW_PIXELS:
        raise FormError('%s: --scale %d makes a picture of %d x %d pixels, more than a preview '
                        'takes (%d): give a smaller scale'
                        % (path, scale, width * scale, height * scale, MAX_PREVIEW_PIXELS))
    _check_mean(path, mean)
    low, factor = _stretch(path, mean) if stretch else (None, None)
    # Channel by channel, a few rows at a time, in the mean's own layout:
    # float64 pieces that stay small, and uint8 pixels that are turned into
    # the picture's layout (H, W, C) only at the end.
    pixels = np.empty(mean.shape, dtype=np.uint8)
    for channel, rows, block in _row_blocks(mean):
        block = np.asarray(block, dtype=np.float64)
        if stretch:  # from 0 up, as the lowest value is the channel's low
            values = block - low[channel]  # a new array: block may be the caller's mean
            values *= factor[channel]
        else:
            values = np.maximum(block, 0.0)
        np.minimum(values, 255.0, out=values)
        pixels[channel, rows] = np.rint(values, out=values)
    pixels = np.ascontiguousarray(pixels[::-1].transpose(1, 2, 0)) if channels == 3 else pixels[0]
    if scale > 1:
        pixels = pixels.repeat(scale, axis=0).repeat(scale, axis=1)
    return pixels


def _stretch(path, mean):
    """(low, factor) of each channel of a (C, H, W) mean: (value - low) *
    factor maps the channel's own range to 0..255; a channel of one value
    maps to 0."""
    if not np.isfinite(mean).all():
        raise FormError('%s: holds infinite values, which --stretch cannot map to 0..255: '
                        'preview it without --stretch' % path)
    low = mean.min(axis=(1, 2)).astype(np.float64)
    span = mean.max(axis=(1, 2)).astype(np.float64) - low
    return low, np.where(span > 0, 255.0 / np.where(span > 0, span, 1.0), 0.0)


# zlib's run-length strategy (Python 2.7's zlib does not name it): for a
# mean's filtered rows, a third of the default level's time for a PNG a
# third larger; for noise, which nothing compresses, 0.7 of its time.
_Z_RLE = 3


def preview(path, png, stretch=False, channels_last=False, rgb=False, scale=1,
            reading_blob=None):
    """Writes the PNG of the mean in path (a blob or a NumPy file) to png,
    through a temporary file; reading_blob is called as a blob is read."""
    image_module = png_module()
    array, stored_shape, _ = read_mean(path, reading_blob)
    if stored_shape is None:
        array = mean_image(path, array, 'preview', 'pass --channels-last', channels_last)
    elif channels_last:  # a blob is channels first as converted
        raise FormError('%s: a Caffe blob, whose channels are first: --channels-last is for an '
                        'array of shape (H, W, C)' % path)
    pixels = preview_pixels(path, array, stretch, rgb, scale)
    # uint8 pixels (H, W, 3) make an RGB picture, (H, W) a grey one.
    picture = image_module.fromarray(pixels)
    with replacing(png) as temporary:
        # An open file, not a name: Pillow opens a name for reading too,
        # which a pipe (standard output) does not allow on Python 3.
        with open(temporary, 'wb') as f:
            picture.save(f, 'PNG', compress_type=_Z_RLE)


# Picture modes and their channels: a palette picture becomes RGB.
_PICTURE_CHANNELS = {'RGB': 3, 'P': 3, 'L': 1}


def _picture(path, raw):
    """The Pillow picture of a PNG's or JPEG's bytes, its header read and
    its pixels not yet: opened by its format's own reader, which, unlike
    Image.open, warns of no large picture (its size is checked here)."""
    png_module('from-image')
    from PIL import JpegImagePlugin, PngImagePlugin
    if raw.startswith(PNG_MAGIC):
        kind, reader = 'PNG', PngImagePlugin.PngImageFile
    elif raw.startswith(JPEG_MAGIC):
        kind, reader = 'JPEG', JpegImagePlugin.JpegImageFile
    else:
        raise FormError('%s: not a PNG or JPEG picture: from-image reads a mean picture, such as '
                        'one preview wrote' % path)
    try:
        return kind, reader(io.BytesIO(raw))
    except (SyntaxError, IOError, OSError, ValueError, EOFError) as exc:
        raise FormError('%s: not a readable %s picture (%s)' % (path, kind, _exception(exc)))


def picture_image(path, raw):
    """The (C, H, W) uint8 mean image of a PNG or JPEG picture: RGB (or a
    palette's colours) reversed into Caffe's BGR, grey as one channel."""
    kind, picture = _picture(path, raw)
    channels = _PICTURE_CHANNELS.get(picture.mode)
    if channels is None:
        alpha = ' (a mean has no alpha channel: save the picture as RGB)' if (
            'A' in picture.mode) else ''
        raise FormError('%s: a %s picture of mode %s; from-image takes RGB, grey (L) or palette '
                        '(P) pictures%s' % (path, kind, picture.mode, alpha))
    width, height = picture.size
    if channels * width * height * 4 > MAX_ARRAY_BYTES:
        raise _too_large(path, 'its %d x %d pixels would take' % (width, height),
                         channels * width * height * 4)
    try:
        picture.load()
        if picture.mode == 'P':
            picture = picture.convert('RGB')
        pixels = np.asarray(picture, dtype=np.uint8)
    except (SyntaxError, IOError, OSError, ValueError, EOFError) as exc:
        raise FormError('%s: not a readable %s picture (%s)' % (path, kind, _exception(exc)))
    if channels == 1:
        return pixels[np.newaxis]
    return pixels[:, :, ::-1].transpose(2, 0, 1)


def from_image(image_path, mean_bin):
    """Writes the Caffe mean blob of the picture at image_path to mean_bin,
    through a temporary file: the reverse of preview, exact for a picture
    it wrote without --stretch of whole numbers in 0..255."""
    image = picture_image(image_path, read_whole(image_path))
    write_blob(mean_bin, image_blob(image_path, image)[0])
