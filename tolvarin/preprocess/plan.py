"""What an image goes through to be what a Caffe net saw, worked out from
the net's data layer of one phase and its input: the Preprocessing value
that the command prints and the library returns."""
from __future__ import absolute_import, division

import numpy as np

from tolvarin import forms
from tolvarin.messages import FormError
from tolvarin.narrowing import to_float32
from tolvarin.preprocess import netfile, reference, schema
from tolvarin.preprocess.reference import size_text

MEAN_HINT = 'give the mean file with --mean FILE'
# Channels of an image, as cv2.imread reads it: colour (BGR) or grey.
CHANNEL_ORDERS = {3: 'BGR', 1: 'grey'}


class Preprocessing(object):
    """A Caffe net's preprocessing of one phase (what its test phase does to
    an image, where the phase is train; training adds random crops and
    mirrors).

    Fields: prototxt (the file given) and net_file (the net's own, for a
    solver); net_name; phase ('test' or 'train'); layer and layer_type (the
    data layer's name and type, None for a net without one, such as a
    deploy file); input_name (the network's input blob, 'data' if the net
    names none) and input_shape ((N, C, H, W), or None); image_size ((H, W)
    of the image the transformation takes, after an ImageData resize; None
    where the net does not tell it) and image_size_from (what tells it, in
    words); resize ((new_height, new_width) or
    None); channels (None where the net does not tell them) and
    channel_order ('BGR' for 3 channels, 'grey' for 1), values 0..255;
    crop ((h, w) or None) and crop_offsets ((top, left), None where the
    image size is not known); mean (the float32 (C, H, W) mean image, a
    tuple of per-channel values, or None), mean_file (the file read, or
    None), mean_from_net (False where it was given in place of the net's)
    and mean_values (the prototxt's mean_value numbers, or None);
    scale; mirror, force_color, force_gray (as the net gives them)."""

    def __init__(self, **fields):
        for name, value in fields.items():
            setattr(self, name, value)

    def __repr__(self):
        return '<Preprocessing of %s, %s phase: %s>' % (
            self.prototxt, self.phase, ', '.join(
                '%s %s' % (name, value) for name, value in (
                    ('image', self.image_size and size_text(self.image_size)),
                    ('crop', self.crop and size_text(self.crop)),
                    ('mean', self.mean_file or self.mean_values), ('scale', self.scale))
                if value is not None))

    def transform(self, image):
        """The float32 (C, h, w) array that Caffe's test phase makes of
        image: an (H, W, C) image in the net's channel order (BGR) as
        cv2.imread reads it, an (H, W) grey one, or a (C, H, W) array; of
        the net's image size where it has one (after its resize: this does
        not resize)."""
        chw = self._channels_first(np.asarray(image))
        size = chw.shape[1:]
        if self.image_size is not None and tuple(size) != tuple(self.image_size):
            raise FormError('%s: the image is %s and the net takes %s (height x width, %s): '
                            'resize it first, cv2.resize(image, (%d, %d))'
                            % (self.prototxt, size_text(size), size_text(self.image_size),
                               self.image_size_from, self.image_size[1], self.image_size[0]))
        return reference.transform(self.prototxt, chw, self.mean, self.scale, self.crop)

    def _channels_first(self, image):
        if image.ndim == 2:
            image = image[np.newaxis]
        if image.ndim != 3 or image.dtype.kind not in 'biuf':
            raise FormError('%s: an image of shape %s and dtype %s; the transformation takes '
                            '(H, W, C) as cv2.imread reads it, (H, W), or (C, H, W), of numbers'
                            % (self.prototxt, forms.shape_text(image.shape), image.dtype))
        channels = self.channels
        if channels is None:
            # As OpenCV reads it, unless it looks channels first.
            last = forms.looks_channels_last(image.shape) or image.shape[0] > 4
            return image.transpose(2, 0, 1) if last else image
        last, first = image.shape[2] == channels, image.shape[0] == channels
        if last and first and self.image_size is not None:
            last = tuple(image.shape[:2]) == tuple(self.image_size)
        if last:
            return image.transpose(2, 0, 1)
        if first:
            return image
        raise FormError('%s: an image of shape %s; the net takes %d channels: (H, W, %d) or '
                        '(%d, H, W)' % (self.prototxt, forms.shape_text(image.shape), channels,
                                        channels, channels))

    def to_onnx(self, path, opset=None):
        """Writes the ONNX model of the transformation to path (through a
        temporary file and a rename): input 'image', float32 (N, C, H, W) at
        the image size, output the network's input at the crop size."""
        from tolvarin.preprocess import onnxmodel
        try:
            onnxmodel.write(self, path, opset)
        except EnvironmentError as exc:  # names its file, as the command's line does
            raise FormError('%s: %s' % (type(exc).__name__, exc))

    def lines(self):
        """The lines to paste, by tool ('torchvision', 'opencv', 'numpy'):
        each text of one or more lines of Python, or None where the tool
        has no line for it (a mean image but for NumPy)."""
        from tolvarin.preprocess import lines
        return lines.pasted(self)

    def as_dict(self):
        """The fields as JSON takes them (what preprocess --json prints)."""
        from tolvarin.preprocess import lines
        return lines.facts(self)


