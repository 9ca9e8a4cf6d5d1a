#include "live/live_client.h"

#include "live_fixture.h"
#include "../support/fifo_watch.h"

namespace {

using namespace live_test;

class live_client_test : public live_fixture {
protected:
  void TearDown() override {
    file_close(handle);
    live_fixture::TearDown();
  }

  int64_t get(live_client* client, int64_t offset) {
    int64_t at = 0;
    locked([&] { at = live_client_get_file(client, offset, &handle, &bit_rate); });
    return at;
  }

  open_file* handle = nullptr;
  uint32_t bit_rate = 0;
};

TEST_F(live_client_test, a_key_in_use_is_refused_and_an_idle_one_taken_up_again) {
  live_client* client = take(7, 0);
  ASSERT_NE(client, nullptr);
  log_watch log;
  EXPECT_EQ(take(7, 0), nullptr);
  std::vector<std::string> lines = log.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "live_client_find_create: attempted reuse of inuse live_client 0x0000000000000007");
  EXPECT_EQ(client->expiry, live_client_in_use) << "the refusal leaves the first one alone";

  release(client);
  EXPECT_NE(client->expiry, live_client_in_use);
  EXPECT_EQ(take(7, 0), client);
  EXPECT_EQ(client->expiry, live_client_in_use);
  EXPECT_EQ(list_count(tv.clients), 1u);
}

TEST_F(live_client_test, a_viewer_back_within_the_keep_resumes_with_its_session_or_starts_at_the_edge) {
  live_client* client = take(7, 111);
  ASSERT_NE(client, nullptr);
  live_channel* channel = client->channel;
  ASSERT_NO_FATAL_FAILURE(make_chain(channel, {1000, 2000, 500}));
  client->base = 1200;  // where this viewer's offset 0 lies

  struct row {
    const char* what;
    uint64_t session;
    int64_t base;
  } rows[] = {
      {"the same session keeps its place", 111, 1200},
      {"a new session starts at the live edge", 222, 3000},
      {"that session again keeps the new place", 222, 3000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    release(client);
    live_client* back = take(7, r.session);
    ASSERT_EQ(back, client);
    EXPECT_EQ(back->channel, channel);
    EXPECT_EQ(back->session_key, r.session);
    EXPECT_EQ(back->base, r.base);
  }
  EXPECT_EQ(streams.attached.size(), 1u) << "one worker throughout";

  // Another channel: the old one goes with its worker, the new one starts.
  release(client);
  live_client* moved = take(7, 222, "7.1");
  ASSERT_EQ(moved, client);
  // by key, not by address: the new channel may well get the old one's block
  EXPECT_EQ(moved->channel->channel_key, key_of_text("7.1"));
  EXPECT_EQ(list_count(tv.channels), 1u);
  EXPECT_EQ(streams.attached.size(), 2u);
  EXPECT_EQ(streams.detached.size(), 1u);
}

// An idle client goes (and its channel with it) once its keep has passed;
// one whose keep runs on stays, and the expiry timer waits for it.
TEST_F(live_client_test, an_idle_client_goes_when_its_keep_has_passed) {
  live_client* gone = take(7, 0);
  live_client* kept = take(8, 0, "7.1");
  ASSERT_NE(gone, nullptr);
  ASSERT_NE(kept, nullptr);
  release(gone);
  release(kept);
  locked([&] {
    gone->expiry = clock_ms();
    kept->expiry = clock_ms() + 5000;
    live_client_expire(&tv);
  });
  ASSERT_EQ(list_count(tv.clients), 1u);
  EXPECT_EQ(tv.clients, kept);
  ASSERT_EQ(list_count(tv.channels), 1u) << "the channel of the client that went is gone";
  EXPECT_EQ(tv.channels, kept->channel);
  ASSERT_TRUE(timer_is_set(&tv.expiry_timer));
  EXPECT_LE(tv.expiry_timer.deadline, kept->expiry + 1000) << "armed for the rest of its keep";
  EXPECT_GE(tv.expiry_timer.deadline + 1000, kept->expiry);
}

TEST_F(live_client_test, offsets_map_across_the_files_of_the_chain) {
  live_client* client = take(7, 0);
  ASSERT_NE(client, nullptr);
  ASSERT_NO_FATAL_FAILURE(make_chain(client->channel, {1000, 2000, 500}));
  client->base = 0;

  struct row {
    int64_t offset;
    int64_t at;  // what get_file answers
    char byte;   // the byte the handle stands at (0: end of data)
  } rows[] = {
      {0, 0, 'A'},       {999, 999, 'A'},    {1000, 1000, 'B'}, {2999, 2999, 'B'},
      {3000, 3000, 'C'}, {3499, 3499, 'C'},  {3500, 3500, 0},   {9000, 3500, 0},
      {-1, 3500, 0},     {1500, 1500, 'B'},  {0, 0, 'A'},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.offset);
    EXPECT_EQ(get(client, r.offset), r.at);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(byte_at(handle), r.byte);
  }
  EXPECT_TRUE(live_client_at_newest(client) == false) << "the last row reads the oldest file";
  EXPECT_EQ(get(client, 3100), 3100);
  EXPECT_TRUE(live_client_at_newest(client));
}

