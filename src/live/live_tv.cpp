/*
 * Holds the one live_tv record of the daemon, clears it at start-up, tears down every client and
 * channel for tests, and applies the LiveGuideDelay setting.
 */
#include "live/live_tv.h"

#include "core/config.h"
#include "core/list.h"
#include "core/memory.h"
#include "live/live_channel.h"
#include "live/live_client.h"

live_tv* live_main() {
  static live_tv tv{};
  return &tv;
}

void live_tv_init(live_tv* tv, cloud_client* cloud) {
  *tv = live_tv{};
  timer_init(&tv->live_timer);
  timer_init(&tv->expiry_timer);
  tv->cloud = cloud;
}

void live_tv_clear(live_tv* tv) {
  timer_cancel(&tv->live_timer);
  timer_cancel(&tv->expiry_timer);
  // Each client leaves the list before its channel is released, because a channel is kept while
  // any listed client still refers to it.
  while (live_client* client = list_pop_front(&tv->clients)) {
    live_channel* channel = client->channel;
    tracked_free(client);
    if (channel) live_channel_release(channel);
  }
  // Channels no client took (none are expected) go as well.
  while (tv->channels) live_channel_release(tv->channels);
  timer_cancel(&tv->live_timer);
}

void live_tv_configure(live_tv* tv) {
  uint32_t delay = config_get_uint("LiveGuideDelay", 86400, 0);
  // Zero, which is also the default, keeps the random spreads; LiveGuideDelay 30 sets spreads of
  // 1, so the random part is below 1 and guide data is asked for 30 s after each start, move or
  // try.
  if (delay == 0) return;
  tv->settings.guide_delay_s = delay;
  tv->settings.guide_spread_first_s = 1;
  tv->settings.guide_spread_next_s = 1;
}
