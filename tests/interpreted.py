"""The module's statements as interpreted code, the reference that tests
compare data.tolvarin with.

The source keeps the module's line numbers and file name, so a failure
shows the same traceback entry (file, line) as the module's, in a function
named plain 'save'."""

import sys

SOURCE = 'data\\tolvarin'

TEXT = '''\
import sys
import numpy as np
from caffe.proto import caffe_pb2
from caffe.io import blobproto_to_array

def save(MEAN_BIN, MEAN_NPY):
    mean_blob = caffe_pb2.BlobProto()
    mean_blob.ParseFromString(open(MEAN_BIN, 'rb').read())

    import numpy as np
    mean_npy = blobproto_to_array(mean_blob)
    mean_npy_shape = mean_npy.shape
    mean_npy = mean_npy.reshape(mean_npy_shape[1], mean_npy_shape[2], mean_npy_shape[3])

    np.save(file(MEAN_NPY, 'wb'), mean_npy)
'''


def load():
    """A fresh namespace that ran the statements; its 'save' is the
    interpreted equivalent of data.tolvarin.save."""
    namespace = {'__name__': 'interpreted_tolvarin', '__builtins__': __builtins__}
    exec(compile(TEXT, SOURCE, 'exec'), namespace)
    return namespace


def source_entries(tb):
    """The (line, function name) of every traceback entry in the module's
    source file, outermost first."""
    entries = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE:
            entries.append((tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    return entries


def run(save, *args, **keywords):
    """Calls save and reports ('returned', value) or ('raised', exception
    type, message, source entries); the exception is not kept, so nothing it
    reaches (frames, files) outlives the call."""
    try:
        value = save(*args, **keywords)
    except Exception as exc:
        outcome = ('raised', type(exc), str(exc), source_entries(sys.exc_info()[2]))
        del exc
        sys.exc_clear()
        return outcome
    return ('returned', value)
