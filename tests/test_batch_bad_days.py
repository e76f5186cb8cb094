"""Bad days, round two: shared directories nobody can trust, tables from
spreadsheets, builds that wander, journals of other versions and hand
edits, receivers that misbehave, items that print without end."""
import json
import logging
import os
import tempfile
import time

import pytest

import batch_tasks
from dralvex_computer import batch
from dralvex_computer.batch import protocol, seats
from dralvex_computer.batch.results import compare, journal as journals, notify
from dralvex_computer.batch.seats import directory
from dralvex_computer.batch.study import designs, points
from batch_helpers import command, installation_of, make_model, site_options
from test_batch_notify import receiver

# ------------------------------------------------------- shared directories


@pytest.mark.parametrize("planted", ["link", "fifo", "directory"])
def test_a_seat_file_someone_planted_refuses_the_pool_by_name(tmp_path, planted):
    pools = seats.SeatPools({"PipeStress": 2}, str(tmp_path / "pool"))
    directory.set_up(pools)
    seat = tmp_path / "pool" / "PipeStress" / "seat-1"
    victim = tmp_path / "victim"
    victim.write_text("mine")
    victim.chmod(0o600)
    {"link": lambda: seat.symlink_to(victim), "fifo": lambda: os.mkfifo(str(seat)), "directory": seat.mkdir}[planted]()
    with pytest.raises(OSError, match="seat-1 is not a regular file"):
        directory.set_up(pools)
    keeper = directory.DirectoryKeeper()
    owner = {"run": "r", "index": 0, "scratch": str(tmp_path), "process": "1 1", "group": None}
    held = [keeper.take(pools, "PipeStress", dict(owner, index=index)) for index in range(2)]
    assert held[0] is not None and held[1] is None   # the planted one is passed over, never followed
    assert victim.read_text() == "mine" and victim.stat().st_mode & 0o777 == 0o600
    held[0].give_back()


def test_a_pool_that_cannot_be_written_is_refused_before_the_run(tmp_path, monkeypatch):
    pools = seats.SeatPools({"PipeStress": 1}, str(tmp_path / "pool"))
    monkeypatch.setattr(os, "access", lambda path, mode: False)
    with pytest.raises(OSError, match="seat pool PipeStress cannot be written"):
        directory.set_up(pools)


@pytest.mark.parametrize("name", ["lic\n", "a/b", "", ".hidden", "x" * 65])
def test_a_pool_name_that_is_no_file_name_is_refused(name):
    with pytest.raises(ValueError, match="seat pool's name"):
        seats.SeatPools({name: 1})