def _mean_file(given, reader):
    """The float32 (C, H, W) mean of a mean file, read as the package reads
    a mean (a Caffe blob, or a .npy or .npz of one array)."""
    array, stored_shape, _ = forms.read_mean(given, reader)
    if stored_shape is None:
        array = forms.mean_image(given, array, 'a mean file', 'save it as (C, H, W)')
    return to_float32(array) if array.dtype == np.float64 else array.astype(np.float32)


def _float32(value):
    # What Caffe's float field holds of the number the text gives.
    return float(np.float32(value))


def _transform(path, layer, mean):
    """The data layer's transformation fields, checked as Caffe checks
    them."""
    given = dict(layer.transform) if layer is not None else {}
    if 'mean_file' in given and 'mean_value' in given and mean is None:
        raise FormError('%s: its data layer %s has both mean_file and mean_value, which Caffe '
                        'refuses: keep one, or give the mean file with --mean FILE'
                        % (path, layer.name))
    for field in ('scale', 'mean_value'):
        values = given.get(field)
        values = values if isinstance(values, list) else [] if values is None else [values]
        if not all(abs(value) < float('inf') for value in values):
            raise FormError('%s: its data layer %s has %s %s, not a finite number'
                            % (path, layer.name, field, ' '.join('%r' % v for v in values)))
    if given.get('force_color') and given.get('force_gray'):
        raise FormError('%s: its data layer %s has both force_color and force_gray, which Caffe '
                        'refuses: keep one' % (path, layer.name))
    return given


def _check_resize(path, layer):
    if layer is None or layer.resize is None:
        return None
    height, width = layer.resize
    if not (height and width):
        raise FormError('%s: its data layer %s has new_height %d and new_width %d: Caffe resizes '
                        'where both are given, above 0' % (path, layer.name, height, width))
    return layer.resize


def _channels(path, layer, given, mean_array, mean_name, net_input):
    """The channels of the net's images, and where each source of them
    agrees; None where nothing tells them."""
    told = []
    if mean_array is not None:
        told.append((mean_array.shape[0], 'its mean %s' % mean_name))
    values = given.get('mean_value')
    if values and len(values) > 1:
        told.append((len(values), 'its %d mean_value numbers' % len(values)))
    if net_input is not None and net_input[1] is not None and len(net_input[1]) == 4:
        told.append((net_input[1][1], 'its input %s of shape %s'
                     % (net_input[0], forms.shape_text(net_input[1]))))
    if given.get('force_gray'):
        told.append((1, 'force_gray'))
    elif given.get('force_color'):
        told.append((3, 'force_color'))
    elif layer is not None and layer.is_color is not None:
        told.append((3 if layer.is_color else 1, 'is_color: %s' % str(layer.is_color).lower()))
    for channels, what in told[1:]:
        if channels != told[0][0]:
            raise FormError('%s: the channels disagree: %d by %s, %d by %s'
                            % (path, told[0][0], told[0][1], channels, what))
    return told[0][0] if told else None


