"""What preprocess prints of a Preprocessing: one short block for a person,
then the lines to paste (torchvision, OpenCV, NumPy), each Python that
computes what Caffe's test phase computes (tolvarin.preprocess.reference);
or, with --json, the same as one JSON object."""
from __future__ import absolute_import, division


import numpy as np

from tolvarin.sniff import shape_text
from tolvarin.preprocess.reference import size_text

# Each tool's image, as its user has it.
OPENCV_IMAGE = {3: "image = cv2.imread(path): (H, W, 3), BGR, uint8",
                1: "image = cv2.imread(path, cv2.IMREAD_GRAYSCALE): (H, W), uint8"}
PIL_IMAGE = {3: "picture = Image.open(path).convert('RGB'): PIL, RGB",
             1: "picture = Image.open(path).convert('L'): PIL, grey"}
ASSUMED = '# (the net does not give its channels: these lines take a colour image, BGR)'


def _float32(value):
    """The shortest text of a float32 value, as Python reads it back to
    that float32."""
    return str(np.float32(value))


def _float(value):
    return repr(float(value))


def _channels(plan):
    return plan.channels if plan.channels is not None else 3


def _per_channel(plan):
    """The mean of each channel, as many as the image has, or None for a
    mean image (or none)."""
    if plan.mean_values is None:
        return None if plan.mean is not None else (0.0,) * _channels(plan)
    values = plan.mean_values
    return values * _channels(plan) if len(values) == 1 else values


def _crop_slices(plan):
    """(setup lines, 'rows, columns' slice text) of the crop, for an array
    indexed rows then columns; the offsets computed from the image where
    its size is not known."""
    if plan.crop is None:
        return [], ':, :'
    height, width = plan.crop
    if plan.crop_offsets is not None:
        top, left = plan.crop_offsets
        return [], '%d:%d, %d:%d' % (top, top + height, left, left + width)
    setup = ['top, left = (image.shape[0] - %d) // 2, (image.shape[1] - %d) // 2  # Caffe\'s '
             'test-phase offsets' % (height, width)]
    return setup, 'top:top + %d, left:left + %d' % (height, width)


def _resize(plan):
    if plan.resize is None:
        return []
    return ['image = cv2.resize(image, (%d, %d))  # as Caffe\'s ImageData resizes, '
            '(new_width, new_height)' % (plan.resize[1], plan.resize[0])]


def numpy_line(plan):
    """The NumPy lines, for an image as cv2.imread reads it: any mean."""
    channels = _channels(plan)
    setup, crop = _crop_slices(plan)
    lines = ['# NumPy, for %s' % OPENCV_IMAGE.get(channels, '(H, W, %d) image in the net\'s '
                                                  'channel order' % channels),
             'import numpy as np']
    if plan.mean_file is not None:
        lines.append('import tolvarin')
    lines += _resize(plan) + setup
    values = 'image[np.newaxis]' if channels == 1 else 'image.transpose(2, 0, 1)'
    if plan.crop is not None:
        values = values[:-1] + ', %s]' % crop if channels == 1 else values + '[:, %s]' % crop
    expression = '%s.astype(np.float32)' % values
    if plan.mean_file is not None:
        form = ['float32=True']
        if plan.crop is not None:
            form.insert(0, 'crop=(%d, %d)' % tuple(plan.crop))
        lines.append('mean = tolvarin.load_mean(%r, %s)  # (C, h, w)'
                     % (plan.mean_file, ', '.join(form)))
        expression = '(%s - mean)' % expression
    elif plan.mean_values is not None:
        if len(plan.mean_values) == 1:
            mean = 'np.float32(%s)' % _float32(plan.mean_values[0])
        else:
            mean = 'np.array([%s], dtype=np.float32).reshape(%d, 1, 1)' % (
                ', '.join(_float32(v) for v in plan.mean_values), len(plan.mean_values))
        expression = '(%s - %s)' % (expression, mean)
    if plan.scale != 1:
        expression = '%s * np.float32(%s)' % (expression, _float32(plan.scale))
    lines.append('x = %s  # (C, h, w) float32' % expression)
    return lines


