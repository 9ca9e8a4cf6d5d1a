/* The pages' player: mpegts.js (packed into the engine's website from npm)
   fetches a transport stream from the engine, with range requests for a
   recording, and hands its H.264 and AAC to the browser's video element.

   A page holds at most one player per box: start() gives back a handle at
   once, before the player script has loaded, so a second click can destroy
   the first player even while it is still being made. */
(function () {
  "use strict";

  var script = null;

  function load() {
    if (!script) {
      script = new Promise(function (resolve, reject) {
        var tag = document.createElement("script");
        tag.src = "/mpegts.js";
        tag.onload = function () { window.mpegts ? resolve(window.mpegts) : reject(new Error("no player")); };
        tag.onerror = function () {
          script = null; /* the next click tries again */
          reject(new Error("the player could not be loaded"));
        };
        document.head.appendChild(tag);
      });
    }
    return script;
  }

  /* ---- who is watching ----------------------------------------------------
     The engine keys a live stream by the viewer's address and ClientID: a new
     stream with the same key ends the older one. Each tab is its own client
     (sessionStorage is per tab), so two tabs of one browser both play. Each
     Watch click is a new SessionID, so the engine starts it at the live edge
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

  /* The path of a channel for this tab and a fresh session. */
  function livePath(channel) {
    return "/auto/v" + encodeURIComponent(channel) + "?ClientID=" + clientId() + "&SessionID=" + randomHex(8);
  }

  /* ---- why a request failed -----------------------------------------------
     The engine says why it refused a stream in its X-Quillvane-Error header,
     which the player never shows. After a failure the same URL is asked once
     more for its first byte only, and the answer's reason is put in words. */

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

  /* Play `path` (on this page's host) in a new video element appended to
     `box`; `live` for a channel, which has no end and no seeking. `problem`
     receives one sentence when playing fails. Returns a handle at once:
     destroy() stops the player, closes its connection and removes its video
     (also before the player exists; it is then never made). */
  function start(box, path, live, problem) {
    var player = null;
    var video = null;
    var ended = false;
    var reported = false;

    function report(text) {
      if (ended || reported) return;
      reported = true;
      problem(text);
    }

    /* the player and its video go; its connection is closed */
    function teardown() {
      if (player) {
        try { player.pause(); } catch (e) { /* already stopped */ }
        try { player.unload(); } catch (e) { /* already unloaded */ }
        try { player.detachMediaElement(); } catch (e) { /* not attached */ }
        try { player.destroy(); } catch (e) { /* already destroyed */ }
        player = null;
      }
      if (video) {
        video.removeAttribute("src");
        if (video.parentNode) video.parentNode.removeChild(video);
        video = null;
      }
    }

    function destroy() {
      if (ended) return;
      ended = true;
      teardown();
    }

    load().then(function (mpegts) {
      if (ended) return;
      video = document.createElement("video");
      video.className = "video";
      video.controls = true;
      video.muted = true; /* browsers start muted playback without a gesture; unmute in the controls */
      box.appendChild(video);
      player = mpegts.createPlayer({ type: "mpegts", isLive: !!live, url: path },
        { enableWorker: false, seekType: "range", lazyLoad: false, liveBufferLatencyChasing: !!live });
      player.attachMediaElement(video);
      player.on(mpegts.Events.ERROR, function (type, detail, info) {
        if (ended || reported) return;
        setTimeout(teardown, 0); /* not from inside the player's own event */
        if (type !== mpegts.ErrorTypes.NETWORK_ERROR) {
          report("The browser could not play the stream (" + type + ": " + detail + ").");
          return;
        }
        var status = info && info.code > 0 ? info.code : 0;
        reason(path).then(function (text) {
          report(text || (status ? explain(null, status)
            : "The connection to the engine broke off; try again."));
        });
      });
      player.load();
      var started = player.play();
      if (started && started.catch) started.catch(function () {});
    }).catch(function (error) {
      report("The player could not start: " + error.message + ".");
    });

    return { destroy: destroy };
  }

  window.qvPlayer = { load: load, start: start, livePath: livePath, clientId: clientId,
                      reason: reason, reasonOf: reasonOf, explain: explain };
})();
