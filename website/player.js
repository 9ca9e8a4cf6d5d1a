/* The pages' player: mpegts.js (packed into the engine's website from npm)
   fetches a transport stream from the engine, with range requests for a
   recording, and hands its H.264 and AAC to the browser's video element. */
(function () {
  "use strict";

  var script = null;

  function load() {
    if (!script) {
      script = new Promise(function (resolve, reject) {
        var tag = document.createElement("script");
        tag.src = "/mpegts.js";
        tag.onload = function () { window.mpegts ? resolve(window.mpegts) : reject(new Error("no player")); };
        tag.onerror = function () { reject(new Error("the player could not be loaded")); };
        document.head.appendChild(tag);
      });
    }
    return script;
  }

  /* Play `path` (on this page's host) in a new video element appended to
     `box`; `live` for a channel, which has no end and no seeking. Resolves to
     an object with destroy(). Problems are written into the box. */
  function start(box, path, live) {
    return load().then(function (mpegts) {
      var video = document.createElement("video");
      video.className = "video";
      video.controls = true;
      video.muted = true; /* browsers start muted playback without a gesture; unmute in the controls */
      box.appendChild(video);
      var player = mpegts.createPlayer({ type: "mpegts", isLive: !!live, url: path },
        { enableWorker: false, seekType: "range", lazyLoad: false, liveBufferLatencyChasing: !!live });
      player.attachMediaElement(video);
      player.on(mpegts.Events.ERROR, function (type, detail) {
        var note = document.createElement("p");
        note.className = "problem";
        note.textContent = "The player stopped: " + type + " " + detail;
        box.appendChild(note);
      });
      player.load();
      var started = player.play();
      if (started && started.catch) started.catch(function () {});
      return player;
    });
  }

  window.qvPlayer = { load: load, start: start };
})();
