"""A mean blob file parsed whole: a file with bytes left over after the
message fails where any corrupt file does, and the conversion of a blob just
parsed may read its floats from the very bytes it was parsed from.

Protobuf's C++ runtime stops a parse at a top-level tag of field number 0
or an end-group tag, takes what came before for the whole message, counts
that tag in the size it returns and warns; its Python runtime raises
DecodeError. check_whole finds such a tag before any parse, by a walk of the
bytes' top-level fields, so that nothing warns and no state is touched.

Nothing here replaces anything: the bundled reader's caffe.proto.caffe_pb2
(tolvarin.caffe_compat.install()) holds whole_message_class(BlobProto), whose
instances are WholeBlob wrappers; with any other Caffe, save_checked reads
the input once, checks it and hands save the same bytes."""
from __future__ import absolute_import

import os

from tolvarin._compat import imap, message_type_class, protobuf_runtime

WIRETYPE_VARINT, WIRETYPE_FIXED64, WIRETYPE_LENGTH_DELIMITED = 0, 1, 2
WIRETYPE_START_GROUP, WIRETYPE_END_GROUP, WIRETYPE_FIXED32 = 3, 4, 5
_FIXED_SIZE = {WIRETYPE_FIXED64: 8, WIRETYPE_FIXED32: 4}

# Why walk() stopped before the end of the bytes: at a tag that ends a
# message there, at a field that runs past the end (no runtime parses
# that), or at anything else it does not walk.
STOPS = 'stops'
CUT = 'cut'
UNSURE = 'unsure'

# A mean blob has a handful of fields; bytes with more than this many are
# not walked field by field, and a slower way decides.
MOST_FIELDS = 64


def varint(raw, pos):
    """The varint at pos in raw and the position after it, or None where
    raw holds none there of at most ten bytes. raw is anything that gives
    its bytes by a slice (tolvarin.sniff walks a file that way)."""
    value = 0
    for index, byte in enumerate(bytearray(raw[pos:pos + 10])):
        value |= (byte & 0x7f) << (7 * index)
        if byte < 0x80:
            return value, pos + index + 1
    return None


def walk(raw, most=MOST_FIELDS):
    """Yields the top-level fields of a message's bytes, each as (number,
    wire type, start of its value, end of the field), in order, at most
    `most` of them. Where the walk cannot go on before the end of raw, it
    yields last (None, why, position, position), position its tag's: why
    is STOPS at a tag of field number 0 or an end-group tag, CUT at a field
    whose length or size takes it past the end, UNSURE at anything else (a
    start group, wire type 6 or 7, a tag past 32 bits, a varint cut short,
    one field more than `most`). Never raises on any bytes."""
    pos = 0
    fields = 0
    while pos < len(raw):
        tag = varint(raw, pos)
        if tag is None or tag[1] - pos > 5 or tag[0] >> 32:
            yield None, UNSURE, pos, pos
            return
        number, wire_type = tag[0] >> 3, tag[0] & 7
        if number == 0 or wire_type == WIRETYPE_END_GROUP:
            yield None, STOPS, pos, pos
            return
        fields += 1
        start = tag[1]
        if fields > most:
            end = None
        elif wire_type == WIRETYPE_VARINT:
            value = varint(raw, start)
            end = value and value[1]
        elif wire_type == WIRETYPE_LENGTH_DELIMITED:
            size = varint(raw, start)
            if size is not None:
                start = size[1]
            end = size and start + size[0]
        else:
            size = _FIXED_SIZE.get(wire_type)  # none for a group, or wire type 6 or 7
            end = size and start + size
        if end is None or end > len(raw):
            yield None, UNSURE if end is None else CUT, pos, pos
            return
        yield number, wire_type, start, end
        pos = end


def stops_early(raw):
    """True where a parse of raw as a message would not take it whole: it
    would stop at a top-level tag before the end, or fail at a field that
    runs past it; False where raw is top-level fields to its end, None
    where the walk cannot tell."""
    for number, why, _, _ in walk(raw):
        if number is None:
            return True if why in (STOPS, CUT) else None
    return False


_enclosing = []


