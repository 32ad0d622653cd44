# Builds and installs the package tolvarin (the command line, its forms and
# the bundled Caffe-compatible reader, for Python 2.7 and 3) and, on Python
# 2.7, the package data with the extension module data.tolvarin from its C++
# sources. One description for developers and for installs:
#
#   python2.7 setup.py build_ext --inplace      -> data/tolvarin.so
#   python2.7-dbg setup.py build_ext --inplace  -> data/tolvarin_d.so
#   pip install .                               -> the packages and the tolvarin command
#
# With TOLVARIN_TEST_MODULES=1 the same command also builds the test-only
# extensions under tests/native (never installed).
import io
import os
import re
import sys
from setuptools import setup, Extension
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def read(name):
    with io.open(os.path.join(HERE, name), encoding="utf-8") as f:
        return f.read()


BRIDGE = ["bridge/operations.cpp", "bridge/traceback.cpp"]
CXXFLAGS = ["-std=c++17", "-O2", "-Wno-register", "-Wall", "-Wextra", "-Werror=return-type",
            "-fno-exceptions", "-fno-rtti", "-fvisibility=hidden"]


def module(name, sources, link_args=()):
    return Extension(name, sources=sources, include_dirs=["."], language="c++",
                     extra_compile_args=CXXFLAGS, extra_link_args=list(link_args))


class BuildExt(build_ext):
    # distutils compiles C++ with the interpreter's C flags; drop the C-only one.
    def build_extensions(self):
        if sys.version_info[:2] != (2, 7):
            sys.exit("tolvarin: the module is written for Python 2.7's C interface; "
                     "this is Python %d.%d" % sys.version_info[:2])
        for flags in (self.compiler.compiler_so, self.compiler.compiler):
            while "-Wstrict-prototypes" in flags:
                flags.remove("-Wstrict-prototypes")
        build_ext.build_extensions(self)

    # An in-place build may aim at a folder that holds no sources.
    def copy_extensions_to_source(self):
        build_py = self.get_finalized_command("build_py")
        for ext in self.extensions:
            folder = build_py.get_package_dir(".".join(ext.name.split(".")[:-1]))
            if folder and not os.path.isdir(folder):
                os.makedirs(folder)
        build_ext.copy_extensions_to_source(self)


PYTHON2 = sys.version_info[0] == 2
# The module is written for Python 2.7's C interface; Python 3 gets the
# command, which converts by the same rules in Python there.
extensions = [module("data.tolvarin", ["data/tolvarin.cpp"] + BRIDGE)] if PYTHON2 else []

if os.environ.get("TOLVARIN_TEST_MODULES") == "1":
    extensions += [
        # The bridge operations, exposed one by one.
        module("tests.native.bridgetest", ["tests/native/bridgetest.cpp"] + BRIDGE),
        module("tests.native.bridgetest_alloc",
               ["tests/native/bridgetest.cpp", "tests/native/failing_alloc.cpp"] + BRIDGE,
               ["-Wl,--wrap=PyMem_Malloc,--wrap=PyMem_Realloc"]),
        # The module itself, with the interpreter's version query replaced.
        module("tests.native.versioned.tolvarin",
               ["data/tolvarin.cpp", "tests/native/fake_version.cpp"] + BRIDGE,
               ["-Wl,--wrap=Py_GetVersion"]),
    ]
    # The allocation-failure sweep: the module, and the bridge's test
    # extension, with every call listed in sweep_calls.def wrapped.
    wrapped = re.findall(r"^CALL\((\w+)\)", read("tests/native/sweep_calls.def"), re.M)
    sweep_flags = ["-Wl," + ",".join("--wrap=" + name for name in wrapped)]
    extensions += [
        module("tests.native.sweep.tolvarin",
               ["data/tolvarin.cpp", "tests/native/fake_version.cpp",
                "tests/native/failing_calls.cpp"] + BRIDGE,
               sweep_flags + ["-Wl,--wrap=Py_GetVersion"]),
        module("tests.native.bridgetest_sweep",
               ["tests/native/bridgetest.cpp", "tests/native/bridgetest_sweep.cpp",
                "tests/native/failing_calls.cpp"] + BRIDGE, sweep_flags),
    ]


