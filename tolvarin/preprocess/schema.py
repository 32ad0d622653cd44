"""The few messages of Caffe's caffe.proto that a net's preprocessing is
read from, with Caffe's field names and numbers, and the parse of a net
description in protobuf's text format into them.

Only what tells how an image reaches the network is described: the net's
inputs, each layer's name, type, tops and phase rules, its transformation
parameters (and the old nets' forms of them), the input and image-data
parameters, and where a solver keeps its net. protobuf's text parser is
told to skip every other field, so a real net, which uses every layer type
there is, parses here as it parses in Caffe, less what is not needed.

The messages are built field by field into a descriptor pool of this
module's own (with a BlobShape of its own too), so that they clash neither
with the bundled reader's messages nor with a real caffe_pb2 loaded beside
them. Field numbers matter only for the binary form; the text form goes by
the names."""
from __future__ import absolute_import

from google.protobuf import descriptor_pb2
from google.protobuf import descriptor_pool
from google.protobuf import text_format

from tolvarin import wholeblob

PROTO_FILE = 'tolvarin/preprocess/net.proto'
PACKAGE = 'caffe'

_FIELD = descriptor_pb2.FieldDescriptorProto
OPTIONAL, REPEATED = _FIELD.LABEL_OPTIONAL, _FIELD.LABEL_REPEATED
STRING, FLOAT, BOOL = _FIELD.TYPE_STRING, _FIELD.TYPE_FLOAT, _FIELD.TYPE_BOOL
INT32, UINT32, INT64 = _FIELD.TYPE_INT32, _FIELD.TYPE_UINT32, _FIELD.TYPE_INT64
MESSAGE, ENUM = _FIELD.TYPE_MESSAGE, _FIELD.TYPE_ENUM

# The numbered layer types of old nets' layers { type: ... }, in order from 0.
V1_LAYER_TYPES = (
    'NONE', 'ACCURACY', 'BNLL', 'CONCAT', 'CONVOLUTION', 'DATA', 'DROPOUT', 'EUCLIDEAN_LOSS',
    'FLATTEN', 'HDF5_DATA', 'HDF5_OUTPUT', 'IM2COL', 'IMAGE_DATA', 'INFOGAIN_LOSS',
    'INNER_PRODUCT', 'LRN', 'MULTINOMIAL_LOGISTIC_LOSS', 'POOLING', 'RELU', 'SIGMOID', 'SOFTMAX',
    'SOFTMAX_LOSS', 'SPLIT', 'TANH', 'WINDOW_DATA', 'ELTWISE', 'POWER',
    'SIGMOID_CROSS_ENTROPY_LOSS', 'HINGE_LOSS', 'MEMORY_DATA', 'ARGMAX', 'THRESHOLD',
    'DUMMY_DATA', 'SLICE', 'MVN', 'ABSVAL', 'SILENCE', 'CONTRASTIVE_LOSS', 'EXP',
    'DECONVOLUTION')

# The transformation fields that the data parameters of nets older than
# transform_param held themselves (Caffe moves them to transform_param as
# it upgrades such a net).
_LEGACY_TRANSFORM = [('scale', 2, OPTIONAL, FLOAT, '1'), ('mean_file', 3, OPTIONAL, STRING),
                     ('crop_size', 5, OPTIONAL, UINT32, '0'),
                     ('mirror', 6, OPTIONAL, BOOL, 'false')]

