"""tolvarin preprocess and tolvarin.load_preprocessing: a Caffe net's
preprocessing read from its prototxt in every spelling old and new nets
use, each against Caffe's test-phase transformation written here in
NumPy; the lines it prints for torchvision, OpenCV and NumPy, run with
stand-ins that compute what those tools compute (and with the tools where
they are installed); the ONNX model through onnxruntime; the failures,
each one line; and load_mean's crop and keepdims, save_mean_blob's rgb."""
from __future__ import absolute_import, division, print_function

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import blobwire
from conftest import PY2, child_environment, communicate
import tolvarin
from tolvarin import cli, forms, reader
from tolvarin.preprocess import lines as preprocess_lines

RNG = np.random.RandomState(28)
# A mean of 3 x 11 x 13 float32 values: odd sizes, so that a crop's offsets
# round, and fractions, so that a mean taken at other offsets would show.
MEAN = np.float32(90 + 40 * RNG.rand(3, 11, 13)).astype(np.float64)
GREY = np.float32(100 + 20 * RNG.rand(1, 11, 13)).astype(np.float64)
SMALL = np.float32(100 + 20 * RNG.rand(3, 9, 13)).astype(np.float64)
# A BGR image as cv2.imread gives it, of the mean's size.
IMAGE = RNG.randint(0, 256, (11, 13, 3)).astype(np.uint8)
GREY_IMAGE = RNG.randint(0, 256, (11, 13)).astype(np.uint8)

try:
    import onnx
    import onnxruntime
    NO_ONNX = None
except ImportError as exc:  # Python 2.7, or a Python 3 onnxruntime has no wheel for
    onnx = onnxruntime = None
    NO_ONNX = ('onnx or onnxruntime does not import here (%s): the ONNX tests did not run'
               % exc)
needs_onnx = pytest.mark.skipif(NO_ONNX is not None, reason=NO_ONNX or '')


def blob(image):
    channels, height, width = image.shape
    return blobwire.encode_blob(num=1, channels=channels, height=height, width=width,
                                data=image.ravel().tolist())


def caffe(image, mean=None, scale=1.0, crop=None):
    """Caffe's test phase, as its DataTransformer computes it in float: the
    centre crop at (H - h) // 2, (W - w) // 2; (pixel - mean) * scale, with
    a mean image taken at the same offsets, or one value a channel."""
    chw = image[np.newaxis] if image.ndim == 2 else image.transpose(2, 0, 1)
    channels, height, width = chw.shape
    h, w = crop or (height, width)
    top, left = (height - h) // 2, (width - w) // 2
    out = chw[:, top:top + h, left:left + w].astype(np.float32)
    if mean is not None:
        mean = np.asarray(mean, dtype=np.float32)
        if mean.ndim == 3:
            mean = mean[:, top:top + h, left:left + w]
        else:
            mean = np.resize(mean, channels).reshape(channels, 1, 1)
        out = out - mean
    return out * np.float32(scale)


@pytest.fixture
def folder(tmpdir, monkeypatch):
    tmpdir.join('mean.binaryproto').write(blob(MEAN), 'wb')
    tmpdir.join('grey.binaryproto').write(blob(GREY), 'wb')
    tmpdir.join('small.binaryproto').write(blob(SMALL), 'wb')
    tmpdir.mkdir('models').join('mean.binaryproto').write(blob(MEAN[::-1].copy()), 'wb')
    np.save(str(tmpdir.join('mean.npy')), MEAN)
    monkeypatch.chdir(tmpdir)
    return tmpdir


def write(folder, files):
    for name, text in files.items():
        folder.join(name).write(text if isinstance(text, bytes) else text.encode('utf-8'), 'wb')


TRAIN_VAL = '''\
name: "Net"
layer {
  name: "data" type: "Data" top: "data" top: "label"
  include { phase: TRAIN }
  transform_param { mirror: true crop_size: 8 mean_file: "mean.binaryproto" }
  data_param { source: "train_lmdb" batch_size: 256 backend: LMDB }
}
layer {
  name: "data" type: "Data" top: "data" top: "label"
  include { phase: TEST }
  transform_param { mirror: false crop_size: 7 mean_value: 104 mean_value: 117.25
                    mean_value: 123.68 scale: 0.017 }
  data_param { source: "val_lmdb" batch_size: 50 backend: LMDB }
}
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
        convolution_param { num_output: 96 kernel_size: 11 weight_filler { type: "gaussian" } } }
layer { name: "pool1" type: "Pooling" bottom: "conv1" top: "pool1"
        pooling_param { pool: MAX kernel_size: 3 } }
'''

V1 = '''\
name: "OldNet"
layers { name: "data" type: DATA top: "data" top: "label"
  data_param { source: "train" backend: LMDB batch_size: 64 }
  transform_param { crop_size: 8 mirror: true mean_file: "mean.binaryproto" }
  include: { phase: TRAIN } }
layers { name: "data" type: DATA top: "data" top: "label"
  transform_param { crop_size: 8 mean_file: "mean.binaryproto" scale: 0.5 }
  include: { phase: TEST } }
layers { name: "conv1" type: CONVOLUTION bottom: "data" top: "conv1"
  blobs_lr: 1 convolution_param { num_output: 96 } }
'''

V1_IMAGE_DATA = '''\
layers { name: "images" type: IMAGE_DATA top: "pixels" top: "label"
  image_data_param { source: "list.txt" new_height: 11 new_width: 13 batch_size: 1 }
  transform_param { crop_size: 9 mean_value: 100 } }
'''

