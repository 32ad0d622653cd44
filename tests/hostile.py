"""Hostile callers of save: a seeded generator of calls, the objects they
pass, and the checks of what each call must end in.

A call is described by plain data (tuples of strings and numbers) made from
(seed, index) alone, so any one call is reproduced and printed by itself.
Its objects are built fresh for every run of the description: keys whose
hash and comparison lie, raise, change the caller's dict or initialize the
library again, values whose release runs such code, a default codec written
in Python, valid and invalid paths. The reference for each call is the same call made to the
interpreted equivalent of the module (tests/interpreted.py).

tests/module/test_fuzz.py runs this file in fresh interpreters:

    python hostile.py SEED START COUNT WORKDIR REPORT [TARGET]

which makes calls START .. START+COUNT-1 and writes a JSON report. TARGET is
'module' (data.tolvarin.save) or one of FAULTS, a save with a deliberate
fault that the checks must catch.
"""

import codecs
import collections
import gc
import imp
import json
import os
import random
import sys
import time
import warnings

import interpreted

NAMES = ('MEAN_BIN', 'MEAN_NPY')
COUNT = 'save() takes exactly 2 positional arguments (%d given)'
MULTIPLE = "save() got multiple values for keyword argument '%s'"
UNEXPECTED = "save() got an unexpected keyword argument '%s'"
NOT_STRINGS = 'save() keywords must be strings'
# The interpreter's own wording for an interpreted function.
PY_COUNT = 'save() takes exactly 2 arguments (%d given)'
PY_MULTIPLE = "save() got multiple values for keyword argument '%s'"

INPUTS = ('blob_a', 'blob_b', 'missing', 'garbage', 'three_axes', 'in_folder')
GOOD_INPUTS = ('blob_a', 'blob_b')
OUTPUTS = ('out_a', 'out_b', 'out_c', 'no_folder', 'out_folder')
GOOD_OUTPUTS = ('out_a', 'out_b', 'out_c')
OTHER_VALUES = ('int', 'none', 'bytearray', 'list', 'object')
RELEASE_ACTIONS = ('none', 'clear', 'delete_bin', 'delete_npy', 'delete_first', 'insert',
                   'replace_bin', 'nested_save', 'nested_fail', 'reinit', 'reinit_fail')
KEY_ACTIONS = RELEASE_ACTIONS + ('raise', 'grow')
CODEC_ACTIONS = ('none', 'raise', 'clear', 'delete_bin', 'delete_npy', 'nested_fail', 'reinit',
                 'reinit_fail')
STR_TEXTS = ('MEAN_BIN', 'MEAN_NPY', 'x', 'mean_bin', 'MEAN_BINX', 'MEAN_NP', '', 'k' * 300,
             '\xe9t\xe9', 'MEAN_NPY\xff')
UNICODE_TEXTS = (u'MEAN_BIN', u'MEAN_NPY', u'x', u'\xe9', u'MEAN_NPY\u20ac', u'\u2603' * 150,
                 u'mean_npy', u'')
NONSTR_KEYS = ('int', 'none', 'tuple', 'float')
# A key's mutating action runs at most this often: a comparison that
# changes the dict makes the interpreter's lookup start over, and one that
# did so on every comparison would never end.
MAX_ACTIONS = 3


# ---------------------------------------------------------------------------
# Descriptions

def describe(seed, index):
    """The call number index of the run seeded with seed."""
    rng = random.Random(seed * 1000003 + index)
    hostile = rng.random() < 0.5
    if rng.random() < 0.4:
        # Each name given once, by position or keyword, which binds.
        positional = rng.choice((0, 1, 2, 2))
        named = NAMES[positional:]
        with_keywords = positional < 2 or rng.random() < 0.5
        extra = 0 if rng.random() < 0.7 else rng.choice((1, 2))
    else:
        positional = rng.choice((0, 0, 1, 1, 2, 2, 2, 3, 4))
        named = [name for name in NAMES if rng.random() < 0.7]
        with_keywords = rng.random() < 0.8
        extra = rng.choice((0, 0, 0, 1, 1, 2, 3))
    args = tuple(_value(rng, slot, hostile) for slot in range(positional))
    keywords = None
    if with_keywords:
        entries = [(_name_key(rng, name, hostile), _value(rng, NAMES.index(name), hostile))
                   for name in named]
        for _ in range(extra):
            entries.append((_other_key(rng, hostile), _value(rng, rng.choice((0, 1, 2)), hostile)))
        rng.shuffle(entries)
        keywords = tuple(entries)
    codec = None
    if hostile and rng.random() < 0.4:
        codec = (rng.choice(CODEC_ACTIONS + ('raise', 'raise')), rng.randrange(3))
    return {'seed': seed, 'index': index, 'args': args, 'keywords': keywords,
            'dict': 'subclass' if rng.random() < 0.1 else 'dict', 'codec': codec}


