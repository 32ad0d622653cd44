"""A Caffe net description read for what its data layers and inputs say:
the file parsed in protobuf's text format (a solver followed to its net),
its layers of every form (layer, the numbered layers, the oldest layers'
own fields) as Layer values, the network's input, and the data layer of a
phase. Every refusal is a FormError with the one line."""
from __future__ import absolute_import

import os

from tolvarin import sniff, wholeblob
from tolvarin._compat import PY2
from tolvarin.messages import FormError
from tolvarin.reading import read_whole
from tolvarin.preprocess import schema

# The layer types that feed images through a transformation: a layer of
# another type that has a transform_param (a fork's data layer) is one too.
DATA_TYPES = frozenset(['Data', 'ImageData', 'MemoryData', 'WindowData'])
V1_DATA_TYPES = frozenset(['DATA', 'IMAGE_DATA', 'MEMORY_DATA', 'WINDOW_DATA'])
V0_DATA_TYPES = frozenset(['data', 'images', 'window_data'])
# Names of V1 types as the new layers spell them, for messages.
V1_TYPE_NAMES = {'DATA': 'Data', 'IMAGE_DATA': 'ImageData', 'MEMORY_DATA': 'MemoryData',
                 'WINDOW_DATA': 'WindowData'}
PHASE_NAMES = {schema.TRAIN: 'train', schema.TEST: 'test'}
# The transformation fields, and where each data parameter of an older net
# kept them.
TRANSFORM_FIELDS = ('scale', 'mirror', 'crop_size', 'mean_file', 'force_color', 'force_gray')
LEGACY_FIELDS = ('scale', 'mean_file', 'crop_size', 'mirror')
LEGACY_PARAMS = ('data_param', 'image_data_param', 'window_data_param')
# How many layers a refusal names before it counts the rest.
NAMED_LAYERS = 8
NET_HINT = 'give the net description in text, such as its train_val.prototxt or deploy.prototxt'
# A binary net's top-level fields: name, layers, input, input_dim,
# force_backward, state, debug_info, input_shape, layer.
BINARY_NET_FIELDS = frozenset([1, 2, 3, 4, 5, 6, 7, 8, 100])


def native(text):
    """A string of a message as the interpreter's str: Python 2's protobuf
    gives unicode, which is UTF-8 bytes there."""
    if PY2 and isinstance(text, unicode):  # noqa: F821 (Python 2 only)
        return text.encode('utf-8')
    return text


class Layer(object):
    """A layer as this reads it: its name, type and tops, the phases it is
    in, whether it is a data layer, what its transformation sets (a dict of
    the fields given, with mean_value a list), its ImageData resize and
    is_color, and the shapes of an Input layer."""

    def __init__(self, name, kind, tops, phases, data, transform=None, resize=None,
                 is_color=None, shapes=()):
        self.name = name
        self.kind = kind
        self.tops = tops
        self.phases = phases
        self.data = data
        self.transform = transform or {}
        self.resize = resize
        self.is_color = is_color
        self.shapes = shapes

    def label(self):
        return '%s (%s)' % (self.name, self.kind)


def _in_phase(phase, include, exclude):
    """Caffe's rule: a layer is in a phase where one of its include rules
    meets it (any, where it has none) and none of its exclude rules does;
    a rule without a phase meets both."""
    def meets(rule):
        return not rule.HasField('phase') or rule.phase == phase
    if include and not any(meets(rule) for rule in include):
        return False
    return not any(meets(rule) for rule in exclude)


def _phases(include, exclude):
    return frozenset(phase for phase in PHASE_NAMES if _in_phase(phase, include, exclude))


def _transform(layer):
    """The transformation fields a new or V1 layer sets: transform_param's,
    and those an older net kept in its data parameters, where
    transform_param has not got them."""
    given = {}
    for param_name in LEGACY_PARAMS:
        if layer.HasField(param_name):
            param = getattr(layer, param_name)
            for field in LEGACY_FIELDS:
                if param.HasField(field):
                    given[field] = getattr(param, field)
    if layer.HasField('transform_param'):
        param = layer.transform_param
        for field in TRANSFORM_FIELDS:
            if param.HasField(field):
                given[field] = getattr(param, field)
        if len(param.mean_value):
            given['mean_value'] = list(param.mean_value)
    if 'mean_file' in given:
        given['mean_file'] = native(given['mean_file'])
    return given


def _image_data(layer):
    """(resize, is_color) of a layer's image_data_param: the resize as
    (new_height, new_width), or None where it sets neither."""
    if not layer.HasField('image_data_param'):
        return None, None
    param = layer.image_data_param
    resize = None
    if param.new_height or param.new_width:
        resize = (param.new_height, param.new_width)
    return resize, param.is_color