V0 = '''\
name: "Oldest"
layers { layer { name: "data" type: "data" source: "train-leveldb" meanfile: "mean.binaryproto"
                 batchsize: 256 cropsize: 7 mirror: true scale: 0.25 } top: "data" top: "label" }
layers { layer { name: "conv1" type: "conv" num_output: 96 kernelsize: 11 }
         bottom: "data" top: "conv1" }
'''

DATA_PARAM = '''\
layer { name: "data" type: "Data" top: "data"
  data_param { source: "x" mean_file: "mean.binaryproto" crop_size: 9 scale: 2 batch_size: 4 } }
'''

IMAGE_DATA = '''\
layer { name: "data" type: "ImageData" top: "data" top: "label"
  image_data_param { source: "list.txt" new_height: 11 new_width: 13 is_color: true }
  transform_param { crop_size: 8 mean_file: "mean.binaryproto" } }
'''

DEPLOY_DIMS = 'name: "Deploy"\ninput: "data"\ninput_dim: 10\ninput_dim: 3\ninput_dim: 7\n' \
              'input_dim: 9\nlayer { name: "conv1" type: "Convolution" bottom: "data" top: "c" }\n'
DEPLOY_SHAPE = 'input: "img"\ninput_shape { dim: 1 dim: 3 dim: 11 dim: 13 }\n' \
               'layer { name: "conv1" type: "Convolution" bottom: "img" top: "c" }\n'
DEPLOY_LAYER = '''\
layer { name: "input" type: "Input" top: "blob"
        input_param { shape { dim: 1 dim: 3 dim: 8 dim: 8 } } }
layer { name: "conv1" type: "Convolution" bottom: "blob" top: "c" }
'''

EXCLUDE = '''\
layer { name: "test_data" type: "Data" top: "data" exclude { phase: TRAIN }
  transform_param { mean_value: 120.5 scale: 0.5 } }
layer { name: "train_data" type: "Data" top: "data" exclude { phase: TEST }
  transform_param { mean_value: 1 } }
'''

GREY_NET = '''\
layer { name: "digits" type: "Data" top: "data"
  transform_param { force_gray: true mean_file: "grey.binaryproto" crop_size: 5
                    scale: 0.00390625 } }
'''

TWO_TEST_LAYERS = '''\
layer { name: "first" type: "Data" top: "data" include { phase: TEST }
  transform_param { mean_value: 5 } }
layer { name: "second" type: "WindowData" top: "data" include { phase: TEST }
  transform_param { mean_value: 50 mean_value: 60 mean_value: 70 crop_size: 9 } }
'''

# (id, files, prototxt, load_preprocessing's keywords, image, what the net
# says: (mean, scale, crop, the network's input name))
NETS = [
    ('layer, test phase: mean_value per channel, crop, scale', {'net.prototxt': TRAIN_VAL},
     'net.prototxt', {}, IMAGE, ((104, 117.25, 123.68), 0.017, (7, 7), 'data')),
    ('layer, train phase: mean_file, odd crop', {'net.prototxt': TRAIN_VAL}, 'net.prototxt',
     dict(phase='train'), IMAGE, (MEAN, 1.0, (8, 8), 'data')),
    ('a layer in both phases, exclude: one mean_value for all', {'net.prototxt': EXCLUDE},
     'net.prototxt', {}, IMAGE, ((120.5,), 0.5, None, 'data')),
    ('the image given (C, H, W)', {'net.prototxt': TRAIN_VAL}, 'net.prototxt', {},
     IMAGE.transpose(2, 0, 1), ((104, 117.25, 123.68), 0.017, (7, 7), 'data')),
    ('mean_file beside the prototxt, not in the working folder',
     {'models/net.prototxt': TRAIN_VAL.replace('"mean.binaryproto"', '"../mean.binaryproto"')},
     'models/net.prototxt', dict(phase='train'), IMAGE, (MEAN, 1.0, (8, 8), 'data')),
    ('mean_file as given, from the working folder first', {'models/net.prototxt': TRAIN_VAL},
     'models/net.prototxt', dict(phase='train'), IMAGE, (MEAN, 1.0, (8, 8), 'data')),
    ('--mean in place of the net\'s mean_value', {'net.prototxt': TRAIN_VAL}, 'net.prototxt',
     dict(mean='mean.npy'), IMAGE, (MEAN, 0.017, (7, 7), 'data')),
    ('ImageData with a resize', {'net.prototxt': IMAGE_DATA}, 'net.prototxt', {}, IMAGE,
     (MEAN, 1.0, (8, 8), 'data')),
    ('V1 layers, DATA, test phase', {'net.prototxt': V1}, 'net.prototxt', {}, IMAGE,
     (MEAN, 0.5, (8, 8), 'data')),
    ('V1 layers, IMAGE_DATA with a resize', {'net.prototxt': V1_IMAGE_DATA}, 'net.prototxt', {},
     IMAGE, ((100,), 1.0, (9, 9), 'pixels')),
    ('V0 layer: meanfile, cropsize, scale', {'net.prototxt': V0}, 'net.prototxt', {}, IMAGE,
     (MEAN, 0.25, (7, 7), 'data')),
    ('an older data_param: mean_file, crop_size, scale', {'net.prototxt': DATA_PARAM},
     'net.prototxt', {}, IMAGE, (MEAN, 2.0, (9, 9), 'data')),
    ('deploy, input and four input_dim, --mean: its crop', {'deploy.prototxt': DEPLOY_DIMS},
     'deploy.prototxt', dict(mean='mean.binaryproto'), IMAGE, (MEAN, 1.0, (7, 9), 'data')),
    ('deploy, input_shape, no mean: the image is the input', {'deploy.prototxt': DEPLOY_SHAPE},
     'deploy.prototxt', {}, IMAGE, (None, 1.0, None, 'img')),
    ('deploy, after a byte-order mark', {'deploy.prototxt': b'\xef\xbb\xbf' + DEPLOY_SHAPE.encode(
        'ascii')}, 'deploy.prototxt', {}, IMAGE, (None, 1.0, None, 'img')),
    ('deploy, an Input layer, --mean', {'deploy.prototxt': DEPLOY_LAYER}, 'deploy.prototxt',
     dict(mean='mean.binaryproto'), IMAGE, (MEAN, 1.0, (8, 8), 'blob')),
    ('a solver: its net', {'solver.prototxt': 'net: "net.prototxt"\nbase_lr: 0.01\n'
                                              'solver_mode: GPU\n', 'net.prototxt': TRAIN_VAL},
     'solver.prototxt', {}, IMAGE, ((104, 117.25, 123.68), 0.017, (7, 7), 'data')),
    ('a solver: its test_net, beside it', {
        'models/solver.prototxt': 'train_net: "nowhere.prototxt"\ntest_net: "v1.prototxt"\n',
        'models/v1.prototxt': V1.replace('"mean.binaryproto"', '"../mean.binaryproto"')},
     'models/solver.prototxt', {}, IMAGE, (MEAN, 0.5, (8, 8), 'data')),
    ('a solver: its net_param', {'solver.prototxt': 'base_lr: 0.1\nnet_param {\n%s}\n' % EXCLUDE},
     'solver.prototxt', {}, IMAGE, ((120.5,), 0.5, None, 'data')),
    ('force_gray, a grey mean, an (H, W) image', {'net.prototxt': GREY_NET}, 'net.prototxt', {},
     GREY_IMAGE, (GREY, 0.00390625, (5, 5), 'data')),
    ('--layer: one of two in a phase', {'net.prototxt': TWO_TEST_LAYERS}, 'net.prototxt',
     dict(layer='second'), IMAGE, ((50, 60, 70), 1.0, (9, 9), 'data')),
    ('the image size given', {'net.prototxt': TRAIN_VAL}, 'net.prototxt', dict(size=(11, 13)),
     IMAGE, ((104, 117.25, 123.68), 0.017, (7, 7), 'data')),
]


