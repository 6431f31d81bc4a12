"""Batches of images as Dask tasks: lens correction of a folder, views out of
many 360-degree panoramas, their cube faces.

Each output is one task that reads its source, runs the tool and writes its
file where the batch says, atomically (written beside, then renamed: an output
is whole or absent). A task that fails for a reason that can pass (an I/O
error, a worker that died) is tried again, up to ``retries`` times; a source
the tool refuses (ValueError) is not. The batch returns a report per output.

A batch runs on ``client`` (a ``distributed.Client``), else on the scheduler at
``address`` ("tcp://host:8786"), else on a LocalCluster of its own made for
the batch (``workers`` processes, each running the tools on ``threads``
threads). ``scheduler="sync"`` runs the same tasks one after the other in this
process.

The graph is a list of Jobs, each naming its output and its inputs, with an
optional closing job over all of them; a tiled rendering of one large
panorama is such a list too (a job per tile, then the one that joins them).
"""

import dataclasses
import os
import pathlib

import kvfilters

IMAGE_SUFFIXES = (".tif", ".tiff", ".png", ".jpg", ".jpeg", ".psd")


@dataclasses.dataclass(frozen=True)
class Job:
    """One task: run(*args) writes output."""

    key: str
    output: str
    run: object
    args: tuple = ()


@dataclasses.dataclass
class Outcome:
    """What became of one output: ok with the output written, or the error."""

    key: str
    source: str
    output: str
    ok: bool
    error: str = ""
    attempts: int = 1


@dataclasses.dataclass
class Report:
    outcomes: list

    @property
    def failed(self):
        return [o for o in self.outcomes if not o.ok]

    @property
    def ok(self):
        return not self.failed

    def __str__(self):
        lines = [f"{len(self.outcomes) - len(self.failed)} of {len(self.outcomes)} written"]
        lines += [f"failed: {o.source}: {o.error}" for o in self.failed]
        return "\n".join(lines)


class Refused(Exception):
    """A source the tool refuses: retrying cannot help."""


def sources_of(inputs):
    """The image files of a folder (sorted by name), or a list of paths."""
    if isinstance(inputs, (str, os.PathLike)) and pathlib.Path(inputs).is_dir():
        return sorted(str(p) for p in pathlib.Path(inputs).iterdir()
                      if p.suffix.lower() in IMAGE_SUFFIXES and p.is_file())
    if isinstance(inputs, (str, os.PathLike)):
        return [str(inputs)]
    return [str(p) for p in inputs]


def output_name(source, out_dir, pattern, **fields):
    """out_dir / pattern, with {stem}, {name}, {ext} (".tif") of the source and fields."""
    path = pathlib.Path(source)
    return str(pathlib.Path(out_dir) / pattern.format(stem=path.stem, name=path.name,
                                                      ext=path.suffix, **fields))


# Tasks. Each reads its source, runs the tool, writes with the metadata the
# command line gives the result, and raises Refused for a source the tool
# cannot take. Outputs are written by kvfilters.write, which writes beside
# the output and renames it.

def _tool_task(tool, source, output, options, view=None, threads=None):
    try:
        image, meta = kvfilters.read_with_metadata(source)
        if threads:
            options = dict(options, threads=threads)
        result = kvfilters.TOOLS[tool](image, **options)
        kvfilters.write(output, result, meta.for_result(view))
    except ValueError as error:
        raise Refused(str(error)) from None
    return output


def correct_jobs(inputs, out_dir, pattern="{stem}{ext}", **options):
    """A correct task per source image: kvfilters correct SOURCE OUT with options."""
    return [Job(key=f"correct-{i}-{pathlib.Path(s).name}", output=output_name(s, out_dir, pattern),
                run=_tool_task, args=("correct", s, output_name(s, out_dir, pattern), options))
            for i, s in enumerate(sources_of(inputs))]


def tool_jobs(tool, inputs, out_dir, pattern="{stem}{ext}", **options):
    """A task per source image for any tool of kvfilters.TOOLS."""
    return [Job(key=f"{tool}-{i}-{pathlib.Path(s).name}", output=output_name(s, out_dir, pattern),
                run=_tool_task, args=(tool, s, output_name(s, out_dir, pattern), options))
            for i, s in enumerate(sources_of(inputs))]


