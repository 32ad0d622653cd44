"""The native module data.tolvarin, for Python 2.7: save(MEAN_BIN, MEAN_NPY)
converts a Caffe mean blob file into a NumPy .npy file. The command line
around it is the package tolvarin."""
import sys

# On Python 3 the package holds nothing that loads: an import of it says so
# in its ImportError, but for python3 -m data, where runpy imports it to
# find data.__main__ (sys.argv[0] is '-m' meanwhile), which says so itself.
if sys.version_info[0] != 2 and sys.argv[:1] != ['-m']:
    raise ImportError('data.tolvarin is a module for Python 2.7; on Python %d.%d use the '
                      'package tolvarin: python%d -m tolvarin MEAN_BIN MEAN_NPY'
                      % (sys.version_info[:2] + sys.version_info[:1]))