def _value(rng, slot, hostile):
    # slot 0 draws mostly inputs, slot 1 outputs, slot 2 anything.
    roll = rng.random()
    if slot == 2 or roll < 0.1:
        names = INPUTS + OUTPUTS
    elif roll < 0.7:
        names = GOOD_INPUTS if slot == 0 else GOOD_OUTPUTS
    else:
        names = INPUTS if slot == 0 else OUTPUTS
    if rng.random() < 0.08:
        return ('other', rng.choice(OTHER_VALUES), _release_action(rng, hostile))
    family = rng.choice(('str', 'str', 'str', 'unicode', 'strsub', 'strsub', 'unisub'))
    return ('path', family, rng.choice(names), _release_action(rng, hostile))


def _release_action(rng, hostile):
    return rng.choice(RELEASE_ACTIONS) if hostile else 'none'


def _name_key(rng, name, hostile):
    if hostile and rng.random() < 0.4:
        return _hostile_key(rng, name)
    return rng.choice((('interned', name), ('interned', name), ('str', name),
                       ('unicode', unicode(name))))


def _other_key(rng, hostile):
    if hostile and rng.random() < 0.7:
        return _hostile_key(rng, None)
    roll = rng.random()
    if roll < 0.5:
        return ('str', rng.choice(STR_TEXTS))
    if roll < 0.85:
        return ('unicode', rng.choice(UNICODE_TEXTS))
    return ('nonstr', rng.choice(NONSTR_KEYS))


def _hostile_key(rng, name):
    base = rng.choice(('str', 'str', 'unicode', 'object'))
    if name is None or rng.random() < 0.3:
        texts = UNICODE_TEXTS if base == 'unicode' else STR_TEXTS
        text = rng.choice(texts)
    else:
        text = unicode(name) if base == 'unicode' else name
    hash_mode = rng.choice(('own', 'MEAN_BIN', 'MEAN_NPY', 'MEAN_BIN', 'MEAN_NPY', 'zero', 'raise'))
    eq_mode = rng.choice(('own', 'true', 'true', 'false', 'raise', 'notimpl'))
    action = rng.choice(KEY_ACTIONS + ('none',) * 4)
    return ('hostile', base, text, hash_mode, eq_mode, action, rng.choice((1, MAX_ACTIONS)))


def is_plain(call):
    """Whether the call's keys compare and hash as the built-in types do and
    nothing runs code while it binds: the binding is then known exactly."""
    if call['codec'] is not None:
        return False
    return all(key[0] != 'hostile' for key, _ in call['keywords'] or ())


def value_descriptions(call):
    """Every value the call passes, and those its actions may put in the dict."""
    values = list(call['args']) + [value for _, value in call['keywords'] or ()]
    values += [('path', 'str', 'blob_b', 'none'), ('path', 'str', 'out_c', 'none')]
    return values


# ---------------------------------------------------------------------------
# The caller's own code

class CallerError(Exception):
    """Raised only by the caller's own code: keys, values and the codec."""


class Context(object):
    """What the caller's code acts on. Armed only while a call runs, so the
    builder and the teardown see plain objects."""

    def __init__(self):
        self.paths = {}
        self.inputs = []
        self.reset(None)

    def reset(self, save):
        self.armed = False
        self.keywords = None
        self.save = save
        self.raised = []
        self.nested = []
        self.depth = 0
        self.inserted = 0
        self.codec_plan = None
        self.codec_texts = ((), ())
        self.codec_calls = 0


CTX = Context()


def fresh(text):
    """An equal string that no one else holds (never the interned one)."""
    return (text + '.')[:-1]


def raise_caller_error():
    error = CallerError('caller error %d' % len(CTX.raised))
    CTX.raised.append(error)
    raise error


def act(action):
    """Runs one of the caller's actions, while a call is under way."""
    if not CTX.armed or action == 'none' or CTX.depth >= 3:
        return
    CTX.depth += 1
    try:
        _act(action, CTX.keywords)
    finally:
        CTX.depth -= 1