def _mean_of(plan):
    return plan.mean if plan.mean_values is None else np.array(plan.mean_values)


@pytest.mark.parametrize('files, prototxt, keywords, image, says',
                         [row[1:] for row in NETS], ids=[row[0] for row in NETS])
def test_each_spelling_against_caffes_test_phase(folder, files, prototxt, keywords, image, says):
    write(folder, files)
    plan = tolvarin.load_preprocessing(prototxt, **keywords)
    mean, scale, crop, input_name = says
    expected_mean = None if mean is None else np.asarray(mean, dtype=np.float32)
    got = plan.transform(image)
    chw = image.ndim == 3 and image.shape[0] == 3 and image.shape[2] != 3
    expected = caffe(image.transpose(1, 2, 0) if chw else image, expected_mean, scale, crop)
    assert (got.dtype, got.shape) == (np.float32, expected.shape)
    assert got.tobytes() == expected.tobytes()
    says = (float(np.float32(scale)), crop, input_name)
    assert (plan.scale, plan.crop, plan.input_name) == says
    if mean is None:
        assert plan.mean is None
    else:
        assert _mean_of(plan).astype(np.float32).tobytes() == expected_mean.tobytes()


def test_a_mean_image_is_taken_at_the_crops_offsets_not_the_origin(folder):
    # The mean at (0, 0) would differ everywhere: the crop's own offsets.
    write(folder, {'net.prototxt': IMAGE_DATA})
    plan = tolvarin.load_preprocessing('net.prototxt')
    assert plan.crop_offsets == (1, 2)
    wrong = (IMAGE.transpose(2, 0, 1)[:, 1:9, 2:10].astype(np.float32)
             - np.float32(MEAN[:, :8, :8]))
    assert not np.array_equal(plan.transform(IMAGE), wrong)


def test_the_test_phase_mirrors_nothing_and_says_the_train_phases_randomness(folder, capsys):
    write(folder, {'net.prototxt': TRAIN_VAL})
    plan = tolvarin.load_preprocessing('net.prototxt', phase='train')
    assert plan.mirror is True
    assert plan.transform(IMAGE).tobytes() == caffe(IMAGE, np.float32(MEAN), 1.0, (8, 8)).tobytes()
    assert cli.main(['preprocess', 'net.prototxt', '--phase', 'train'], prog='tolvarin') == 0
    out = capsys.readouterr()[0]
    assert 'crop: 8 x 8 at row 1, column 2' in out and 'at random offsets in training' in out
    assert 'mirror: a random left-right flip in Caffe; none here' in out


# ---------------------------------------------------------------------------
# The lines to paste: each run with stand-ins that compute what the tool
# computes, and with the tool itself where it is installed

class Picture(object):
    """A PIL image as torchvision's transforms take it: RGB pixels, its
    height and width."""

    def __init__(self, pixels):
        self.pixels = pixels
        self.height, self.width = pixels.shape[:2]


def _torch_centre(whole, part):
    # torchvision's CenterCrop: int(round((H - h) / 2.)) with Python 3's round.
    return int(np.round((whole - part) / 2.0))


class _Functional(object):
    @staticmethod
    def crop(picture, top, left, height, width):
        return Picture(picture.pixels[top:top + height, left:left + width])


