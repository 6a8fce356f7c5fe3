"""Builds the module with the project's own CMake build: only the module's
target, for the interpreter that runs this file."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(clalib VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tmp = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(tmp, exist_ok=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.check_call(["cmake", "-S", ROOT, "-B", tmp, "-DCMAKE_BUILD_TYPE=Release",
                               "-DPython_EXECUTABLE=" + sys.executable, "-DCLA_PYTHON=ON",
                               "-DCLA_TESTS=OFF"])
        subprocess.check_call(["cmake", "--build", tmp, "--target", "clalib_py", "-j", jobs])
        built = os.path.join(tmp, "python", "pkg")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        so = [n for n in os.listdir(built) if n.startswith("clalib") and n.endswith(".so")]
        shutil.copyfile(os.path.join(built, so[0]), target)
        shutil.copyfile(os.path.join(HERE, "clalib.pyi"), os.path.join(os.path.dirname(target), "clalib.pyi"))


setup(version=version(), ext_modules=[Extension("clalib", sources=[])],
      cmdclass={"build_ext": CMakeBuild}, zip_safe=False)