def _act(action, keywords):
    if action == 'raise':
        raise_caller_error()
    elif action == 'nested_save':
        CTX.nested.append(('save', nested_outcome(CTX.save, CTX.paths['blob_a'],
                                                  CTX.paths['nested'])))
    elif action == 'nested_fail':
        CTX.nested.append(('fail', nested_outcome(CTX.save)))
    elif action in ('reinit', 'reinit_fail'):
        result = LOADER.load(fail=action == 'reinit_fail')
        if result is not None:
            CTX.nested.append((action, result))
    elif keywords is None:
        return
    elif action == 'clear':
        keywords.clear()
    elif action == 'delete_bin':
        keywords.pop('MEAN_BIN', None)
    elif action == 'delete_npy':
        keywords.pop('MEAN_NPY', None)
    elif action == 'delete_first':
        for key in keywords.keys()[:1]:
            keywords.pop(key, None)
    elif action in ('insert', 'grow'):
        for _ in range(1 if action == 'insert' else 8):
            CTX.inserted += 1
            keywords['inserted%d' % CTX.inserted] = fresh(CTX.paths['out_c'])
    elif action == 'replace_bin':
        keywords['MEAN_BIN'] = fresh(CTX.paths['blob_b'])


class Loader(object):
    """Initializes the library again while save runs, as the top-level
    module 'tolvarin' from a spelling of its path never used before (the
    interpreter runs the initialization once per spelling). A load that
    succeeds leaves sys.modules at once, so that the module state is all
    that holds its module, and the next load releases it; a load made to
    fail does so at line 4. Either way save must go on as before."""

    # Spellings stay well under the system's limit on a path's length.
    MAX_LOADS = 1000
    FAILURE = 'ImportError: cannot import name blobproto_to_array'

    def __init__(self):
        self.path = None
        self.spellings = 0
        self.loaded = 0

    def load(self, fail):
        if self.path is None or self.spellings >= self.MAX_LOADS:
            return None
        self.spellings += 1
        folder, name = os.path.split(self.path)
        path = os.path.join(folder, *['.'] * self.spellings + [name])
        real_io = sys.modules['caffe.io']
        if fail:
            sys.modules['caffe.io'] = imp.new_module('caffe.io')
        try:
            imp.load_dynamic('tolvarin', path)
        except ImportError as exc:
            return 'ImportError: %s' % exc
        finally:
            sys.modules['caffe.io'] = real_io
        del sys.modules['tolvarin']
        self.loaded += 1
        return 'loaded'

    def cost(self, loads=10):
        """The references that the interpreter keeps for each library path
        it has loaded, which the reference total of a call must not count."""
        for _ in range(3):
            self.load(fail=False)
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(loads):
            self.load(fail=False)
        gc.collect()
        return (sys.gettotalrefcount() - before) / float(loads)


LOADER = Loader()


def nested_outcome(save, *args):
    try:
        save(*args)
    except Exception as exc:
        return '%s: %s' % (type(exc).__name__, exc)
    return 'returned'


def _key_hash(key, own):
    mode = key.hash_mode
    if mode == 'own':
        return own(key)
    if mode == 'raise':
        if CTX.armed:
            raise_caller_error()
        return own(key)
    if mode == 'zero':
        return 0
    return hash(mode)


def _key_eq(key, other, own):
    if not CTX.armed:
        return own(key, other)
    if key.action != 'none' and key.actions_left > 0:
        key.actions_left -= 1
        act(key.action)
    mode = key.eq_mode
    if mode == 'own':
        return own(key, other)
    if mode == 'raise':
        raise_caller_error()
    return {'true': True, 'false': False, 'notimpl': NotImplemented}[mode]


def _ne(result):
    return result if result is NotImplemented else not result


def _plan(key, hash_mode, eq_mode, action, repeat):
    key.hash_mode = hash_mode
    key.eq_mode = eq_mode
    key.action = action
    key.actions_left = repeat
    return key


class HostileStr(str):
    def __hash__(self):
        return _key_hash(self, str.__hash__)

    def __eq__(self, other):
        return _key_eq(self, other, str.__eq__)

    def __ne__(self, other):
        return _ne(self.__eq__(other))


class HostileUnicode(unicode):
    def __hash__(self):
        return _key_hash(self, unicode.__hash__)

    def __eq__(self, other):
        return _key_eq(self, other, unicode.__eq__)

    def __ne__(self, other):
        return _ne(self.__eq__(other))


