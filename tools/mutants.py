#!/usr/bin/env python3
"""Put single-line faults into a copy of the tree, one at a time, and see
whether the unit tests notice.

Run by hand, not in CI: each fault rebuilds the targets it needs in a scratch
copy of the tree with a build directory of its own (kept between runs, so the
builds are incremental), runs the named ctest tests, and prints "caught" or
"survived". The scratch copy is restored after every fault; the working tree
is never touched.

    tools/mutants.py                    # every row, on the committed HEAD
    tools/mutants.py -k engine/         # rows whose file or name has this text
    tools/mutants.py --list             # the table only
    tools/mutants.py --baseline -k tuner  # first check the tests pass unchanged

A row is (file, exact text, replacement, ninja targets, ctest regex, what a
user would suffer). The text must occur exactly once in the file; a row whose
text is missing (the code moved on) is reported, not guessed at.
"""

import argparse
import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

Row = collections.namedtuple("Row", "file text replacement targets tests harm")


def row(file, text, replacement, targets, tests, harm):
    return Row(file, text, replacement, targets.split(), tests, harm)


SCHED = ("scheduler_test", "scheduler_test\\.")
WORKER = ("recording_worker_test", "worker_test\\.")
TUNER = ("tuner_stream_test", "TunerStream\\.")
CLOUD = ("cloud_client_test", "cloud_test\\.")
MULTI = ("multistorage_test", "multistorage_test\\.")
VOTE = ("multistorage_vote_test multistorage_sim_test", "multistorage_vote\\.|multistorage_sim\\.")
EVENT = ("recording_event_test", "event_list_test\\.|recording_event\\.")
LINEUP = ("lineup_test", "Lineup")
CHANNEL = ("live_channel_test", "live_channel_test\\.")
CLIENT = ("live_client_test", "live_client_test\\.")
PLAY = ("play_test", "Play")
LIVE = ("live_stream_test", "live_stream|LiveStream")

# Faults found by an outside review that every test let through at the time.
REVIEW = [
    row("src/cloud/event_download.cpp",
        "    if (cloud->events) event_list_refresh_begin(cloud->events->events);\n", "",
        *CLOUD, "a programme cancelled in the cloud is recorded all the same"),
    row("src/engine/scheduler.cpp",
        "return listed->record_end_time > added->record_end_time ? 1 : 0;", "return 0;",
        *SCHED, "a shorter recording behind a longer one runs past its end"),
    row("src/engine/scheduler.cpp",
        "if (!space.can_share_stream && space.free_streams == 0) {", "if (space.free_streams == 0) {",
        *SCHED, "a second recording of a channel being recorded is refused when all tuners are busy"),
    row("src/engine/recording_worker.cpp",
        "  case worker_state::checking_other_storage:\n  case worker_state::start:",
        "  case worker_state::start:",
        "recording_worker_test scheduler_test", "worker_test\\.|scheduler_test\\.",
        "space figures sent to other engines are wrong, so two engines may both admit"),
    row("src/cloud/recorded_sync.cpp",
        "  if (timer_is_set(&cloud->sync_timer)) return;\n"
        "  timer_set_jitter(&cloud->sync_timer, cloud_sync_later_ms",
        "  timer_set_jitter(&cloud->sync_timer, cloud_sync_later_ms",
        *CLOUD, "a busy library postpones the recorded sync for ever"),
    row("src/engine/tuner_stream.cpp",
        "    s->state = tuner_stream_state::reconnecting;\n    s->device_id = 0;\n",
        "    s->state = tuner_stream_state::reconnecting;\n",
        *TUNER, "a dropped stream is retried on the wrong tuner"),
    row("src/engine/tuner_stream.cpp",
        "    webclient_request_set_timeout(request, webclient_no_timeout);\n", "",
        *TUNER, "every recording longer than 30 s is cut, reconnected and marked partial"),
    row("src/engine/tuner_stream.cpp",
        "      recording_worker_data(second, s->file_type, s->offset, copy);\n", "",
        *TUNER, "the overlapping recording is empty"),
    row("src/engine/discover_client.cpp",
        "  if (value == 0 || value == 0xFFFFFFFF) return address_none;\n",
        "",
        "discover_client_test", "DiscoverClient\\.",
        "broadcasts go to the zero and all-ones directed broadcast addresses"),
    row("src/net/x509.cpp",
        "if (dates && !x509_valid_at(issuer, now)) return false;",
        "if (false && dates && !x509_valid_at(issuer, now)) return false;",
        "x509_test", "X509Test\\.", "an expired intermediate or anchor is accepted"),
]

