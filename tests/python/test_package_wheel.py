"""The qel wheel: built with pip from a copy of the package sources (reusing
this build's CMake directory through QEL_CMAKE_BUILD_DIR, so nothing is
compiled again), installed into a temporary virtual environment made with
--system-site-packages, then imported and used from outside the source tree
with no PYTHONPATH: the package, the module with its ABI tag and the
libraries must all come from the environment."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

REPO = os.environ.get("QEL_REPO", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

USE_SCRIPT = textwrap.dedent("""
    import os, sys
    import qel, qel_gateway_client, _qel_gateway_client
    prefix = sys.argv[1]
    for m in (qel, qel_gateway_client, _qel_gateway_client):
        assert os.path.realpath(m.__file__).startswith(os.path.realpath(prefix)), m.__file__
    print("module", os.path.basename(_qel_gateway_client.__file__))
    with qel.Client("127.0.0.1", int(sys.argv[2]), "demo", "demo123", ca_file=sys.argv[3], threads=1) as client:
        client.subscribe(types=[3])
        for record in client.records(timeout=20):
            print("record", record.type, record.security_id)
            break
""")


def clean_env():
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "QEL_CMAKE_BUILD_DIR"):
        env.pop(name, None)
    return env


@pytest.fixture(scope="module")
def build_dir():
    path = os.environ.get("QEL_CMAKE_BUILD_DIR")
    if not path:
        pytest.skip("QEL_CMAKE_BUILD_DIR (the CMake build to package) is not set; ctest sets it")
    return path


def test_wheel_installs_into_a_venv_and_runs_outside_the_source_tree(build_dir, sim, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for name in ("pyproject.toml", "setup.py", "README.md"):
        shutil.copy(os.path.join(REPO, name), src / name)
    shutil.copytree(os.path.join(REPO, "python"), src / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))
    dist = tmp_path / "dist"
    env = dict(os.environ, QEL_CMAKE_BUILD_DIR=build_dir)
    env.pop("PYTHONPATH", None)
    built = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
                            "--no-index", "-w", str(dist), str(src)],
                           env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stdout + built.stderr
    wheels = list(dist.glob("qel-*.whl"))
    assert len(wheels) == 1, os.listdir(dist)
    tag = sysconfig.get_config_var("EXT_SUFFIX")
    names = zipfile.ZipFile(wheels[0]).namelist()
    assert "_qel_gateway_client" + tag in names, names
    for expected in ("qel/__init__.py", "qel/__init__.pyi", "qel/py.typed", "qel_gateway_client.py",
                     "qel_gateway_client.pyi",
                     "qel/_libs/libqel_client_sdk_tcp_cpp.so.1", "qel/_libs/libkbr_query_client.so.1"):
        assert expected in names, names
    # A platform wheel for this interpreter, not a pure one.
    assert "-cp%d%d-" % sys.version_info[:2] in wheels[0].name

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=300)
    python = str(venv / "bin" / "python")
    installed = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-deps", str(wheels[0])],
                               env=clean_env(), capture_output=True, text=True, timeout=300)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    used = subprocess.run([python, "-c", USE_SCRIPT, str(venv), str(sim.discovery_port), sim.ca],
                          env=clean_env(), cwd=str(elsewhere), capture_output=True, text=True, timeout=120)
    assert used.returncode == 0, used.stdout + used.stderr
    assert "module _qel_gateway_client" + tag in used.stdout
    assert "record QELStock" in used.stdout
    # Nothing written beside the script: no log file unless asked for.
    assert os.listdir(elsewhere) == []