def view_jobs(panoramas, out_dir, views, pattern="{stem}-{view}.jpg", **options):
    """A task per view of each panorama: views is a list of extract's keywords
    (hfov, yaw, pitch, roll, size, format, ...), each with an optional "name"
    that the pattern's {view} takes (default its index)."""
    jobs = []
    for i, source in enumerate(sources_of(panoramas)):
        for v, view in enumerate(views):
            view = dict(view)
            name = str(view.pop("name", v))
            keywords = dict(options, **view)
            output = output_name(source, out_dir, pattern, view=name)
            pose = (keywords.get("yaw", 0.0), keywords.get("pitch", 0.0),
                    keywords.get("roll", 0.0), keywords["hfov"],
                    keywords.get("format", "rectilinear") in ("rectilinear", 0))
            jobs.append(Job(key=f"view-{i}-{name}-{pathlib.Path(source).name}", output=output,
                            run=_tool_task, args=("extract", source, output, keywords, pose)))
    return jobs


def cube_jobs(panoramas, out_dir, face_size=None, pattern="{stem}-{face}.jpg", letters=False,
              **options):
    """The six cube faces of each equirectangular panorama, as extract renders
    them (90 degrees wide, the yaw and pitch of each face; face_size default
    the panorama's width / pi; interpolator aa-triangle unless given, as
    kvfilters cube): a task per face."""
    options.setdefault("interpolator", "aa-triangle")
    jobs = []
    for i, source in enumerate(sources_of(panoramas)):
        size = face_size
        for name, letter, yaw, pitch in kvfilters._kvfilters.cube_faces():
            face = letter if letters else name
            output = output_name(source, out_dir, pattern, face=face)
            keywords = dict(options, hfov=90.0, yaw=yaw, pitch=pitch)
            jobs.append(Job(key=f"face-{i}-{face}-{pathlib.Path(source).name}", output=output,
                            run=_face_task, args=(source, output, size, keywords)))
    return jobs


def _face_task(source, output, size, options):
    try:
        image, meta = kvfilters.read_with_metadata(source)
        n = size or kvfilters._kvfilters.face_size(image.shape[1])
        face = kvfilters.extract(image, size=(n, n), **options)
        kvfilters.write(output, face, meta.for_result(
            (options["yaw"], options["pitch"], 0.0, 90.0, True)))
    except ValueError as error:
        raise Refused(str(error)) from None
    return output


def _closed(report, finish, run_one):
    if finish is None:
        return report
    if not report.ok:
        report.outcomes.append(Outcome(finish.key, "", finish.output, False,
                                       f"not run: {len(report.failed)} outputs failed"))
    else:
        report.outcomes.append(run_one(finish))
    return report


def _run_sync(jobs, retries):
    outcomes = []
    for job in jobs:
        outcomes.append(_attempts(job, retries))
    return Report(outcomes)


def _attempts(job, retries):
    source = job.args[1] if len(job.args) > 1 else ""
    for attempt in range(1, retries + 2):
        try:
            job.run(*job.args)
            return Outcome(job.key, source, job.output, True, attempts=attempt)
        except Refused as error:
            return Outcome(job.key, source, job.output, False, str(error), attempt)
        except Exception as error:  # noqa: BLE001 - reported per output
            last = f"{type(error).__name__}: {error}"
    return Outcome(job.key, source, job.output, False, last, retries + 1)


def _in_task(job):
    """The task on a worker: a Refused source is reported, not retried; other
    failures raise, so that Dask tries the task again (retries)."""
    source = job.args[1] if len(job.args) > 1 else ""
    try:
        job.run(*job.args)
    except Refused as error:
        return Outcome(job.key, source, job.output, False, str(error))
    return Outcome(job.key, source, job.output, True)


def write_manifest(outputs, path):
    """A closing job's work: the outputs of a batch with their sizes, as JSON,
    written beside and renamed."""
    import json

    entries = [{"output": o, "bytes": os.path.getsize(o)} for o in outputs]
    temporary = f"{path}.part-{os.getpid()}"
    with open(temporary, "w", encoding="utf-8") as file:
        json.dump(entries, file, indent=1)
    os.replace(temporary, path)
    return path


def manifest_job(jobs, path):
    """The closing job that lists the outputs of jobs in path."""
    return Job(key=f"manifest-{pathlib.Path(path).name}", output=str(path), run=write_manifest,
               args=([job.output for job in jobs], str(path)))


