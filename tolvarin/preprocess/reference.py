"""Caffe's test-phase transformation of one image, exactly: the reference
that every line the command prints, and its ONNX model, are held to.

For an image of C x H x W values (0..255, in the net's channel order), a
crop of h x w starts at row (H - h) // 2 and column (W - w) // 2 (no crop:
the whole image); each value becomes (pixel - mean) * scale, in float32 as
Caffe computes it, with the mean of a mean file taken at the same offsets
(the mean has the whole image's size) or one mean_value for each channel
(one for all). The test phase mirrors nothing."""
from __future__ import absolute_import, division

import numpy as np

from tolvarin.messages import FormError


def crop_offsets(size, crop):
    """(top, left) of Caffe's test-phase crop of crop (h, w) from an image
    of size (H, W)."""
    return (size[0] - crop[0]) // 2, (size[1] - crop[1]) // 2


def size_text(size):
    return '%d x %d' % tuple(size)


def transform(name, image, mean=None, scale=1.0, crop=None):
    """The float32 (C, h, w) array that Caffe's test phase makes of image,
    a (C, H, W) array: mean is None, a (C, H, W) array (a mean file's) or
    a sequence of per-channel values (one, or one for each channel); crop
    is (h, w) or None. A refusal is a FormError whose line starts with
    name."""
    channels, height, width = image.shape
    if crop is None:
        crop = (height, width)
    if crop[0] > height or crop[1] > width:
        raise FormError('%s: the crop, %s, is larger than the image, %s (height x width): '
                        'Caffe crops only a larger image'
                        % (name, size_text(crop), size_text((height, width))))
    top, left = crop_offsets((height, width), crop)
    rows, columns = slice(top, top + crop[0]), slice(left, left + crop[1])
    values = np.asarray(image[:, rows, columns], dtype=np.float32)
    if mean is not None:
        mean = _mean(name, mean, image.shape)
        if mean.shape[1:] != (1, 1):
            mean = mean[:, rows, columns]
        values = values - mean
    return values * np.float32(scale)


def _mean(name, mean, shape):
    """mean as a float32 array that broadcasts against an image of shape
    (C, H, W): a mean image of that very shape, or (C, 1, 1) values."""
    channels = shape[0]
    if isinstance(mean, np.ndarray) and mean.ndim == 3:
        if mean.shape[1:] != shape[1:]:
            raise FormError('%s: the mean is %s and the image %s (height x width): Caffe takes '
                            'a mean of the image\'s own size, before the crop'
                            % (name, size_text(mean.shape[1:]), size_text(shape[1:])))
        if mean.shape[0] != channels:
            raise FormError('%s: the mean has %d channels and the image %d'
                            % (name, mean.shape[0], channels))
        return np.asarray(mean, dtype=np.float32)
    values = np.asarray(mean, dtype=np.float32).reshape(-1)
    if len(values) == 1:
        values = np.repeat(values, channels)
    if len(values) != channels:
        raise FormError('%s: %d mean_value numbers for an image of %d channels: Caffe takes one, '
                        'or one for each channel' % (name, len(values), channels))
    return values.reshape(channels, 1, 1)
