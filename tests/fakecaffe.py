"""A stand-in for a real Caffe, written into a folder for a child interpreter's
path. Its caffe_pb2 registers Caffe's messages in protobuf's default pool,
under the file name Caffe's generated module uses (as a real one would, beside
the bundled reader's own pool); its blobproto_to_array negates, so a
conversion shows whose conversion ran."""
from __future__ import absolute_import, division, print_function

CAFFE_PB2 = '''from google.protobuf import descriptor_pb2, descriptor_pool
from tolvarin import caffe_compat, wholeblob
_proto = descriptor_pb2.FileDescriptorProto()
caffe_compat.DESCRIPTOR.CopyToProto(_proto)
_proto.name = 'caffe.proto'
_pool = descriptor_pool.Default()
_pool.Add(_proto)
DESCRIPTOR = _pool.FindFileByName('caffe.proto')
# The classes as the protobuf at hand makes them (GetMessageClass on 4 and
# later, a MessageFactory on 2.7's 3.17).
BlobShape = wholeblob.message_type_class(_pool, 'caffe.BlobShape')
BlobProto = wholeblob.message_type_class(_pool, 'caffe.BlobProto')
'''

CAFFE_IO = '''from tolvarin.caffe_compat import blobproto_to_array as _convert
def blobproto_to_array(blob, return_diff=False):
    return -_convert(blob, return_diff)
'''

WHOLE = {'caffe/__init__.py': '', 'caffe/proto/__init__.py': '',
         'caffe/proto/caffe_pb2.py': CAFFE_PB2, 'caffe/io.py': CAFFE_IO}

# The Caffe of a machine without scikit-image: caffe.io fails on its import.
WITHOUT_SKIMAGE = dict(WHOLE, **{'caffe/io.py': 'import skimage.io\n' + CAFFE_IO})


def without(files, part):
    return dict((name, text) for name, text in files.items() if part not in name)


def write(root, files):
    """Writes the files under root (a py.path folder); returns its path."""
    for relative, text in files.items():
        path = root.join(*relative.split('/'))
        path.dirpath().ensure(dir=True)
        path.write(text)
    return str(root)