def _enclosing_class():
    """A message class of one field, number 1, of a message type with no
    fields: a blob's bytes as that field parse whole or not at all, since a
    tag that would end the blob ends the field short of its length."""
    if not _enclosing:
        from google.protobuf import descriptor_pb2, descriptor_pool
        field = descriptor_pb2.FieldDescriptorProto
        proto = descriptor_pb2.FileDescriptorProto(name='tolvarin/wholeblob.proto',
                                                   package='tolvarin.wholeblob')
        proto.message_type.add(name='Opaque')
        proto.message_type.add(name='Enclosing').field.add(
            name='message', number=1, label=field.LABEL_OPTIONAL, type=field.TYPE_MESSAGE,
            type_name='.tolvarin.wholeblob.Opaque')
        pool = descriptor_pool.DescriptorPool()
        pool.Add(proto)
        _enclosing.append(message_type_class(pool, 'tolvarin.wholeblob.Enclosing'))
    return _enclosing[0]


def _parses_enclosed(raw):
    from google.protobuf.message import DecodeError
    prefix = bytearray([1 << 3 | WIRETYPE_LENGTH_DELIMITED])
    size = len(raw)
    while size >= 0x80:
        prefix.append(size & 0x7f | 0x80)
        size >>= 7
    prefix.append(size)
    try:
        _enclosing_class()().ParseFromString(bytes(prefix) + bytes(raw))
    except DecodeError:
        return False
    return True


# The runtimes whose parse refuses a tag that would end the message early,
# with DecodeError in their own words: the Python one, and upb (protobuf 4
# and later), which counts such a tag corrupt wherever it stands.
_REFUSING_RUNTIMES = ('python', 'upb')


def corrupt(message_class=None):
    """The DecodeError that the runtime raises for corrupt bytes of
    message_class, in its own words: the C++ runtime of protobuf 3.19 and
    later names the type, earlier ones do not."""
    from google.protobuf.message import DecodeError
    if message_class is not None:
        try:
            message_class().ParseFromString(b'\xff\xff\xff\xff')  # a tag cut short
        except DecodeError as exc:
            return exc
    return DecodeError('Error parsing message')


def check_whole(raw, message_class=None):
    """Raises DecodeError where a parse of raw as a message would not take
    it whole, before any parse: the C++ runtime would warn and stop. The
    Python and upb runtimes' parse refuses such bytes itself."""
    if protobuf_runtime() in _REFUSING_RUNTIMES:
        return
    stops = stops_early(raw)
    if stops is None:
        stops = not _parses_enclosed(raw)
    if stops:
        raise corrupt(message_class)


def parse_whole(blob, raw):
    """blob.ParseFromString(raw), failing unless the message takes every
    byte; blob is a message or a WholeBlob."""
    if isinstance(blob, WholeBlob):
        return blob.ParseFromString(raw)
    check_whole(raw, type(blob))
    size = blob.ParseFromString(raw)
    if size is not None and size != len(raw):
        raise corrupt(type(blob))
    return size


class WholeBlob(object):
    """A BlobProto whose ParseFromString is parse_whole, and which keeps the
    bytes it parsed for the conversion, as long as nothing else reached the
    message: any other attribute, read or set, forgets them. It passes for
    the message's class in isinstance, and pickles, prints and compares as
    the message."""
    __slots__ = ('_blob', '_raw')
    __hash__ = None  # as a message's

    def __init__(self, blob):
        object.__setattr__(self, '_blob', blob)
        object.__setattr__(self, '_raw', None)

    @property
    def __class__(self):
        return type(object.__getattribute__(self, '_blob'))

    def __getattr__(self, name):
        object.__setattr__(self, '_raw', None)
        return getattr(self._blob, name)

    def __setattr__(self, name, value):
        object.__setattr__(self, '_raw', None)
        setattr(self._blob, name, value)

    def __delattr__(self, name):
        object.__setattr__(self, '_raw', None)
        delattr(self._blob, name)

    def ParseFromString(self, serialized):
        object.__setattr__(self, '_raw', None)
        size = parse_whole(self._blob, serialized)
        if isinstance(serialized, bytes):
            object.__setattr__(self, '_raw', serialized)
        return size

    def take(self):
        """The message, and the bytes it was parsed from and holds unchanged
        (or None); the wrapper lets go of the bytes."""
        raw = self._raw
        object.__setattr__(self, '_raw', None)
        return self._blob, raw

    def __eq__(self, other):
        if isinstance(other, WholeBlob):
            other = other._blob
        return self._blob == other

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return repr(self._blob)

    def __str__(self):
        return str(self._blob)

    def __unicode__(self):
        return type(u'')(self._blob)

    def __reduce_ex__(self, protocol):
        # Rebuilt by the wrapper's class (the bundled module's BlobProto),
        # with the message's own state.
        return _whole_class_of(self._blob), (), self._blob.__getstate__()

    def __setstate__(self, state):
        self._blob.__setstate__(state)


