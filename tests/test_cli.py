"""python2.7 -m data MEAN_BIN MEAN_NPY, the command-line use."""
import os

import numpy as np
import pytest

import blobwire


@pytest.mark.parametrize('args', [[], ['only.binaryproto'], ['a', 'b', 'c'], ['-h'], ['--help']])
def test_wrong_arguments_print_the_usage(python, args):
    status, out, err = python('import runpy; runpy.run_module("data", run_name="__main__")',
                              args=args)
    assert status == 2
    assert out == ''
    assert err == 'usage: python2.7 -m data MEAN_BIN MEAN_NPY\n'


def test_converts_a_blob(python, tmpdir):
    mean_bin, mean_npy = str(tmpdir.join('mean.binaryproto')), str(tmpdir.join('mean.npy'))
    blobwire.write_blob(mean_bin, data=[0.5, 1.5, 2.5, 3.5, 4.5, 5.5], shape=[1, 1, 2, 3])
    status, out, err = python('import runpy; runpy.run_module("data", run_name="__main__")',
                              args=[mean_bin, mean_npy])
    assert (status, out, err) == (0, '', '')
    assert np.load(mean_npy).tolist() == [[[0.5, 1.5, 2.5], [3.5, 4.5, 5.5]]]


def test_a_failure_shows_the_module_line_and_leaves_no_output(python, tmpdir):
    mean_npy = str(tmpdir.join('mean.npy'))
    status, out, err = python('import runpy; runpy.run_module("data", run_name="__main__")',
                              args=[str(tmpdir.join('missing.binaryproto')), mean_npy])
    assert status == 1
    assert 'File "data\\tolvarin", line 8, in data.tolvarin.save\nIOError: [Errno 2]' in err
    assert not os.path.exists(mean_npy)
