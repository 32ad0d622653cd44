"""Callers whose keyword dicts fight back: keys whose comparison deletes or
clears entries while save binds its arguments. Each case runs in a fresh
interpreter, so that a use of a freed argument shows as a crash (exit by a
signal) instead of taking the test process down."""
import os

import numpy as np
import pytest

import blobwire

PRELUDE = r'''
import os, sys
import numpy
from data import tolvarin
MEAN_BIN, MEAN_NPY = sys.argv[1], sys.argv[2]

def fresh(text):
    # A string no one else holds, so deleting it from the dict frees it.
    return ''.join(list(text))

def outcome(call):
    try:
        call()
    except TypeError as exc:
        return 'TypeError: %s' % exc
    return 'converted' if os.path.exists(MEAN_NPY) else 'returned without output'
'''

CASES = [
    # The key hashes like 'MEAN_NPY' and equals everything: looking up
    # MEAN_NPY runs its __eq__, which frees the MEAN_BIN already bound.
    ('__eq__ frees the bound MEAN_BIN', r'''
class Key(str):
    def __hash__(self):
        return hash('MEAN_NPY')
    def __eq__(self, other):
        keywords.pop('MEAN_BIN', None)
        return True
keywords = {'MEAN_BIN': fresh(MEAN_BIN)}
keywords[Key('other')] = fresh(MEAN_NPY)
print(outcome(lambda: tolvarin.save(**keywords)))
''', 'converted'),
    # The same with the positional count 1: the key's __eq__ clears the dict
    # while MEAN_NPY is looked up, which the lookup sees as a miss.
    ('__eq__ clears the dict', r'''
class Key(str):
    def __hash__(self):
        return hash('MEAN_NPY')
    def __eq__(self, other):
        keywords.clear()
        return True
keywords = {Key('other'): fresh(MEAN_NPY)}
print(outcome(lambda: tolvarin.save(fresh(MEAN_BIN), **keywords)))
''', 'TypeError: save() takes exactly 2 positional arguments (1 given)'),
    # A Unicode key is compared through the default encoding, here a codec
    # written in Python that empties the dict: the key must outlive that for
    # the message that names it.
    ('codec clears the dict while an unexpected key is compared', r'''
import codecs
def decode(data, errors='strict'):
    keywords.clear()
    return codecs.ascii_decode(data, errors)
def search(name):
    if name == 'hostile':
        return codecs.CodecInfo(codecs.ascii_encode, decode, name='hostile')
codecs.register(search)
reload(sys)
sys.setdefaultencoding('hostile')
keywords = {u''.join([u'unexpected', u'_key']): fresh(MEAN_NPY)}
print(outcome(lambda: tolvarin.save(fresh(MEAN_BIN), fresh(MEAN_NPY), **keywords)))
''', "TypeError: save() got an unexpected keyword argument 'unexpected_key'"),
]


@pytest.mark.parametrize('body, expected', [row[1:] for row in CASES],
                         ids=[row[0] for row in CASES])
def test_binding_holds_what_it_took_from_the_caller(python, tmpdir, body, expected):
    mean_bin, mean_npy = str(tmpdir.join('mean.binaryproto')), str(tmpdir.join('mean.npy'))
    blobwire.write_blob(mean_bin, data=[0.5, 1.5, 2.5, 3.5], shape=[1, 1, 2, 2])
    status, out, err = python(PRELUDE + body, args=[mean_bin, mean_npy])
    assert (status, out.strip()) == (0, expected), err
    if expected == 'converted':
        assert np.load(mean_npy).tolist() == [[[0.5, 1.5], [2.5, 3.5]]]
    else:
        assert not os.path.exists(mean_npy)


# The frame of an interpreted callee looks '__builtins__' up in the callee's
# globals before it holds the code; a key there whose __eq__ replaces the
# function's code and defaults drops their last references mid-call.
REPLACED_MID_CALL = r'''
import sys, types
sys.path.insert(0, NATIVE)
import bridgetest

class Key(str):
    def __hash__(self):
        return hash('__builtins__')
    def __eq__(self, other):
        function.__code__ = (lambda a=0, b=0: 'replacement').__code__
        function.__defaults__ = None
        return False

def original(a=''.join(['default', ' a']), b=''.join(['default', ' b'])):
    return 'original', a, b

function = types.FunctionType(original.__code__, {Key('key'): None}, 'f',
                              original.__defaults__)
del original
args = tuple(sys.argv[1:])
print(repr(getattr(bridgetest, CALL)(function, *args)))
print(repr(function(1, 2)))
'''


@pytest.mark.parametrize('call, args, expected', [
    ('call_no_args', (), "('original', 'default a', 'default b')"),
    ('call_two_args', ('x', 'y'), "('original', 'x', 'y')"),
    ('call_one_arg', ('x',), "('original', 'x', 'default b')"),
])
def test_interpreted_callee_keeps_its_code_and_defaults_for_the_call(python, call, args,
                                                                     expected):
    from conftest import NATIVE
    status, out, err = python('NATIVE, CALL = %r, %r\n' % (NATIVE, call) + REPLACED_MID_CALL,
                              args=args)
    assert (status, out.splitlines()) == (0, [expected, "'replacement'"]), err