# Each message: (name, [(field, number, label, type, default or message
# or enum type name), ...]). A type name without a dot is this package's.
_MESSAGES = [
    ('BlobShape', [('dim', 1, REPEATED, INT64)]),
    ('NetParameter', [
        ('name', 1, OPTIONAL, STRING),
        ('layers', 2, REPEATED, MESSAGE, 'V1LayerParameter'),
        ('input', 3, REPEATED, STRING),
        ('input_dim', 4, REPEATED, INT32),
        ('input_shape', 8, REPEATED, MESSAGE, 'BlobShape'),
        ('layer', 100, REPEATED, MESSAGE, 'LayerParameter'),
    ]),
    ('NetStateRule', [('phase', 1, OPTIONAL, ENUM, 'Phase')]),
    ('LayerParameter', [
        ('name', 1, OPTIONAL, STRING),
        ('type', 2, OPTIONAL, STRING),
        ('bottom', 3, REPEATED, STRING),
        ('top', 4, REPEATED, STRING),
        ('include', 8, REPEATED, MESSAGE, 'NetStateRule'),
        ('exclude', 9, REPEATED, MESSAGE, 'NetStateRule'),
        ('transform_param', 100, OPTIONAL, MESSAGE, 'TransformationParameter'),
        ('data_param', 107, OPTIONAL, MESSAGE, 'DataParameter'),
        ('image_data_param', 115, OPTIONAL, MESSAGE, 'ImageDataParameter'),
        ('window_data_param', 129, OPTIONAL, MESSAGE, 'WindowDataParameter'),
        ('input_param', 143, OPTIONAL, MESSAGE, 'InputParameter'),
    ]),
    ('TransformationParameter', [
        ('scale', 1, OPTIONAL, FLOAT, '1'),
        ('mirror', 2, OPTIONAL, BOOL, 'false'),
        ('crop_size', 3, OPTIONAL, UINT32, '0'),
        ('mean_file', 4, OPTIONAL, STRING),
        ('mean_value', 5, REPEATED, FLOAT),
        ('force_color', 6, OPTIONAL, BOOL, 'false'),
        ('force_gray', 7, OPTIONAL, BOOL, 'false'),
    ]),
    ('InputParameter', [('shape', 1, REPEATED, MESSAGE, 'BlobShape')]),
    ('DataParameter', _LEGACY_TRANSFORM),
    ('ImageDataParameter', _LEGACY_TRANSFORM + [
        ('new_height', 9, OPTIONAL, UINT32, '0'),
        ('new_width', 10, OPTIONAL, UINT32, '0'),
        ('is_color', 11, OPTIONAL, BOOL, 'true'),
    ]),
    ('WindowDataParameter', _LEGACY_TRANSFORM),
    ('V1LayerParameter', [
        ('layer', 1, OPTIONAL, MESSAGE, 'V0LayerParameter'),
        ('bottom', 2, REPEATED, STRING),
        ('top', 3, REPEATED, STRING),
        ('name', 4, OPTIONAL, STRING),
        ('type', 5, OPTIONAL, ENUM, 'V1LayerParameter.LayerType'),
        ('data_param', 11, OPTIONAL, MESSAGE, 'DataParameter'),
        ('image_data_param', 15, OPTIONAL, MESSAGE, 'ImageDataParameter'),
        ('window_data_param', 20, OPTIONAL, MESSAGE, 'WindowDataParameter'),
        ('include', 32, REPEATED, MESSAGE, 'NetStateRule'),
        ('exclude', 33, REPEATED, MESSAGE, 'NetStateRule'),
        ('transform_param', 36, OPTIONAL, MESSAGE, 'TransformationParameter'),
    ]),
    ('V0LayerParameter', [
        ('name', 1, OPTIONAL, STRING),
        ('type', 2, OPTIONAL, STRING),
        ('scale', 17, OPTIONAL, FLOAT, '1'),
        ('meanfile', 18, OPTIONAL, STRING),
        ('cropsize', 20, OPTIONAL, UINT32, '0'),
        ('mirror', 21, OPTIONAL, BOOL, 'false'),
        ('new_height', 62, OPTIONAL, UINT32, '0'),
        ('new_width', 63, OPTIONAL, UINT32, '0'),
    ]),
    # Where a solver names its net; base_lr, max_iter and lr_policy tell a
    # solver that names none.
    ('SolverParameter', [
        ('train_net', 1, OPTIONAL, STRING),
        ('test_net', 2, REPEATED, STRING),
        ('base_lr', 5, OPTIONAL, FLOAT),
        ('max_iter', 7, OPTIONAL, INT32),
        ('lr_policy', 8, OPTIONAL, STRING),
        ('train_net_param', 21, OPTIONAL, MESSAGE, 'NetParameter'),
        ('test_net_param', 22, REPEATED, MESSAGE, 'NetParameter'),
        ('net', 24, OPTIONAL, STRING),
        ('net_param', 25, OPTIONAL, MESSAGE, 'NetParameter'),
    ]),
]

_ENUMS = [('Phase', ('TRAIN', 'TEST'))]
_NESTED_ENUMS = {'V1LayerParameter': [('LayerType', V1_LAYER_TYPES)]}
# The one repeated field that Caffe declares packed.
_PACKED = frozenset([('BlobShape', 'dim')])


def _add_enum(container, name, values):
    enum = container.add(name=name)
    for number, value in enumerate(values):
        enum.value.add(name=value, number=number)


def file_descriptor():
    """The FileDescriptorProto of the messages, as protoc would write it for
    the .proto they come from (proto2, package caffe)."""
    proto = descriptor_pb2.FileDescriptorProto(name=PROTO_FILE, package=PACKAGE,
                                               syntax='proto2')
    for name, values in _ENUMS:
        _add_enum(proto.enum_type, name, values)
    for name, fields in _MESSAGES:
        message = proto.message_type.add(name=name)
        for enum_name, values in _NESTED_ENUMS.get(name, ()):
            _add_enum(message.enum_type, enum_name, values)
        for field in fields:
            field_name, number, label, kind = field[:4]
            entry = message.field.add(name=field_name, number=number, label=label, type=kind)
            if kind in (MESSAGE, ENUM):
                entry.type_name = '.%s.%s' % (PACKAGE, field[4])
            elif len(field) > 4:
                entry.default_value = field[4]
            if (name, field_name) in _PACKED:
                entry.options.packed = True
    return proto


# A pool of its own: a real caffe_pb2 in the default pool, or the bundled
# reader's BlobShape, never clashes with these.
_pool = descriptor_pool.DescriptorPool()
_pool.AddSerializedFile(file_descriptor().SerializeToString())

NetParameter = wholeblob.message_type_class(_pool, 'caffe.NetParameter')
SolverParameter = wholeblob.message_type_class(_pool, 'caffe.SolverParameter')
TRAIN, TEST = 0, 1
PHASES = {'train': TRAIN, 'test': TEST}


def parse_text(text, message):
    """Parses text, a net or solver in protobuf's text format, into
    message, as Caffe's ReadProtoFromTextFile does: a field given twice
    where it takes one value is refused (text_format.Parse, not Merge);
    unknown fields are skipped, whatever their values. Raises
    text_format.ParseError, whose text starts with the line and column."""
    # allow_unknown_field is a keyword of Parse on protobuf 3.8 and later,
    # 3.17 (Python 2.7's) to 7 alike; nothing else here differs.
    text_format.Parse(text, message, allow_unknown_field=True)
    return message


ParseError = text_format.ParseError