# Faults of a pass over the engine, cloud, live and streaming code: one per
# decision a user would feel.
PASS = [
    # engine: the scheduler
    row("src/engine/scheduler.cpp", "while (s->workers && s->workers->record_end_time <= now) {",
        "while (s->workers && s->workers->record_end_time < now) {", *SCHED, "a recording runs a second past its end"),
    row("src/engine/scheduler.cpp", "  if (event->record_start_time > now) {", "  if (event->record_start_time >= now) {",
        *SCHED, "a programme due this very second waits for the next pass"),
    row("src/engine/scheduler.cpp", "  if (event->record_end_time <= now) {", "  if (event->record_end_time < now) {",
        *SCHED, "an event that ends now gets a worker that records nothing"),
    row("src/engine/scheduler.cpp", "deciding ? now + scheduler_same_show_recheck_seconds : event->record_end_time",
        "deciding ? event->record_end_time : now + scheduler_same_show_recheck_seconds", *SCHED,
        "the same show on another channel is looked at too late when the first worker fails"),
    row("src/engine/scheduler.cpp", "if (!resuming && !event->record_duplicate && library_has_programme",
        "if ((resuming || true) && !event->record_duplicate && library_has_programme", *SCHED,
        "an interrupted recording is not resumed once it is indexed"),
    row("src/engine/scheduler.cpp", "scheduler_timer_max_s ? delay : scheduler_timer_max_s) * 1000;",
        "scheduler_timer_max_s ? delay : scheduler_timer_max_s) * 100;",
        *SCHED, "the next pass comes ten times too early"),
    row("src/engine/scheduler.cpp", "if (space.free_space < recording_reserve_sum(needed, space.committed)) {",
        "if (space.free_space < needed) {", *SCHED, "a recording is admitted into space promised to others"),
    row("src/engine/scheduler.cpp", "if (space.free_space < recording_reserve_sum(needed, space.committed)) {",
        "if (space.free_space <= recording_reserve_sum(needed, space.committed)) {", *SCHED,
        "a recording that just fits is refused"),
    row("src/engine/scheduler.cpp", "w->start_time == event->start_time &&\n        w->state != worker_state::failed",
        "w->start_time == event->start_time", *SCHED, "a failed worker blocks the same show on another channel"),
    row("src/engine/scheduler.cpp", "if (streams < identity.record_streams_max) out->free_streams",
        "out->free_streams", *SCHED,
        "free streams wrap around at the limit"),
    row("src/engine/scheduler.cpp", "    if (!w->stream) out->workers_without_stream++;\n", "", "scheduler_test multistorage_test",
        "scheduler_test\\.|multistorage_test\\.", "votes count streams that are not free"),
    row("src/engine/scheduler.cpp", "  if (library_scan_pending()) {", "  if (false) {", *SCHED,
        "a programme recorded before is recorded again while the library loads"),
    # engine: the recording worker
    row("src/engine/recording_worker.cpp", "if (scheduler_free_space() <= worker_free_space_min) {",
        "if (scheduler_free_space() < 1) {", *WORKER, "a full disk is written until writes fail"),
    row("src/engine/recording_worker.cpp", "if (now - worker->record_start_time > worker_late_early_seconds) {",
        "if (now - worker->record_start_time >= worker_late_early_seconds) {", *WORKER,
        "a recording on time is marked late"),
    row("src/engine/recording_worker.cpp", "if (now - worker->record_end_time < -worker_late_early_seconds) {",
        "if (now - worker->record_end_time <= -worker_late_early_seconds) {", *WORKER,
        "a recording ending on time is marked early"),
    row("src/engine/recording_worker.cpp", "if (wasync_position(worker->file, 0) < worker->type->header_size) {",
        "if (wasync_position(worker->file, 0) <= worker->type->header_size) {", *WORKER,
        "a resumed file with only its header is begun afresh"),
    row("src/engine/recording_worker.cpp", "uint64_t drop = unit - offset % unit;", "uint64_t drop = offset % unit;",
        *WORKER, "a stream joined mid-packet is written out of step"),
    row("src/engine/recording_worker.cpp",
        "  worker->state = worker_state::start;\n  worker->carry_length = 0;\n  if (worker->index)",
        "  worker->state = worker_state::start;\n  if (worker->index)", *WORKER,
        "a broken packet of the old connection is glued to the new one"),
    row("src/engine/recording_worker.cpp", "if (began > 0) dict_set_int(&worker->metadata, \"RecordStartTime\", began);",
        "(void)began;", *WORKER, "a resumed recording forgets when it began"),
    row("src/engine/recording_worker.cpp", "if (resume > 0) dict_set_int(&worker->metadata, \"Resume\", resume);", "(void)resume;",
        *WORKER, "a resumed recording forgets where the viewer stopped"),
    # Expected to survive, an equivalent mutant: the same bytes reach the same
    # files; only the new file is opened one buffer earlier.
    row("src/engine/recording_worker.cpp", "  if (need >= buffer_length(data)) {", "  if (need > buffer_length(data)) {",
        *WORKER, "a transition right at a packet's end is put off"),
    # Expected to survive, an equivalent mutant: only whole packets are queued
    # and a broken tail is backed over before writing, so the position is always
    # on a packet boundary.
    row("src/engine/recording_worker.cpp", "return position - position % recording_packet_size;", "return position;",
        "recording_worker_test live_client_test live_channel_test", "worker_test\\.|live_client_test\\.|live_channel_test\\.",
        "a live viewer is sent half a packet"),
    row("src/engine/recording_worker.h", "  if (left <= 0) return 0;\n  uint64_t bytes;", "  uint64_t bytes;",
        "recording_worker_test scheduler_test", "worker_test\\.|scheduler_test\\.",
        "a worker past its end reserves the whole disk"),
    # engine: tuner streams
    row("src/engine/tuner_stream.cpp", "if (s->channel_key != channel_key || s->second || !s->first) continue;",
        "if (s->channel_key != channel_key || !s->first) continue;", *TUNER,
        "a third recording takes over the second one's place on a stream"),
    row("src/engine/tuner_stream.cpp", "  if (count >= identity.record_streams_max) {",
        "  if (count > identity.record_streams_max) {", *TUNER, "one tuner stream more than allowed"),
    row("src/engine/tuner_stream.cpp", "    if (last) l = last->next;", "    if (last) l = last;", *TUNER,
        "a tuner that refused is asked again instead of the next"),
    row("src/engine/tuner_stream.cpp", "  if (s->state != tuner_stream_state::connecting) {",
        "  if (s->state == tuner_stream_state::connecting) {", *TUNER,
        "a recording is failed when its tuner drops instead of waiting for it"),
    row("src/engine/tuner_stream.cpp", "  if (s->bytes_since_check < s->owner->settings.rate_min_bytes) {",
        "  if (s->bytes_since_check <= s->owner->settings.rate_min_bytes) {", *TUNER,
        "a stream at just the minimum rate is cut"),
    row("src/engine/tuner_stream.cpp", "    if (s->first) recording_worker_restart(s->first);\n", "", *TUNER,
        "a packet broken by a reconnection is written whole"),
    row("src/engine/tuner_stream.cpp", "    if (s->first) recording_worker_add_flags(s->first, worker_flag_interrupted);\n",
        "", *TUNER, "an interrupted recording reads as complete"),
    row("src/engine/tuner_stream.cpp", "  s->owner->saved_lock_key = s->lock_key;\n", "", *TUNER,
        "the tuner's lock is held by a key nobody uses any more"),
    row("src/engine/tuner_stream.cpp",
        "    if (s->channel_key == channel_key && !s->second && s->first) return true;",
        "    if (s->channel_key == channel_key && s->first) return true;", *TUNER,
        "admission counts on sharing a stream that is already shared"),
    row("src/engine/tuner_stream.cpp", "  if (second) recording_worker_fail(second, reason);\n", "  (void)second;\n", *TUNER,
        "the overlapping recording waits for ever on a stream that gave up"),
    # engine: events and votes
    row("src/engine/recording_event.cpp", "while (*link && (*link)->record_start_time < event->record_start_time)",
        "while (*link && (*link)->record_start_time <= event->record_start_time)", *EVENT,
        "a new event goes behind its equals"),
    row("src/engine/recording_event.cpp", "return e->record_end_time <= at || (success && !e->seen);",
        "return e->record_end_time <= at || !e->seen;", *EVENT,
        "a failed download forgets every programme to record"),
    row("src/engine/recording_event.cpp", "((*link)->priority > event->priority ||",
        "((*link)->priority < event->priority ||", *EVENT, "a less important event is recorded first"),
    row("src/engine/multistorage_vote.cpp", "  if (a->free_space != b->free_space) return a->free_space > b->free_space;",
        "  if (a->free_space != b->free_space) return a->free_space < b->free_space;", *VOTE,
        "the engine with less room records"),
    row("src/engine/multistorage_vote.cpp", "  return guid_compare(&a->storage_id, &b->storage_id) < 0;",
        "  return guid_compare(&a->storage_id, &b->storage_id) > 0;", *VOTE, "equal engines are told the other order"),
    row("src/engine/multistorage_vote.cpp", "  if (bound || for_asker) {",
        "  if (for_asker) {", *VOTE,
        "an engine out of the race holds the others back"),
    row("src/engine/multistorage_vote.cpp", "  if (binds && !is(word, multistorage_word::not_recording)) {",
        "  if (binds && false) {", *VOTE,
        "the consent of an engine this one voted for lets both record"),
    row("src/engine/multistorage_vote.cpp", "  if (seconds_left < multistorage_take_up_min_seconds) return multistorage_watch_step::keep;\n",
        "", *VOTE, "a programme is taken up in its last seconds"),
    row("src/engine/multistorage_vote.cpp", "  if (++*failures < multistorage_watch_failures) return multistorage_watch_step::look_again;",
        "  ++*failures;", *VOTE, "one failed poll takes a programme up"),
    row("src/engine/multistorage_vote.cpp", "  return ++*tries >= multistorage_confirm_tries;",
        "  return ++*tries >= 1;", *VOTE, "a recorder whose list is late once is taken up from"),
    row("src/engine/multistorage_vote.cpp", "  if (failures > 0 && seconds_left >= multistorage_take_up_min_seconds && multistorage_offer_above(self, asker, need))",
        "  if (seconds_left >= multistorage_take_up_min_seconds && multistorage_offer_above(self, asker, need))", *VOTE,
        "a watcher holds back an engine taking up though the recorder answers it"),
    row("src/engine/multistorage_vote.cpp", "  return now_ms - answered_ms >= multistorage_fresh_answer_ms;",
        "  return true;", *VOTE, "bindings running out one after another keep a round open"),
    row("src/engine/multistorage_vote.cpp", "  return gave_in || multistorage_offer_above(asker, self, need);",
        "  return multistorage_offer_above(asker, self, need);", *VOTE,
        "an engine that gave in records beside the engine it gave in to"),
    row("src/engine/multistorage_vote.cpp", "    if (!multistorage_peer_binds(peer, now_ms))\n      peer->conceded_until_ms",
        "    if (true)\n      peer->conceded_until_ms", *VOTE, "later questions stretch a binding for ever"),
    row("src/engine/multistorage_vote.cpp", "  if (peer->starting) return multistorage_deadline_step::extend;\n",
        "", *VOTE, "an engine heard starting is recorded beside"),
    row("src/engine/multistorage_vote.cpp", "    if (++r->seen > multistorage_answer_max) {",
        "    if (++r->seen > multistorage_answer_max + 1) {", *VOTE, "an answer one byte too long is read"),
    row("src/engine/multistorage_vote.cpp", "      if (r->depth == item_depth && c == '}' && r->program_matches && r->start_matches) r->found = true;",
        "      if (r->depth == item_depth && c == '}' && r->program_matches) r->found = true;", *VOTE,
        "a liar showing an earlier airing is believed"),
    row("src/engine/multistorage.cpp", "  if (!live.can_share_stream && live.free_streams == 0) return multistorage_word::vote_yours;\n",
        "", *MULTI, "an engine without a free tuner keeps the recording"),
    row("src/engine/scheduler.cpp", "uint64_t used = recording_reserve_sum(space->committed, space->pending);",
        "uint64_t used = space->committed;", *MULTI, "space figures sent to other engines are too high"),
    row("src/engine/lineup.cpp", "    hash_remove_if(&l->channels, 0, [](lineup_channel* c, int) { return !c->seen; }, channel_free);\n",
        "", *LINEUP, "a channel the tuner dropped is still tried"),
    # cloud
    row("src/cloud/event_download.cpp", "  if (refreshing && clock_ms() < cloud->lineup_wait_until) {",
        "  if (refreshing) {", *CLOUD, "a tuner whose lineup never comes stops all recording"),
    row("src/cloud/event_download.cpp", "  if (cloud->cycle != cloud_cycle::discovering) return;  // a sweep some other code started\n",
        "", *CLOUD, "every sweep for a client's discovery posts an event download"),
    row("src/cloud/event_download.cpp", "    finish(cloud, false, cloud_delay_refused_ms);",
        "    finish(cloud, false, cloud_delay_failure_ms);", *CLOUD, "a refused device hammers the service"),
    row("src/cloud/event_download.cpp", "    finish(cloud, true, cloud_delay_success_ms);",
        "    finish(cloud, true, cloud_delay_failure_ms);", *CLOUD, "the service is asked every two minutes"),
    row("src/cloud/event_download.cpp", "static_cast<uint32_t>(delay_ms / 8)", "static_cast<uint32_t>(delay_ms / 2)",
        *CLOUD, "downloads come up to half the period early or late"),
    row("src/cloud/event_download.cpp", "  if (cloud->again) {", "  if (false) {", *CLOUD,
        "a download asked for during one is lost"),
    row("src/cloud/recorded_sync.cpp", "  if (left == 0) return;\n", "  (void)left;\n", *CLOUD,
        "an empty sync is posted after every sync"),
    row("src/cloud/recorded_sync.cpp", "  if (cloud->soon) return;\n", "", *CLOUD,
        "a stream of deletions postpones their sync for ever"),
    row("src/cloud/recorded_sync.cpp", "  if (success && recorded_notes_any_deleted()) cloud_sync_soon(cloud);",
        "  if (recorded_notes_any_deleted()) cloud_sync_soon(cloud);", *CLOUD,
        "a failing service is asked every five seconds"),
    row("src/cloud/recorded_sync.cpp", "    left = recorded_notes_remove_sent();", "    left = recorded_notes_count();",
        *CLOUD, "the notes a sync carried are sent again and again"),
    row("src/cloud/cloud_client.cpp", "  if (!added) return;  // an update plans nothing\n", "", *CLOUD,
        "every change of a note's kind plans a sync"),
    row("src/cloud/cloud_client.cpp", "  if (kind == recorded_kind::recorded) cloud_sync_later(cloud);",
        "  if (kind != recorded_kind::recorded) cloud_sync_later(cloud);", *CLOUD,
        "deletions wait half an hour, recordings are synced at once"),
    row("src/cloud/live_guide.cpp", "if (result == WEBCLIENT_RESULT_SUCCESS && json_reader_is_complete(guide->reader)) {",
        "if (result == WEBCLIENT_RESULT_SUCCESS) {", *CLOUD, "a cut-off guide answer is taken as the programme"),
    # live
    row("src/live/live_channel.cpp", "    if (oldest->expiry > now) {", "    if (oldest->expiry >= now) {", *CHANNEL,
        "live files are kept a second longer"),
    row("src/live/live_channel.cpp", "  while (channel->files && channel->files->next) {", "  while (channel->files) {",
        *CHANNEL, "the file being written is deleted under the viewers"),
    row("src/live/live_channel.cpp", "  if (removed) live_clients_rebase(channel->tv, channel, nullptr, -int64_t(removed));",
        "  (void)removed;", "live_channel_test live_client_test", "live_channel_test\\.|live_client_test\\.",
        "viewers jump ahead when old live files are deleted"),
    row("src/live/live_channel.cpp", "  if (channel->programme_end <= now) {", "  if (channel->programme_end < now) {",
        *CHANNEL, "a live file runs a second past its programme"),
    row("src/live/live_channel.cpp", "  if (channel->guide_time <= now) {", "  if (channel->guide_time < now) {",
        *CHANNEL, "the guide is asked a second late"),
    row("src/live/live_channel.cpp", "  if (worker->record_start_time >= end_time) {", "  if (worker->record_start_time > end_time) {",
        *CHANNEL, "a guide programme that ended as the file began is taken"),
    row("src/live/live_channel.cpp", "  for (const live_channel_file* f = channel->files; f && f->next; f = f->next) edge += f->size;",
        "  for (const live_channel_file* f = channel->files; f && f->next && f->next->next; f = f->next) edge += f->size;",
        "live_client_test live_channel_test", "live_client_test\\.|live_channel_test\\.",
        "a new viewer starts a file behind the live edge"),
    row("src/live/live_channel.cpp", "  if (channel->worker && channel->worker->file) edge += recording_worker_recorded_size(channel->worker);",
        "", "live_client_test live_channel_test", "live_client_test\\.|live_channel_test\\.",
        "a new viewer starts at the beginning of the current file"),
    row("src/live/live_channel.cpp", "  if (live_clients_use(tv, channel)) return;\n", "", "live_channel_test live_client_test",
        "live_channel_test\\.|live_client_test\\.", "a channel is stopped under its viewers"),
    row("src/live/live_channel.cpp", "  if (last && last->end == 0) {\n    last->size = position;",
        "  if (last && last->end == 0) {\n    last->size = position + 188;", *CHANNEL,
        "offsets past a file boundary point at the wrong bytes"),
    row("src/live/live_client.cpp", "    if (client->session_key != session_key) {", "    if (client->session_key == session_key) {",
        *CLIENT, "a returning viewer is thrown to the live edge and a new one resumes an old place"),
    row("src/live/live_client.cpp", "  if (client && client->expiry == live_client_in_use) {", "  if (false) {",
        *CLIENT, "two connections of one viewer share a client"),
    row("src/live/live_client.cpp", "  while (file->next && target - skipped >= file->size) {",
        "  while (file->next && target - skipped > file->size) {", *CLIENT,
        "the first byte of the next file is read past the end of the last"),
    row("src/live/live_client.cpp", "    if (c->channel == channel && c->expiry == live_client_in_use) return;\n", "",
        *CLIENT, "a failed channel is dropped under a viewer"),
    row("src/live/live_client.cpp", "  if (live_channel_writing(channel)) return;\n", "", *CLIENT,
        "a working channel is restarted when another viewer comes"),
    row("src/live/live_client.cpp", "    if (current && !writing) return live_get_failed;", "", *CLIENT,
        "a viewer of a failed channel waits for ever"),
    row("src/live/live_client.cpp", "    if (now >= client->expiry) {", "    if (now > client->expiry + 1000) {", *CLIENT,
        "an idle viewer's tuner is kept longer than promised"),
    row("src/live/live_client.cpp", "  uint64_t rate = size * 8 / uint64_t(duration);", "  uint64_t rate = size / uint64_t(duration);",
        *CLIENT, "players are told a bit rate eight times too low"),
    row("src/live/live_client.cpp", "    if (file && c->current_file == file) c->current_file = nullptr;\n", "", *CLIENT,
        "a viewer keeps reading a deleted file"),
    # web streaming
    row("src/web/play.cpp", "  if (remaining_seconds >= 60) return remaining_seconds * 1000 - 30000;",
        "  if (remaining_seconds >= 60) return remaining_seconds * 1000;", *PLAY,
        "a growing recording's player waits past the end"),
    row("src/web/play.cpp", "  if (remaining_seconds == 1) return 100;", "  if (remaining_seconds == 1) return -1;", *PLAY,
        "the last second of a recording is cut from its viewers"),
    row("src/web/play.cpp", "  plan.growing = elapsed < full;", "  plan.growing = elapsed <= full;", *PLAY,
        "a finished recording is sent as if still growing"),
    row("src/web/play.cpp", "plan.range.last = range_end < length - 1 ? range_end : length - 1;",
        "plan.range.last = range_end;", *PLAY, "a range past the end is promised bytes that never come"),
    row("src/web/play.cpp", "    return plan_of_file(plan, length, range_start, range_end);\n  }\n",
        "    plan.answer = play_answer::partial;\n    plan.first = range_start;\n    plan.count = -1;\n    return plan;\n  }\n",
        *PLAY, "a seeking ffmpeg is held by an answer that follows a recording in progress"),
    row("src/web/play.cpp", "  if (range_start >= length) {", "  if (range_start > length) {", *PLAY,
        "a range starting at the length gets an empty 206"),
    row("src/web/play.cpp", "  if (live_ms > play_ms) {", "  if (live_ms < play_ms) {", LIVE[0] + " play_test",
        LIVE[1] + "|" + PLAY[1], "the wrong stream is closed to make room"),
    row("src/web/play.cpp", "  if (play_ms < play_stall_limit_ms && live_ms < play_stall_limit_ms) return false;",
        "  if (play_ms < play_stall_limit_ms || live_ms < play_stall_limit_ms) return false;",
        LIVE[0] + " play_test", LIVE[1] + "|" + PLAY[1], "a stalled viewer keeps the others out"),
    row("src/web/play.cpp", "return playback_count() + live_count() + hls_live_idle_count() >= identity.playback_streams_max;",
        "return playback_count() + hls_live_idle_count() >= identity.playback_streams_max;",
        LIVE[0] + " play_test", LIVE[1] + "|" + PLAY[1], "live viewers do not count against the limit"),
    row("src/web/live_stream.cpp", "  if (flags & webserver_flag::range_unusable) {", "  if (false) {", *LIVE,
        "a broken Range header is streamed from the live edge"),
    row("src/web/live_stream.cpp", "    } else if (connection->range_end < uint64_t(at)) {",
        "    } else if (false) {", *LIVE, "a range that the live data has passed is answered with a wrapped count"),
    row("src/web/live_stream.cpp", "    if (asked < 0 || uint64_t(asked) != sent) {", "    if (false) {", *LIVE,
        "a live stream ends at the first file boundary"),
    row("src/web/live_stream.cpp", "  if (at == stream->offset && stream_send(stream)) return;",
        "  if (stream_send(stream)) return;", *LIVE, "a viewer whose bytes were deleted gets other bytes silently"),
    row("src/web/live_stream.cpp",
        "  if (stream->client && live_client_at_newest(stream->client) && live_channel_writing(stream->client->channel))",
        "  if (stream->client && live_channel_writing(stream->client->channel))", *LIVE,
        "a viewer behind the edge never gets past the end of an old file"),
    row("src/web/live_stream.cpp", "    if (other->client_key != client_key) continue;", "    if (true) continue;", *LIVE,
        "a viewer who reconnects is refused while the old connection lingers"),
    row("src/web/live_stream.cpp", "    timer_set(&stream->retry_timer, live_stream_retry_ms, [](void* s) {\n",
        "    if (false) timer_set(&stream->retry_timer, live_stream_retry_ms, [](void* s) {\n", *LIVE,
        "a live viewer who comes before the first data waits for ever"),
]