class Transforms(object):
    """torchvision.transforms as the pasted pipeline uses it, in NumPy:
    ToTensor divides uint8 by 255 in float32, Normalize subtracts and
    divides in float32."""
    functional = _Functional

    class Compose(object):
        def __init__(self, steps):
            self.steps = steps

        def __call__(self, value):
            for step in self.steps:
                value = step(value)
            return value

    class CenterCrop(object):
        def __init__(self, size):
            self.size = (size, size) if isinstance(size, int) else size

        def __call__(self, picture):
            top = _torch_centre(picture.height, self.size[0])
            left = _torch_centre(picture.width, self.size[1])
            return _Functional.crop(picture, top, left, self.size[0], self.size[1])

    class ToTensor(object):
        def __call__(self, picture):
            pixels = picture.pixels[:, :, np.newaxis] if picture.pixels.ndim == 2 else (
                picture.pixels)
            return pixels.transpose(2, 0, 1).astype(np.float32) / np.float32(255)

    class Normalize(object):
        def __init__(self, mean, std):
            self.mean = np.float32(mean).reshape(-1, 1, 1)
            self.std = np.float32(std).reshape(-1, 1, 1)

        def __call__(self, tensor):
            return (tensor - self.mean) / self.std

    class Resize(object):
        def __init__(self, size):
            self.size = size

        def __call__(self, picture):
            # The lines' pictures are of the resize's size already.
            assert (picture.height, picture.width) == tuple(self.size)
            return picture

    class Lambda(object):
        def __init__(self, function):
            self.function = function

        def __call__(self, value):
            return self.function(value)


class _Dnn(object):
    @staticmethod
    def blobFromImage(image, scalefactor=1.0, size=None, mean=None, swapRB=False, crop=False):
        # As OpenCV 4 computes it: the image to float32, the mean (a Scalar)
        # subtracted as float32, the product with the factor taken in double
        # and rounded to float32.
        assert size is None and not swapRB and not crop
        pixels = image[:, :, np.newaxis] if image.ndim == 2 else image
        values = pixels.astype(np.float32).transpose(2, 0, 1)
        if mean is not None:
            values = values - np.float32(mean).reshape(-1, 1, 1)
        return (values.astype(np.float64) * scalefactor).astype(np.float32)[np.newaxis]


class OpenCV(object):
    """cv2 as the pasted lines use it, in NumPy."""
    dnn = _Dnn
    IMREAD_GRAYSCALE = 0

    @staticmethod
    def resize(image, size):
        # The lines' images are of the resize's size already.
        assert (image.shape[1], image.shape[0]) == tuple(size)
        return image


def run_lines(text, names):
    names = dict(names)
    exec(compile(text, '<pasted>', 'exec'), names)
    return names


def _real(module):
    try:
        return __import__(module, fromlist=['_'])
    except Exception:  # missing, or built for another NumPy
        return None


REAL_TORCHVISION = _real('torchvision.transforms')
REAL_CV2 = _real('cv2')

LINE_NETS = [row for row in NETS if row[0] in (
    'layer, test phase: mean_value per channel, crop, scale',
    'a layer in both phases, exclude: one mean_value for all',
    'V1 layers, IMAGE_DATA with a resize', 'deploy, input_shape, no mean: the image is the input',
    '--layer: one of two in a phase', 'the image size given')] + [
    ('odd offsets where CenterCrop\'s differ (H - h = 3)', {'net.prototxt': TRAIN_VAL.replace(
        'crop_size: 7', 'crop_size: 8')}, 'net.prototxt', dict(size=(11, 13)), IMAGE, None),
    ('grey, one mean_value', {'net.prototxt': GREY_NET.replace(
        'mean_file: "grey.binaryproto"', 'mean_value: 110.5')}, 'net.prototxt', {},
     GREY_IMAGE, None),
]


def _plan(folder, files, prototxt, keywords):
    write(folder, files)
    return tolvarin.load_preprocessing(prototxt, **keywords)


def _close(got, expected, scale):
    # torchvision's / 255, - mean / 255 and / std each round in float32.
    return np.allclose(got, expected, rtol=1e-6, atol=1e-4 * scale)


@pytest.mark.parametrize('files, prototxt, keywords, image',
                         [row[1:5] for row in LINE_NETS], ids=[row[0] for row in LINE_NETS])
def test_the_pasted_lines_compute_caffes_test_phase(folder, files, prototxt, keywords, image):
    plan = _plan(folder, files, prototxt, keywords)
    expected = plan.transform(image)
    pasted = plan.lines()
    numpy_x = run_lines(pasted['numpy'], {'image': image, 'cv2': OpenCV})['x']
    assert numpy_x.tobytes() == expected.tobytes()
    opencv_x = run_lines(pasted['opencv'].replace('import cv2', ''),
                         {'image': image, 'cv2': OpenCV})['x']
    assert opencv_x.tobytes() == expected.tobytes()
    rgb = image[:, :, ::-1] if image.ndim == 3 else image
    code = pasted['torchvision'].replace('from torchvision import transforms', '')
    preprocess = run_lines(code, {'transforms': Transforms})['preprocess']
    torch_x = preprocess(Picture(np.ascontiguousarray(rgb)))
    assert torch_x.shape == expected.shape and _close(torch_x, expected, plan.scale)


def test_odd_offsets_give_caffes_crop_where_centercrops_would_differ(folder):
    files, prototxt, keywords = LINE_NETS[-2][1:4]
    plan = _plan(folder, files, prototxt, keywords)
    assert plan.crop_offsets == (1, 2)
    assert preprocess_lines.torchvision_offsets((11, 13), (8, 8)) == (2, 2)
    assert 'transforms.functional.crop(img, 1, 2, 8, 8)' in plan.lines()['torchvision']
    assert 'transforms.CenterCrop(' not in plan.lines()['torchvision']
    plan = _plan(folder, {'n.prototxt': TRAIN_VAL}, 'n.prototxt', dict(size=(11, 13)))
    assert 'transforms.CenterCrop((7, 7))' in plan.lines()['torchvision']


