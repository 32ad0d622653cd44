"""Caffe's BlobShape and BlobProto messages, declared in code.

The descriptor is built by hand and registered in a private pool so the
messages come from the real protobuf runtime without a generated module.
Field numbers match caffe.proto, so files written by Caffe parse here.
"""

from google.protobuf import descriptor_pb2
from google.protobuf import descriptor_pool
from google.protobuf import message_factory

_F = descriptor_pb2.FieldDescriptorProto


def _field(msg, name, number, ftype, label=_F.LABEL_OPTIONAL,
           packed=False, type_name=None):
    f = msg.field.add()
    f.name = name
    f.number = number
    f.type = ftype
    f.label = label
    if packed:
        f.options.packed = True
    if type_name:
        f.type_name = type_name
    return f


def _build_file():
    fdp = descriptor_pb2.FileDescriptorProto()
    fdp.name = 'caffe/proto/caffe_stub.proto'
    fdp.package = 'caffe'
    fdp.syntax = 'proto2'

    shape = fdp.message_type.add()
    shape.name = 'BlobShape'
    _field(shape, 'dim', 1, _F.TYPE_INT64, _F.LABEL_REPEATED, packed=True)

    blob = fdp.message_type.add()
    blob.name = 'BlobProto'
    _field(blob, 'shape', 7, _F.TYPE_MESSAGE, type_name='.caffe.BlobShape')
    _field(blob, 'data', 5, _F.TYPE_FLOAT, _F.LABEL_REPEATED, packed=True)
    _field(blob, 'diff', 6, _F.TYPE_FLOAT, _F.LABEL_REPEATED, packed=True)
    _field(blob, 'double_data', 8, _F.TYPE_DOUBLE, _F.LABEL_REPEATED,
           packed=True)
    _field(blob, 'double_diff', 9, _F.TYPE_DOUBLE, _F.LABEL_REPEATED,
           packed=True)
    for name, number in (('num', 1), ('channels', 2),
                         ('height', 3), ('width', 4)):
        f = _field(blob, name, number, _F.TYPE_INT32)
        f.default_value = '0'
    return fdp


_pool = descriptor_pool.DescriptorPool()
_pool.Add(_build_file())
_factory = message_factory.MessageFactory(_pool)

DESCRIPTOR = _pool.FindFileByName('caffe/proto/caffe_stub.proto')


def _message(name):
    return _factory.GetPrototype(_pool.FindMessageTypeByName(name))


BlobShape = _message('caffe.BlobShape')
BlobProto = _message('caffe.BlobProto')