def opencv_line(plan):
    """The OpenCV lines, for a per-channel mean (or none): the crop by
    slicing, then blobFromImage, which computes (pixel - mean) * scale as
    Caffe does (and not its own crop, which resizes first)."""
    means = _per_channel(plan)
    channels = _channels(plan)
    if means is None or channels not in OPENCV_IMAGE:
        return None
    setup, crop = _crop_slices(plan)
    # The scale as the float32 Caffe holds, widened: OpenCV multiplies in
    # double and rounds to float32, which for a float32 factor is the
    # float32 product itself.
    arguments = ['image[%s]' % crop if plan.crop is not None else 'image',
                 'scalefactor=%s' % _float(plan.scale)]
    if plan.mean_values is not None:
        arguments.append('mean=(%s%s)' % (', '.join(_float32(v) for v in means),
                                          ',' if len(means) == 1 else ''))
    arguments.append('swapRB=False')
    return (['# OpenCV, for %s' % OPENCV_IMAGE[channels], 'import cv2'] + _resize(plan) + setup +
            ['x = cv2.dnn.blobFromImage(%s)[0]  # (C, h, w) float32' % ', '.join(arguments)])


def torchvision_offsets(size, crop):
    """Where torchvision's CenterCrop places a crop of crop (h, w) in an
    image of size (H, W): int(round((H - h) / 2)) (Python 3's round, half to
    even), which differs from Caffe's (H - h) // 2 where H - h leaves 3 over
    4 (31: 16 against 15)."""
    return tuple(int(np.round((whole - part) / 2.0)) for whole, part in zip(size, crop))


def _torch_crop(plan):
    if plan.crop is None:
        return None
    height, width = plan.crop
    if plan.crop_offsets is None:
        return ('transforms.Lambda(lambda img: transforms.functional.crop(img, (img.height - %d) '
                '// 2, (img.width - %d) // 2, %d, %d)),  # Caffe\'s offsets'
                % (height, width, height, width))
    if torchvision_offsets(plan.image_size, plan.crop) == tuple(plan.crop_offsets):
        return 'transforms.CenterCrop((%d, %d)),' % (height, width)
    top, left = plan.crop_offsets
    return ('transforms.Lambda(lambda img: transforms.functional.crop(img, %d, %d, %d, %d)),  '
            '# Caffe\'s offsets, not CenterCrop\'s' % (top, left, height, width))


def normalize(plan):
    """(mean, std) of torchvision's Normalize after ToTensor (values / 255,
    RGB): the means / 255 in RGB order, and 1 / (255 x scale), which give
    (pixel - mean) * scale; None for a mean image."""
    means = _per_channel(plan)
    if means is None:
        return None
    rgb = list(means[::-1]) if len(means) == 3 else list(means)
    std = 1.0 / (255.0 * plan.scale)
    return [m / 255.0 for m in rgb], [std] * len(rgb)


def torchvision_line(plan):
    """The torchvision pipeline, for a per-channel mean (or none), 1 or 3
    channels: the crop, ToTensor, Normalize and the channels back to BGR."""
    channels = _channels(plan)
    found = normalize(plan)
    if found is None or channels not in PIL_IMAGE:
        return None
    mean, std = found
    steps = []
    if plan.resize is not None:
        steps.append('transforms.Resize((%d, %d)),  # PIL\'s bilinear, not OpenCV\'s: resize with '
                     'cv2.resize for Caffe\'s values' % tuple(plan.resize))
    crop = _torch_crop(plan)
    if crop is not None:
        steps.append(crop)
    steps += ['transforms.ToTensor(),',
              'transforms.Normalize(mean=[%s], std=[%s]),'
              % (', '.join(_float(m) for m in mean), ', '.join(_float(s) for s in std))]
    if channels == 3:
        steps.append("transforms.Lambda(lambda x: x[[2, 1, 0]]),  # RGB to Caffe's BGR")
    return (['# torchvision, for %s' % PIL_IMAGE[channels], 'from torchvision import transforms',
             'preprocess = transforms.Compose(['] + ['    ' + step for step in steps] +
            ['])  # x = preprocess(picture): (C, h, w) float32'])


def pasted(plan):
    """{'torchvision': text or None, 'opencv': ..., 'numpy': ...}."""
    found = {'torchvision': torchvision_line(plan), 'opencv': opencv_line(plan),
             'numpy': numpy_line(plan)}
    return dict((tool, '\n'.join(lines) if lines else None) for tool, lines in found.items())


def _phase_note(plan, what):
    return ' (%s in training; as the test phase, here)' % what if plan.phase == 'train' else ''