@pytest.mark.parametrize('size, crop, caffe_offset, torch_offset', [
    (258, 227, 15, 16), (256, 227, 14, 14), (228, 227, 0, 0), (230, 227, 1, 2), (227, 227, 0, 0)])
def test_torchvisions_centre_against_caffes(size, crop, caffe_offset, torch_offset):
    assert (size - crop) // 2 == caffe_offset
    assert preprocess_lines.torchvision_offsets((size, size), (crop, crop)) == (torch_offset,) * 2


def test_a_mean_image_has_the_numpy_line_alone(folder):
    plan = _plan(folder, {'net.prototxt': IMAGE_DATA}, 'net.prototxt', {})
    pasted = plan.lines()
    assert pasted['torchvision'] is None and pasted['opencv'] is None
    assert "tolvarin.load_mean('mean.binaryproto', crop=(8, 8), float32=True)" in pasted['numpy']


@pytest.mark.skipif(REAL_CV2 is None, reason='OpenCV does not import here')
@pytest.mark.parametrize('files, prototxt, keywords, image',
                         [row[1:5] for row in LINE_NETS], ids=[row[0] for row in LINE_NETS])
def test_the_opencv_line_with_opencv(folder, files, prototxt, keywords, image):
    plan = _plan(folder, files, prototxt, keywords)
    x = run_lines(plan.lines()['opencv'], {'image': image})['x']
    assert x.tobytes() == plan.transform(image).tobytes()


@pytest.mark.skipif(REAL_TORCHVISION is None, reason='torchvision does not import here')
@pytest.mark.parametrize('files, prototxt, keywords, image',
                         [row[1:5] for row in LINE_NETS if row[4].ndim == 3 and 'resize' not in
                          row[0]], ids=[row[0] for row in LINE_NETS if row[4].ndim == 3 and
                                        'resize' not in row[0]])
def test_the_torchvision_line_with_torchvision(folder, files, prototxt, keywords, image):
    from PIL import Image
    plan = _plan(folder, files, prototxt, keywords)
    preprocess = run_lines(plan.lines()['torchvision'], {})['preprocess']
    x = preprocess(Image.fromarray(np.ascontiguousarray(image[:, :, ::-1]))).numpy()
    assert _close(x, plan.transform(image), plan.scale)


# ---------------------------------------------------------------------------
# The command's block and JSON

def test_the_block_says_size_crop_mean_scale_then_the_lines(folder, capsys):
    write(folder, {'net.prototxt': IMAGE_DATA})
    assert cli.main(['preprocess', '-q', 'net.prototxt'], prog='tolvarin') == 0
    out, err = capsys.readouterr()
    assert err == ''
    head = out.split('\n\n')[0].splitlines()
    assert head == [
        'net.prototxt: test phase, data layer data (ImageData)',
        'image: 11 x 13 (height x width, its ImageData resize, new_height 11 and new_width 13), '
        '3 channels, BGR, values 0..255',
        'resize: to 11 x 13 first (ImageData new_height, new_width)',
        "crop: 8 x 8 at row 1, column 2 (Caffe's (H - 8) // 2, (W - 8) // 2)",
        "mean: file mean.binaryproto, shape (3, 11, 13), taken at the crop's offsets",
        'scale: 1.0: each value is (pixel - mean) * scale',
        'network input: data']
    assert out.split('\n\n')[1].startswith('# NumPy, for image = cv2.imread(path)')


def test_json_is_the_librarys_facts(folder, capsys):
    write(folder, {'net.prototxt': TRAIN_VAL})
    assert cli.main(['preprocess', 'net.prototxt', '--json'], prog='tolvarin') == 0
    facts = json.loads(capsys.readouterr()[0])
    plan = tolvarin.load_preprocessing('net.prototxt')
    assert facts == json.loads(json.dumps(plan.as_dict()))
    assert (facts['crop'], facts['crop_offsets'], facts['image_size']) == ([7, 7], None, None)
    assert facts['mean_values'] == [104.0, float(np.float32(117.25)), float(np.float32(123.68))]
    assert facts['normalize_mean'] == [float(np.float32(123.68)) / 255, 117.25 / 255, 104 / 255.0]
    assert facts['normalize_std'] == [1 / (255 * float(np.float32(0.017)))] * 3
    assert facts['lines']['numpy'] == plan.lines()['numpy']


# ---------------------------------------------------------------------------
# ONNX

ONNX_NETS = [row for row in NETS if row[0] not in ('the image given (C, H, W)',)]


def _ort_run(path, image):
    session = onnxruntime.InferenceSession(path, providers=['CPUExecutionProvider'])
    chw = image[np.newaxis] if image.ndim == 2 else image.transpose(2, 0, 1)
    batch = np.stack([chw, chw[:, ::-1]]).astype(np.float32)  # two images: N is free
    return session.run(None, {'image': batch})[0]


@needs_onnx
@pytest.mark.parametrize('files, prototxt, keywords, image',
                         [row[1:5] for row in ONNX_NETS], ids=[row[0] for row in ONNX_NETS])
def test_the_onnx_model_runs_to_caffes_values(folder, files, prototxt, keywords, image):
    plan = _plan(folder, files, prototxt, keywords)
    if plan.image_size is None and plan.crop is not None:
        # The model's crop needs the image size: given as --size gives it.
        plan = _plan(folder, files, prototxt, dict(keywords, size=image.shape[:2]))
    plan.to_onnx('pre.onnx')
    model = onnx.load('pre.onnx')
    onnx.checker.check_model(model)
    assert [i.name for i in model.graph.input] == ['image']
    assert [o.name for o in model.graph.output] == [plan.input_name]
    assert set(n.op_type for n in model.graph.node) <= set(['Slice', 'Sub', 'Mul', 'Identity'])
    out = _ort_run('pre.onnx', image)
    chw = image[np.newaxis] if image.ndim == 2 else image.transpose(2, 0, 1)
    flipped = chw[:, ::-1].transpose(1, 2, 0) if chw.shape[0] != 1 else chw[0, ::-1]
    for got, expected in zip(out, [plan.transform(image), plan.transform(flipped)]):
        # The same float32 operations: within rounding, and as a rule equal.
        assert np.abs(got - expected).max() <= 1e-6 * max(1.0, np.abs(expected).max())