class HostileObject(object):
    """A key that is no string at all, but may hash and compare like one."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return _key_hash(self, lambda key: hash(key.text))

    def __eq__(self, other):
        return _key_eq(self, other, lambda key, other: key is other)

    def __ne__(self, other):
        return _ne(self.__eq__(other))

    def __repr__(self):
        return 'HostileObject(%r)' % self.text


class PathStr(str):
    """A path whose release runs the caller's code."""

    def __del__(self):
        act(self.release_action)


class PathUnicode(unicode):
    def __del__(self):
        act(self.release_action)


class Releasable(object):
    """No path, and its release runs the caller's code."""

    def __del__(self):
        act(self.release_action)


def _codec_step(data):
    # Only the names and the call's key texts count, compared within their
    # own type: a str and a unicode compared would run this codec again.
    if not CTX.armed or CTX.codec_plan is None:
        return
    if isinstance(data, buffer):
        data = str(data)  # how the interpreter hands a str to a decoder
    texts = CTX.codec_texts[isinstance(data, unicode)]
    if any(type(text) is type(data) and text == data for text in texts):
        action, after = CTX.codec_plan
        CTX.codec_calls += 1
        if CTX.codec_calls == after + 1:
            act(action)


def _encode(text, errors='strict'):
    _codec_step(text)
    return codecs.ascii_encode(text, errors)


def _decode(data, errors='strict'):
    _codec_step(data)
    return codecs.ascii_decode(data, errors)


def _search(name):
    if name == 'hostile_default':
        return codecs.CodecInfo(_encode, _decode, name='hostile_default')
    return None


codecs.register(_search)


def set_default_codec(hostile):
    # site.py removes setdefaultencoding; a reload of sys brings it back.
    if not hasattr(sys, 'setdefaultencoding'):
        stdout, stderr = sys.stdout, sys.stderr
        reload(sys)
        sys.stdout, sys.stderr = stdout, stderr
    sys.setdefaultencoding('hostile_default' if hostile else 'ascii')


# ---------------------------------------------------------------------------
# Building the objects of a description

class KeywordDict(dict):
    pass


def build_value(description):
    kind = description[0]
    action = description[-1]
    if kind == 'path':
        _, family, name, _ = description
        path = CTX.paths[name]
        if family == 'str':
            return fresh(path)
        if family == 'unicode':
            return unicode(path)
        value = PathStr(path) if family == 'strsub' else PathUnicode(path)
        value.release_action = action
        return value
    other = description[1]
    if other == 'int':
        return int('12345678')
    if other == 'none':
        return None
    if other == 'bytearray':
        return bytearray(CTX.paths['blob_a'])
    if other == 'list':
        return [CTX.paths['blob_a']]
    value = Releasable()
    value.release_action = action
    return value


def build_key(description):
    kind = description[0]
    if kind == 'interned':
        return intern(description[1])
    if kind == 'str':
        return fresh(description[1])
    if kind == 'unicode':
        return (description[1] + u'.')[:-1]
    if kind == 'nonstr':
        return {'int': 7, 'none': None, 'tuple': (1, 'MEAN_BIN'), 'float': 2.5}[description[1]]
    _, base, text, hash_mode, eq_mode, action, repeat = description
    if base == 'str':
        key = HostileStr(text)
    elif base == 'unicode':
        key = HostileUnicode(text)
    else:
        key = HostileObject(text)
    return _plan(key, hash_mode, eq_mode, action, repeat)


def build(call):
    """Fresh (args, keywords) for a description; nothing else holds them."""
    args = tuple(build_value(value) for value in call['args'])
    if call['keywords'] is None:
        return args, None
    keywords = KeywordDict() if call['dict'] == 'subclass' else {}
    for key, value in call['keywords']:
        keywords[build_key(key)] = build_value(value)
    return args, keywords


def arm(call, save, keywords):
    CTX.reset(save)
    CTX.keywords = keywords
    if call['codec'] is not None:
        CTX.codec_plan = call['codec']
        texts = list(NAMES) + [key_text(key) for key, _ in call['keywords'] or ()]
        CTX.codec_texts = (tuple(t for t in texts if isinstance(t, str)),
                           tuple(t for t in texts if isinstance(t, unicode)))
        set_default_codec(True)
    CTX.armed = True


def key_text(description):
    """The text of a described key; None for a key that is no string."""
    if description[0] in ('interned', 'str', 'unicode'):
        return description[1]
    if description[0] == 'hostile' and description[1] != 'object':
        return description[2]
    return None


def disarm(call):
    CTX.armed = False
    if call['codec'] is not None:
        set_default_codec(False)


# ---------------------------------------------------------------------------
# Outcomes

