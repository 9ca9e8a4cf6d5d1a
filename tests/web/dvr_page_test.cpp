/*
 * Tests the HTML tables of the DVR page, each written by a dvr_write_* function from a dvr_view
 * that points into the scheduler, tuner streams, lineups, discovery and live TV state at a fixed
 * now. The state struct links objects by hand into the lists those writers walk. Each test takes a
 * view of that state and searches the written HTML for whole rows. Other tests cover guide number
 * ordering, the SSI codes that map to the writers, the empty case with null lists, dvr_busy, and
 * how the upcoming list drops ended events and cuts a long schedule.
 */
#include "web/dvr_page.h"
#include "web/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/identity.h"
#include "core/key.h"
#include "core/memory.h"
#include "engine/discover_client.h"
#include "engine/discover_device.h"
#include "engine/lineup.h"
#include "engine/recording_event.h"
#include "engine/recording_worker.h"
#include "engine/scheduler.h"
#include "engine/tuner_stream.h"
#include "live/live_channel.h"
#include "live/live_client.h"
#include "live/live_tv.h"
#include "../support/buffer_text.h"

namespace {

using test_support::buffer_text;
using test_support::owned_buffer;

constexpr int64_t now = 1765591200;  // 2025-12-13 02:00:00 UTC

// A small engine state built by hand: two tuners (one streaming), a schedule
// of three events, a worker recording, one that failed with a reason and one
// the admission refused, another engine and one live channel with a viewer.
struct state {
  scheduler schedule{};
  tuner_streams streams{};
  lineup_list lineups{};
  discover_client discovery{};
  live_tv tv{};
  recording_event events[3]{};
  recording_worker recording{}, failed{}, refused{}, live_worker{};
  tuner_stream stream{};
  lineup tuner_lineups[2]{};
  discover_device devices[3]{};
  discover_address addresses[3]{};
  live_channel channel{};
  live_client viewers[2]{};