TABLE = REVIEW + PASS


def run(command, cwd, log, timeout):
    env = dict(os.environ)
    env.setdefault("CCACHE_BASEDIR", cwd if not cwd.endswith("/build") else os.path.dirname(cwd))
    with open(log, "ab") as out:
        out.write(("\n$ " + " ".join(command) + "\n").encode())
        out.flush()
        try:
            return subprocess.run(["nice", "-n", "10"] + command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout, env=env).returncode
        except subprocess.TimeoutExpired:
            out.write(b"\n(timed out)\n")
            return -1


def sync_tree(repo, rev, scratch):
    """Bring the scratch copy to `rev` of `repo`, rewriting only the files
    that differ, so the build there stays incremental."""
    with tempfile.TemporaryDirectory(prefix="qv-mutants-export-") as export:
        archive = subprocess.run(["git", "-C", repo, "archive", rev], check=True, stdout=subprocess.PIPE).stdout
        subprocess.run(["tar", "-x", "-C", export], input=archive, check=True)
        changed = 0
        for folder, _, files in os.walk(export):
            for name in files:
                source = os.path.join(folder, name)
                target = os.path.join(scratch, os.path.relpath(source, export))
                with open(source, "rb") as f:
                    data = f.read()
                try:
                    with open(target, "rb") as f:
                        if f.read() == data:
                            continue
                except FileNotFoundError:
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(source, target)  # a new mtime: the build must see the change
                changed += 1
    return changed