class Outcome(object):
    """What one call ended in: returned (value) or raised (type, message,
    source entries as (line, function name), the exception itself when it is
    the caller's own), and the output files it left."""

    def __init__(self, returned=None, raised=None, message=None, entries=(), error=None):
        self.returned = returned
        self.raised = raised
        self.message = message
        self.entries = list(entries)
        self.error = error
        self.outputs = ()
        self.nested = ()
        self.nested_output = None
        self.caller_errors = ()

    def lines(self):
        return [line for line, _ in self.entries]

    def body_key(self):
        """The part a body outcome is compared on."""
        if self.raised is None:
            return ('returned', repr(self.returned), self.outputs)
        return ('raised', self.raised.__name__, self.message, tuple(self.lines()), self.outputs)

    def __repr__(self):
        if self.raised is None:
            return 'returned %r, outputs %s' % (self.returned, _show_outputs(self.outputs))
        return '%s: %s at %s, outputs %s' % (self.raised.__name__, self.message, self.entries,
                                             _show_outputs(self.outputs))


def _show_outputs(outputs):
    return [(name, len(content)) for name, content in outputs]


def _message(exc):
    try:
        return str(exc)
    except Exception:
        return repr(exc)


def invoke(call, save, args, keywords):
    """Makes the call with the objects built for it, armed."""
    arm(call, save, keywords)
    try:
        if isinstance(save, Faulty):
            value = save.call(args, keywords)
        elif keywords is None:
            value = save(*args)
        else:
            value = save(*args, **keywords)
    except Exception as exc:
        disarm(call)
        outcome = Outcome(raised=type(exc), message=_message(exc),
                          entries=interpreted.source_entries(sys.exc_info()[2]),
                          error=exc if isinstance(exc, CallerError) else None)
        del exc
        sys.exc_clear()
    else:
        disarm(call)
        outcome = Outcome(returned=value)
    outcome.nested = tuple(CTX.nested)
    outcome.caller_errors = tuple(CTX.raised)
    return outcome


def output_state():
    folder = CTX.paths['outputs']
    state = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, 'rb') as f:
                state.append((name, f.read()))
    return tuple(state)


def clear_outputs():
    """Removes what a call wrote and puts back any input it wrote over (an
    input path passed as MEAN_NPY is written like any other)."""
    for folder in (CTX.paths['outputs'], CTX.paths['nested_folder']):
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                os.remove(path)
    for name, content in CTX.inputs:
        path = CTX.paths[name]
        with open(path, 'rb') as f:
            if f.read() == content:
                continue
        with open(path, 'wb') as f:
            f.write(content)
    if os.path.exists(CTX.paths['missing']):
        os.remove(CTX.paths['missing'])


def run_call(call, save):
    """Builds, calls, records the outputs and tears down; the caller's code
    is disarmed before the objects go."""
    args, keywords = build(call)
    outcome = invoke(call, save, args, keywords)
    del args, keywords
    CTX.reset(None)
    outcome.outputs = output_state()
    nested_file = CTX.paths['nested']
    if os.path.exists(nested_file):
        with open(nested_file, 'rb') as f:
            outcome.nested_output = f.read()
    clear_outputs()
    return outcome


# ---------------------------------------------------------------------------
# What the module's binding does with plain keys

def _key_text(key):
    if isinstance(key, str):
        return key
    try:
        return key.encode()
    except UnicodeError:
        return key.encode('unicode_escape')


def module_binding(args, keywords):
    """For a plain call: ('bound', (MEAN_BIN, MEAN_NPY)) or ('error', phase,
    message), where phase 'lookup' is an error found by the direct lookup of
    a missing name and 'match' one found while matching the other keys."""
    given = len(args)
    if keywords is None:
        if given != 2:
            return ('error', 'lookup', COUNT % given)
        return ('bound', args)
    if given > 2:
        return ('error', 'lookup', COUNT % given)
    bound = list(args) + [None] * (2 - given)
    left = len(keywords)
    for position in range(given, 2):
        if NAMES[position] not in keywords:
            return ('error', 'lookup', COUNT % position)
        bound[position] = keywords[NAMES[position]]
        left -= 1
    if left > 0:
        for key, value in keywords.items():
            open_names = NAMES[given:]
            identical = [n for n in open_names if key is intern(n)]
            if identical:
                bound[NAMES.index(identical[0])] = value
                continue
            if not isinstance(key, basestring):
                return ('error', 'match', NOT_STRINGS)
            equal = [n for n in open_names if key == n]
            if equal:
                bound[NAMES.index(equal[0])] = value
                continue
            if any(key == n for n in NAMES[:given]):
                return ('error', 'match', MULTIPLE % _key_text(key))
            return ('error', 'match', UNEXPECTED % _key_text(key)[:200])
    return ('bound', tuple(bound))


