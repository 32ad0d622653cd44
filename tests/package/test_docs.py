"""Every command that README.md and docs/ show, run as a reader runs it: the
commands of the ```sh blocks, the ```python blocks, and the commands in the
first column of a table headed "Command", in the order of the page, in a
scratch folder of the page's own, with `tolvarin` the command of the
interpreter running the tests (python -m tolvarin). A stale example fails
here.

A block (or a table of commands) is marked by HTML comments on the lines
just above it:

    <!-- docs-test: skip NAME: REASON -->   not run; SKIPPED lists it by name
    <!-- docs-test: python3: REASON -->     run on Python 3 only
    <!-- docs-test: python2: REASON -->     run on Python 2.7 only
    <!-- docs-test: status N -->           each of its commands exits with N

An sh block that shows a prompt holds commands on its `$ ` lines, the rest
being their output (not compared here: the tests of each command check its
words); any other holds a command on each line that is no comment, with the
lines that continue it (a trailing backslash, an open quote, a
here-document). What a step needs beyond the package's dependencies (Pillow,
onnx, or a module a Python block imports) skips it where that does not
import."""
from __future__ import absolute_import, division, print_function

import io
import os
import re
import shlex
import stat
import subprocess
import sys

import pytest

from conftest import PY2, ROOT, communicate
from tolvarin import arguments, cli

PAGES = ['README.md'] + sorted('docs/' + name for name in os.listdir(os.path.join(ROOT, 'docs'))
                               if name.endswith('.md'))

# Every block that cannot run here, by page and name: a skip under any other
# name fails test_the_skipped_blocks_are_the_listed_ones.
SKIPPED = set([
    ('README.md', 'install-from-a-clone'),
    ('README.md', 'install-from-a-url'),
    ('docs/developers.md', 'build-in-place'),
    ('docs/developers.md', 'check-minimal-debian'),
    ('docs/developers.md', 'deep-fuzz'),
    ('docs/developers.md', 'one-test-file'),
    ('docs/developers.md', 'sanitize'),
    ('docs/developers.md', 'sweep-replay'),
    ('docs/developers.md', 'test-python3s'),
    ('docs/developers.md', 'tools-test'),
    ('docs/preprocess.md', 'merge-models'),
    ('docs/python27.md', 'python27-undo'),
    ('docs/python27.md', 'python27-virtualenv'),
    ('docs/python27.md', 'tools-convert'),
    ('docs/setup.md', 'install-from-a-clone'),
    ('docs/setup.md', 'install-from-a-url'),
    ('docs/setup.md', 'install-elsewhere'),
    ('docs/speed.md', 'bench-end-to-end'),
    ('docs/speed.md', 'bench-forms'),
])

# Generous: nothing is timed; a command that hangs fails its case.
TIMEOUT = 120

# What a step needs, told by its words, as the module that must import; a
# Python block needs what it imports, too.
NEEDS = {
    'sh': [(re.compile(r'\btolvarin (preview|from-image)\b'), 'PIL'),
           (re.compile(r'--onnx\b'), 'onnx')],
    'python': [(re.compile(r'\bto_onnx\('), 'onnx')],
}
IMPORTS = re.compile(r'^\s*(?:import|from)\s+(\w+)', re.M)

FENCE = re.compile(r'^(\s*)```(\S*)\s*$')
MARK = re.compile(r'^\s*<!-- docs-test: (.*?) -->\s*$')
HEREDOC = re.compile(r"<<-?\s*(['\"]?)(\w+)\1")
CODE_SPAN = re.compile(r'^\s*`([^`]+)`\s*$')
# A line of an unmarked or text block that reads as a command to run.
COMMAND_LINE = re.compile(r'^\s*(\$ |tolvarin |python3? |pip |tools/|bench/)')


class Step(object):
    """One command (kind 'sh') or Python block (kind 'python') of a page."""

    def __init__(self, page, line, kind, text, marks):
        self.page, self.line, self.kind, self.text = page, line, kind, text
        self.status, self.only, self.skip = 0, None, None
        for mark in marks:
            if mark.startswith('skip '):
                name, _, reason = mark[len('skip '):].partition(': ')
                self.skip = (name, reason)
            elif mark.split(':')[0] in ('python2', 'python3'):
                self.only = mark.split(':')[0]
            elif re.match(r'status \d+$', mark):
                self.status = int(mark.split()[1])
            else:
                raise ValueError('%s:%d: an unknown mark %r' % (page, line, mark))

    def __repr__(self):
        first = self.text.strip().splitlines()[0]
        return '%s:%d %s' % (self.page, self.line, first[:70])

    def needs(self):
        imported = IMPORTS.findall(self.text) if self.kind == 'python' else []
        return imported + [module for pattern, module in NEEDS[self.kind]
                           if pattern.search(self.text)]

    def not_run(self):
        """Why this step is not run here, or None."""
        if self.skip:
            return 'not run by the tests (%s): %s' % self.skip
        if self.only == 'python3' and PY2:
            return 'for Python 3 only'
        if self.only == 'python2' and not PY2:
            return 'for Python 2.7 only'
        for module in self.needs():
            try:
                __import__(module)
            except ImportError as exc:
                return 'needs %s, which does not import here (%s)' % (module, exc)
        return None