@needs_onnx
@pytest.mark.parametrize('opset', [7, 9, 10, 13, 17])
def test_onnx_opsets_and_merge_in_front_of_a_net(folder, opset):
    from onnx import TensorProto, compose, helper
    write(folder, {'deploy.prototxt': DEPLOY_DIMS})
    plan = tolvarin.load_preprocessing('deploy.prototxt', mean='mean.binaryproto')
    plan.to_onnx('pre.onnx', opset=opset)
    # A converted net of the same opset: its input 'data', a Relu.
    graph = helper.make_graph(
        [helper.make_node('Relu', ['data'], ['prob'])], 'net',
        [helper.make_tensor_value_info('data', TensorProto.FLOAT, ['N', 3, 7, 9])],
        [helper.make_tensor_value_info('prob', TensorProto.FLOAT, ['N', 3, 7, 9])])
    opsets = [helper.make_opsetid('', opset)]
    onnx.save(helper.make_model(graph, opset_imports=opsets,
                                ir_version=helper.find_min_ir_version_for(opsets)), 'net.onnx')
    # The docs' three lines.
    pre, net = onnx.load('pre.onnx'), onnx.load('net.onnx')
    pre.ir_version = net.ir_version
    onnx.save(compose.merge_models(pre, net, io_map=[('data', 'data')]), 'merged.onnx')
    out = _ort_run('merged.onnx', IMAGE)[0]
    assert out.tobytes() == np.maximum(plan.transform(IMAGE), 0).tobytes()


@needs_onnx
def test_onnx_through_the_command_replaces_the_file_whole(folder, capsys):
    write(folder, {'deploy.prototxt': DEPLOY_DIMS})
    folder.join('pre.onnx').write('previous')
    args = ['preprocess', '-q', 'deploy.prototxt', '--mean', 'mean.binaryproto', '--onnx',
            'pre.onnx']
    assert cli.main(args, prog='tolvarin') == 0
    assert capsys.readouterr() == ('', '')
    first = folder.join('pre.onnx').read('rb')
    assert cli.main(args[:-2] + ['--mean', 'missing.binaryproto', '--onnx', 'pre.onnx'],
                    prog='tolvarin') == 1
    assert folder.join('pre.onnx').read('rb') == first
    assert sorted(os.listdir('.')) == ['deploy.prototxt', 'grey.binaryproto', 'mean.binaryproto',
                                       'mean.npy', 'models', 'pre.onnx', 'small.binaryproto']


# ---------------------------------------------------------------------------
# Failures: one line each

CAFFEMODEL = (blobwire.bytes_field(1, b'CaffeNet')
              + blobwire.bytes_field(100, blobwire.bytes_field(1, b'conv1')
                                     + blobwire.bytes_field(2, b'Convolution')))

