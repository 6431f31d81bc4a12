"""Batches on Dask: a LocalCluster of 3 worker processes gives the bytes of
the single-process run, and a batch whose worker is killed in the middle
still writes every output whole."""

import os
import signal
import subprocess

import numpy as np
import pytest

import kvfilters
import kvfilters.dask as kvdask
from conftest import run_cli

distributed = pytest.importorskip("distributed")

# The luminance stage dithers: its bytes depend on each call starting afresh.
CORRECTION = dict(radial=(0.01, -0.03, 0.0), shift_v=(0.5, 0, -0.5), luminance=6,
                  interpolator="spline36")


@pytest.fixture(scope="module")
def folder_of_60(tmp_path_factory, sources):
    """60 images of 200 x 150, each cut from another place of a photograph."""
    folder = tmp_path_factory.mktemp("sixty")
    photo = kvfilters.read(sources["photo"])
    for i in range(60):
        y, x = (i * 7) % 50, (i * 13) % 120
        image = photo[y:y + 150, x:x + 200]
        ext = (".tif", ".png", ".jpg")[i % 3]
        kvfilters.write(folder / f"img{i:02d}{ext}", image)
    return folder


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=None, env={"KV_THREADS": "2"}) as c:
        with distributed.Client(c) as client:
            yield client


def outputs(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def test_local_cluster_gives_the_single_process_bytes(folder_of_60, tmp_path, cluster):
    single = kvdask.correct_folder(folder_of_60, tmp_path / "single", scheduler="sync",
                                   **CORRECTION)
    assert single.ok and len(single.outcomes) == 60
    report = kvdask.correct_folder(folder_of_60, tmp_path / "dask", client=cluster, **CORRECTION)
    assert report.ok, str(report)
    assert outputs(tmp_path / "dask") == outputs(tmp_path / "single")
    # And those are the command line's files.
    for name in ("img00.tif", "img01.png", "img02.jpg"):
        out = tmp_path / f"cli-{name}"
        run_cli("correct", folder_of_60 / name, out, "--radial", "0.01,-0.03,0",
                "--shift-v", "0.5,0,-0.5", "--luminance", 6)
        assert out.read_bytes() == (tmp_path / "dask" / name).read_bytes(), name


def test_a_killed_worker_and_the_batch_still_completes(folder_of_60, tmp_path, cluster):
    expected = tmp_path / "single"
    kvdask.correct_folder(folder_of_60, expected, scheduler="sync", **CORRECTION)
    pids = cluster.run(os.getpid)
    killed = []

    def kill_one(done, total):
        if done == 10 and not killed:
            pid = next(iter(pids.values()))
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    report = kvdask.correct_folder(folder_of_60, tmp_path / "dask", client=cluster,
                                   progress=kill_one, retries=3, **CORRECTION)
    assert killed
    assert report.ok, str(report)
    assert outputs(tmp_path / "dask") == outputs(expected)  # every file whole, none left over


def test_a_closing_job_runs_after_every_output(folder_of_60, tmp_path, cluster):
    import json

    jobs = kvdask.correct_jobs(sorted(folder_of_60.iterdir())[:6], tmp_path / "out",
                               **CORRECTION)
    manifest = tmp_path / "out" / "manifest.json"
    report = kvdask.run(jobs, client=cluster, finish=kvdask.manifest_job(jobs, manifest))
    assert report.ok and len(report.outcomes) == 7
    listed = json.loads(manifest.read_text())
    assert [e["output"] for e in listed] == [j.output for j in jobs]
    assert all(e["bytes"] == os.path.getsize(e["output"]) for e in listed)
    # A batch with a failure leaves the closing job out.
    broken = kvdask.correct_jobs([tmp_path / "missing.png"], tmp_path / "out2", **CORRECTION)
    again = kvdask.run(broken, scheduler="sync",
                       finish=kvdask.manifest_job(broken, tmp_path / "out2" / "m.json"))
    assert not again.ok and again.outcomes[-1].error.startswith("not run")
    assert not (tmp_path / "out2" / "m.json").exists()


def test_a_scheduler_address_and_a_cluster_of_its_own(folder_of_60, tmp_path, cluster):
    three = sorted(folder_of_60.iterdir())[:3]
    single = kvdask.correct_folder(three, tmp_path / "single", scheduler="sync", **CORRECTION)
    by_address = kvdask.correct_folder(three, tmp_path / "address",
                                       address=cluster.scheduler.address, **CORRECTION)
    own = kvdask.correct_folder(three, tmp_path / "own", workers=2, **CORRECTION)
    assert single.ok and by_address.ok and own.ok
    assert outputs(tmp_path / "address") == outputs(tmp_path / "single") == outputs(tmp_path / "own")


def test_failures_are_reported_per_image(folder_of_60, tmp_path, cluster):
    broken = tmp_path / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n not really")
    inputs = [folder_of_60 / "img00.tif", broken, folder_of_60 / "img01.png"]
    report = kvdask.correct_folder(inputs, tmp_path / "out", client=cluster, **CORRECTION)
    assert [o.ok for o in report.outcomes] == [True, False, True]
    assert "cannot read" in report.failed[0].error and report.failed[0].attempts == 1
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["img00.tif", "img01.png"]
    assert "2 of 3 written" in str(report)


def test_views_and_cube_faces_of_panoramas(sources, tmp_path, cluster):
    views = [dict(name="north", hfov=70, size=(160, 120)),
             dict(name="east-up", hfov=90, yaw=90, pitch=20, size=(120, 120))]
    panos = [sources["pano"], sources["pano16"]]
    report = kvdask.extract_views(panos, tmp_path / "views", views, pattern="{stem}-{view}.tif",
                                  client=cluster)
    assert report.ok, str(report)
    single = kvdask.extract_views(panos, tmp_path / "views1", views, pattern="{stem}-{view}.tif",
                                  scheduler="sync")
    assert single.ok and outputs(tmp_path / "views") == outputs(tmp_path / "views1")
    out = tmp_path / "cli-view.tif"
    run_cli("extract", sources["pano"], out, "--hfov", 90, "--yaw", 90, "--pitch", 20,
            "--size", "120x120")
    assert out.read_bytes() == (tmp_path / "views" / "pano-east-up.tif").read_bytes()

    faces = kvdask.cube_faces([sources["pano"]], tmp_path / "faces", face_size=100,
                              pattern="{stem}-{face}.png", client=cluster)
    assert faces.ok and len(faces.outcomes) == 6
    run_cli("cube", sources["pano"], tmp_path / "cli-faces", "--face-size", 100, "--type", "png")
    for name in ("front", "right", "back", "left", "up", "down"):
        ours = kvfilters.read(tmp_path / "faces" / f"pano-{name}.png")
        theirs = kvfilters.read(next((tmp_path / "cli-faces").glob(f"*{name}*")))
        assert np.array_equal(ours, theirs), name