def _new_layer(layer):
    kind = native(layer.type)
    transform = _transform(layer)
    resize, is_color = _image_data(layer)
    shapes = ()
    if kind == 'Input' and layer.HasField('input_param'):
        shapes = [tuple(shape.dim) for shape in layer.input_param.shape]
    data = kind in DATA_TYPES or layer.HasField('transform_param')
    return Layer(native(layer.name), kind, [native(top) for top in layer.top],
                 _phases(layer.include, layer.exclude), data, transform, resize, is_color, shapes)


def _v1_layer(layer):
    if layer.HasField('layer'):
        return _v0_layer(layer.layer, [native(top) for top in layer.top])
    type_name = schema.V1_LAYER_TYPES[layer.type] if layer.type < len(
        schema.V1_LAYER_TYPES) else str(layer.type)
    kind = V1_TYPE_NAMES.get(type_name, type_name)
    resize, is_color = _image_data(layer)
    data = type_name in V1_DATA_TYPES or layer.HasField('transform_param')
    return Layer(native(layer.name), kind, [native(top) for top in layer.top],
                 _phases(layer.include, layer.exclude), data, _transform(layer), resize,
                 is_color)


def _v0_layer(layer, tops):
    """The oldest nets' layer, which holds its transformation itself and is
    in both phases (such a net came as one file a phase)."""
    kind = native(layer.type)
    given = {}
    for field, name in (('scale', 'scale'), ('meanfile', 'mean_file'),
                        ('cropsize', 'crop_size'), ('mirror', 'mirror')):
        if layer.HasField(field):
            given[name] = getattr(layer, field)
    if 'mean_file' in given:
        given['mean_file'] = native(given['mean_file'])
    resize = None
    if layer.new_height or layer.new_width:
        resize = (layer.new_height, layer.new_width)
    data = kind in V0_DATA_TYPES or bool(given)
    return Layer(native(layer.name), kind, tops, frozenset(PHASE_NAMES), data, given, resize)


def layers(net):
    """The Layer of each layer of net, old and new forms, in order."""
    return [_v1_layer(layer) for layer in net.layers] + [_new_layer(layer)
                                                         for layer in net.layer]


def net_input(path, net, layers_in_phase):
    """(name, shape) of the network's first input, or None: the net's own
    input with its four input_dim or its input_shape, else an Input layer's
    first top and shape."""
    if len(net.input):
        name = native(net.input[0])
        if len(net.input_shape):
            return name, tuple(net.input_shape[0].dim)
        dims = tuple(net.input_dim)
        if len(dims) >= 4:
            return name, dims[:4]
        if dims:
            raise FormError('%s: its input %r has %d input_dim, not 4 (num, channels, height, '
                            'width)' % (path, name, len(dims)))
        return name, None
    for layer in layers_in_phase:
        if layer.kind == 'Input' and layer.tops:
            return layer.tops[0], layer.shapes[0] if layer.shapes else None
    return None


def _layer_list(found):
    names = [layer.label() for layer in found[:NAMED_LAYERS]]
    if len(found) > NAMED_LAYERS:
        names.append('and %d more' % (len(found) - NAMED_LAYERS))
    return ', '.join(names)


def _phase_list(layer):
    if len(layer.phases) == len(PHASE_NAMES):
        return 'both phases'
    if not layer.phases:
        return 'no phase'
    return 'the %s phase' % PHASE_NAMES[next(iter(layer.phases))]


def data_layer(path, all_layers, phase, name=None, has_input=False):
    """The data layer of the phase (the one named name, where given); None
    for a net with no data layer that has an input (a deploy file)."""
    phase_name = PHASE_NAMES[phase]
    data = [layer for layer in all_layers if layer.data]
    if name is not None:
        named = [layer for layer in data if layer.name == name]
        chosen = [layer for layer in named if phase in layer.phases]
        if chosen:
            return chosen[0]
        if named:
            other = ''
            if len(named[0].phases) == 1:
                other = ': give --phase %s' % PHASE_NAMES[next(iter(named[0].phases))]
            raise FormError('%s: its data layer %s is in %s, not the %s phase%s'
                            % (path, name, _phase_list(named[0]), phase_name, other))
        raise FormError('%s: no data layer named %s; its data layers: %s'
                        % (path, name, _data_list(data)))
    chosen = [layer for layer in data if phase in layer.phases]
    if len(chosen) == 1:
        return chosen[0]
    if len(chosen) > 1:
        raise FormError('%s: %d data layers for the %s phase: %s: choose one with --layer NAME'
                        % (path, len(chosen), phase_name, _layer_list(chosen)))
    if has_input:
        return None
    if data:
        other = 'train' if phase == schema.TEST else 'test'
        raise FormError('%s: no data layer for the %s phase; its data layers: %s: give --phase %s'
                        % (path, phase_name, _data_list(data), other))
    if not all_layers:
        raise FormError('%s: a Caffe net with no layers and no input: %s' % (path, NET_HINT))
    raise FormError('%s: no data layer and no input in this net; its layers: %s: %s'
                    % (path, _layer_list(all_layers), NET_HINT))


