# Builds the extension module data.tolvarin from its C++ sources.
#
#   python2.7 setup.py build_ext --inplace      -> data/tolvarin.so
#   python2.7-dbg setup.py build_ext --inplace  -> data/tolvarin_d.so
#   pip install .                               -> installs the package data
#
# With TOLVARIN_TEST_MODULES=1 the same command also builds the test-only
# extensions under tests/native (never installed).
import os
from setuptools import setup, Extension
from setuptools.command.build_ext import build_ext

BRIDGE = ["bridge/operations.cpp", "bridge/traceback.cpp"]
CXXFLAGS = ["-std=c++17", "-O2", "-Wno-register", "-Wall", "-Wextra", "-Werror=return-type",
            "-fno-exceptions", "-fno-rtti", "-fvisibility=hidden"]


def module(name, sources, link_args=()):
    return Extension(name, sources=sources, include_dirs=["."], language="c++",
                     extra_compile_args=CXXFLAGS, extra_link_args=list(link_args))


class BuildExt(build_ext):
    # distutils compiles C++ with the interpreter's C flags; drop the C-only one.
    def build_extensions(self):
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


extensions = [module("data.tolvarin", ["data/tolvarin.cpp"] + BRIDGE)]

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
    import re
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "tests", "native", "sweep_calls.def")) as listing:
        wrapped = re.findall(r"^CALL\((\w+)\)", listing.read(), re.M)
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

setup(
    name="tolvarin",
    version="0.1.0",
    description="Converts a Caffe mean blob (BlobProto) file into a NumPy array file",
    packages=["data"],
    ext_modules=extensions,
    cmdclass={"build_ext": BuildExt},
    install_requires=["numpy"],
    zip_safe=False,
)