def configure(scratch, build, log):
    if os.path.exists(os.path.join(build, "build.ninja")):
        return True
    env_launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    command = ["cmake", "-S", scratch, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
               "-DQV_WERROR=ON"] + (env_launcher if shutil.which("ccache") else [])
    return run(command, scratch, log, 600) == 0


def build_and_test(build, targets, tests, log, jobs):
    if run(["ninja", "-C", build, "-j", str(jobs)] + targets, build, log, 1800) != 0:
        return "build failed"
    code = run(["ctest", "--test-dir", build, "-R", tests, "--no-tests=error", "-j", str(jobs),
                "--timeout", "300"], build, log, 3600)
    return "passed" if code == 0 else "failed"


def folder_of(r):
    parts = r.file.split("/")
    return "/".join(parts[:2]) if parts[0] == "src" else parts[0]


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", "--keyword", action="append", default=[],
                        help="only rows whose file, text or harm holds this (repeatable: any)")
    parser.add_argument("-t", "--target", action="append", default=[],
                        help="only rows that build this test target (repeatable: any)")
    parser.add_argument("--rows", help="only these rows of the whole table, by number: 3,7,12")
    parser.add_argument("--scratch", default=os.path.join(tempfile.gettempdir(), "qv-mutants"),
                        help="the scratch copy, kept between runs (default %(default)s)")
    parser.add_argument("--rev", default="HEAD", help="the commit to copy (default HEAD)")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--baseline", action="store_true", help="run the chosen rows' tests unchanged first")
    parser.add_argument("--list", action="store_true", help="print the table and stop")
    args = parser.parse_args()
    # Stopped by a signal, the row's file is still restored (and its build or
    # test run killed) on the way out.
    def stop(number, frame):
        raise SystemExit(f"stopped by signal {number}")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    chosen = {int(n) for n in args.rows.split(",")} if args.rows else None
    # Rows keep their number in the whole table, whatever is chosen.
    rows = [(i, r) for i, r in enumerate(TABLE) if chosen is None or i in chosen]
    rows = [(i, r) for i, r in rows if not args.keyword or any(k in r.file or k in r.text or k in r.harm
                                                                for k in args.keyword)]
    rows = [(i, r) for i, r in rows if not args.target or any(t in r.targets for t in args.target)]
    if args.list:
        for i, r in rows:
            print(f"{i:3} {r.file}: {r.text.strip()[:70]!r} -> {r.replacement.strip()[:40]!r} [{r.tests}]")
        return 0

    scratch = os.path.abspath(args.scratch)
    tree = os.path.join(scratch, "tree")
    build = os.path.join(tree, "build")
    log = os.path.join(scratch, "mutants.log")
    os.makedirs(tree, exist_ok=True)
    open(log, "w").close()
    print(f"scratch {tree}: {sync_tree(here, args.rev, tree)} files brought to {args.rev}; log {log}", flush=True)
    if not configure(tree, build, log):
        print("configure failed; see the log")
        return 2

    if args.baseline:
        targets = sorted({t for _, r in rows for t in r.targets})
        tests = "|".join(sorted({r.tests for _, r in rows}))
        outcome = build_and_test(build, targets, tests, log, args.jobs)
        print(f"baseline: {outcome}", flush=True)
        if outcome != "passed":
            return 2

    results = []
    for i, r in rows:
        path = os.path.join(tree, r.file)
        with open(path) as f:
            original = f.read()
        count = original.count(r.text)
        if count != 1:
            outcome = "text missing" if count == 0 else f"text found {count} times"
        else:
            started = time.monotonic()
            try:
                with open(path, "w") as f:
                    f.write(original.replace(r.text, r.replacement))
                with open(log, "a") as out:
                    out.write(f"\n==== row {i}: {r.file}: {r.harm}\n")
                tested = build_and_test(build, r.targets, r.tests, log, args.jobs)
            finally:
                with open(path, "w") as f:
                    f.write(original)
            outcome = {"failed": "caught", "passed": "SURVIVED", "build failed": "build failed"}[tested]
            outcome += f" ({time.monotonic() - started:.0f}s)"
        results.append((r, outcome))
        print(f"{i:3} {outcome:16} {r.file}: {r.harm}", flush=True)

    print("\nper folder: put in, caught")
    folders = collections.OrderedDict()
    for r, outcome in results:
        put, caught = folders.get(folder_of(r), (0, 0))
        folders[folder_of(r)] = (put + 1, caught + outcome.startswith("caught"))
    for folder, (put, caught) in folders.items():
        print(f"  {folder:14} {put:3} {caught:3}")
    survivors = [r for r, outcome in results if not outcome.startswith("caught")]
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
