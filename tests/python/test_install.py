"""cmake --install puts the package where Debian's python3 finds it."""

import os
import pathlib
import subprocess
import sys
import sysconfig

import pytest


def test_installed_package_imports_and_runs(tmp_path):
    build = os.environ.get("KV_BUILD_DIR")
    if not build:
        pytest.skip("KV_BUILD_DIR is not set (ctest sets it)")
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    version = sysconfig.get_python_version()
    site = prefix / "lib" / f"python{version}" / "dist-packages"
    assert (site / "kvfilters" / "__init__.py").exists()
    # /usr/local/lib/python3.X/dist-packages is on Debian's python3 path: the
    # same layout under another prefix.
    assert f"/usr/local/lib/python{version}/dist-packages" in sys.path or \
        not pathlib.Path("/etc/debian_version").exists()
    env = dict(os.environ, PYTHONPATH=str(site))
    script = ("import kvfilters, numpy as np\n"
              "r = kvfilters.remap(np.zeros((20, 30, 3), np.uint8), from_='normal', "
              "to='cylindrical', hfov=60)\n"
              "print(kvfilters.__file__, r.shape)")
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert str(site) in ran.stdout