TEST_F(live_client_test, offsets_before_the_oldest_file_kept_are_served_from_its_start) {
  live_client* client = take(7, 0);
  ASSERT_NE(client, nullptr);
  live_channel* channel = client->channel;
  ASSERT_NO_FATAL_FAILURE(make_chain(channel, {1000, 2000, 500}));
  client->base = 0;
  ASSERT_EQ(get(client, 500), 500);  // reading the file that goes next

  channel->files->expiry = fake_now;
  locked([&] { live_timer_run(&tv); });
  ASSERT_EQ(client->base, -1000);
  EXPECT_EQ(client->current_file, nullptr) << "the deleted file is nobody's current file";

  struct row {
    int64_t offset;
    int64_t at;
    char byte;
  } rows[] = {
      {0, 1000, 'B'},     // was in the deleted file: the oldest kept, from its start
      {999, 1000, 'B'},
      {1000, 1000, 'B'},  // the same bytes as before the deletion
      {1500, 1500, 'B'},
      {3000, 3000, 'C'},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.offset);
    EXPECT_EQ(get(client, r.offset), r.at);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(byte_at(handle), r.byte);
  }
}

TEST_F(live_client_test, the_current_file_not_yet_written_is_not_ready_and_a_failed_channel_fails) {
  live_client* client = take(7, 0);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(get(client, 0), live_get_not_ready);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(live_client_error_text(client), nullptr);

  locked([&] { recording_worker_fail(client->channel->worker, worker_reason_unknown_channel); });
  EXPECT_EQ(get(client, 0), live_get_failed);
  EXPECT_EQ(live_client_error_text(client), std::string("801 Unknown Channel"));

  // Bytes already in the buffer are still served, but nothing waits past them.
  ASSERT_NO_FATAL_FAILURE(make_chain(client->channel, {1000, 500}));
  EXPECT_EQ(get(client, 1200), 1200);
  EXPECT_EQ(get(client, 1500), live_get_failed);
}

TEST_F(live_client_test, a_fifo_in_place_of_a_live_file_is_refused) {
  live_client* client = take(7, 0);
  ASSERT_NE(client, nullptr);
  ASSERT_NO_FATAL_FAILURE(make_chain(client->channel, {1000, 500}));
  client->base = 0;
  std::string first = client->channel->files->path;
  ASSERT_EQ(unlink(first.c_str()), 0);
  test_support::fifo_watch fifo(first);
  ASSERT_TRUE(fifo.ok());
  log_watch log;
  EXPECT_EQ(get(client, 0), live_get_failed);
  EXPECT_FALSE(fifo.opened());
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(count_of(log.take(), "refusing " + first + ": not a regular file"), 1u);
  EXPECT_EQ(get(client, 1200), 1200) << "the next file still serves";
}