# (id, files, arguments after 'preprocess', the line after 'tolvarin: ')
FAILURES = [
    ('a mean blob', {}, ['mean.binaryproto'],
     'mean.binaryproto: not a Caffe net in text but a Caffe blob: give the net description in '
     'text, such as its train_val.prototxt or deploy.prototxt; a mean file goes with --mean FILE'),
    ('a caffemodel', {'net.caffemodel': CAFFEMODEL}, ['net.caffemodel'],
     'net.caffemodel: a binary Caffe net, such as a .caffemodel (trained weights), not its '
     'description in text: give the net description in text, such as its train_val.prototxt '
     'or deploy.prototxt'),
    ('a solver without a net', {'solver.prototxt': 'base_lr: 0.01\nmax_iter: 10\n'},
     ['solver.prototxt'],
     'solver.prototxt: a Caffe solver that names no net (no net, net_param, train_net or '
     'test_net): give the net description itself, such as its train_val.prototxt'),
    ('no data layer for the phase', {'net.prototxt': TRAIN_VAL.replace('phase: TEST',
                                                                       'phase: TRAIN')},
     ['net.prototxt'],
     'net.prototxt: no data layer for the test phase; its data layers: data (Data) in the '
     'train phase, data (Data) in the train phase: give --phase train'),
    ('no data layer and no input', {'net.prototxt': 'layer { name: "c" type: "ReLU" }\n'},
     ['net.prototxt'],
     'net.prototxt: no data layer and no input in this net; its layers: c (ReLU): give the net '
     'description in text, such as its train_val.prototxt or deploy.prototxt'),
    ('a missing mean_file', {'models/net.prototxt': TRAIN_VAL.replace('"mean.binaryproto"',
                                                                      '"no/mean.binaryproto"')},
     ['models/net.prototxt', '--phase', 'train'],
     'models/net.prototxt: its mean_file no/mean.binaryproto is not found (looked for '
     'no/mean.binaryproto and models/no/mean.binaryproto): give the mean file with --mean FILE'),
    ('two data layers for a phase', {'net.prototxt': TWO_TEST_LAYERS}, ['net.prototxt'],
     'net.prototxt: 2 data layers for the test phase: first (Data), second (WindowData): '
     'choose one with --layer NAME'),
    ('--layer of no data layer', {'net.prototxt': TWO_TEST_LAYERS},
     ['net.prototxt', '--layer', 'third'],
     'net.prototxt: no data layer named third; its data layers: first (Data) in the test '
     'phase, second (WindowData) in the test phase'),
    ('a syntax error', {'net.prototxt': 'name: "x"\nlayer {\n  name: "data"\n  type "Data"\n'},
     ['net.prototxt'],
     # protobuf 4 and later quote the line in the parser's message.
     re.compile(r'net\.prototxt: not a Caffe net in protobuf\'s text format \(ParseError: 4:8 : '
                r'(\'  type "Data"\': )?Expected ":"\.\): fix the text at line 4, column 8$')),
    ('an empty file', {'net.prototxt': ''}, ['net.prototxt'],
     'net.prototxt: an empty file, not a Caffe net: give the net description in text, such as '
     'its train_val.prototxt or deploy.prototxt'),
    ('mean_file and mean_value together', {'net.prototxt': IMAGE_DATA.replace(
        'crop_size: 8', 'crop_size: 8 mean_value: 3')}, ['net.prototxt'],
     'net.prototxt: its data layer data has both mean_file and mean_value, which Caffe refuses: '
     'keep one, or give the mean file with --mean FILE'),
    ('a mean of another size than the resize', {'net.prototxt': IMAGE_DATA},
     ['net.prototxt', '--mean', 'small.binaryproto'],
     'net.prototxt: the image is 11 x 13 by its ImageData resize, new_height 11 and new_width '
     '13, but 9 x 13 by the size of its mean file small.binaryproto (height x width): Caffe '
     'takes a mean of the image\'s own size, before the crop'),
    ('a crop larger than the mean', {'net.prototxt': DATA_PARAM.replace('crop_size: 9',
                                                                        'crop_size: 12')},
     ['net.prototxt'],
     'net.prototxt: the crop, 12 x 12, is larger than the image, 11 x 13 (height x width, the '
     'size of its mean file mean.binaryproto): Caffe crops only a larger image'),
    ('channels that disagree', {'net.prototxt': GREY_NET.replace('grey.binaryproto',
                                                                 'mean.binaryproto')},
     ['net.prototxt'],
     'net.prototxt: the channels disagree: 3 by its mean file mean.binaryproto, 1 by force_gray'),
    ('two mean_value for three channels', {'deploy.prototxt': DEPLOY_SHAPE + (
        'layer { name: "d" type: "Data" top: "img" transform_param { mean_value: 1 mean_value: 2'
        ' } }\n')}, ['deploy.prototxt'],
     'deploy.prototxt: the channels disagree: 2 by its 2 mean_value numbers, 3 by its input img '
     'of shape (1, 3, 11, 13)'),
    ('a mean file that is a prototxt: the package\'s line', {'net.prototxt': TRAIN_VAL},
     ['net.prototxt', '--mean', 'net.prototxt'], lambda: _mean_failure('net.prototxt')),
    ('a scale that is no number', {'net.prototxt': EXCLUDE.replace('scale: 0.5', 'scale: inf')},
     ['net.prototxt'], 'net.prototxt: its data layer test_data has scale inf, not a finite number'),
    ('ONNX with a crop of an image of no known size', {'net.prototxt': TRAIN_VAL},
     ['net.prototxt', '--onnx', 'pre.onnx'],
     'net.prototxt: the net does not give the image size, which the ONNX model\'s crop needs: '
     'give it with --size HEIGHT WIDTH'),
]


def _mean_failure(path):
    # The line of the package's own reading of a mean.
    with pytest.raises(tolvarin.FormError) as caught:
        forms.read_mean(path, reader.choose())
    return str(caught.value)


def matches(text, line):
    return line.match(text) is not None if hasattr(line, 'match') else text == line


@pytest.mark.parametrize('files, args, line', [row[1:] for row in FAILURES],
                         ids=[row[0] for row in FAILURES])
def test_failures_are_one_line(folder, capsys, files, args, line):
    write(folder, files)
    if '--onnx' in args and NO_ONNX is not None:
        pytest.skip(NO_ONNX)
    if callable(line):
        line = line()
    assert cli.main(['preprocess', '-q'] + args, prog='tolvarin') == 1
    out, err = capsys.readouterr()
    assert out == '' and err.startswith('tolvarin: ') and err.endswith('\n')
    assert matches(err[len('tolvarin: '):-1], line)
    with pytest.raises(tolvarin.FormError) as caught:
        keywords = dict(phase='train') if 'train' in args else {}
        if '--mean' in args:
            keywords['mean'] = args[args.index('--mean') + 1]
        if '--layer' in args:
            keywords['layer'] = args[args.index('--layer') + 1]
        tolvarin.load_preprocessing(args[0], **keywords).to_onnx('pre.onnx')
    assert matches(str(caught.value), line)
    assert not os.path.exists('pre.onnx')


def test_a_missing_prototxt_and_an_image_of_another_size(folder, capsys):
    assert cli.main(['preprocess', 'missing.prototxt'], prog='tolvarin') == 1
    assert capsys.readouterr()[1] == \
        'tolvarin: cannot read the input missing.prototxt: it does not exist\n'
    write(folder, {'net.prototxt': IMAGE_DATA})
    plan = tolvarin.load_preprocessing('net.prototxt')
    with pytest.raises(tolvarin.FormError) as caught:
        plan.transform(IMAGE[:10])
    assert str(caught.value) == (
        'net.prototxt: the image is 10 x 13 and the net takes 11 x 13 (height x width, its '
        'ImageData resize, new_height 11 and new_width 13): resize it first, '
        'cv2.resize(image, (13, 11))')