def read(page):
    with io.open(os.path.join(ROOT, page), encoding='utf-8') as f:
        return f.read().splitlines()


def balanced(text):
    """Whether text is whole as a shell command: no quote left open, no
    trailing backslash."""
    try:
        shlex.split(text.encode('utf-8') if PY2 else text, comments=True)
    except ValueError:
        return False
    return True


def sh_commands(body):
    """(line offset, command) of each command of an sh block's lines."""
    prompt = any(line.startswith('$ ') for line in body)
    commands, i = [], 0
    while i < len(body):
        line, start = body[i], i
        i += 1
        if prompt:
            if not line.startswith('$ '):
                continue
            line = line[2:]
        elif not line.strip() or line.lstrip().startswith('#'):
            continue
        text = line
        while i < len(body) and not balanced(text):
            text += '\n' + body[i]
            i += 1
        heredoc = HEREDOC.search(line)
        if heredoc:
            while i < len(body):
                text += '\n' + body[i]
                i += 1
                if body[i - 1].strip() == heredoc.group(2):
                    break
        commands.append((start, text))
    return commands


def table_commands(lines, i):
    """The rows of the table whose header is lines[i], as (line, command)
    pairs of their first column's code, and the line after the table."""
    rows, i = [], i + 2  # the header and its rule
    while i < len(lines) and lines[i].strip().startswith('|'):
        cell = CODE_SPAN.match(lines[i].strip().strip('|').split('|')[0])
        if cell:
            rows.append((i + 1, cell.group(1)))
        i += 1
    return rows, i


def page_steps(page):
    """Every step of a page, in order, and the lines of its blocks that are
    not run but read as commands."""
    lines = read(page)
    steps, unrun, marks, i = [], [], [], 0
    while i < len(lines):
        line = lines[i]
        mark = MARK.match(line)
        fence = FENCE.match(line)
        header = line.startswith('|') and line.strip('| ').split('|')[0].strip() == 'Command'
        if mark:
            marks.append(mark.group(1))
            i += 1
            continue
        if fence:
            indent, kind = fence.groups()
            end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == '```')
            body = [text[len(indent):] for text in lines[i + 1:end]]
            if kind == 'sh':
                steps += [Step(page, i + 2 + offset, 'sh', text, marks)
                          for offset, text in sh_commands(body)]
            elif kind == 'python':
                steps.append(Step(page, i + 2, 'python', '\n'.join(body) + '\n', marks))
            else:
                assert not marks, '%s:%d: a mark on a block that is not run' % (page, i + 1)
                unrun += ['%s:%d: %s' % (page, i + 2 + n, text)
                          for n, text in enumerate(body) if COMMAND_LINE.match(text)]
            marks, i = [], end + 1
            continue
        if header:
            rows, i = table_commands(lines, i)
            steps += [Step(page, number, 'sh', text, marks) for number, text in rows]
            marks = []
            continue
        assert not marks, '%s:%d: a mark not just above a block or a table' % (page, i)
        # An indented code block: a line of 4 spaces' indent after a blank one.
        if line.startswith('    ') and i and not lines[i - 1].strip() and COMMAND_LINE.match(line):
            unrun.append('%s:%d: %s' % (page, i + 1, line))
        i += 1
    return steps, unrun


PARSED = dict((page, page_steps(page)) for page in PAGES)
STEPS = [step for page in PAGES for step in PARSED[page][0]]


