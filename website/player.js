/* The pages' player: HLS from the engine, played by hls.js (packed into the
   engine's website from npm) through the browser's Media Source Extensions,
   or by the browser itself where it has no Media Source Extensions but plays
   HLS on its own (Safari on older iPhones).

   A recording plays its HLS playlist (its HLSURL): segments of about 6 s cut
   at key frames, each a byte range of its play URL, so the video shows the
   recording's whole length and seeks anywhere in it; a recording still being
   recorded is a playlist that grows. A channel plays /auto/v<channel>.m3u8,
   a sliding window over the engine's live buffer, from its live edge.

   A page holds at most one player per box: start() gives back a handle at
   once, before the player script has loaded, so a second click can destroy
   the first player even while it is still being made. */
(function () {
  "use strict";

  var HLS_TYPE = "application/vnd.apple.mpegurl";
  var script = null;

  function load() {
    if (!script) {
      script = new Promise(function (resolve, reject) {
        var tag = document.createElement("script");
        tag.src = "/hls.js";
        tag.onload = function () { window.Hls ? resolve(window.Hls) : reject(new Error("no player")); };
        tag.onerror = function () {
          script = null; /* the next click tries again */
          reject(new Error("the player could not be loaded"));
        };
        document.head.appendChild(tag);
      });
    }
    return script;
  }

  /* hls.js where the browser has Media Source Extensions; the browser's own
     HLS only where it has none, so the page's behaviour (errors, start
     position) is the same wherever it can be. (Chromium answers "maybe" for
     HLS too, and Safari has both.) */
  function hasMediaSource() {
    return !!(window.MediaSource || window.ManagedMediaSource);
  }

  function playsHlsItself(video) {
    return !!video.canPlayType(HLS_TYPE);
  }

  /* ---- who is watching ----------------------------------------------------
     The engine knows a live viewer by its address and ClientID, and the
     viewer's segments are its own live stream: a new stream with the same key
     ends the older one. Each tab is its own client (sessionStorage is per
     tab), so two tabs of one browser both play. Each Watch click is a new
     SessionID, so the engine takes it up as a new session at the live edge
     instead of resuming the buffer of an earlier click. */

  function randomHex(bytes) {
    var data = new Uint8Array(bytes);
    if (window.crypto && window.crypto.getRandomValues) window.crypto.getRandomValues(data);
    else for (var i = 0; i < bytes; i++) data[i] = Math.floor(Math.random() * 256);
    return Array.prototype.map.call(data, function (b) { return (b < 16 ? "0" : "") + b.toString(16); }).join("");
  }

  var CLIENT_KEY = "qv-client-id";
  var memoryClientId = null; /* when the browser keeps no sessionStorage */

  function clientId() {
    var id = null;
    try { id = window.sessionStorage.getItem(CLIENT_KEY); } catch (e) { id = null; }
    if (id && /^[0-9a-f]{16}$/.test(id)) return id;
    id = memoryClientId || randomHex(8);
    memoryClientId = id;
    try { window.sessionStorage.setItem(CLIENT_KEY, id); } catch (e) { /* kept in memory only */ }
    return id;
  }

  /* What start() plays for a channel: its live playlist for this tab and a
     fresh session, and the channel's stream to ask why when it fails. */
  function channel(number) {
    var path = "/auto/v" + encodeURIComponent(number);
    var who = "?ClientID=" + clientId() + "&SessionID=" + randomHex(8);
    return { playlist: path + ".m3u8" + who, probe: path + who, live: true };
  }

  /* What start() plays for a recording: its HLS playlist, and its play URL
     to ask why when it fails. */
  function recording(playlist, play) {
    return { playlist: playlist, probe: play, live: false };
  }

  /* ---- why a request failed -----------------------------------------------
     The engine says why it refused a stream in its X-Quillvane-Error header,
     which the player never shows. After a failure the stream behind the
     playlist is asked once more for its first byte only, and the answer's
     reason is put in words. */

  var REASONS = {
    801: "no tuner carries this channel",
    802: "the tuner does not know this channel",
    803: "the tuner could not be reached",
    804: "the tuner does not carry this channel",
    805: "all tuners are busy",
    806: "the tuner lost the channel's signal",
    807: "no tuner is free: all of them are recording or being watched",
    808: "the engine could not record or read the stream (a disk, file or tuner problem; the DVR page's event log says more)",
    809: "the engine already sends as many streams as it allows; close another player or wait until a playback ends, then try again",
    810: "the engine's disk is full"
  };

  var STATUSES = {
    400: "the engine did not understand the request",
    404: "the engine does not have it (any more)",
    416: "the engine has no data at that position",
    500: "the engine had an internal problem",
    503: "the engine cannot serve it now"
  };

  /* A sentence for the engine's error text (e.g. "809 Playback Connection
     Limit") or, without one, for the HTTP status; the engine's own words are
     kept in brackets for whoever reads its log. */
  function explain(errorText, status) {
    if (errorText) {
      var number = parseInt(errorText, 10);
      var reason = REASONS[number];
      return reason ? capital(reason) + " (" + errorText + ")." : "The engine refused: " + errorText + ".";
    }
    if (status) return capital(STATUSES[status] || "the engine answered with status " + status) + " (HTTP " + status + ").";
    return "No answer from the engine: is it still running, and is this page from it?";
  }

  function capital(text) {
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  /* The reason the engine gives for `path` now: resolves to a sentence, or
     to null when the engine would serve it after all. A one-byte range keeps
     a stream that does start from sending more than that byte. The question
     goes as a client of its own: with this tab's ClientID it would end the
     tab's live stream, should the person have clicked Watch again meanwhile. */
  function reason(path) {
    var probe = path.replace(/([?&]ClientID=)[^&]*/, "$1" + randomHex(8));
    return fetch(probe, { headers: { Range: "bytes=0-0" }, cache: "no-store" }).then(function (response) {
      if (response.body && response.body.cancel) response.body.cancel().catch(function () {});
      if (response.ok) return null;
      return explain(response.headers.get("X-Quillvane-Error"), response.status);
    }, function () {
      return explain(null, 0);
    });
  }

  /* The reason of an answer already at hand (a fetch Response that is not ok). */
  function reasonOf(response) {
    return explain(response.headers.get("X-Quillvane-Error"), response.status);
  }

  /* ---- the player ----------------------------------------------------------- */

  /* hls.js settings: a recording starts at its beginning, also while it is
     still being recorded (its playlist then grows like a live one). A
     channel starts 18 s before the newest segment's end, about three of the
     engine's 6 s segments (hls.js would count three target durations, 30 s
     with the engine's 10 s target: most of the 40 s window), shows no
     length, and keeps a minute and a half behind the position for seeking
     back. */
  function settings(live) {
    return live
      ? { liveSyncDuration: 18, liveDurationInfinity: true, backBufferLength: 90 }
      : { startPosition: 0 };
  }

  /* Play `source` (from channel() or recording(), on this page's host) in a
     new video element appended to `box`. `problem` receives one sentence
     when playing fails. Returns a handle at once: destroy() stops the
     player, ends its requests and removes its video (also before the player
     exists; it is then never made). */
  function start(box, source, problem) {
    var hls = null;
    var video = null;
    var ended = false;
    var failing = false; /* a failure is being looked into: later ones add nothing */
    var reported = false;

    function report(text) {
      if (ended || reported) return;
      reported = true;
      problem(text);
    }

    /* the player and its video go; its requests end with it */
    function teardown() {
      if (hls) {
        try { hls.destroy(); } catch (e) { /* already destroyed */ }
        hls = null;
      }
      if (video) {
        try { video.pause(); } catch (e) { /* not playing */ }
        video.removeAttribute("src");
        try { video.load(); } catch (e) { /* the browser's own HLS stops with it */ }
        if (video.parentNode) video.parentNode.removeChild(video);
        video = null;
      }
    }

    function destroy() {
      if (ended) return;
      ended = true;
      teardown();
    }

    /* Failed: the engine is asked why (for a refusal) and the player goes. */
    function failed(network, status, what) {
      if (ended || failing) return;
      failing = true;
      setTimeout(teardown, 0); /* not from inside the player's own event */
      if (!network) {
        report("The browser could not play the stream (" + what + ").");
        return;
      }
      reason(source.probe).then(function (text) {
        if (text) report(text);
        else if (status >= 400) report(explain(null, status));
        else if (status) report("The browser could not play what the engine sent (" + what + ").");
        else report("The connection to the engine broke off; try again.");
      });
    }

    function withHlsJs(Hls) {
      hls = new Hls(settings(source.live));
      var recovered = false;
      hls.on(Hls.Events.ERROR, function (event, data) {
        if (!data.fatal || ended || failing) return;
        /* a decoding hiccup: the media is attached afresh once */
        if (data.type === Hls.ErrorTypes.MEDIA_ERROR && !recovered) {
          recovered = true;
          hls.recoverMediaError();
          return;
        }
        var status = data.response && data.response.code > 0 ? data.response.code : 0;
        failed(data.type === Hls.ErrorTypes.NETWORK_ERROR, status, data.type + ": " + data.details);
      });
      hls.loadSource(source.playlist);
      hls.attachMedia(video);
    }

    function withTheBrowser() {
      video.addEventListener("error", function () {
        /* the browser tells no status: the engine is asked in any case */
        failed(true, 0, "");
      });
      video.src = source.playlist;
    }

    (hasMediaSource() ? load() : Promise.resolve(null)).then(function (Hls) {
      if (ended) return;
      video = document.createElement("video");
      video.className = "video";
      video.controls = true;
      video.muted = true; /* browsers start muted playback without a gesture; unmute in the controls */
      video.autoplay = true;
      if (Hls && Hls.isSupported()) withHlsJs(Hls);
      else if (playsHlsItself(video)) withTheBrowser();
      else {
        video = null;
        report("This browser plays neither HLS nor media streams from a script; " +
          "open the stream in a player such as VLC or mpv.");
        return;
      }
      box.appendChild(video);
      var started = video.play();
      if (started && started.catch) started.catch(function () {});
    }).catch(function (error) {
      report("The player could not start: " + error.message + ".");
    });

    return { destroy: destroy };
  }

  window.qvPlayer = { load: load, start: start, channel: channel, recording: recording, clientId: clientId,
                      reason: reason, reasonOf: reasonOf, explain: explain };
})();
