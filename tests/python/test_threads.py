"""Python threads running tools at once: each gets its single-run bytes."""

import threading

import numpy as np
import pytest

import kvfilters


@pytest.fixture(scope="module")
def images(sources):
    return {name: kvfilters.read(sources[name]) for name in ("photo", "photo16", "pano")}


JOBS = [
    ("remap", "photo", dict(from_="normal", to="cylindrical", hfov=60, gamma=2.2)),
    ("correct", "photo16", dict(radial=(0.02, -0.05, 0.01), shift_v=(1, 0, -1))),
    ("extract", "pano", dict(hfov=70, yaw=30, size=(200, 150), interpolator="aa-triangle")),
    ("insert", "photo", dict(hfov=60, yaw=-20, pano_size=(600, 300))),
    ("perspective", "photo16", dict(hfov=40, turn=(5, -3), gamma=1.8)),
]


def test_threads_running_tools_at_once_give_single_run_bytes(images):
    expected = [kvfilters.TOOLS[tool](images[src], **kw) for tool, src, kw in JOBS]
    results = {}
    errors = []

    def worker(index):
        try:
            tool, src, kw = JOBS[index % len(JOBS)]
            for round_ in range(3):
                results[(index, round_)] = kvfilters.TOOLS[tool](images[src], **kw)
        except BaseException as error:  # noqa: B902 - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2 * len(JOBS))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for (index, _), result in results.items():
        assert np.array_equal(result, expected[index % len(JOBS)]), JOBS[index % len(JOBS)][0]


@pytest.mark.xfail(not kvfilters.tool_runs_overlap(), strict=True,
                   reason="the engine's run state (gamma tables, the dispatcher's request) is "
                          "process-wide: tool calls take turns until it is the run's own")
def test_tool_calls_overlap(images):
    """Each run's first progress report waits for the other run to have
    started: only runs that overlap both get there."""
    started = [threading.Event(), threading.Event()]
    met = [False, False]

    def progress_of(index):
        def progress(caption, percent):
            if not started[index].is_set():
                started[index].set()
                met[index] = started[1 - index].wait(5)
            return True
        return progress

    threads = [threading.Thread(target=kvfilters.remap, args=(images["photo"],),
                                kwargs=dict(from_="normal", to="cylindrical", hfov=60,
                                            progress=progress_of(i))) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(met)