def _data_list(data):
    return ', '.join('%s in %s' % (layer.label(), _phase_list(layer)) for layer in data) or 'none'


def resolve(path, given, what, hint):
    """The file a net names (its mean_file, a solver's net): as given, or,
    where that is relative and not found, in the folder of the file path
    that names it. Refused in one line where neither is found."""
    if os.path.exists(given):
        return given
    looked = [given]
    if not os.path.isabs(given):
        beside = os.path.join(os.path.dirname(path), given)
        if os.path.exists(beside):
            return beside
        if beside != given:
            looked.append(beside)
    raise FormError('%s: its %s %s is not found (looked for %s): %s'
                    % (path, what, given, ' and '.join(looked), hint))


def _binary_kind(raw):
    """What a file that is not text is, in words, and what to do."""
    found = sniff.kind(raw)
    if found in sniff.WHAT:
        hint = NET_HINT
        if found == 'blob':
            hint += '; a mean file goes with --mean FILE'
        return 'not a Caffe net in text but %s' % sniff.WHAT[found], hint
    numbers = [number for number, _, _, _ in wholeblob.walk(raw, most=1 << 16)]
    if numbers and None not in numbers and set(numbers) <= BINARY_NET_FIELDS:
        return ('a binary Caffe net, such as a .caffemodel (trained weights), not its '
                'description in text'), NET_HINT
    return 'not a Caffe net in protobuf\'s text format (a binary file)', NET_HINT


def _text(path, raw):
    """The text of a net file's bytes; a binary file is refused, saying what
    it is."""
    if raw and sniff.kind(raw) != 'text':
        what, hint = _binary_kind(raw)
        raise FormError('%s: %s: %s' % (path, what, hint))
    try:
        text = raw.decode('utf-8')
    except UnicodeDecodeError:
        # Text of another encoding, in its comments as a rule; the names
        # that matter here are ASCII.
        text = raw.decode('latin-1')
    return text[1:] if text.startswith(u'\ufeff') else text  # an editor's byte-order mark


def _parsed(path, raw, message):
    try:
        return schema.parse_text(_text(path, raw), message)
    except schema.ParseError as exc:
        where = ''
        if exc.GetLine() is not None:
            where = ': fix the text at line %d' % exc.GetLine()
            if exc.GetColumn() is not None:
                where += ', column %d' % exc.GetColumn()
        raise FormError("%s: not a Caffe net in protobuf's text format (ParseError: %s)%s"
                        % (path, exc, where))


def _is_net(net):
    return bool(len(net.layer) or len(net.layers) or len(net.input) or len(net.input_shape))


SOLVER_NETS = {schema.TEST: ('test_net_param', 'test_net'),
               schema.TRAIN: ('train_net_param', 'train_net')}
SOLVER_REPEATED = frozenset(['test_net', 'test_net_param'])


def _solver_net(path, raw, phase):
    """(net message, its file) of a solver's net for the phase: its
    phase's own net where it names one, else its net; None where the file is
    no solver."""
    solver = _parsed(path, raw, schema.SolverParameter())
    own_net, own_file = SOLVER_NETS[phase]
    # A phase's own net first, then the net of both; a message in the
    # solver before a file it names.
    for message_field, file_field in ((own_net, own_file), ('net_param', 'net')):
        net = _first(solver, message_field)
        if net is not None:
            return net, path
        name = _first(solver, file_field)
        if name:
            net_path = resolve(path, native(name), 'net', NET_HINT)
            return _parsed(net_path, read_whole(net_path), schema.NetParameter()), net_path
    if any(solver.HasField(field) for field in ('base_lr', 'max_iter', 'lr_policy')):
        raise FormError('%s: a Caffe solver that names no net (no net, net_param, train_net or '
                        'test_net): give the net description itself, such as its '
                        'train_val.prototxt' % path)
    return None


def _first(solver, field):
    """The value of a solver's field, the first of its repeated test nets;
    None where it has none."""
    value = getattr(solver, field)
    if field in SOLVER_REPEATED:
        return value[0] if len(value) else None
    return value if solver.HasField(field) else None


def read_net(path, phase):
    """(net message, the file it was read from) of a net description in
    text, or of the net a solver names for the phase (the file then that
    net's own, or the solver for a net within it)."""
    raw = read_whole(path)
    net = _parsed(path, raw, schema.NetParameter())
    if _is_net(net):
        return net, path
    found = _solver_net(path, raw, phase)
    if found is not None:
        net, net_path = found
        if not _is_net(net):
            raise FormError('%s: a Caffe net with no layers and no input: %s'
                            % (net_path, NET_HINT))
        return found
    if not raw.strip():
        raise FormError('%s: an empty file, not a Caffe net: %s' % (path, NET_HINT))
    raise FormError('%s: no Caffe net in it (no layer, layers or input): %s' % (path, NET_HINT))
