"""Three engines share a dozen programmes on one LAN. One is killed while it
records several of them and comes back: each programme is recorded once, none
is missed, the dead engine's programmes are taken up by the others (the rest of
each in a file of its own, marked as begun late) and the restarted engine
leaves them to them. One votes as the protocol was first written: each
programme is still recorded once. One is stopped while it records: none of its
programmes ends in three files and a copy taken up is marked as begun late.
bench/lan_scale runs the same set-up with more engines, programmes and faults."""

import pathlib
import random
import time
import types

import pytest

from fleet import (OUTCOME_LATE_START, OUTCOME_UNASKED, TAKE_UP_LEFT, Fleet, analyse, make_schedule, outcome_bits, read_questions,
                   report_text)
from road import wait_for

CHANNELS = ["2.1", "3.1", "4.1", "5.1", "6.1", "7.1"]
# Free space differs, so the engines' votes differ.
SIZES_MB = [1200, 1600, 2000]


@pytest.fixture
def fleet(tmp_path, request):
    """Three engines; a test's indirect parameter adds to their configurations."""
    with Fleet(tmp_path, 3, SIZES_MB, CHANNELS, lifetime=300, configs=getattr(request, "param", None)) as f:
        yield f


def start_with_schedule(fleet, count, shortest, longest):
    """Every engine started, `count` programmes from 12 s on set and known to all."""
    for i in range(3):
        fleet.start_engine(i)
    t0 = int(time.time()) + 12
    events, airings = make_schedule(count, t0, random.Random(29), CHANNELS, shortest, longest, gap=1.3)
    fleet.set_events(events)
    fleet.sync(range(3))
    return airings


def busiest_leading(fleet):
    """The engine recording the most programmes once it records at least two
    and both other engines have left them to it and watch it: (its index,
    the names it records)."""
    def busiest():
        counts = [len(fleet.growing(i)) for i in range(3)]
        best = max(range(3), key=counts.__getitem__)
        return (best,) if counts[best] >= 2 else None
    victim, = wait_for(busiest, 60, "an engine recording two programmes")
    recording = set(fleet.growing(victim))
    stems = {pathlib.PurePath(name).stem for name in recording}
    others = sorted(set(range(3)) - {victim})
    wait_for(lambda: all(stems <= left_to_others(fleet, i) for i in others), 40,
             f"engines {others} leaving {sorted(stems)} to engine{victim + 1}")
    return victim, recording


def wait_all_recorded(fleet, airings):
    end = max(a["end"] for a in airings)
    wait_for(lambda: time.time() > end + 5 and not any(fleet.growing(i, 3) for i in range(3)), end - time.time() + 60,
             "every recording finished")
    fleet.stop_engines()


def late_start(outcome):
    bits = outcome_bits(outcome)
    return bits is not None and bool(bits & OUTCOME_LATE_START)


def left_to_others(fleet, i):
    """Names of the recordings engine i has left to an engine recording them."""
    return {e.get("Name") for e in fleet.status(i)
            if e.get("Resource") == "other-storage" and e.get("State") == "other-storage-data"}


def test_a_killed_engine_s_programmes_are_taken_up_once_and_not_recorded_again_after_its_restart(fleet):
    airings = start_with_schedule(fleet, 12, 60, 75)
    # The engine recording the most programmes is killed, once both other
    # engines have left its programmes to it and watch it,
    victim, recording = busiest_leading(fleet)
    others = sorted(set(range(3)) - {victim})
    # with what it began meanwhile
    killed_while = recording | {name for (k, name), f in list(fleet.files.items()) if k == victim and f["first"]}
    fleet.kill_engine(victim)
    killed_at = time.time()
    # What has too little left may end with the dead engine.
    ends = {a["name"]: a["end"] for a in airings}
    recording = {name for name in recording if ends[name] > killed_at + TAKE_UP_LEFT}
    assert recording, "the killed engine was recording programmes with time left"
    stems = {pathlib.PurePath(name).stem for name in recording}
    # Every programme it recorded is taken up by another engine: the rest in a file of that engine's own.
    wait_for(lambda: fleet.taken_up(victim, recording, killed_at) == recording, 75,
             f"the programmes of the killed engine{victim + 1} taken up: {sorted(recording)}")
    for stem in stems:
        wait_for(lambda: any(f"{stem} taken up: the engine recording it no longer does" in m
                             for i in others for _, _, m in fleet.messages(i)), 30, f"{stem} taken up in the log")

    # Back again, the engine leaves each of them to the engine now recording it.
    fleet.start_engine(victim)
    restarted = time.time()
    wait_for(lambda: stems <= left_to_others(fleet, victim), 40,
             "the restarted engine leaving its old programmes to the others")

    wait_all_recorded(fleet, airings)
    result = analyse(fleet, airings, killed=(victim, killed_at), restarted=restarted)
    table, summary = report_text(result, fleet, "3 engines, 12 programmes, one killed")
    print(table + "\n" + summary)

    assert result["counts"]["misses"] == 0, table
    assert result["counts"]["duplicates"] == 0, table
    for a in airings:
        files = sorted(a["files"], key=lambda f: f["first"])
        engines = [f["engine"] for f in files]
        if a["name"] in recording:
            # the killed engine's part, then the rest on another engine, taken up within 60 s of the kill
            assert len(files) == 2 and engines[0] == victim and engines[1] != victim, (a["name"], table)
            assert files[1]["first"] - killed_at <= 60, (a["name"], table)
            assert files[0]["grew"] <= restarted, f"{a['name']} recorded again after the restart\n{table}"
            # it lacks the beginning: a failed recording, begun late
            assert late_start(files[1]["outcome"]), (a["name"], table)
        elif a["name"] in killed_while:
            # begun just before the kill or near its end: the killed engine's
            # part, and perhaps the rest elsewhere; where no other engine had
            # taken it up yet (the others take up after two failed polls), the
            # restarted engine goes on in its own file, marked resumed
            assert engines[0] == victim and victim not in engines[1:] and len(files) <= 2, (a["name"], table)
            if len(files) == 2:
                assert files[0]["grew"] <= restarted, f"{a['name']} recorded again after the restart\n{table}"
            elif files[0]["grew"] > restarted:
                assert outcome_bits(files[0]["outcome"]) is None or outcome_bits(files[0]["outcome"]) & 0x0008, \
                    (a["name"], table)
        else:
            assert len(files) == 1, (a["name"], table)
            # one begun while the dead engine could not be asked says so
            unasked = files[0]["first"] > killed_at and outcome_bits(files[0]["outcome"]) == OUTCOME_UNASKED
            assert files[0]["outcome"] == "0x0000" or unasked, (a["name"], table)


