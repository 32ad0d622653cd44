"""Caffe's test-phase transformation of a net as a small ONNX model, to put
in front of the net converted to ONNX (onnx.compose.merge_models).

Input 'image': float32 (N, C, H, W), the net's channel order (BGR), 0..255,
at the image size. Nodes: Slice (the crop at Caffe's offsets), Sub (the
mean image cropped, or the per-channel mean, as an initializer) and Mul
(the scale), each left out where it would change nothing. Output: the
network's input blob by its name, (N, C, h, w). The onnx package is
imported here alone, as the model is made."""
from __future__ import absolute_import


import numpy as np

from tolvarin._compat import PY2
from tolvarin.messages import FormError
from tolvarin.safefile import replacing

# Sub and Mul broadcast as NumPy does from opset 7; Slice takes its bounds
# as inputs from opset 10 and as attributes before. The model is the same
# computation at every opset from 7 on.
MIN_OPSET = 7
DEFAULT_OPSET = 13
SLICE_INPUTS_OPSET = 10
INPUT = 'image'
# Names of the model's own, so that merging it in front of a net finds no
# name of the net's among them.
PREFIX = 'tolvarin_preprocess_'
# What works from where the user is: the package is on no registry, so
# 'tolvarin[onnx]' would find nothing there (or someone else's package).
EXTRA = "pip install onnx (in a clone: pip install '.[onnx]')"


def onnx_module():
    """The onnx package, or the one line of what to do without it."""
    if PY2:
        raise FormError('--onnx needs Python 3 (the onnx package has no release for Python '
                        '2.7): run tolvarin preprocess with Python 3.9 or later')
    try:
        import onnx
        from onnx import checker, helper, numpy_helper  # noqa: F401 (their submodules)
    except ImportError as exc:
        raise FormError('--onnx needs the onnx package, which does not import (%s: %s): %s'
                        % (type(exc).__name__, exc, EXTRA))
    return onnx


def _dims(plan):
    """(C, H, W, h, w) of the model: numbers, or names where the net does
    not give them (any size without a crop, any channels with one mean)."""
    channels = plan.channels if plan.channels is not None else 'C'
    if plan.image_size is not None:
        height, width = plan.image_size
    elif plan.crop is None:
        height, width = 'H', 'W'
    else:
        raise FormError('%s: the net does not give the image size, which the ONNX model\'s crop '
                        'needs: give it with --size HEIGHT WIDTH' % plan.prototxt)
    crop = plan.crop if plan.crop is not None else (height, width)
    return channels, height, width, crop[0], crop[1]


def _mean_tensor(plan, channels):
    """The float32 array that Sub takes from the image: the mean image at
    the crop, (1, C, h, w), or the per-channel mean, (1, C, 1, 1) (one
    value for all: (1, 1, 1, 1)); None for no mean."""
    if plan.mean is None:
        return None
    if plan.mean_values is None:
        mean = plan.mean
        if plan.crop is not None:
            top, left = plan.crop_offsets
            mean = mean[:, top:top + plan.crop[0], left:left + plan.crop[1]]
        return np.ascontiguousarray(mean, dtype=np.float32)[np.newaxis]
    values = np.array(plan.mean_values, dtype=np.float32)
    if len(values) == 1 and isinstance(channels, int):
        values = np.repeat(values, channels)
    return values.reshape(1, -1, 1, 1)


def model(plan, opset=None):
    """The onnx ModelProto of the plan's transformation, checked."""
    onnx = onnx_module()
    from onnx import TensorProto, helper, numpy_helper
    opset = DEFAULT_OPSET if opset is None else opset
    newest = onnx.defs.onnx_opset_version()
    if not MIN_OPSET <= opset <= newest:
        raise FormError('%s: opset %d; the model is made for opset %d to %d (the newest this '
                        'onnx %s knows)' % (plan.prototxt, opset, MIN_OPSET, newest,
                                            onnx.__version__))
    channels, height, width, out_height, out_width = _dims(plan)
    image = INPUT if plan.input_name != INPUT else INPUT + '_bgr'
    nodes, initializers = [], []
    current = image

    def step(op_type, output, inputs=(), **attributes):
        nodes.append(helper.make_node(op_type, [current] + list(inputs), [output],
                                      name=PREFIX + op_type.lower(), **attributes))
        return output

    def constant(name, array):
        initializers.append(numpy_helper.from_array(array, PREFIX + name))
        return PREFIX + name

    steps = []
    if plan.crop is not None:
        top, left = plan.crop_offsets
        starts, ends = [top, left], [top + plan.crop[0], left + plan.crop[1]]
        steps.append(('Slice', starts, ends))
    mean = _mean_tensor(plan, channels)
    if mean is not None:
        steps.append(('Sub', mean))
    if plan.scale != 1:
        steps.append(('Mul', np.array(plan.scale, dtype=np.float32)))
    if not steps:
        steps.append(('Identity',))
    for index, found in enumerate(steps):
        output = plan.input_name if index == len(steps) - 1 else PREFIX + found[0].lower()
        if found[0] == 'Slice' and opset >= SLICE_INPUTS_OPSET:
            current = step('Slice', output, [
                constant('starts', np.array(found[1], dtype=np.int64)),
                constant('ends', np.array(found[2], dtype=np.int64)),
                constant('axes', np.array([2, 3], dtype=np.int64))])
        elif found[0] == 'Slice':
            current = step('Slice', output, starts=found[1], ends=found[2], axes=[2, 3])
        elif found[0] == 'Identity':
            current = step('Identity', output)
        else:
            name = 'mean' if found[0] == 'Sub' else 'scale'
            current = step(found[0], output, [constant(name, found[1])])
    graph = helper.make_graph(
        nodes, 'caffe_preprocessing',
        [helper.make_tensor_value_info(image, TensorProto.FLOAT,
                                       ['N', channels, height, width])],
        [helper.make_tensor_value_info(plan.input_name, TensorProto.FLOAT,
                                       ['N', channels, out_height, out_width])],
        initializers)
    opsets = [helper.make_opsetid('', opset)]
    # The oldest IR version of the opset, which the oldest runtimes load;
    # before IR 4 an initializer is a graph input too, which later ones
    # allow, so that the model stays valid at any IR version it is given.
    ir_version = helper.find_min_ir_version_for(opsets)
    if ir_version < 4:
        graph.input.extend(helper.make_tensor_value_info(tensor.name, tensor.data_type,
                                                         tensor.dims) for tensor in initializers)
    made = helper.make_model(graph, opset_imports=opsets, producer_name='tolvarin',
                             ir_version=ir_version, doc_string=_doc(plan))
    from tolvarin.version import __version__
    made.producer_version = __version__
    onnx.checker.check_model(made)
    return made


def _doc(plan):
    return ("Caffe's test-phase transformation of %s (%s phase, %s): the crop at Caffe's "
            "offsets, then (pixel - mean) * scale in float32" % (
                plan.net_file, plan.phase,
                'data layer %s' % plan.layer if plan.layer is not None else 'no data layer'))


def write(plan, path, opset=None):
    """Writes the model to path through a temporary file and a rename."""
    serialized = model(plan, opset).SerializeToString()
    try:
        with replacing(path) as temporary:
            with open(temporary, 'wb') as f:
                f.write(serialized)
    except EnvironmentError as exc:
        if exc.filename is not None:
            raise
        raise FormError('%s: %s: %s' % (path, type(exc).__name__, exc))