def _image_size(path, resize, mean_array, mean_name, size):
    """(H, W) of the image the transformation takes, and what tells it:
    the resize of an ImageData layer, the mean file's size and the size
    given (--size) must agree."""
    told = []
    if resize is not None:
        told.append((tuple(resize), 'its ImageData resize, new_height %d and new_width %d'
                     % tuple(resize)))
    if mean_array is not None:
        told.append((tuple(mean_array.shape[1:]), 'the size of its mean %s' % mean_name))
    if size is not None:
        told.append((tuple(size), 'the size given'))
    for found, what in told[1:]:
        if found != told[0][0]:
            raise FormError('%s: the image is %s by %s, but %s by %s (height x width): Caffe '
                            'takes a mean of the image\'s own size, before the crop'
                            % (path, size_text(told[0][0]), told[0][1], size_text(found), what))
    return told[0] if told else (None, None)


def load(prototxt, reader, phase='test', mean=None, layer=None, size=None):
    """The Preprocessing of the net described in prototxt (a net in text,
    or a solver), for phase 'test' or 'train'; a Caffe blob (a mean file)
    is read with reader (tolvarin.reader); mean names a mean file in place
    of the net's mean, layer the data layer by its name, size the image
    size (H, W) where the net does not tell it."""
    phase_number = schema.PHASES[phase]
    net, net_file = netfile.read_net(prototxt, phase_number)
    all_layers = netfile.layers(net)
    in_phase = [found for found in all_layers if phase_number in found.phases]
    net_input = netfile.net_input(net_file, net, in_phase)
    data = netfile.data_layer(net_file, all_layers, phase_number, layer,
                              has_input=net_input is not None)
    given = _transform(net_file, data, mean)
    mean_file = mean_array = None
    if mean is not None:
        mean_file = mean
    elif 'mean_file' in given:
        mean_file = netfile.resolve(net_file, given['mean_file'], 'mean_file', MEAN_HINT)
    if mean_file is not None:
        mean_array = _mean_file(mean_file, reader)
    mean_name = mean_file and 'file %s' % mean_file
    mean_values = None
    if mean is None and given.get('mean_value'):
        mean_values = tuple(_float32(value) for value in given['mean_value'])
    resize = _check_resize(net_file, data)
    channels = _channels(net_file, data, given, mean_array, mean_name, net_input)
    image_size, image_size_from = _image_size(net_file, resize, mean_array, mean_name, size)
    crop = None
    if given.get('crop_size'):
        crop = (given['crop_size'],) * 2
    input_shape = net_input[1] if net_input is not None else None
    input_size = tuple(input_shape[2:]) if input_shape is not None and len(
        input_shape) == 4 else None
    if crop is None and input_size is not None:
        if image_size is None:
            image_size, image_size_from = input_size, 'the size of its input'
        elif image_size != input_size:
            # A deploy file with a larger mean: the network takes the middle.
            crop = input_size
    if crop is not None and image_size is not None and (
            crop[0] > image_size[0] or crop[1] > image_size[1]):
        raise FormError('%s: the crop, %s, is larger than the image, %s (height x width, %s): '
                        'Caffe crops only a larger image'
                        % (net_file, size_text(crop), size_text(image_size), image_size_from))
    offsets = None
    if crop is not None and image_size is not None:
        offsets = reference.crop_offsets(image_size, crop)
    if mean_values is not None and channels is not None and len(mean_values) not in (1, channels):
        raise FormError('%s: %d mean_value numbers for images of %d channels: Caffe takes one, or '
                        'one for each channel' % (net_file, len(mean_values), channels))
    net_name = netfile.native(net.name) if net.HasField('name') else None
    return Preprocessing(
        prototxt=prototxt, net_file=net_file, net_name=net_name, phase=phase,
        layer=data.name if data is not None else None,
        layer_type=data.kind if data is not None else None,
        input_name=_input_name(data, net_input), input_shape=input_shape,
        image_size=image_size, image_size_from=image_size_from, resize=resize,
        channels=channels, channel_order=CHANNEL_ORDERS.get(channels),
        crop=crop, crop_offsets=offsets,
        mean=mean_array if mean_array is not None else mean_values,
        mean_file=mean_file, mean_from_net=mean is None, mean_values=mean_values,
        scale=_float32(given.get('scale', 1.0)), mirror=bool(given.get('mirror', False)),
        force_color=bool(given.get('force_color', False)),
        force_gray=bool(given.get('force_gray', False)))


def _input_name(data, net_input):
    """The blob the transformation makes: the data layer's first top, else
    the net's input; 'data' where neither names one."""
    if data is not None and data.tops:
        return data.tops[0]
    if net_input is not None:
        return net_input[0]
    return 'data'