def run(jobs, *, client=None, address=None, scheduler=None, workers=None, threads=None,
        retries=2, progress=None, finish=None):
    """Runs the jobs; returns the Report with one Outcome per job, in order.

    workers: processes of the LocalCluster made when neither client nor
    address is given (default a quarter of the cores); threads: the tools'
    threads in each (KV_THREADS). progress(done, total), when given, is
    called as outputs finish. Keys must be unique in a batch. finish, a Job,
    runs once every job has succeeded (the joining of a tiled output, a
    manifest), and its Outcome ends the report; it is left out, and reported
    as not run, when any job failed."""
    jobs = list(jobs)
    for job in jobs:
        pathlib.Path(job.output).parent.mkdir(parents=True, exist_ok=True)
    if scheduler == "sync":
        return _closed(_run_sync(jobs, retries), finish, lambda job: _attempts(job, retries))
    import distributed

    own = None
    if client is None and address is not None:
        client = own = distributed.Client(address)
    elif client is None:
        env = {"KV_THREADS": str(threads)} if threads else {}
        cluster = distributed.LocalCluster(n_workers=workers or max(1, (os.cpu_count() or 2) // 4),
                                           threads_per_worker=1, processes=True,
                                           dashboard_address=None, env=env)
        client = own = distributed.Client(cluster)
    try:
        futures = [client.submit(_in_task, job, key=job.key, retries=retries, pure=False)
                   for job in jobs]
        index_of = {future.key: i for i, future in enumerate(futures)}
        outcomes = {}
        pending = distributed.as_completed(futures)
        for future in pending:
            index = index_of[future.key]
            job = jobs[index]
            if future.status in ("pending", "lost"):
                # Its worker died after it ran, taking the result along: the
                # scheduler runs it again.
                pending.add(future)
                continue
            if future.status == "finished":
                try:
                    outcomes[index] = future.result()
                except Exception:  # noqa: BLE001 - lost between the two: wait for the rerun
                    pending.add(future)
                    continue
            else:
                try:
                    error = future.exception()
                except Exception as cancelled:  # noqa: BLE001 - a cancelled future
                    error = cancelled
                outcomes[index] = Outcome(job.key, job.args[1] if len(job.args) > 1 else "",
                                          job.output, False, f"{type(error).__name__}: {error}",
                                          retries + 1)
            if progress:
                progress(len(outcomes), len(jobs))
        report = Report([outcomes[i] for i in range(len(jobs))])

        def remote(job):
            future = client.submit(_in_task, job, key=job.key, retries=retries, pure=False)
            try:
                return future.result()
            except Exception as error:  # noqa: BLE001 - reported as its outcome
                return Outcome(job.key, "", job.output, False, f"{type(error).__name__}: {error}")

        return _closed(report, finish, remote)
    finally:
        if own is not None:
            cluster = getattr(own, "cluster", None)
            own.close()
            if cluster is not None and address is None:
                cluster.close()


def correct_folder(inputs, out_dir, *, pattern="{stem}{ext}", client=None, address=None,
                   scheduler=None, workers=None, retries=2, progress=None, **options):
    """Corrects every image of a folder (or list) into out_dir; see run()."""
    return run(correct_jobs(inputs, out_dir, pattern, **options), client=client, address=address,
               scheduler=scheduler, workers=workers, retries=retries, progress=progress)


def extract_views(panoramas, out_dir, views, *, pattern="{stem}-{view}.jpg", client=None,
                  address=None, scheduler=None, workers=None, retries=2, progress=None,
                  **options):
    """Views out of every panorama into out_dir; see view_jobs() and run()."""
    return run(view_jobs(panoramas, out_dir, views, pattern, **options), client=client,
               address=address, scheduler=scheduler, workers=workers, retries=retries,
               progress=progress)


def cube_faces(panoramas, out_dir, *, face_size=None, pattern="{stem}-{face}.jpg", letters=False,
               client=None, address=None, scheduler=None, workers=None, retries=2, progress=None,
               **options):
    """The cube faces of every panorama into out_dir; see cube_jobs() and run()."""
    return run(cube_jobs(panoramas, out_dir, face_size, pattern, letters, **options),
               client=client, address=address, scheduler=scheduler, workers=workers,
               retries=retries, progress=progress)
