"""tolvarin: converts a Caffe mean blob (BlobProto) file into a NumPy .npy
file. The converter is the native module data.tolvarin; data.cli is its
command line and data.caffe_compat the reader used where Caffe is missing."""
from __future__ import absolute_import

__version__ = '0.2.0'
