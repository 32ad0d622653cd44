"""A misspelt command word or option is named with the one that was meant,
as git and pip do, and nothing is read or written."""
from __future__ import absolute_import

import os

import pytest

from tolvarin import cli

# (id, arguments, exit status, the end of the last line on standard error)
MISSPELT = [
    ('a command word', ['descrbe', 'mean.binaryproto'],
     "tolvarin: 'descrbe' is no command, and no file here: did you mean 'describe'?"),
    ("an underscore for a hyphen", ['to_blob', 'a.npy', 'b.binaryproto'],
     "did you mean 'to-blob'?"),
    ('after an option', ['-q', 'preveiw', 'a', 'b.png'], "did you mean 'preview'?"),
    ('an option of the plain conversion', ['mean.binaryproto', 'out.npy', '--per-chanel'],
     "unrecognized arguments: --per-chanel (did you mean '--per-channel'?)"),
    ('a name from another tool', ['mean.binaryproto', 'out.npy', '--center-crop', '224'],
     "(did you mean '--crop'?)"),
    ("a command's option", ['to-blob', 'a.npy', 'b.binaryproto', '--channel-last'],
     "(did you mean '--channels-last'?)"),
]


@pytest.mark.parametrize('args, line', [row[1:] for row in MISSPELT],
                         ids=[row[0] for row in MISSPELT])
def test_misspelt(tmpdir, monkeypatch, capsys, args, line):
    monkeypatch.chdir(tmpdir)
    assert cli.main(args, prog='tolvarin') == 2
    out, err = capsys.readouterr()
    assert out == '' and err.splitlines()[-1].endswith(line)
    assert os.listdir('.') == []


def test_a_file_named_like_a_misspelling_is_converted(tmpdir, monkeypatch, capsys):
    # 'descrbe' names a file here: it is the input, as any other name is.
    monkeypatch.chdir(tmpdir)
    tmpdir.join('descrbe').write(b'no blob', 'wb')
    assert cli.main(['descrbe', 'out.npy'], prog='tolvarin') == 1
    assert 'did you mean' not in capsys.readouterr()[1]