def keys_shown_alike(keywords):
    """Whether every key's text reads the same in both messages: short, and
    plain str or encodable by the default encoding."""
    for key in keywords or ():
        if isinstance(key, unicode):
            try:
                key.encode()
            except UnicodeError:
                return False
        if isinstance(key, basestring) and len(_key_text(key)) > 200:
            return False
    return True


# ---------------------------------------------------------------------------
# Checks

class Mismatch(Exception):
    pass


def expect(condition, text, *values):
    if not condition:
        raise Mismatch(text % values if values else text)


BINDING_MESSAGES = ('save() takes exactly 2 positional arguments (',
                    "save() got multiple values for keyword argument '",
                    "save() got an unexpected keyword argument '",
                    'save() keywords must be strings')
PY_BINDING_MESSAGES = ('save() takes exactly 2 arguments (',) + BINDING_MESSAGES[1:]


def is_binding_error(outcome, messages=BINDING_MESSAGES):
    return (outcome.raised is TypeError and outcome.message.startswith(messages)
            and not any(line != 6 for line in outcome.lines()))


class Memo(object):
    """Body outcomes of the interpreted equivalent for pairs of values,
    computed once: what save must do once it has bound that pair."""

    def __init__(self, reference):
        self.reference = reference
        self.outcomes = {}

    @staticmethod
    def key(description):
        if description[0] == 'path':
            family = 'unicode' if description[1] in ('unicode', 'unisub') else 'str'
            return ('path', family, description[2])
        return ('other', description[1])

    def body(self, mean_bin, mean_npy):
        key = (self.key(mean_bin), self.key(mean_npy))
        if key not in self.outcomes:
            plain = tuple(('path', k[1], k[2], 'none') if k[0] == 'path' else
                          ('other', k[1], 'none') for k in key)
            call = {'args': plain, 'keywords': None, 'dict': 'dict', 'codec': None}
            self.outcomes[key] = run_call(call, self.reference).body_key()
        return self.outcomes[key]

    def candidates(self, call):
        values = value_descriptions(call)
        return set(self.body(b, n) for b in values for n in values)


def expect_module_entry(outcome):
    """An exception from save carries exactly one entry of the module."""
    expect(len(outcome.entries) == 1 and outcome.entries[0][1] == 'data.tolvarin.save',
           'not one module entry: %r', outcome.entries)


def expect_nested(outcome, memo):
    blob_a = memo.body(('path', 'str', 'blob_a', 'none'), ('path', 'str', 'out_a', 'none'))
    for kind, result in outcome.nested:
        if kind == 'save':
            expect(result == 'returned', 'a nested save failed: %s', result)
        elif kind == 'reinit':
            expect(result == 'loaded', 'loading the library again ended in %s', result)
        elif kind == 'reinit_fail':
            expect(result == Loader.FAILURE, 'a failing load ended in %s', result)
        else:
            expect(result == 'TypeError: ' + COUNT % 0, 'a nested save() ended in %s', result)
    if any(kind == 'save' for kind, _ in outcome.nested):
        expect(outcome.nested_output == blob_a[2][0][1], 'a nested save wrote wrong content')


def check_plain(call, observed, reference, args, keywords):
    """A plain call: the module binds exactly what the interpreted function
    binds, and its errors follow its own documented rule."""
    expected = module_binding(args, keywords)
    if expected[0] == 'bound':
        expect(not is_binding_error(reference, PY_BINDING_MESSAGES),
               'the module binds where the interpreted function raised %r', reference)
        expect(observed.body_key() == reference.body_key(),
               'bound the same values, yet the module ended in %r and the interpreted '
               'function in %r', observed, reference)
        return 'body'
    _, phase, message = expected
    expect(observed.raised is TypeError and observed.message == message,
           'expected TypeError: %s, got %r', message, observed)
    expect(observed.outputs == (), 'a binding error left output %r', observed.outputs)
    expect(observed.lines() == [6], 'a binding error not at line 6: %r', observed.entries)
    expect(is_binding_error(reference, PY_BINDING_MESSAGES),
           'the module raised %r where the interpreted function ended in %r', message, reference)
    if phase == 'match':
        # Both look at every key in the dict's order; the first bad key is
        # the same fault, worded alike where its text is.
        if message == NOT_STRINGS or keys_shown_alike(keywords):
            expect(reference.message == message, 'the interpreted function says %r, the '
                   'module %r', reference.message, message)
        else:
            expect(reference.message.split("'")[0] == message.split("'")[0],
                   'different faults: %r and %r', reference.message, message)
    elif len(args) > 2:
        count = len(args) + len(keywords or ())
        expect(reference.message == PY_COUNT % count, 'the interpreted function says %r',
               reference.message)
    elif keywords is None or all(isinstance(k, basestring) and k in NAMES for k in keywords):
        # Only names were given, one of them missing: both count.
        expect(reference.message.startswith(PY_BINDING_MESSAGES[0]) or
               reference.message.startswith(PY_MULTIPLE.split('%')[0]),
               'the interpreted function says %r', reference.message)
    return 'binding'