def block(plan):
    """The text preprocess prints: what the image goes through, then the
    lines to paste."""
    head = '%s: %s phase' % (plan.prototxt, plan.phase)
    if plan.net_file != plan.prototxt:
        head += ', the net of %s' % plan.net_file
    if plan.net_name:
        head += ', net %s' % plan.net_name
    head += (', data layer %s (%s)' % (plan.layer, plan.layer_type) if plan.layer is not None
             else ', no data layer')
    channels = ('%d channels, %s' % (plan.channels, plan.channel_order or 'as stored')
                if plan.channels is not None else 'channels as the data has them (BGR for colour)')
    if plan.image_size is not None:
        image = 'image: %s (height x width, %s), %s, values 0..255' % (
            size_text(plan.image_size), plan.image_size_from, channels)
    else:
        image = 'image: any size (the net does not give it), %s, values 0..255' % channels
    lines = [head, image]
    if plan.resize is not None:
        lines.append('resize: to %s first (ImageData new_height, new_width)'
                     % size_text(plan.resize))
    if plan.crop is None:
        lines.append('crop: none')
    elif plan.crop_offsets is not None:
        lines.append("crop: %s at row %d, column %d (Caffe's (H - %d) // 2, (W - %d) // 2)%s"
                     % (size_text(plan.crop), plan.crop_offsets[0], plan.crop_offsets[1],
                        plan.crop[0], plan.crop[1], _phase_note(plan, 'at random offsets')))
    else:
        lines.append("crop: %s at Caffe's (H - %d) // 2, (W - %d) // 2%s"
                     % (size_text(plan.crop), plan.crop[0], plan.crop[1],
                        _phase_note(plan, 'at random offsets')))
    lines.append('mean: %s' % _mean_text(plan))
    lines.append('scale: %s: each value is (pixel - mean) * scale' % _float32(plan.scale))
    if plan.mirror:
        lines.append('mirror: a random left-right flip in Caffe; none here, as for a test image')
    if plan.input_shape is not None:
        lines.append('network input: %s, shape %s' % (plan.input_name,
                                                      shape_text(plan.input_shape)))
    else:
        lines.append('network input: %s' % plan.input_name)
    if plan.channels is None:
        lines += ['', ASSUMED]
    found = pasted(plan)
    for tool in ('torchvision', 'opencv', 'numpy'):
        if found[tool] is not None:
            lines += ['', found[tool]]
    return '\n'.join(lines) + '\n'


def _mean_text(plan):
    if plan.mean_file is not None:
        given = '' if plan.mean_from_net else ' (given with --mean)'
        taken = ', taken at the crop\'s offsets' if plan.crop is not None else ''
        return 'file %s%s, shape %s%s' % (plan.mean_file, given, shape_text(plan.mean.shape),
                                          taken)
    if plan.mean_values is not None:
        order = ', BGR' if len(plan.mean_values) == 3 else (
            ', for every channel' if len(plan.mean_values) == 1 else '')
        return '%s (mean_value%s)' % (', '.join(_float32(v) for v in plan.mean_values), order)
    return 'none'


def facts(plan):
    """The JSON object's fields."""
    def listed(value):
        return list(value) if value is not None else None
    found = normalize(plan)
    return {
        'file': plan.prototxt, 'net_file': plan.net_file, 'net': plan.net_name,
        'phase': plan.phase, 'layer': plan.layer, 'layer_type': plan.layer_type,
        'input': plan.input_name, 'input_shape': listed(plan.input_shape),
        'image_size': listed(plan.image_size), 'resize': listed(plan.resize),
        'channels': plan.channels, 'channel_order': plan.channel_order, 'value_range': [0, 255],
        'crop': listed(plan.crop), 'crop_offsets': listed(plan.crop_offsets),
        'mean_file': plan.mean_file,
        'mean_shape': listed(plan.mean.shape) if plan.mean_file is not None else None,
        'mean_values': listed(plan.mean_values), 'scale': plan.scale, 'mirror': plan.mirror,
        'force_color': plan.force_color, 'force_gray': plan.force_gray,
        'normalize_mean': found and found[0], 'normalize_std': found and found[1],
        'lines': pasted(plan),
    }


def json_text(plan):
    from tolvarin.forms import description_json
    return description_json(facts(plan)) + '\n'
