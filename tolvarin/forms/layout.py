"""The output forms of the conversion: the converted (C, H, W) mean cropped,
in RGB order, as the mean of each channel, channels last or as float32, and
written as a .npy through a temporary file."""
from __future__ import absolute_import, division

import numpy as np

from tolvarin.forms import CHANNELS_FIRST, CHANNELS_LAST, blob_looks_channels_last, check_mean
from tolvarin.messages import FormError
from tolvarin.narrowing import to_float32
from tolvarin.safefile import open_output, replacing
from tolvarin.sniff import shape_text


def layout(path, mean, form):
    """The converted (C, H, W) mean in the form asked for (a
    tolvarin.formvalue.Form): the centre crop to crop (height, width),
    channels reversed (rgb), then the per-channel mean (C,) ((C, 1, 1) with
    keepdims, (1, 1, C) with hwc too) or channels last (H, W, C), then
    float32. C order, for any NumPy to read as it is."""
    crop, rgb, per_channel = form.crop, form.rgb, form.per_channel
    keepdims, hwc, float32 = form.keepdims, form.hwc, form.float32
    if crop:
        mean = centre_crop(path, mean, crop)
    if rgb:
        if mean.shape[0] != 3:
            raise FormError('%s: RGB order needs 3 channels; this mean has %d'
                            % (path, mean.shape[0]))
        mean = mean[::-1]
    if per_channel:
        check_mean(path, mean)
        mean = mean.mean(axis=(1, 2), keepdims=keepdims)
        if keepdims and hwc:
            mean = mean.transpose(1, 2, 0)
    elif hwc:
        mean = mean.transpose(1, 2, 0)
    if float32:
        mean = to_float32(mean) if mean.dtype == np.float64 else mean.astype(np.float32)
    return np.ascontiguousarray(mean)


def check_channels_first(path, mean, form):
    """Refuses a form that takes a converted blob's channels from its first
    axis where the blob looks channels-last: it would crop, reverse or
    average rows."""
    if not (form.crop or form.rgb or form.per_channel or form.hwc):
        return
    if blob_looks_channels_last(mean.shape):
        raise FormError('%s: a Caffe blob of stored shape %s, which %s, so that the forms would '
                        'take its %d rows for channels: %s'
                        % (path, shape_text((1,) + mean.shape), CHANNELS_LAST, mean.shape[0],
                           CHANNELS_FIRST % path))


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
    with open_output(path) as f:
        np.save(npy_target(f), array)


def plain_conversion(mean_bin, reader):
    """The array that the plain conversion writes of mean_bin, taken by the
    same steps in Python (tolvarin.conversion) on every Python: the forms
    write from it, with no file of the module's to read back."""
    from tolvarin import conversion
    return conversion.mean_array(mean_bin, reader)


def convert(mean_bin, mean_npy, form, reader):
    """The plain conversion of mean_bin in the form asked for, written to
    mean_npy through a temporary file and a rename."""
    mean = plain_conversion(mean_bin, reader)
    check_channels_first(mean_bin, mean, form)
    mean = layout(mean_bin, mean, form)
    with replacing(mean_npy) as temporary:
        write_npy(temporary, mean)
