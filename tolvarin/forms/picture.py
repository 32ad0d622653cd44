"""Means as pictures: the PNG preview of a mean, and the mean blob of a PNG
or JPEG picture (from-image), the reverse of a preview. Pillow, an extra,
is imported as a picture is made or read."""
from __future__ import absolute_import, division

import io

import numpy as np

from tolvarin.forms import check_mean, exception_text, mean_image, read_mean
from tolvarin.forms.blob import image_blob, reversed_channels, row_blocks, write_blob
from tolvarin.forms.npyfile import MAX_ARRAY_BYTES, too_large
from tolvarin.messages import FormError
from tolvarin.reading import read_whole
from tolvarin.safefile import open_output, replacing
from tolvarin.sniff import JPEG_MAGIC, PNG_MAGIC

# What works from where the user is: the package is on no registry, so
# 'tolvarin[preview]' would find nothing there (or someone else's package).
PREVIEW_EXTRA = "pip install Pillow (in a clone: pip install '.[preview]')"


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


def preview(path, png, reader, stretch=False, channels_last=False, rgb=False, scale=1):
    """Writes the PNG of the mean in path (a blob, read with reader, or a
    NumPy file) to png, through a temporary file."""
    image_module = png_module()
    array, stored_shape, _ = read_mean(path, reader)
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
        with open_output(temporary) as f:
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
    if channels * width * height * 4 > MAX_ARRAY_BYTES:
        raise too_large(path, 'its %d x %d pixels would take' % (width, height),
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


def from_image(image_path, mean_bin, reader):
    """Writes the Caffe mean blob of the picture at image_path to mean_bin,
    through a temporary file: the reverse of preview, exact for a picture
    it wrote without --stretch of whole numbers in 0..255."""
    image = picture_image(image_path, read_whole(image_path))
    write_blob(mean_bin, image_blob(image_path, image, reader))