@pytest.mark.parametrize("cut, killed, held, held_away", [
    ((1, 280, 301), None, 0, 1),        # the holder was off the LAN when the repeat began
    (None, (1, 250), 0, 1),             # the holder was dead then and not yet back
    ((1, 200, 250), None, 1, 0),        # the holder was back long before
    ((0, 280, 301), None, 1, 0),        # the engine cut off was another one
    (None, None, 1, 0),                 # nothing went wrong: recording it again breaks the rule
])
def test_a_repeat_recorded_while_its_holder_could_not_be_asked_is_the_fault_s_allowance(cut, killed, held, held_away):
    """The bench's reading of a run: a repeat not wanted again, recorded while
    every engine holding the earlier airing was away, is no broken rule."""
    airings = [{"program_id": "EP1", "title": "S", "start": 100, "end": 160, "kind": "new-repeated", "wanted": 1,
                "name": "first"},
               {"program_id": "EP1", "title": "S", "start": 300, "end": 340, "kind": "repeat", "wanted": 0,
                "name": "repeat"}]
    run = types.SimpleNamespace(
        files={(1, "first"): {"first": 101, "grew": 160, "size": 0},
               (0, "repeat"): {"first": 302, "grew": 340, "size": 0}},
        engines=[types.SimpleNamespace(record_path=pathlib.Path("/nonexistent"))] * 2,
        capture="/nonexistent", addresses=[], cpu_seconds=lambda: {})
    counts = analyse(run, airings, cut=cut, killed=killed, restarted=320 if killed else None)["counts"]
    assert (counts["held"], counts["held_away"]) == (held, held_away)


@pytest.mark.parametrize("fleet", [{2: {"MultistorageVote": "first"}}], indirect=True)
def test_beside_an_engine_voting_as_first_written_each_programme_is_recorded_once(fleet):
    # The engine with the most room, which the others most often leave programmes to.
    old = 2
    airings = start_with_schedule(fleet, 12, 40, 50)
    wait_all_recorded(fleet, airings)
    result = analyse(fleet, airings)
    table, summary = report_text(result, fleet, "3 engines, 12 programmes, engine3 voting as first written")
    print(table + "\n" + summary)

    # The old engine took part: it answered the others and recorded.
    questions = read_questions(fleet.capture, fleet.addresses)
    assert any(q["asked"] == old and q["word"] for q in questions), table
    assert any(f["engine"] == old for a in airings for f in a["files"]), table
    # It votes as first written: it never watches an engine it left a
    # programme to, while the others do (a question about a programme more
    # than its 15 s of asking after the engine's first).
    watching = {i: 0 for i in range(3)}
    first = {}
    for q in questions:
        began = first.setdefault((q["asker"], q["program_id"], q["start"]), q["asked_at"])
        watching[q["asker"]] += q["asked_at"] - began > 16
    assert watching[old] == 0 and watching[0] + watching[1] > 0, (watching, table)
    assert result["counts"]["misses"] == 0, table
    assert result["counts"]["duplicates"] == 0, table
    for a in airings:
        wanted = 0 if a["kind"] == "repeat" else 1
        assert len(a["files"]) == wanted, (a["name"], table)
        assert all(f["outcome"] == "0x0000" for f in a["files"]), (a["name"], table)


def test_a_stopped_recorder_s_programmes_end_in_two_files_at_most_and_a_taken_up_copy_is_marked_late(fleet):
    airings = start_with_schedule(fleet, 8, 85, 95)
    victim, recording = busiest_leading(fleet)
    fleet.pause_engine(victim, True)
    stopped_at = time.time()
    # Stopped for 30 s, and until another engine has taken up one of its
    # programmes (which a copy marked late must then show).
    wait_for(lambda: time.time() - stopped_at >= 30 and fleet.taken_up(victim, recording, stopped_at), 75,
             f"a programme of the stopped engine{victim + 1} taken up")
    fleet.pause_engine(victim, False)
    continued_at = time.time()

    wait_all_recorded(fleet, airings)
    result = analyse(fleet, airings, cut=(victim, stopped_at, continued_at))
    table, summary = report_text(result, fleet, f"3 engines, 8 programmes, engine{victim + 1} stopped")
    print(table + "\n" + summary)

    assert result["counts"]["misses"] == 0, table
    assert result["counts"]["duplicates"] == 0, table  # the stop's own are counted apart
    taken = 0
    for a in airings:
        files = sorted(a["files"], key=lambda f: f["first"])
        assert len(files) <= 2, (a["name"], table)
        for f in files[1:]:
            assert f["outcome"] != "0x0000", (a["name"], table)
        if a["name"] in recording:
            for f in files[1:]:
                assert f["engine"] != victim and late_start(f["outcome"]), (a["name"], table)
                taken += 1
    assert taken, table