  state() {
    const char* names[] = {"News [20251213-0150]", "Far <Away> [20251213-0155]", "Film [20251213-0230]"};
    const char* channels[] = {"2.1", "9.1", "5.1"};
    // The starts are 10 and 5 minutes before now and 30 minutes after, and each event records for
    // 1200 s. The first two are therefore under way at now, and Film shows as "in 30m00s".
    int64_t starts[] = {now - 600, now - 300, now + 1800};
    for (int i = 0; i < 3; i++) {
      recording_event& e = events[i];
      e.name = const_cast<char*>(names[i]);
      e.channel_number = channels[i];
      e.channel_key = uint64_t(i + 1);
      e.programme_key = uint64_t(i + 11);
      e.start_time = e.record_start_time = starts[i];
      e.record_end_time = starts[i] + 1200;
      if (i < 2) e.next = &events[i + 1];
    }
    schedule.events = &events[0];

    // The recording and live tables show this device_id in hex as the tuner, 1A2B3C4D.
    stream.device_id = 0x1A2B3C4D;
    streams.first = &stream;
    recording.name = events[0].name;
    recording.state = worker_state::data;
    recording.stream = &stream;
    recording.channel_key = 1;
    recording.programme_key = 11;
    recording.start_time = events[0].start_time;
    // Ending 600 s after now gives the "in 10m00s" of the recordings table.
    recording.record_end_time = now + 600;
    // The live worker's 7.1 comes only from its metadata dictionary. The destructor clears the
    // three dictionaries that are set here.
    dict_set_string(&recording.metadata, "ChannelNumber", "2.1");
    failed.name = events[1].name;
    failed.state = worker_state::failed;
    failed.reason = const_cast<char*>("801 Unknown Channel");
    failed.channel_key = 2;
    failed.programme_key = 12;
    failed.start_time = events[1].start_time;
    dict_set_string(&failed.metadata, "ChannelNumber", "9.1");
    // refused has no reason, metadata or stream. The failures table writes the not-admitted text
    // for it and leaves its channel cell empty.
    refused.name = const_cast<char*>("Late Show");
    refused.state = worker_state::failed;
    recording.next = &failed;
    failed.next = &refused;
    schedule.workers = &recording;

    const char* urls[] = {"http://10.0.0.3:5000", "http://10.0.0.4:5000", "http://10.0.0.9:5004"};
    // The third device has device_id 0 and gets a storage ID below, so it appears in the engines
    // table. Only the first two have lineups and appear as tuners.
    uint32_t ids[] = {0x1A2B3C4D, 0x1A2B3C4E, 0};
    for (int i = 0; i < 3; i++) {
      addresses[i].base_url = const_cast<char*>(urls[i]);
      devices[i].addresses = &addresses[i];
      devices[i].device_id = ids[i];
      if (i < 2) devices[i].next = &devices[i + 1];
    }
    guid_parse(&devices[2].storage_id, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    discovery.devices = &devices[0];
    for (int i = 0; i < 2; i++) {
      tuner_lineups[i].device_id = ids[i];
      // The tuners table shows these counts, 4 and 5. Only count is set and the hash stays
      // untouched. The 1 and 0 that follow them in the table match the single stream being on
      // 1A2B3C4D.
      tuner_lineups[i].channels.count = size_t(4 + i);
    }
    tuner_lineups[0].next = &tuner_lineups[1];
    lineups.first = &tuner_lineups[0];

    live_worker.stream = &stream;
    dict_set_string(&live_worker.metadata, "ChannelNumber", "7.1");
    channel.worker = &live_worker;
    tv.channels = &channel;
    viewers[0].channel = &channel;
    // Of the two viewers only the in-use one is counted, so the live row shows 1.
    viewers[0].expiry = live_client_in_use;
    viewers[1].channel = &channel;
    viewers[1].expiry = 5000;  // idle: kept for a while, not watching
    viewers[0].next = &viewers[1];
    tv.clients = &viewers[0];
  }
  ~state() {
    dict_clear(&recording.metadata);
    dict_clear(&failed.metadata);
    dict_clear(&live_worker.metadata);
  }
  // The view holds pointers into this state, so changes to s show up in later writes without
  // taking a new view, and the view must not outlive s.
  dvr_view view() { return dvr_view{&schedule, &streams, &lineups, &discovery, &tv, now}; }
};

// Runs one writer into a buffer owned by owned_buffer and fails the test if the writer returns
// false.
std::string write(bool (*writer)(buffer*, const dvr_view*), const dvr_view& view) {
  owned_buffer out;
  EXPECT_TRUE(writer(out.b, &view));
  return buffer_text(out.b);
}

bool has(const std::string& html, const std::string& piece) { return html.find(piece) != std::string::npos; }

TEST(dvr_page, every_block_lists_what_the_engine_holds) {
  state s;
  dvr_view view = s.view();
  struct {
    bool (*writer)(buffer*, const dvr_view*);
    const char* id;
    std::vector<std::string> rows;
  } cases[] = {
      {dvr_write_upcoming, "upcoming",
       {"<td>2.1</td><td>News [20251213-0150]</td><td>recording (0MB)</td>",
        "<td>9.1</td><td>Far &lt;Away&gt; [20251213-0155]</td><td>failed: 801 Unknown Channel</td>",
        "<time datetime=\"2025-12-13T02:30:00Z\">2025-12-13 02:30</time></td><td>5.1</td><td>Film [20251213-0230]</td>"
        "<td>in 30m00s</td>"}},
      {dvr_write_recordings, "recording",
       {"<tr><td>News [20251213-0150]</td><td>2.1</td><td class=\"tuner\">1A2B3C4D</td><td class=\"size\">0 MB</td>"
        "<td>in 10m00s</td></tr>"}},
      {dvr_write_failures, "failed",
       {"<td>Far &lt;Away&gt; [20251213-0155]</td><td>9.1</td><td class=\"reason\">801 Unknown Channel</td>",
        "<td>Late Show</td><td></td><td class=\"reason\">not admitted: no free tuner stream or not enough disk space"}},
      {dvr_write_tuners, "tuners",
       {"<tr><td class=\"tuner\">1A2B3C4D</td><td>http://10.0.0.3:5000</td><td>4</td><td>1</td></tr>",
        "<tr><td class=\"tuner\">1A2B3C4E</td><td>http://10.0.0.4:5000</td><td>5</td><td>0</td></tr>"}},
      {dvr_write_engines, "engines",
       {"<tr><td>0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9</td><td>http://10.0.0.9:5004</td></tr>"}},
      {dvr_write_live, "live",
       {"<tr><td>7.1</td><td class=\"tuner\">1A2B3C4D</td><td class=\"viewers\">1</td></tr>"}},
  };
  for (const auto& c : cases) {
    std::string html = write(c.writer, view);
    // Each block is found by its id attribute. The absent class="none" shows that no list here was
    // written as empty.
    EXPECT_TRUE(has(html, std::string("id=\"") + c.id + "\"")) << c.id << "\n" << html;
    EXPECT_FALSE(has(html, "class=\"none\"")) << c.id << "\n" << html;
    for (const auto& row : c.rows) EXPECT_TRUE(has(html, row)) << c.id << ": " << row << "\n" << html;
  }
  // A recording in progress says what its outcome will say already.
  struct {
    uint32_t flags;
    const char* note;
  } notes[] = {
      {worker_flag_late_start, "News [20251213-0150] <span class=\"note\">(begun late)</span></td>"},
      {worker_flag_unconfirmed, "News [20251213-0150] <span class=\"note\">(another engine could not be asked)</span></td>"},
      {worker_flag_interrupted, "<td>News [20251213-0150]</td>"},
  };
  // Each flag is set alone on the recording worker. worker_flag_interrupted adds no note, so the
  // name cell closes right after the name.
  for (const auto& n : notes) {
    s.recording.flags = n.flags;
    EXPECT_TRUE(has(write(dvr_write_recordings, view), n.note)) << n.note;
  }
  // The flags are cleared so later writes see the plain recording again.
  s.recording.flags = 0;
  // The engine's own answer to discovery is not another engine.
  identity.storage_id = s.devices[2].storage_id;
  EXPECT_TRUE(has(write(dvr_write_engines, view), "class=\"none\""));
  identity.storage_id = guid{};
}

TEST(dvr_page, channels_of_all_lineups_once_in_guide_number_order_with_their_tuners) {
  state s;
  // The channel gets its guide number text and is stored under the key of that text. ASSERT_NE
  // inside the lambda returns only from the lambda.
  auto add = [&](lineup* l, const char* number) {
    auto* c = static_cast<lineup_channel*>(tracked_alloc(sizeof(lineup_channel) + 1, pkg::dvr, 4));
    ASSERT_NE(c, nullptr);
    snprintf(c->guide_number, sizeof c->guide_number, "%s", number);
    hash_replace(&l->channels, c, key_of_text(number));
  };
  // The hashes are initialised before add stores into them, and they are cleared and freed at the
  // end of the test.
  for (lineup& l : s.tuner_lineups) ASSERT_TRUE(hash_init(&l.channels, 8));
  for (const char* number : {"10.1", "2.1", "9.10", "9.2", "A<B>"}) add(&s.tuner_lineups[0], number);
  for (const char* number : {"2.1", "9.2"}) add(&s.tuner_lineups[1], number);
  dvr_view view = s.view();
  std::string html = write(dvr_write_channels, view);
  std::string rows;
  // For each row this collects the first cell and the first character of the second cell as
  // "number/tuners"; the tuner counts here are single digits.
  for (size_t at = html.find("<tr><td>"); at != std::string::npos; at = html.find("<tr><td>", at + 1))
    rows += html.substr(at + 8, html.find("</td>", at) - at - 8) + "/" +
            html.substr(html.find("<td>", at + 8) + 4, 1) + " ";
  // 2.1 and 9.2 are on both lineups and are listed once with 2. A<B> comes first and is escaped.
  // 9.2 comes before 9.10 and 2.1 before 10.1.
  EXPECT_EQ(rows, "A&lt;B&gt;/1 2.1/2 9.2/2 9.10/1 10.1/1 ") << html;
  EXPECT_TRUE(has(html, "<button type=\"button\" class=\"watch\" data-channel=\"9.10\">Watch</button>"));
  // The channels were allocated by this test, so the clear callback frees each one before the hash
  // itself is freed.
  for (lineup& l : s.tuner_lineups) {
    hash_clear(&l.channels, [](lineup_channel* c) { tracked_free(c); });
    hash_free(&l.channels);
  }
}

// Each pair is checked both ways, so reversing the arguments must negate the result. 5 sorts
// before 5.1, 7.1 after 7.01, and the empty number before 1.1.
TEST(dvr_page, guide_number_order) {
  struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"2.1", "10.1", -1}, {"9.2", "9.10", -1}, {"5", "5.1", -1}, {"5.1", "5.1", 0}, {"7.1", "7.01", 1},
               {"", "1.1", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(dvr_guide_number_compare(c.a, c.b), c.order) << c.a << " " << c.b;
    EXPECT_EQ(dvr_guide_number_compare(c.b, c.a), -c.order) << c.b << " " << c.a;
  }
}

// handlers[code - 21] maps code 21 to the first handler, so the eight SSI codes must hold the DVR
// handlers in exactly this order.
TEST(dvr_page, codes_21_to_28_are_the_dvr_tables) {
  const ssi_handler handlers[] = {ssi_dvr_upcoming, ssi_dvr_recordings, ssi_dvr_failures, ssi_dvr_tuners,
                                  ssi_dvr_engines,  ssi_dvr_live,       ssi_dvr_refresh,  ssi_dvr_channels};
  for (uint32_t code = 21; code <= 28; code++) EXPECT_EQ(ssi_variable_table[code], handlers[code - 21]) << code;
}

// A scheduler with no events and null streams, lineups, discovery and live TV. Every writer must
// handle the nulls and write its none row, and dvr_busy is false.
TEST(dvr_page, empty_lists_say_so_and_an_idle_engine_is_not_busy) {
  scheduler schedule{};
  dvr_view view{&schedule, nullptr, nullptr, nullptr, nullptr, now};
  for (auto writer : {dvr_write_upcoming, dvr_write_recordings, dvr_write_failures, dvr_write_tuners,
                      dvr_write_engines, dvr_write_live, dvr_write_channels})
    EXPECT_TRUE(has(write(writer, view), "<tr class=\"none\">"));
  EXPECT_FALSE(dvr_busy(&view));
}

// Failing the recording worker still leaves dvr_busy true through the live channel. Removing the
// channel list makes it false even though tv.clients still holds the viewers.
TEST(dvr_page, busy_while_a_recording_runs_or_a_channel_is_watched) {
  state s;
  dvr_view view = s.view();
  EXPECT_TRUE(dvr_busy(&view));
  s.recording.state = worker_state::failed;
  EXPECT_TRUE(dvr_busy(&view)) << "the live channel is still watched";
  s.tv.channels = nullptr;
  EXPECT_FALSE(dvr_busy(&view));
}

// The events are a minute long, each starting a minute after the last, the first two minutes
// before now. Show 0 ran from now-120 to now-60 and Show 1 ends exactly at now, so both are left
// out. Show 2 starts at now and shows as due. Show 3 is one minute ahead.
TEST(dvr_page, ended_events_are_left_out_and_a_long_schedule_is_cut) {
  scheduler schedule{};
  std::vector<recording_event> events(dvr_upcoming_shown + 3);
  std::vector<std::string> names(events.size());
  for (size_t i = 0; i < events.size(); i++) {
    names[i] = "Show " + std::to_string(i);
    events[i].name = names[i].data();
    events[i].channel_number = "2.1";
    events[i].record_start_time = now + int64_t(i) * 60 - 120;
    events[i].record_end_time = events[i].record_start_time + 60;
    if (i + 1 < events.size()) events[i].next = &events[i + 1];
  }
  schedule.events = &events[0];
  dvr_view view{&schedule, nullptr, nullptr, nullptr, nullptr, now};
  std::string html = write(dvr_write_upcoming, view);
  EXPECT_FALSE(has(html, "<td>Show 0</td>")) << "ended a minute ago";
  EXPECT_FALSE(has(html, "<td>Show 1</td>")) << "ends now";
  EXPECT_TRUE(has(html, "<td>Show 2</td><td>due</td>"));
  EXPECT_TRUE(has(html, "<td>Show 3</td><td>in 1m00s</td>"));
  // With Show 0 and Show 1 dropped, dvr_upcoming_shown + 1 events remain. Shows 2 to
  // dvr_upcoming_shown + 1 are listed, and the one left over becomes "and 1 more".
  EXPECT_TRUE(has(html, "<td>Show " + std::to_string(dvr_upcoming_shown + 1) + "</td>"));
  EXPECT_FALSE(has(html, "<td>Show " + std::to_string(dvr_upcoming_shown + 2) + "</td>"));
  EXPECT_TRUE(has(html, "and 1 more"));
}

}  // namespace