def check_hostile(call, observed, memo):
    """A hostile call: a conversion or body failure of some pair of the values
    it passed, one of the module's four TypeErrors, or the caller's own error;
    a failure before line 15 leaves no output."""
    if observed.error is not None:
        expect(any(observed.error is e for e in observed.caller_errors),
               'a CallerError that no caller code raised')
        expect(observed.lines() == [6], "the caller's error not at line 6: %r", observed.entries)
        expect(observed.outputs == (), "the caller's error left output %r", observed.outputs)
        return 'caller'
    if is_binding_error(observed):
        expect(observed.outputs == (), 'a binding error left output %r', observed.outputs)
        expect(observed.lines() == [6], 'a binding error not at line 6: %r', observed.entries)
        expect_binding_message(call, observed.message)
        return 'binding'
    expect(observed.body_key() in memo.candidates(call),
           'no pair of the values passed ends as the module did: %r', observed)
    return 'body'


# More than the actions of one call can insert.
MAX_INSERTED = 100


def expect_binding_message(call, message):
    counts = set([0, 1, len(call['args'])])
    # The caller's actions may add the names and keys of their own.
    texts = set(NAMES + tuple('inserted%d' % n for n in range(1, MAX_INSERTED + 1)))
    for key, _ in call['keywords'] or ():
        text = key_text(key)
        if text is not None:
            texts.add(_key_text(text))
            texts.add(_key_text(text)[:200])
    allowed = set([NOT_STRINGS] + [COUNT % n for n in counts] +
                  [MULTIPLE % t for t in texts] + [UNEXPECTED % t for t in texts])
    expect(message in allowed, 'binding message %r names nothing the call passed', message)


def check_call(call, observed, reference, memo, args, keywords):
    expect_nested(observed, memo)
    if observed.raised is not None and observed.error is None:
        expect_module_entry(observed)
    if is_plain(call):
        return check_plain(call, observed, reference, args, keywords)
    return check_hostile(call, observed, memo)


# ---------------------------------------------------------------------------
# Deliberately faulty functions the checks must catch

class Faulty(object):
    """save with one fault that the checks must catch. It is handed the
    call's own tuple and dict, so the caller's objects act as on save."""

    def __init__(self, save, fault):
        self.save = save
        self.fault = fault
        self.kept = []

    def __call__(self, *args, **keywords):
        return self.call(args, keywords)

    def call(self, args, keywords):
        keywords = keywords if keywords is not None else {}
        if self.fault == 'leaky':
            self.kept.append(args)
        elif self.fault == 'swapped' and len(args) == 2:
            args = args[::-1]
        elif self.fault == 'early_output' and len(args) == 2:
            # Creates the output before the input is even read.
            if isinstance(args[1], basestring) and args[1].startswith(CTX.paths['outputs']):
                try:
                    open(args[1], 'wb').close()
                except IOError:
                    pass
        try:
            return self.save(*args, **keywords)
        except TypeError as exc:
            if self.fault != 'wordy':
                raise
            raise TypeError, TypeError(str(exc).replace('positional ', '')), sys.exc_info()[2]


FAULTS = ('leaky', 'swapped', 'early_output', 'wordy')


# ---------------------------------------------------------------------------
# The run