class WholeMessageClass(type):
    """The type of whole_message_class's classes: each stands for a message
    class, makes a WholeBlob of a new message of it, counts the message's
    instances (and wrappers) as its own, and forwards what it does not hold
    itself (DESCRIPTOR, FromString, the field numbers) to it."""

    def __call__(cls, *args, **kwargs):
        return WholeBlob(cls.message_class(*args, **kwargs))

    def __instancecheck__(cls, instance):
        return isinstance(instance, cls.message_class)

    def __subclasscheck__(cls, subclass):
        return issubclass(subclass, cls.message_class)

    def __getattr__(cls, name):
        if name == 'message_class':
            raise AttributeError(name)
        return getattr(cls.message_class, name)


_whole_classes = {}


def whole_message_class(message_class):
    """The class that stands for message_class with a whole parse: its
    module and name are the message class's own, for reprs and pickles."""
    whole = _whole_classes.get(message_class)
    if whole is None:
        whole = WholeMessageClass(message_class.__name__, (object,), dict(
            __module__=message_class.__module__, __slots__=(), message_class=message_class,
            __doc__='%s made by a parse of the whole bytes, or of none.'
                    % message_class.__name__))
        whole = _whole_classes.setdefault(message_class, whole)
    return whole


def _whole_class_of(blob):
    return whole_message_class(type(blob))


def parses_whole(module):
    """Whether the BlobProto that the module data.tolvarin makes at its line
    7 parses only whole: the bundled reader's, or any on protobuf's Python
    or upb runtime."""
    return (type(getattr(module.caffe_pb2, 'BlobProto', None)) is WholeMessageClass
            or protobuf_runtime() in _REFUSING_RUNTIMES)


# Written to the pipe at most this much at a time.
_CHUNK = 1 << 20


def save_checked(save, mean_bin, mean_npy):
    """save(mean_bin, mean_npy) for a Caffe whose BlobProto takes what it
    can parse: the input is read once, here (it may be a FIFO or a pipe),
    refused unless it parses whole, and save reads the same bytes from a
    pipe that a thread of this call fills (by its /dev/fd/N)."""
    import io
    from tolvarin._compat import thread
    from tolvarin.reading import close_files, read_whole
    raw = read_whole(mean_bin)
    check_whole(raw)
    # Each end of the pipe is owned by an unbuffered file object, made by C
    # code as os.pipe returns, which closes it once: at its close, or as it
    # goes where Ctrl-C skipped that. The read end is this call's; the
    # write end is this call's while it is in writing, and the thread's once
    # it takes it from there, in the same step of C code as it puts it in
    # taken: whoever pops it closes it. The thread is started and waited
    # for by the interpreter's C alone (threading's Python start and join,
    # broken off by Ctrl-C, can leave its lock undone): done is released as
    # the thread has closed its end.
    reading, writing, taken = [], [], []
    done = thread.allocate_lock()
    done.acquire()
    try:
        reading.extend(imap(io.FileIO, os.pipe(), ('rb', 'wb')))
        writing.extend(imap(reading.pop, (-1,)))
        thread.start_new_thread(_fill, (writing, taken, raw, done))
        save('/dev/fd/%d' % reading[0].fileno(), mean_npy)
    finally:
        # Without a reader the writer's next write fails and it ends.
        close_files(reading)
        close_files(_taken_back(writing))
        if taken:
            done.acquire()


def _taken_back(writing):
    # The write end, where the thread has not taken it.
    try:
        return [writing.pop()]
    except IndexError:
        return []


def _fill(writing, taken, raw, done):
    try:
        taken.extend(imap(writing.pop, (-1,)))
    except IndexError:
        return  # the call took it back
    try:
        view = memoryview(raw)
        written = 0
        while written < len(raw):
            written += os.write(taken[0].fileno(), view[written:written + _CHUNK])
    except OSError:
        pass  # save stopped reading
    finally:
        taken[0].close()
        done.release()
