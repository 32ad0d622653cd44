"""tolvarin: a Caffe mean blob (BlobProto) file as a NumPy array, and back.

The command line is tolvarin.cli (`tolvarin MEAN_BIN MEAN_NPY`, or
`python -m tolvarin`); the forms of a mean are tolvarin.forms, and the
Caffe-compatible reader used where Caffe is missing tolvarin.caffe_compat.
On Python 2.7 the conversion is the native module data.tolvarin."""
from __future__ import absolute_import

__version__ = '0.2.0'