def make_files(workdir):
    import blobwire
    paths = {}
    for folder in ('inputs', 'outputs', 'nested_folder'):
        paths[folder] = os.path.join(workdir, folder)
        os.makedirs(paths[folder])
    inputs = paths['inputs']
    paths['blob_a'] = os.path.join(inputs, 'blob_a')
    blobwire.write_blob(paths['blob_a'], data=[0.1 * i - 1 for i in range(12)],
                        shape=[1, 2, 3, 2])
    paths['blob_b'] = os.path.join(inputs, 'blob_b')
    blobwire.write_blob(paths['blob_b'], data=[2.5, -1.25, 3.0, 0.1, 7.0, -0.3],
                        num=1, channels=1, height=2, width=3)
    paths['three_axes'] = os.path.join(inputs, 'three_axes')
    blobwire.write_blob(paths['three_axes'], data=[1.0] * 12, shape=[3, 2, 2])
    paths['garbage'] = os.path.join(inputs, 'garbage')
    with open(paths['garbage'], 'wb') as f:
        f.write(b'\xff\xff\xff\xff')
    paths['missing'] = os.path.join(inputs, 'missing')
    paths['in_folder'] = inputs
    outputs = paths['outputs']
    for name in GOOD_OUTPUTS:
        paths[name] = os.path.join(outputs, name + '.npy')
    paths['no_folder'] = os.path.join(outputs, 'absent', 'out.npy')
    paths['out_folder'] = os.path.join(outputs, 'folder.npy')
    os.makedirs(paths['out_folder'])
    paths['nested'] = os.path.join(paths['nested_folder'], 'nested.npy')
    CTX.inputs = []
    for name in ('blob_a', 'blob_b', 'three_axes', 'garbage'):
        with open(paths[name], 'rb') as f:
            CTX.inputs.append((name, f.read()))
    return paths


def descriptors():
    return len(os.listdir('/proc/self/fd'))


def main(argv):
    seed, start, count = int(argv[1]), int(argv[2]), int(argv[3])
    workdir, report_path = argv[4], argv[5]
    target = argv[6] if len(argv) > 6 else 'module'
    progress = os.open(os.path.join(workdir, 'progress'), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    from tolvarin import caffe_compat
    caffe_compat.install()  # Caffe's own interface where it imports
    # A str and a unicode key that do not compare warn; shown, the first
    # warning of each kind would fill linecache amid the measured calls.
    warnings.filterwarnings('ignore', category=UnicodeWarning)
    CTX.paths = make_files(os.path.join(workdir, 'files'))
    reference = interpreted.load()['save']
    from data import tolvarin
    save = tolvarin.save if target == 'module' else Faulty(tolvarin.save, target)
    memo = Memo(reference)
    debug = hasattr(sys, 'gettotalrefcount')
    LOADER.path = tolvarin.__file__
    load_cost = LOADER.cost() if debug else 0
    warmup = min(300, count // 5)
    report = {'calls': 0, 'kinds': collections.Counter(), 'plain': 0, 'hostile': 0,
              'refcount_drift': None, 'descriptor_drift': None, 'failure': None}
    drift = 0
    files = None
    started = time.time()
    for index in range(start, start + count):
        os.write(progress, '%d\n' % index)
        if index - start == warmup:
            gc.collect()
            files = descriptors()
        call = describe(seed, index)
        plain = is_plain(call)
        # Outside the measured part: the reference run, the body outcomes
        # the checks may need, and the objects the binding rule is read from.
        reference_outcome = run_call(call, reference) if plain else None
        memo.candidates(call)
        model_args, model_keywords = build(call) if plain else ((), None)
        # The last exception caught is kept in sys: cleared at both ends.
        sys.exc_clear()
        loads = LOADER.loaded
        before = sys.gettotalrefcount() if debug else 0
        try:
            observed = run_call(call, save)
            kind = check_call(call, observed, reference_outcome, memo, model_args,
                              model_keywords)
            observed_converted = observed.raised is None
        except Mismatch as exc:
            report['failure'] = {'index': index, 'reason': str(exc), 'call': repr(call)}
            break
        del observed
        sys.exc_clear()
        if debug and index - start >= warmup:
            # Read first: "drift +=" would hold drift on the stack meanwhile.
            after = sys.gettotalrefcount()
            drift += after - before - load_cost * (LOADER.loaded - loads)
        del model_args, model_keywords, reference_outcome
        report['kinds'][kind] += 1
        report['kinds']['converted'] += observed_converted
        report['plain' if plain else 'hostile'] += 1
        report['calls'] += 1
    report['seconds'] = round(time.time() - started, 3)
    report['loads'] = LOADER.spellings
    if files is not None:
        gc.collect()
        report['descriptor_drift'] = descriptors() - files
        if debug:
            report['refcount_drift'] = int(round(drift))
    os.close(progress)
    with open(report_path, 'w') as f:
        json.dump(report, f)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