def test_a_fifo_where_a_scratch_record_is_looked_for_never_hangs(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    for name in ("fifo", "link"):
        os.makedirs(str(tmp_path / (protocol.Scratch.PREFIX + name)))
    os.mkfifo(str(tmp_path / (protocol.Scratch.PREFIX + "fifo") / protocol.Scratch.OWNER))
    os.symlink("/etc/hostname", str(tmp_path / (protocol.Scratch.PREFIX + "link") / protocol.Scratch.OWNER))
    started = time.monotonic()
    assert protocol.Scratch.orphaned(lambda owner: True) == [] and time.monotonic() - started < 5


# ------------------------------------------------- tables from spreadsheets

@pytest.mark.parametrize("content, message", [
    (b"wall,wall\n1,2\n", "names the column 'wall' twice"),
    (b"wall,temp\n1\n", "line 2 has 1 cells for 2 columns"),
    (b"wall\n1\x002\n", "line 2 holds a NUL byte"),
    (b"wall\n\xe9paisse\n", "not UTF-8 or UTF-16"),
    (b"wall\n" + b"9" * 200000 + b"\n", "field larger than field limit"),
    (b"wall,\n1,2\n", "has no name"),
])
def test_a_table_a_spreadsheet_wrote_wrong_is_one_message(tmp_path, content, message):
    path = tmp_path / "points.csv"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        designs.read_csv(str(path))


@pytest.mark.parametrize("content", [b"wall, Temperature\n4,20\n", b"\xef\xbb\xbfwall,Temperature\n4,20\n",
                                     "wall\tTemperature\r\n4\t20\r\n".encode("utf-16")])
def test_the_tables_spreadsheets_write_read_as_one(tmp_path, content):
    path = tmp_path / "points.csv"
    path.write_bytes(content)
    assert designs.read_csv(str(path)) == [{"wall": 4, "Temperature": 20}]


def test_every_value_of_parameters_csv_reads_back_as_the_same_point(tmp_path):
    table = [{"code": "007", "flag": True, "word": "True", "quoted": '"x"', "empty": "", "number": 1.5, "big": 10 ** 20}]
    path = str(tmp_path / "parameters.csv")
    designs.write_csv(table, path)
    assert designs.read_csv(path) == table
    assert [points.point_key(point) for point in designs.read_csv(path)] == [points.point_key(table[0])]


def test_a_build_that_saves_outside_its_point_is_refused(ready, tmp_path, worker_environment):
    results = batch.run_study(batch_tasks.build_at_one_place, [{"n": 1}, {"n": 2}], "PipeStress",
                              installation_of(ready), directory=str(tmp_path / "study"), workers=1)
    assert [result.status for result in results] == ["invalid input"] * 2
    assert "not a model in the point's own directory" in results[0].error_message


# ------------------------------------------------- journals of other kinds

def test_an_older_versions_journal_compares_by_model_path(ready, tmp_path, worker_environment):
    model = make_model(tmp_path / "m", "m")
    journal = str(tmp_path / "tonight.journal")
    batch.solve_models([model], "PipeStress", installation_of(ready), workers=1, journal=journal,
                       collect=batch_tasks.collect_analysis)
    older = tmp_path / "older.journal"   # no run lines, no identities: the model's path is its name
    record = {key: value for key, value in journals.records(journal)[0].items() if key != "identity"}
    older.write_text(json.dumps({"event": "ended", "key": "k", "record": record}) + "\n")
    changes = compare.compare(compare.load(str(older)), compare.load(journal))
    assert [change.category for change in changes] == ["unchanged"]


def test_a_line_with_a_huge_index_makes_nothing_huge(tmp_path):
    journal = tmp_path / "edited.journal"
    lines = [{"event": "run", "run": "r", "items": ["a"], "identities": ["a"]},
             {"event": "ended", "run": "r", "index": 10 ** 12, "identity": "a", "record": {"status": "solved"}}]
    journal.write_text("".join(json.dumps(line) + "\n" for line in lines))
    started = time.monotonic()
    assert len(journals.records(str(journal))) == 1 and time.monotonic() - started < 5


@pytest.mark.parametrize("content", ["", "\x00garbage" * 400, json.dumps({"index": 0, "status": "failed"}) + "\n"])
def test_only_refuses_what_is_not_a_journal(ready, tmp_path, content):
    journal = tmp_path / "night.journal"
    journal.write_text(content)
    refused = command("solve", *site_options(ready), "--solver", "PipeStress", "--journal", str(journal),
                      "--only", "failed")
    assert refused.returncode == 2 and "is not a run's journal" in refused.stderr, refused.stderr


# ---------------------------------------------------------------- receivers

SECRET = "https://sweeper:hunter2@127.0.0.1:9/hook?token=s3cr3t"


def test_a_secret_in_the_webhook_url_is_written_nowhere(ready, tmp_path, caplog):
    model = make_model(tmp_path / "m", "m")
    journal, page = tmp_path / "night.journal", tmp_path / "night.html"
    ran = command("solve", *site_options(ready), "--solver", "PipeStress", "--journal", str(journal), "--summary",
                  str(page), "--notify", SECRET, "-v", model)
    assert ran.returncode == 0, ran.stderr
    for said in (journal.read_text(), page.read_text(), ran.stderr, ran.stdout):
        assert "hunter2" not in said and "s3cr3t" not in said and "sweeper" not in said
    assert "https://***@127.0.0.1:9/hook?token=***" in journal.read_text()


@pytest.mark.parametrize("target", ["http://[::1", "http://", "https://host:port/x", "night@", "env:DRALVEX_NO_SUCH"])
def test_a_target_that_cannot_be_sent_to_is_refused_before_the_night(target):
    with pytest.raises(ValueError, match="--notify"):
        notify.check(target)


def test_a_redirect_is_not_followed_and_is_said(caplog):
    with receiver("webhook", "redirect") as server:
        with caplog.at_level(logging.WARNING, logger="dralvex_computer"):
            sent = notify.send("http://127.0.0.1:%d/hook" % server.server_address[1], {"text": "night"}, wait=3)
        assert not sent and server.received == [{"text": "night"}]   # no GET without its body
    assert "answered 302" in caplog.text and "not delivered" in caplog.text


# ------------------------------------------------------------------ output

def test_an_items_output_is_kept_to_it_head_and_tail(ready, worker_environment):
    site = installation_of(ready)
    long, = batch.map_models(batch_tasks.print_a_lot, [2_000_000], site, workers=1)
    direct, = batch.map_models(batch_tasks.write_to_descriptors, ["past"], site, workers=1)
    assert long.status == "done" and len(long.output) < 70_000
    assert long.output.startswith("x") and "characters of output dropped" in long.output
    assert long.output.rstrip().endswith("the end")
    assert "out: past" in direct.output and "err: past" in direct.output   # file descriptors 1 and 2 too


def test_a_run_in_a_daemonic_process_says_why_it_cannot_start(ready, monkeypatch):
    import multiprocessing
    monkeypatch.setattr(multiprocessing.current_process(), "_config", dict(multiprocessing.current_process()._config,
                                                                          daemon=True))
    with pytest.raises(batch.BatchSetupError, match="daemonic process.*ThreadPoolExecutor"):
        batch.map_models(batch_tasks.echo, [1], installation_of(ready), workers=1)


def test_a_moved_folder_is_said_and_matched_below_its_root(tmp_path):
    def night(root):
        return [compare.Row(os.path.join(root, "line-%d" % index, "m.strale"), "m%d" % index, "solved",
                            {"max_stress": float(index)}, None) for index in range(3)]
    moved = compare.compare(night("/srv/models"), night("/mnt/share/models"))
    assert compare.shares_nothing(moved) and "--match relative" in compare.text(moved)
    matched = compare.compare(night("/srv/models"), night("/mnt/share/models"), match="relative")
    assert [change.category for change in matched] == ["unchanged"] * 3


@pytest.mark.parametrize("record", [
    {"machine": "__this__", "process": ""},                                            # names no process here
    {"machine": "another-machine", "process": "12 34", "gone_since": 4e9},            # a clock years ahead
])
def test_a_holder_that_cannot_be_seen_is_gone_after_the_lease_on_this_clock(tmp_path, record):
    import socket
    pools = seats.SeatPools({"PipeStress": 1}, str(tmp_path / "pool"), lease_timeout=0.3)
    directory.set_up(pools)
    record = dict(record, machine=socket.gethostname()) if record["machine"] == "__this__" else record
    (tmp_path / "pool" / "PipeStress" / "seat-0").write_text(json.dumps(record))
    keeper, owner = directory.DirectoryKeeper(), {"run": "r", "index": 0, "process": "1 1", "group": None}
    assert keeper.take(pools, "PipeStress", owner) is None
    time.sleep(0.4)
    held = keeper.take(pools, "PipeStress", owner)
    assert held is not None
    held.give_back()


def test_a_live_runs_scratch_is_left_alone_whatever_its_pid_says(tmp_path, monkeypatch):
    """A run in another PID namespace sees pids that say nothing: the lock
    the live run holds on its record says it lives."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    live, dead = protocol.Scratch("live"), protocol.Scratch("dead")
    live.claim("999999 1")   # a pid no process of this namespace has
    os.makedirs(dead.root)
    with open(os.path.join(dead.root, protocol.Scratch.OWNER), "w") as stream:   # its run ended without a word
        stream.write("%s\n999999 1\n%s" % (__import__("socket").gethostname(), protocol.Scratch.LOCKED))
    assert protocol.Scratch.orphaned(lambda owner: True) == [dead.root]
    live.remove()
    assert not os.path.exists(live.root)


# ------------------------------------------------- signals at chosen moments

@pytest.mark.skipif(not hasattr(__import__("signal"), "SIGHUP"), reason="POSIX signals")
def test_a_sighup_while_the_resource_tracker_starts_is_not_lost(monkeypatch):
    import signal
    from multiprocessing import resource_tracker
    from dralvex_computer.batch.engines import local
    seen = []
    saved = signal.signal(signal.SIGHUP, lambda number, frame: seen.append(number))
    monkeypatch.setattr(resource_tracker, "ensure_running", lambda: os.kill(os.getpid(), signal.SIGHUP))
    try:
        local._start_resource_tracker()   # the SIGHUP lands in the window, on purpose
        assert seen == [signal.SIGHUP]
        assert signal.SIGHUP not in signal.pthread_sigmask(signal.SIG_BLOCK, set())
    finally:
        signal.signal(signal.SIGHUP, saved)


def test_a_ctrl_c_while_the_engine_is_made_leaves_no_scratch(ready, tmp_path, monkeypatch):
    from dralvex_computer.batch import engines

    def interrupted(executor, run_id, *rest, **keywords):
        protocol.Scratch(run_id).claim("1 1")   # as an engine does first, then Ctrl-C lands
        raise KeyboardInterrupt

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(engines, "make", interrupted)
    with pytest.raises(batch.BatchInterrupted):
        batch.map_models(batch_tasks.echo, [1, 2], installation_of(ready), workers=1)
    assert not [name for name in os.listdir(str(tmp_path)) if name.startswith(protocol.Scratch.PREFIX)]


def test_a_moved_studys_results_follow_its_journal(tmp_path):
    old, new = tmp_path / "old" / "study", tmp_path / "new" / "study"
    point = old / "points" / "p1"
    point.mkdir(parents=True)
    writer = journals.Journal(str(old / "study.journal"))
    writer.open()
    writer.run_started("r1", [1], ["p1"], None)
    writer.ended(0, "p1", "k", {}, {"index": 0, "status": "solved", "results_dir": str(point)})
    writer.run_ended(False, None, {"solved": 1})
    writer.close()
    (tmp_path / "new").mkdir()
    os.rename(str(old), str(new))
    from dralvex_computer.batch.results import night as nights
    records, _ = nights.night(str(new / "study.journal"))
    assert records[0]["results_dir"] == str(new / "points" / "p1")
