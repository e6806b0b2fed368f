"""Build of the `qel` wheel: the pure-Python package from python/qel, plus
the extension module (_qel_gateway_client with its companion
qel_gateway_client.py) and the two C++ libraries it needs, built by CMake.

The CMake build directory:
  * QEL_CMAKE_BUILD_DIR set: that directory, configured already from this
    source tree (the regular build, `build/`); only the module's target is
    brought up to date in it, which costs nothing when it is built already.
  * otherwise: a directory of its own under setuptools' build folder,
    configured here (RelWithDebInfo, no tests, tools, benchmarks or examples)
    and built with CMAKE_BUILD_PARALLEL_LEVEL jobs (2 by default).

The module keeps its file name with the interpreter's ABI tag
(sysconfig EXT_SUFFIX); the libraries go to qel/_libs, from where
`import qel` loads them before the module.
"""

import glob
import os
import shutil
import subprocess
import sysconfig

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = os.path.dirname(os.path.abspath(__file__))
MODULE_TARGET = "qel_gateway_client"
LIBRARIES = ("libqel_client_sdk_tcp_cpp.so.1", "libkbr_query_client.so.1")


class BinaryDistribution(Distribution):
    """A wheel for one interpreter ABI and platform (it carries compiled code)."""

    def has_ext_modules(self):
        return True


def _run(cmd):
    print("qel build:", " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True)


class BuildWithCMake(build_py):
    """build_py, plus the extension module and the libraries from CMake."""

    def _cmake_build_dir(self):
        given = os.environ.get("QEL_CMAKE_BUILD_DIR")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        if given:
            build_dir = os.path.abspath(given)
            if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
                raise SystemExit("QEL_CMAKE_BUILD_DIR=%s is not a configured CMake build directory" % given)
        else:
            build_dir = os.path.abspath(os.path.join(self.get_finalized_command("build").build_base, "cmake"))
            _run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                  "-DQEL_BUILD_TESTS=OFF", "-DQEL_BUILD_TOOLS=OFF", "-DQEL_BUILD_BENCH=OFF",
                  "-DQEL_BUILD_EXAMPLES=OFF", "-DQEL_BUILD_PYTHON=ON"])
        _run(["cmake", "--build", build_dir, "-j", jobs, "--target", MODULE_TARGET])
        return build_dir

    def run(self):
        super().run()
        build_dir = self._cmake_build_dir()
        module_dir = os.path.join(build_dir, "python")
        built = sorted(glob.glob(os.path.join(module_dir, "_qel_gateway_client*.so")))
        if not built:
            raise SystemExit("no _qel_gateway_client*.so in %s" % module_dir)
        # The newest, should an older build have left another name beside it.
        module = max(built, key=os.path.getmtime)
        suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
        shutil.copyfile(module, os.path.join(self.build_lib, "_qel_gateway_client" + suffix))
        shutil.copyfile(os.path.join(module_dir, "qel_gateway_client.py"),
                        os.path.join(self.build_lib, "qel_gateway_client.py"))
        for stub in ("qel_gateway_client.pyi", "_qel_gateway_client.pyi"):
            shutil.copyfile(os.path.join(ROOT, "python", stub), os.path.join(self.build_lib, stub))
        libs = os.path.join(self.build_lib, "qel", "_libs")
        os.makedirs(libs, exist_ok=True)
        for name in LIBRARIES:
            found = glob.glob(os.path.join(build_dir, name)) or glob.glob(os.path.join(build_dir, "**", name),
                                                                          recursive=True)
            if not found:
                raise SystemExit("%s not found in %s" % (name, build_dir))
            shutil.copyfile(os.path.realpath(found[0]), os.path.join(libs, name))


# egg_info wants its folder to exist (relative to the working directory,
# which pip makes the source tree).
os.makedirs(os.path.join("build", "python-package"), exist_ok=True)

setup(
    distclass=BinaryDistribution,
    cmdclass={"build_py": BuildWithCMake},
    # setuptools' own work folders sit under build/ (ignored by git), beside
    # a regular CMake build directory, never inside the package sources.
    options={"build": {"build_base": os.path.join("build", "python-package")},
             "egg_info": {"egg_base": os.path.join("build", "python-package")}},
)
