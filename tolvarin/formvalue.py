"""The form a mean is written in: one immutable value, made by the command
from its options and by the library from its keywords."""
from __future__ import absolute_import

from collections import namedtuple


class Form(namedtuple('Form', 'per_channel rgb hwc float32 crop keepdims')):
    """--per-channel, --rgb, --hwc, --float32, --crop (None, or (height,
    width)) and --keepdims; the plain conversion is Form() itself."""
    __slots__ = ()

    def __new__(cls, per_channel=False, rgb=False, hwc=False, float32=False, crop=None,
                keepdims=False):
        return super(Form, cls).__new__(cls, bool(per_channel), bool(rgb), bool(hwc),
                                        bool(float32), crop, bool(keepdims))

    @property
    def plain(self):
        return self == PLAIN

    @classmethod
    def of(cls, options):
        """The form an object's attributes of the same names ask for (the
        command's parsed options)."""
        return cls(*[getattr(options, field) for field in cls._fields])


PLAIN = Form()