# The wheel's description: the README's opening and the sections that hold
# for an installed package, not how to install it from a clone, nor the
# links into docs/, which the wheel does not carry.
WHEEL_SECTIONS = ("Try it", "From Python")


def wheel_description():
    parts = re.split(r"(?m)^## ", read("README.md"))
    return "".join([parts[0]] + ["## " + part for part in parts[1:]
                                 if part.split("\n", 1)[0] in WHEEL_SECTIONS])


# The version lives once, in the package; read, not imported (the package
# may not import where setup.py runs).
VERSION = re.search(r"^__version__ = '([^']+)'$", read("tolvarin/version.py"), re.M).group(1)


# TOLVARIN_SANITIZE=1 (tools/sanitize): every extension built with
# AddressSanitizer and UndefinedBehaviorSanitizer; any report ends the run.
if os.environ.get("TOLVARIN_SANITIZE") == "1":
    SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
                "-fno-omit-frame-pointer", "-g"]
    for extension in extensions:
        extension.extra_compile_args = extension.extra_compile_args + SANITIZE
        extension.extra_link_args = extension.extra_link_args + SANITIZE

setup(
    name="tolvarin",
    version=VERSION,
    description="Converts a Caffe mean blob (BlobProto) file into a NumPy .npy file",
    long_description=wheel_description(),
    long_description_content_type="text/markdown",
    classifiers=[
        "Development Status :: 4 - Beta",
        "Environment :: Console",
        "Intended Audience :: Science/Research",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: C++",
        "Programming Language :: Python :: 2",
        "Programming Language :: Python :: 2.7",
        "Programming Language :: Python :: 3",
        "Programming Language :: Python :: 3.9",
        "Programming Language :: Python :: 3.10",
        "Programming Language :: Python :: 3.11",
        "Programming Language :: Python :: 3.12",
        "Programming Language :: Python :: 3.13",
        "Programming Language :: Python :: Implementation :: CPython",
        "Topic :: Scientific/Engineering :: Artificial Intelligence",
        "Topic :: Scientific/Engineering :: Image Recognition",
    ],
    python_requires=">=2.7, !=3.0.*, !=3.1.*, !=3.2.*, !=3.3.*, !=3.4.*, !=3.5.*, !=3.6.*, "
                    "!=3.7.*, !=3.8.*",
    packages=(["data"] if PYTHON2 else []) + ["tolvarin", "tolvarin.forms", "tolvarin.preprocess"],
    # The command's way in, beside the package: its first statement takes the
    # signals, before tolvarin/__init__.py or anything else of the package runs.
    py_modules=["_tolvarin_command"],
    ext_modules=extensions,
    cmdclass={"build_ext": BuildExt},
    # On 2.7 the last releases for it; protobuf runs the bundled reader. On
    # Python 3 the lowest releases that the tests pass with on 3.9
    # (tools/test runs them there): NumPy 1.19.3 is the first with wheels
    # for 3.9; protobuf 3.7 still imports the ABCs from collections (gone in
    # 3.10) and raises OverflowError for a float field's double past
    # float32's range.
    install_requires=["numpy>=1.9, <1.17; python_version == '2.7'",
                      "protobuf>=3.0, <3.18; python_version == '2.7'",
                      "numpy>=1.19.3; python_version >= '3.9'",
                      "protobuf>=3.8; python_version >= '3.9'"],
    # The preview command's PNG writer; Pillow 6.2 is its last line for 2.7.
    # On Python 3 8.0 is the first with wheels for 3.9; 8.3.0's images take
    # no dtype as arrays, so from-image fails there. preprocess --onnx's
    # onnx: 1.18 is the release tested, the first with wheels for 3.9 to
    # 3.13 (none is for 2.7).
    extras_require={"preview": ["Pillow>=6.2.2, <7; python_version == '2.7'",
                                "Pillow>=8.0, !=8.3.0; python_version >= '3.9'"],
                    "onnx": ["onnx>=1.18; python_version >= '3.9'"]},
    entry_points={"console_scripts": ["tolvarin = _tolvarin_command:run"]},
    zip_safe=False,
)
