"""The native module data.tolvarin, for Python 2.7: save(MEAN_BIN, MEAN_NPY)
converts a Caffe mean blob file into a NumPy .npy file. The command line
around it is the package tolvarin."""
import sys

if sys.version_info[0] != 2:
    raise ImportError('data.tolvarin is a module for Python 2.7; on Python %d.%d use the '
                      'package tolvarin: python%d -m tolvarin MEAN_BIN MEAN_NPY'
                      % (sys.version_info[:2] + sys.version_info[:1]))
