"""Which of Caffe's names read and write a blob in this run: Caffe's own
Python interface (caffe.proto.caffe_pb2.BlobProto, caffe.io's
blobproto_to_array) where it imports, else the bundled Caffe-compatible
reader (tolvarin.caffe_compat), and why. choose() makes the choice and
returns it as an object that the code reading or writing a blob is handed;
nothing is put into sys.modules.

Only the 2.7 command, which calls the native module data.tolvarin, whose
statements import caffe.proto.caffe_pb2 and caffe.io by name, puts the
bundled modules in place (tolvarin.caffe_compat.install()), in its own
process, just before that call."""
from __future__ import absolute_import

from tolvarin._compat import PY2


class Reader(object):
    """Caffe's BlobProto and blobproto_to_array, or the bundled ones where
    Caffe's do not import (reason: the exception of the failed import), and
    what to call once as a blob is first read. One that is caffe_only
    raises reason instead, as a blob is first read or made: a run that
    reads none (a .npy described) needs no Caffe."""

    def __init__(self, caffe_pb2, blobproto_to_array, reason, notify=None, caffe_only=False):
        self._caffe_pb2 = caffe_pb2  # None: the bundled module's
        self._blobproto_to_array = blobproto_to_array
        self.reason = reason
        self._notify = notify
        self.caffe_only = caffe_only

    @property
    def bundled(self):
        return self.reason is not None

    def new_blob(self):
        """A new, empty BlobProto message."""
        self._refuse()
        if self._caffe_pb2 is not None:
            return self._caffe_pb2.BlobProto()
        from tolvarin import caffe_compat
        return caffe_compat.BlobProto()

    def read(self, raw):
        """The blob parsed whole from raw, and the array blobproto_to_array
        makes of it, float64 (protobuf 7's containers give float32, which
        widens exactly)."""
        self.reading()
        from tolvarin import wholeblob
        blob = self.new_blob()
        wholeblob.parse_whole(blob, raw)
        if self._blobproto_to_array is None:
            from tolvarin import caffe_compat
            array = caffe_compat.parsed_blob_to_array(blob, raw)
        else:
            array = self._blobproto_to_array(blob)
        from tolvarin.narrowing import widened
        return blob, widened(array)

    def array(self, raw):
        """read(raw)'s array alone. Where the bundled reader converts, on
        Python 3, a blob of the simple layouts is read from its bytes with
        no protobuf message and no import of protobuf (tolvarin.simpleblob),
        to the same array; any other the protobuf way."""
        if _SIMPLE_FIRST and self._caffe_pb2 is None and self._blobproto_to_array is None:
            from tolvarin import simpleblob
            self.reading()
            array = simpleblob.blob_array(raw)
            if array is not None:
                return array
        return self.read(raw)[1]

    def reading(self):
        """Calls notify, once, as a blob is first read."""
        self._refuse()
        notify, self._notify = self._notify, None
        if notify is not None:
            notify(self)

    def _refuse(self):
        if self.caffe_only and self.bundled:
            raise self.reason

    def description(self):
        """Which reader this is, and why, in a few words."""
        if not self.bundled:
            return "using Caffe's own Python interface (caffe.proto.caffe_pb2, caffe.io)"
        from tolvarin.messages import exception_line
        if self._caffe_pb2 is not None or self._blobproto_to_array is not None:
            what = 'Caffe imports only in part'
        else:
            what = "Caffe's Python interface does not import"
        return ('using the bundled Caffe-compatible reader: %s (%s)'
                % (what, exception_line(self.reason)))


# The simple read is Python 3's: 2.7's command converts with data.tolvarin,
# whose statements parse with protobuf.
_SIMPLE_FIRST = not PY2


def import_error(module_name, name=None):
    """None and the module when `import MODULE_NAME` (or `from MODULE_NAME
    import NAME`) works, else the exception it raised and None."""
    try:
        module = __import__(module_name, fromlist=[name] if name else [], level=0)
        if name and not hasattr(module, name):
            if PY2:
                raise ImportError('cannot import name %s' % name)
            # As Python 3's own from-import words it.
            raise ImportError('cannot import name %r from %r (%s)' % (
                name, module_name, getattr(module, '__file__', None) or 'unknown location'))
    except Exception as exc:  # a half-built Caffe can fail in any way
        return exc, None
    return None, module


def choose(caffe_only=False, notify=None):
    """The reader of this run: Caffe's where both of its names import; of a
    Caffe that imports in part, the part that imports, and the bundled
    reader's for the rest. With caffe_only, Caffe's, or one that raises the
    ImportError as a blob is first read or made. notify(reader) is called
    once, as a blob is first read."""
    message_error, proto = import_error('caffe.proto', 'caffe_pb2')
    convert_error, io = import_error('caffe.io', 'blobproto_to_array')
    reason = message_error or convert_error
    return Reader(proto and proto.caffe_pb2, io and io.blobproto_to_array, reason, notify,
                  caffe_only)
