"""A mean blob file parsed whole: a file with bytes left over after the
message fails where any corrupt file does, and the conversion of a blob just
parsed may read its floats from the very bytes it was parsed from."""
from __future__ import absolute_import

import contextlib
import sys
import warnings


def parse_whole(blob, raw):
    """blob.ParseFromString(raw), failing unless the message took every
    byte. Protobuf's C++ runtime stops at a zero byte or a stray end-group
    tag and takes what came before for the whole message, with only a
    warning; its Python runtime raises DecodeError."""
    from google.protobuf.message import DecodeError
    with warnings.catch_warnings():
        # The C++ runtime leaves this warning's exception pending if it
        # raises; it is reported as the DecodeError below.
        warnings.filterwarnings('ignore', 'Unexpected end-group tag', RuntimeWarning)
        size = blob.ParseFromString(raw)
    if size is not None and size != len(raw):
        raise DecodeError('Error parsing message')
    return size


class WholeBlob(object):
    """A BlobProto whose ParseFromString is parse_whole, and which keeps the
    bytes it parsed for the conversion, as long as nothing else reached the
    message: any other attribute, read or set, forgets them."""
    __slots__ = ('_blob', '_raw')

    def __init__(self, blob):
        object.__setattr__(self, '_blob', blob)
        object.__setattr__(self, '_raw', None)

    def __getattr__(self, name):
        object.__setattr__(self, '_raw', None)
        return getattr(self._blob, name)

    def __setattr__(self, name, value):
        object.__setattr__(self, '_raw', None)
        setattr(self._blob, name, value)

    def ParseFromString(self, serialized):
        object.__setattr__(self, '_raw', None)
        size = parse_whole(self._blob, serialized)
        if isinstance(serialized, bytes):
            object.__setattr__(self, '_raw', serialized)
        return size

    def take(self):
        """The message, and the bytes it was parsed from and holds unchanged
        (or None); the wrapper lets go of the bytes."""
        raw = self._raw
        object.__setattr__(self, '_raw', None)
        return self._blob, raw


def parsed_to_array(convert, blob, raw):
    """convert(blob), Caffe's blobproto_to_array or the bundled reader's, of
    a blob parsed whole from the bytes raw (or None) and unchanged since: the
    bundled reader's reads the floats from raw itself."""
    compat = sys.modules.get('tolvarin.caffe_compat')
    if raw is not None and compat is not None and convert is compat.blobproto_to_array:
        return compat.parsed_blob_to_array(blob, raw)
    return convert(blob)


@contextlib.contextmanager
def whole_blobs(module):
    """For the length of the block, the module data.tolvarin makes a
    WholeBlob at its line 7, so that a file with trailing garbage fails at
    line 8, and line 11 converts the message itself: the bundled reader
    from the bytes it was parsed from, any other conversion (Caffe's own) as
    it would without this."""
    caffe_pb2 = module.caffe_pb2
    message = caffe_pb2.BlobProto
    convert = module.blobproto_to_array

    def convert_parsed(blob):
        if not isinstance(blob, WholeBlob):
            return convert(blob)
        blob, raw = blob.take()
        return parsed_to_array(convert, blob, raw)

    caffe_pb2.BlobProto = lambda: WholeBlob(message())
    module.blobproto_to_array = convert_parsed
    try:
        yield
    finally:
        caffe_pb2.BlobProto = message
        module.blobproto_to_array = convert
