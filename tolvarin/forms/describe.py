"""describe: what a mean file holds, as the fields of describe --json, and
their text: one JSON object, or a few lines for a person."""
from __future__ import absolute_import, division

import json

import numpy as np

from tolvarin.forms import (CHANNELS_FIRST, CHANNELS_LAST, blob_looks_channels_last, check_mean,
                            looks_channels_last, read_mean)
from tolvarin.sniff import shape_text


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
    """The mean of each channel, in the stored order, as float64, or as long
    double for an array of long doubles (whose largest values float64 would
    make infinite): infinite where a channel holds an infinity, NaN where it
    holds both. Computed so that no floating-point warning is printed, and
    NumPy's error state is left alone."""
    wide = array.dtype.kind == 'f' and array.dtype.itemsize > 8
    values = np.asarray(array, dtype=np.longdouble if wide else np.float64)
    if values.ndim == 4:
        values = values[0]
    if axes == 'C':
        return values
    axis = (1, 2) if axes == 'CHW' else (0, 1)
    # No sum of up to 2**100 values of at most this can overflow: 2**900 for
    # float64.
    limit = np.ldexp(values.dtype.type(1), np.finfo(values.dtype).maxexp - 124)
    if not values.size or max(values.max(), -values.min()) <= limit:
        return values.mean(axis=axis)
    finite = np.where(np.isfinite(values), values, 0.0)
    # Values whose sum could overflow are scaled by a power of two: exact.
    scale = values.dtype.type(2.0 ** 100) if np.abs(finite).max() > limit else 1.0
    means = (finite / scale).mean(axis=axis) * scale
    rising, falling = (values == np.inf).any(axis=axis), (values == -np.inf).any(axis=axis)
    means[rising] = np.inf
    means[falling] = -np.inf
    means[rising & falling] = np.nan
    return means


def description(path, reader):
    """What the mean file at path holds, as the fields of describe --json."""
    array, stored_shape, source = read_mean(path, reader)
    check_mean(path, array)
    if source:  # a blob's channels are first, unless it looks channels-last
        axes = 'HWC' if blob_looks_channels_last(array.shape) else 'CHW'
    else:
        axes = channel_axis(array.shape)
    means = None if axes is None else [_number(m) for m in channel_means(array, axes)]
    reversed_means = means[::-1] if means and len(means) == 3 else None
    return {
        'file': path,
        'kind': 'blob' if source else 'npy',
        'shape': list(array.shape),
        'dtype': str(array.dtype),
        'stored_shape': None if stored_shape is None else list(stored_shape),
        'dims_from': source,
        # Which of Caffe's names read the blob: its own, or the bundled ones.
        'reader': None if not source else ('bundled' if reader.bundled else 'caffe'),
        'layout': axes,
        'min': _number(array.min()),
        'max': _number(array.max()),
        'channel_means': means,
        'channel_means_rgb': reversed_means,
        'channel_means_rgb_unit': (None if reversed_means is None
                                   else [_number(m / 255.0) for m in reversed_means]),
    }


FLOAT64_MAX = np.finfo(np.float64).max


def _number(value):
    """A NumPy number as a Python float; a long double beyond float64's
    range stays one, as float() would make it infinite."""
    if np.isfinite(value) and abs(value) > FLOAT64_MAX:
        return value
    return float(value)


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
    that are no finite number as strings (see _json_value). Written as
    json.dumps(facts, sort_keys=True) writes it, but for a long double
    beyond float64's range, which it could only write as infinite: that
    one is written as the number it is."""
    return '{%s}' % ', '.join('%s: %s' % (json.dumps(key), _json_text(facts[key]))
                              for key in sorted(facts))


def _json_text(value):
    if isinstance(value, list):
        return '[%s]' % ', '.join(_json_text(item) for item in value)
    if isinstance(value, np.floating):  # a long double that no float holds
        return np.format_float_scientific(value, trim='-')
    return json.dumps(_json_value(value), allow_nan=False)


def _fixed(value):
    """'%.6f' % value, also for a long double beyond float64's range."""
    if isinstance(value, np.floating):
        return np.format_float_positional(value, precision=6, unique=False, trim='k')
    return '%.6f' % value


def _numbers(values):
    return ', '.join(_fixed(v) for v in values)


READERS = {'caffe': "Caffe's own Python interface",
           'bundled': "the bundled Caffe-compatible reader (Caffe's Python interface does not "
                      "import)"}


def description_lines(facts):
    """describe's text: a few lines for a person."""
    path = facts['file']
    if facts['kind'] == 'blob':
        origin = ('legacy num, channels, height, width' if facts['dims_from'] == 'legacy'
                  else 'shape.dim')
        lines = ['%s: Caffe blob of stored shape %s (from its %s)'
                 % (path, shape_text(facts['stored_shape']), origin),
                 'converted: shape %s, %s' % (shape_text(facts['shape']), facts['dtype']),
                 'read with: %s' % READERS[facts['reader']]]
        if facts['layout'] == 'HWC':
            lines.append('layout: this blob %s; Caffe would take its %d rows for channels, and '
                         'the means below take its last axis: %s'
                         % (CHANNELS_LAST, facts['shape'][0], CHANNELS_FIRST % path))
    else:
        lines = ['%s: NumPy array of shape %s, %s'
                 % (path, shape_text(facts['shape']), facts['dtype'])]
    lines.append('values: %s to %s' % (_fixed(facts['min']), _fixed(facts['max'])))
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
    no finite numbers, or none a float holds."""
    means = facts['channel_means']
    if not all(isinstance(m, float) and abs(m) < float('inf') for m in means):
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