@pytest.mark.skipif(not PY2, reason='--onnx needs Python 3 on Python 2.7 alone')
def test_onnx_on_python_2_says_it_needs_python_3(folder, capsys):
    write(folder, {'deploy.prototxt': DEPLOY_DIMS})
    assert cli.main(['preprocess', 'deploy.prototxt', '--onnx', 'pre.onnx'], prog='t') == 1
    assert capsys.readouterr()[1] == (
        'tolvarin: --onnx needs Python 3 (the onnx package has no release for Python 2.7): run '
        'tolvarin preprocess with Python 3.9 or later\n')


# ---------------------------------------------------------------------------
# The command in a process of its own

def run_command(args, cwd, code=''):
    process = subprocess.Popen(
        [sys.executable, '-c', code + 'from tolvarin.cli import command; command()'] + args,
        cwd=str(cwd), env=child_environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = communicate(process)
    return process.returncode, out.decode('utf-8'), err.decode('utf-8')


def test_the_command_in_its_own_process(folder):
    write(folder, {'net.prototxt': TRAIN_VAL})
    status, out, err = run_command(['preprocess', 'net.prototxt', '--phase', 'train', '--json'],
                                   folder)
    assert (status, json.loads(out)['mean_shape']) == (0, [3, 11, 13])
    # The bundled reader's notice, as it reads the mean blob.
    assert err.startswith('tolvarin: using the bundled Caffe-compatible reader') or err == ''
    assert len(err.splitlines()) <= 1


@pytest.mark.skipif(PY2, reason='onnx is for Python 3')
def test_onnx_without_the_onnx_package_says_what_to_install(folder):
    write(folder, {'deploy.prototxt': DEPLOY_DIMS})
    status, out, err = run_command(['preprocess', 'deploy.prototxt', '--onnx', 'pre.onnx'],
                                   folder, "import sys; sys.modules['onnx'] = None\n")
    assert (status, out) == (1, '')
    assert re.match(r"tolvarin: --onnx needs the onnx package, which does not import "
                    r"\((ModuleNotFound|Import)Error: import of onnx halted; None in "
                    r"sys\.modules\): pip install onnx \(in a clone: pip "
                    r"install '\.\[onnx\]'\)\n$", err)


# ---------------------------------------------------------------------------
# load_mean's crop and keepdims, save_mean_blob's rgb

@pytest.mark.parametrize('keywords, expected', [
    (dict(crop=7), MEAN[:, 2:9, 3:10]),
    (dict(crop=(8, 9)), MEAN[:, 1:9, 2:11]),
    (dict(crop=np.int64(5), rgb=True, hwc=True), MEAN[::-1, 3:8, 4:9].transpose(1, 2, 0)),
    (dict(per_channel=True, keepdims=True), MEAN.mean(axis=(1, 2), keepdims=True)),
    (dict(per_channel=True, keepdims=True, hwc=True, crop=3),
     MEAN[:, 4:7, 5:8].mean(axis=(1, 2), keepdims=True).transpose(1, 2, 0)),
])
@pytest.mark.parametrize('path', ['mean.binaryproto', 'mean.npy'])
def test_load_mean_crops_and_keeps_dims_as_the_command(folder, capsys, path, keywords, expected):
    got = tolvarin.load_mean(path, **keywords)
    assert got.shape == expected.shape and got.tobytes() == np.ascontiguousarray(
        expected).tobytes()
    args = [path, 'out.npy'] + (['--per-channel'] if keywords.get('per_channel') else []) + (
        ['--keepdims'] if keywords.get('keepdims') else []) + (
        ['--rgb'] if keywords.get('rgb') else []) + (['--hwc'] if keywords.get('hwc') else [])
    crop = keywords.get('crop')
    if crop is not None:
        args += ['--crop'] + [str(n) for n in (crop if isinstance(crop, tuple) else [crop])]
    if path.endswith('.binaryproto'):
        assert cli.main(args, prog='tolvarin') == 0
        assert np.load('out.npy').tobytes() == got.tobytes()


@pytest.mark.parametrize('keywords, line', [
    (dict(keepdims=True), 'mean.binaryproto: keepdims needs per_channel: it keeps the axes of '
     'the mean of each channel, (C, 1, 1)'),
    (dict(crop=0), 'mean.binaryproto: crop=0; give SIZE or (HEIGHT, WIDTH), whole numbers above 0'),
    (dict(crop=(2, 3, 4)), 'mean.binaryproto: crop=(2, 3, 4); give SIZE or (HEIGHT, WIDTH), '
     'whole numbers above 0'),
    (dict(crop=True), 'mean.binaryproto: crop=True; give SIZE or (HEIGHT, WIDTH), whole numbers '
     'above 0'),
    (dict(crop=12), 'mean.binaryproto: --crop 12 12 is larger than the mean, which is 11 x 13 '
     '(height x width): crop to that or less'),
])
def test_load_mean_refuses_a_bad_crop_or_keepdims(folder, keywords, line):
    with pytest.raises(tolvarin.FormError) as caught:
        tolvarin.load_mean('mean.binaryproto', **keywords)
    assert str(caught.value) == line


def test_save_mean_blob_rgb_writes_what_to_blob_rgb_writes(folder):
    np.save('rgb.npy', MEAN[::-1])
    assert cli.main(['to-blob', '-q', 'rgb.npy', 'command.binaryproto', '--rgb'],
                    prog='tolvarin') == 0
    tolvarin.save_mean_blob(MEAN[::-1], 'library.binaryproto', rgb=True)
    assert folder.join('library.binaryproto').read('rb') == folder.join(
        'command.binaryproto').read('rb') == blob(MEAN)
    with pytest.raises(tolvarin.FormError):
        tolvarin.save_mean_blob(GREY, 'grey_rgb.binaryproto', rgb=True)