// A moved file's size is where its writer had queued up to; until those bytes
// are on disk, a reader at the end on disk waits (the caller retries after a
// pause) instead of being told of an end that sends nothing.
TEST_F(live_client_test, a_reader_at_a_moved_files_end_on_disk_waits_for_the_writer) {
  live_client* client = take(7, 0);
  ASSERT_NE(client, nullptr);
  ASSERT_NO_FATAL_FAILURE(make_chain(client->channel, {600, 500}));
  client->base = 0;
  live_channel_file* moved = client->channel->files;
  moved->size = 1000;  // 400 bytes still with the writer

  struct row {
    int64_t offset;
    int64_t at;
    char byte;
  } rows[] = {
      {0, 0, 'A'},
      {599, 599, 'A'},
      {600, live_get_not_ready, 0},  // the end on disk, before the writer's
      {999, live_get_not_ready, 0},
      {1000, 1000, 'B'},             // the next file
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.offset);
    EXPECT_EQ(get(client, r.offset), r.at);
    if (r.at >= 0) {
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(byte_at(handle), r.byte);
    }
  }
  // The writer's bytes land: the reader goes on from where it waited.
  FILE* f = fopen(moved->path, "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(std::string(400, 'a').data(), 1, 400, f), 400u);
  fclose(f);
  EXPECT_EQ(get(client, 600), 600);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(byte_at(handle), 'a');
}

TEST_F(live_client_test, a_failed_channel_nobody_uses_is_started_afresh_for_the_next_try) {
  live_client* a = take(7, 0);
  live_client* b = take(8, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  live_channel* failed = a->channel;
  locked([&] { recording_worker_fail(failed->worker, worker_reason_unknown_channel); });

  // b still uses it: a, back again, gets the same failure.
  release(a);
  ASSERT_EQ(take(7, 0), a);
  EXPECT_EQ(a->channel, failed);
  EXPECT_EQ(live_client_error_text(a), std::string("801 Unknown Channel"));
  EXPECT_EQ(streams.attached.size(), 1u);

  // Both idle: the next try makes a new channel with a new worker and stream.
  release(a);
  release(b);
  ASSERT_EQ(take(7, 0), a);
  EXPECT_EQ(list_count(tv.channels), 1u);
  EXPECT_NE(a->channel, nullptr);
  EXPECT_EQ(streams.attached.size(), 2u);
  EXPECT_EQ(live_client_error_text(a), nullptr);
  EXPECT_EQ(b->channel, nullptr) << "the idle client lost the failed channel";
  EXPECT_EQ(get(a, 0), live_get_not_ready);
}

TEST_F(live_client_test, records_that_are_not_live_blocks_are_refused) {
  live_client* client = take(7, 0);
  ASSERT_NE(client, nullptr);
  ASSERT_NO_FATAL_FAILURE(make_chain(client->channel, {1000, 500}));
  live_channel_file* second = client->channel->files->next;
  // A record in memory that is no tracked block (zeros where a header would be).
  alignas(16) static char raw[1024] = {};
  auto* bogus = reinterpret_cast<live_channel_file*>(raw + 512);
  *bogus = *second;
  client->channel->files->next = bogus;
  log_watch log;
  EXPECT_EQ(get(client, 1200), live_get_failed);
  std::vector<std::string> lines = log.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("live_client_get_file: head next_file ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" invalid"), std::string::npos);
  client->channel->files->next = second;
  EXPECT_EQ(get(client, 1200), 1200);
}

TEST_F(live_client_test, the_bit_rate_is_counted_over_the_files_duration) {
  live_client* client = take(7, 0);
  ASSERT_NE(client, nullptr);
  ASSERT_NO_FATAL_FAILURE(make_chain(client->channel, {1000, 500}));
  live_channel_file* first = client->channel->files;
  first->start = fake_now - 100;
  first->end = fake_now - 90;
  EXPECT_EQ(get(client, 0), 0);
  EXPECT_EQ(bit_rate, 800u);  // 1000 bytes in 10 s
  live_channel_file* last = first->next;
  last->start = fake_now;
  EXPECT_EQ(get(client, 1000), 1000);
  EXPECT_EQ(bit_rate, 0u) << "no duration yet";
}

} // namespace
