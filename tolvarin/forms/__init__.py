"""What people do with a mean next: read what it holds, write it in the
layout another framework takes, turn an array back into a Caffe mean blob,
and look at it as a PNG. Plain functions over arrays and messages; tolvarin.cli
parses the command line and calls them.

Caffe's names (caffe.proto.caffe_pb2, caffe.io) are imported when a function
needs them, so that they come from wherever the command put them: Caffe's
own interface or the bundled reader."""
from __future__ import absolute_import, division

import io

import numpy as np

from tolvarin.messages import FormError
from tolvarin.safefile import read_whole, replacing
from tolvarin import sniff, wholeblob
from tolvarin.sniff import JPEG_MAGIC, NPY_MAGIC, PNG_MAGIC, ZIP_MAGIC, shape_text

LEGACY_DIMS = ('num', 'channels', 'height', 'width')
ACCEPTED = '(C, H, W) or (1, C, H, W)'
PREVIEW_EXTRA = "pip install 'tolvarin[preview]'"


def exception_text(exc):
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
    kind = _kind(raw)
    if kind == 'blob':
        raise FormError(sniff.not_an_array(path, raw))
    return npyfile.read(path, raw, kind)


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
    return npyfile.read(path, raw, kind), None, None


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


def load_mean(path, **form):
    """tolvarin.load_mean: the plain conversion of a Caffe blob in the form
    asked for, as convert writes it; or the array of a .npy or .npz file,
    and where a form is asked for, that form of it as a (C, H, W) mean."""
    with open(path, 'rb') as f:
        kind = _kind(f.read(len(NPY_MAGIC)))
    if kind == 'blob':
        return layout.layout(path, layout.plain_conversion(path), **form)
    array = read_array(path)
    if not any(form.values()):
        return array
    if array.ndim != 3 or looks_channels_last(array.shape):
        looks = (', and this one looks like (H, W, C): move its channels first '
                 '(transpose(2, 0, 1))' if array.ndim == 3 else '')
        raise FormError('%s: an array of shape %s; the forms take a (C, H, W) mean, as the '
                        'plain conversion writes it%s' % (path, shape_text(array.shape), looks))
    return layout.layout(path, array, **form)


# ---------------------------------------------------------------------------
# Preview, and pictures back to blobs

def png_module(command='preview'):
    """Pillow's Image, or the error that names the extra to install."""
    try:
        from PIL import Image
    except ImportError as exc:
        raise FormError('%s needs Pillow, which does not import (%s): %s'
                        % (command, exception_text(exc), PREVIEW_EXTRA))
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
        mean = reversed_channels(path, mean, 'mean')
    if height * width * scale * scale > MAX_PREVIEW_PIXELS:
        raise FormError('%s: --scale %d makes a picture of %d x %d pixels, more than a preview '
                        'takes (%d): give a smaller scale'
                        % (path, scale, width * scale, height * scale, MAX_PREVIEW_PIXELS))
    check_mean(path, mean)
    low, factor = _stretch(path, mean) if stretch else (None, None)
    # Channel by channel, a few rows at a time, in the mean's own layout:
    # float64 pieces that stay small, and uint8 pixels that are turned into
    # the picture's layout (H, W, C) only at the end.
    pixels = np.empty(mean.shape, dtype=np.uint8)
    for channel, rows, block in row_blocks(mean):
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
        raise FormError('%s: not a readable %s picture (%s)' % (path, kind, exception_text(exc)))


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
    if channels * width * height * 4 > npyfile.MAX_ARRAY_BYTES:
        raise npyfile.too_large(path, 'its %d x %d pixels would take' % (width, height),
                                channels * width * height * 4)
    try:
        picture.load()
        if picture.mode == 'P':
            picture = picture.convert('RGB')
        pixels = np.asarray(picture, dtype=np.uint8)
    except (SyntaxError, IOError, OSError, ValueError, EOFError) as exc:
        raise FormError('%s: not a readable %s picture (%s)' % (path, kind, exception_text(exc)))
    if channels == 1:
        return pixels[np.newaxis]
    return pixels[:, :, ::-1].transpose(2, 0, 1)


def from_image(image_path, mean_bin):
    """Writes the Caffe mean blob of the picture at image_path to mean_bin,
    through a temporary file: the reverse of preview, exact for a picture
    it wrote without --stretch of whole numbers in 0..255."""
    image = picture_image(image_path, read_whole(image_path))
    write_blob(mean_bin, image_blob(image_path, image)[0])


# The forms, each a module of its own, read their means by the names above:
# imported after them. (Any import of one imports this package first.)
from tolvarin.forms import npyfile  # noqa: E402
from tolvarin.forms.describe import (  # noqa: E402
    description, description_json, description_lines)
from tolvarin.forms import layout  # noqa: E402
from tolvarin.forms.layout import convert  # noqa: E402
from tolvarin.forms.blob import (  # noqa: E402
    from_values, image_blob, reversed_channels, row_blocks, save_mean_blob, to_blob, write_blob)