class Scratch(object):
    """A page's scratch folder, with `tolvarin`, `python` and `python3` (on
    2.7 `python2.7`) on its PATH, each the interpreter running the tests, and
    how many steps of the page have run in it."""

    def __init__(self, folder):
        self.folder = str(folder)
        tools = os.path.join(self.folder, '.bin')
        os.mkdir(tools)
        for name, command in [('tolvarin', '%s -m tolvarin' % sys.executable),
                              ('python', sys.executable),
                              ('python2.7' if PY2 else 'python3', sys.executable)]:
            path = os.path.join(tools, name)
            with open(path, 'w') as script:
                script.write('#!/bin/sh\nexec %s "$@"\n' % command)
            os.chmod(path, stat.S_IRWXU)
        self.environment = dict(os.environ)
        self.environment['PATH'] = tools + os.pathsep + os.environ.get('PATH', '')
        self.environment['PYTHONPATH'] = os.pathsep.join(
            p for p in [ROOT, os.environ.get('PYTHONPATH', '')] if p)
        self.ran = 0

    def run(self, step):
        if step.kind == 'sh':
            argv = ['bash', '-o', 'pipefail', '-c', step.text]
        else:
            argv = [sys.executable, '-c', step.text]
        if PY2:
            argv = [arg.encode('utf-8') for arg in argv]
        with open(os.devnull, 'rb') as nothing:
            process = subprocess.Popen(argv, cwd=self.folder, env=self.environment, stdin=nothing,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = communicate(process, timeout=TIMEOUT)
        return process.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')

    def run_upto(self, steps, step):
        """Runs the page's steps before step that have not run yet (their
        own cases report them), then step; returns step's result."""
        index = steps.index(step)
        for earlier in steps[self.ran:index]:
            if earlier.not_run() is None:
                self.run(earlier)
        self.ran = index + 1
        return self.run(step)


@pytest.fixture(scope='module')
def scratch(tmpdir_factory):
    folders = {}

    def for_page(page):
        if page not in folders:
            folders[page] = Scratch(tmpdir_factory.mktemp(re.sub(r'\W', '_', page)))
        return folders[page]
    return for_page


@pytest.mark.parametrize('step', STEPS, ids=[repr(step) for step in STEPS])
def test_the_command_runs_as_shown(scratch, step):
    reason = step.not_run()
    if reason:
        pytest.skip(reason)
    steps = PARSED[step.page][0]
    status, out, err = scratch(step.page).run_upto(steps, step)
    assert status == step.status, '%r exited with %d, not %d:\n%s%s' % (
        step, status, step.status, out[-2000:], err[-2000:])


def test_the_skipped_blocks_are_the_listed_ones():
    skipped = [step for step in STEPS if step.skip]
    assert set((step.page, step.skip[0]) for step in skipped) == SKIPPED
    assert [step for step in skipped if not step.skip[1].strip()] == []


def test_each_page_writes_its_sample_first():
    # A reader tries a page's commands on the sample its first command writes.
    for page in PAGES:
        runs = [step for step in PARSED[page][0] if not step.skip]
        assert not runs or 'from-values' in runs[0].text, (
            '%s: its first step writes no sample: %r' % (page, runs[0]))


def test_no_command_is_shown_where_it_is_not_run():
    # A command in an unmarked or text block, or an indented one, would go
    # stale unseen: such blocks show output only.
    assert [line for page in PAGES for line in PARSED[page][1]] == []


def test_the_marks_are_read():
    body = ['$ tolvarin describe mean.binaryproto', 'mean.binaryproto: Caffe blob',
            "$ tolvarin -q mean.binaryproto - | python3 -c 'import sys",
            "print(sys.argv)'"]
    assert sh_commands(body) == [(0, 'tolvarin describe mean.binaryproto'),
                                 (2, "tolvarin -q mean.binaryproto - | python3 -c 'import sys"
                                     "\nprint(sys.argv)'")]
    body = ['# a comment', 'cat > net.prototxt <<EOF', 'name: "x"', 'EOF', 'a \\', '  b  # c']
    assert sh_commands(body) == [(1, 'cat > net.prototxt <<EOF\nname: "x"\nEOF'),
                                 (4, 'a \\\n  b  # c')]
    step = Step('x.md', 1, 'sh', 'tolvarin preview a b', ['status 1', 'python3: Python 3 only'])
    assert (step.status, step.only, step.needs()) == (1, 'python3', ['PIL'])
    with pytest.raises(ValueError):
        Step('x.md', 1, 'sh', 'true', ['skipp x: y'])


# ---------------------------------------------------------------------------
# What the docs say of installing

def setup_floors():
    """{dependency: its lowest version for Python 3} from setup.py."""
    with io.open(os.path.join(ROOT, 'setup.py'), encoding='utf-8') as f:
        text = f.read()
    return dict(re.findall(r'"(\w+)>=([\d.]+)[^"]*; python_version >= \'3', text))


def test_the_readme_names_the_tested_versions():
    floors = setup_floors()
    assert sorted(floors) == ['Pillow', 'numpy', 'onnx', 'protobuf']
    line = [text for text in read('README.md') if text.startswith('Tested with ')]
    assert len(line) == 1
    for name, version in floors.items():
        shown = {'numpy': 'NumPy'}.get(name, name)
        assert '%s %s' % (shown, version) in line[0]


def test_install_advice_names_what_works(capsys):
    # The package is on no registry: 'tolvarin[EXTRA]' is advice only in the
    # URL form, 'tolvarin[EXTRA] @ git+...'.
    texts = {}
    for words in [[]] + [[word] for word in sorted(arguments.COMMANDS)]:
        assert cli.main(words + ['-h'], prog='tolvarin') == 0
        texts['tolvarin %s -h' % ' '.join(words)] = capsys.readouterr()[0]
    for page in PAGES:
        texts[page] = '\n'.join(read(page))
    for name, text in sorted(texts.items()):
        assert re.findall(r"tolvarin\[\w+\](?! @ git\+)", text) == [], name
    assert 'pip install Pillow' in texts['tolvarin preview -h']
    assert 'pip install onnx' in texts['tolvarin preprocess -h']


def test_the_wheel_describes_the_installed_package():
    pytest.importorskip('setuptools')
    process = subprocess.Popen([sys.executable, 'setup.py', '-q', '--long-description'],
                               cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = communicate(process, timeout=TIMEOUT)
    assert process.returncode == 0, err
    text = out.decode('utf-8')
    assert '## Try it' in text and '## From Python' in text
    assert 'tolvarin mean.binaryproto mean.npy' in text
    for clone_only in ['tools/convert', 'pip install .', '](docs/', 'git+https']:
        assert clone_only not in text
