"""Whether Caffe's Python interface imports, asked without protobuf: the
bundled reader's install() asks it before it puts anything in place, and
Python 3's command asks it to put nothing in place at all where a blob of
the simple layouts needs no protobuf (tolvarin.simpleblob)."""
from __future__ import absolute_import

import sys


def import_error(module_name, name=None):
    """None when `import MODULE_NAME` (or `from MODULE_NAME import NAME`)
    works, else the exception it raised."""
    try:
        module = __import__(module_name, fromlist=[name] if name else [], level=0)
        if name and not hasattr(module, name):
            if sys.version_info[0] == 2:
                raise ImportError('cannot import name %s' % name)
            # As Python 3's own from-import words it.
            raise ImportError('cannot import name %r from %r (%s)' % (
                name, module_name, getattr(module, '__file__', None) or 'unknown location'))
    except Exception as exc:  # a half-built Caffe can fail in any way
        return exc
    return None


def neither_imports():
    """Where neither of Caffe's two names imports (caffe.proto's caffe_pb2,
    caffe.io's blobproto_to_array), so that the bundled reader would take
    the place of both: what the first raised, the reason install() keeps;
    else None."""
    message_error = import_error('caffe.proto', 'caffe_pb2')
    convert_error = import_error('caffe.io', 'blobproto_to_array')
    if message_error is None or convert_error is None:
        return None
    return message_error
