/* Recorded Files: the series and episodes of /recorded_files.json, with the
   commands of /recorded/cmd. Everything from the library is put on the page
   as text through DOM calls, never as markup. */
(function () {
  "use strict";

  var app = document.getElementById("app");
  var heading = document.getElementById("heading");
  var titles = {}; /* SeriesID -> Title, remembered from the series list */

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  /* only web and same-host addresses become links or images */
  function safeUrl(url) {
    return typeof url === "string" && /^(https?:\/\/|\/[^\/])/i.test(url) ? url : null;
  }

  function when(seconds) {
    if (typeof seconds !== "number" || seconds <= 0) return "";
    var d = new Date(seconds * 1000);
    return d.toLocaleDateString(undefined, { weekday: "short", year: "numeric", month: "short", day: "numeric" }) +
      ", " + d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  }

  function day(seconds) {
    if (typeof seconds !== "number" || seconds <= 0) return "";
    return new Date(seconds * 1000).toLocaleDateString(undefined,
      { weekday: "short", year: "numeric", month: "short", day: "numeric" });
  }

  function duration(start, end) {
    if (typeof start !== "number" || typeof end !== "number" || end <= start) return "";
    var minutes = Math.round((end - start) / 60);
    if (minutes < 60) return minutes + "\u00a0min";
    return Math.floor(minutes / 60) + "\u00a0h\u00a0" + (minutes % 60 < 10 ? "0" : "") + (minutes % 60) + "\u00a0min";
  }

  function load(url) {
    return fetch(url, { cache: "no-store" }).then(function (response) {
      if (!response.ok) throw new Error("the engine answered " + response.status + " " + response.statusText);
      return response.text();
    }).then(function (text) {
      try {
        var list = JSON.parse(text);
        if (Array.isArray(list)) return list;
      } catch (e) { /* reported below */ }
      throw new Error("the list arrived incomplete; try again");
    });
  }

  var statusLine = null;
  function status(text, bad) {
    if (!statusLine) return;
    statusLine.textContent = text || "";
    statusLine.className = bad ? "status bad" : "status";
  }

  var siteName = document.title.replace(/^.*\u00b7 /, "");
  function setTitle(title) {
    heading.textContent = title;
    document.title = title + " \u00b7 " + siteName;
  }

  function start(title) {
    closePlayer(); /* the player's box leaves the page with the list */
    clear(app);
    setTitle(title);
    statusLine = el("p", "status");
    statusLine.setAttribute("role", "status");
    statusLine.setAttribute("aria-live", "polite");
    app.appendChild(statusLine);
  }

  /* ---- series ---------------------------------------------------------- */

  function picture(item) {
    var url = safeUrl(item.ImageURL) || safeUrl(item.PosterURL);
    var name = (item.Title || "?").trim();
    var initial = el("div", "noimage", name.charAt(0).toUpperCase());
    initial.setAttribute("aria-hidden", "true");
    var hue = 0;
    for (var i = 0; i < name.length; i++) hue = (hue * 31 + name.charCodeAt(i)) % 360;
    initial.style.setProperty("--hue", hue);
    if (!url) return initial;
    var img = el("img");
    img.alt = "";
    img.loading = "lazy";
    img.src = url;
    img.onerror = function () { if (img.parentNode) img.parentNode.replaceChild(initial, img); };
    return img;
  }

  function seriesItem(item) {
    var li = el("li");
    var link = el("a");
    link.href = "#series=" + encodeURIComponent(item.SeriesID);
    link.appendChild(picture(item));
    var text = el("div", "text");
    var title = el("div", "title", item.Title || item.SeriesID);
    if (item.New === 1) title.appendChild(el("span", "badge", "New"));
    text.appendChild(title);
    var meta = [item.Category, day(item.StartTime)].filter(Boolean).join(" \u00b7 ");
    if (meta) text.appendChild(el("div", "meta", meta));
    link.appendChild(text);
    li.appendChild(link);
    li.dataset.match = (item.Title || "").toLowerCase();
    return li;
  }

  function showSeries() {
    start("Recorded Files");
    status("Loading the recordings\u2026");
    load("/recorded_files.json").then(function (list) {
      if (list.length === 0) {
        status("No recordings yet. They appear here once the engine has recorded something from your guide.");
        return;
      }
      status(list.length === 1 ? "1 series" : list.length + " series");
      var ul = el("ul", "series");
      list.forEach(function (item) {
        if (!item || typeof item.SeriesID !== "string") return;
        titles[item.SeriesID] = item.Title;
        ul.appendChild(seriesItem(item));
      });
      if (list.length > 6) {
        var filter = el("input", "filter");
        filter.type = "search";
        filter.placeholder = "Filter by title";
        filter.setAttribute("aria-label", "Filter series by title");
        filter.oninput = function () {
          var wanted = filter.value.trim().toLowerCase();
          Array.prototype.forEach.call(ul.children, function (li) {
            li.hidden = wanted !== "" && li.dataset.match.indexOf(wanted) < 0;
          });
        };
        app.appendChild(filter);
      }
      app.appendChild(ul);
    }).catch(function (error) {
      status("Could not load the recordings: " + error.message + ".", true);
    });
  }

  /* ---- episodes --------------------------------------------------------- */

  function episodeTitle(item) {
    var parts = [];
    if (item.EpisodeNumber) parts.push(item.EpisodeNumber);
    parts.push(item.EpisodeTitle || item.Title || item.Filename || "Recording");
    return parts.join(" \u00b7 ");
  }

  function recordingNow(item) {
    return !item.RecordSuccess && !item.RecordError && typeof item.RecordEndTime === "number" &&
      item.RecordEndTime * 1000 > Date.now();
  }

  function command(item, query) {
    var url = safeUrl(item.CmdURL);
    if (!url) return Promise.reject(new Error("this recording has no command address"));
    /* commands go to the host this page came from: the engine takes them
       only from its own pages, and CmdURL may name the engine otherwise */
    var path = url.replace(/^https?:\/\/[^\/]*/i, "");
    return fetch(path + "&" + query, { method: "POST", cache: "no-store" }).then(function (response) {
      if (!response.ok) throw new Error("the engine answered " + response.status + " " + response.statusText);
    }, function () {
      throw new Error("no answer from the engine");
    });
  }

  /* ---- playing in the page ----------------------------------------------
     The pages' player (player.js) plays the recording's HLS playlist
     (HLSURL): segments cut at key frames, as byte ranges of its PlayURL, so
     the video shows the whole length and seeks anywhere. The browser decodes
     the H.264 and AAC; it decodes neither MPEG-2 video nor MPEG audio layer
     2, so for such a recording the page offers the .m3u playlist instead. */

  var HEADER_BYTES = 12032; /* the recording's metadata, 64 packets */
  var PACKET = 188;

  /* the same host as this page, so requests stay same-origin */
  function samePath(url) {
    return url.replace(/^https?:\/\/[^\/]*/i, "");
  }

  function playlistUrl(item, play) {
    var text = "#EXTM3U\n#EXTINF:-1," + episodeTitle(item).replace(/[\r\n]+/g, " ") + "\n" + play + "\n";
    return URL.createObjectURL(new Blob([text], { type: "audio/x-mpegurl" }));
  }

  /* Stream types of the programme's first PMT, read from the packets after
     the metadata header: 0x1b H.264, 0x02 MPEG-2 video, 0x0f AAC, 0x03 and
     0x04 MPEG audio. */
  function streamTypes(path) {
    var end = HEADER_BYTES + PACKET * 400 - 1;
    return fetch(path, { headers: { Range: "bytes=" + HEADER_BYTES + "-" + end }, cache: "no-store" })
      .then(function (response) {
        if (!response.ok) throw new Error(window.qvPlayer.reasonOf(response));
        return response.arrayBuffer();
      }, function () {
        throw new Error(window.qvPlayer.explain(null, 0));
      }).then(function (data) {
        var bytes = new Uint8Array(data);
        var pmtPid = -1;
        for (var at = 0; at + PACKET <= bytes.length; at += PACKET) {
          if (bytes[at] !== 0x47 || !(bytes[at + 1] & 0x40)) continue; /* a section starts here */
          var pid = ((bytes[at + 1] & 0x1f) << 8) | bytes[at + 2];
          var p = at + 4;
          if (bytes[at + 3] & 0x20) p += 1 + bytes[at + 4];
          p += 1 + bytes[p]; /* pointer field */
          if (p + 12 > at + PACKET) continue;
          var sectionEnd = Math.min(p + 3 + (((bytes[p + 1] & 0x0f) << 8) | bytes[p + 2]) - 4, at + PACKET);
          if (pid === 0 && bytes[p] === 0x00) {
            for (var q = p + 8; q + 4 <= sectionEnd; q += 4) {
              if ((bytes[q] << 8 | bytes[q + 1]) !== 0) { pmtPid = ((bytes[q + 2] & 0x1f) << 8) | bytes[q + 3]; break; }
            }
          } else if (pid === pmtPid && bytes[p] === 0x02) {
            var types = [];
            var r = p + 12 + (((bytes[p + 10] & 0x0f) << 8) | bytes[p + 11]);
            while (r + 5 <= sectionEnd) {
              types.push(bytes[r]);
              r += 5 + (((bytes[r + 3] & 0x0f) << 8) | bytes[r + 4]);
            }
            return types;
          }
        }
        return [];
      });
  }

  function browserPlays(types) {
    return types.indexOf(0x1b) >= 0 && types.every(function (t) { return t === 0x1b || t === 0x0f || t > 0x80; });
  }

  /* One recording plays at a time on the page: Play on another episode, or
     Close player, destroys the player first (its requests end), also
     one that is still being made. */
  var playing = null; /* { box, button, handle } */

  function closePlayer() {
    if (!playing) return;
    if (playing.handle) playing.handle.destroy();
    clear(playing.box);
    playing.box.hidden = true;
    playing.button.textContent = "Play";
    playing = null;
  }

  function togglePlayer(item, box, button) {
    var wasHere = playing && playing.box === box;
    closePlayer();
    if (wasHere) return;
    var path = samePath(safeUrl(item.PlayURL));
    var hls = safeUrl(item.HLSURL);
    var session = { box: box, button: button, handle: null };
    playing = session;
    box.hidden = false;
    var note = el("p", "muted", "Opening the recording\u2026");
    box.appendChild(note);
    button.textContent = "Close player";
    function problem(text) {
      if (playing !== session) return;
      if (!note.parentNode) box.appendChild(note);
      note.textContent = "Could not play the recording. " + text;
      note.className = "problem";
    }
    streamTypes(path).then(function (types) {
      if (playing !== session) return;
      if (!browserPlays(types)) {
        note.textContent = "This recording is MPEG-2 (or has MPEG audio), which a browser cannot decode: " +
          "open it in a player that takes network streams with \u201cOpen in a player (.m3u)\u201d.";
        note.className = "problem";
        return;
      }
      if (!hls) {
        problem("The engine offers no HLS playlist of it: open it in a player that takes network streams " +
          "with \u201cOpen in a player (.m3u)\u201d.");
        return;
      }
      box.removeChild(note);
      session.handle = window.qvPlayer.start(box, window.qvPlayer.recording(samePath(hls), path), problem);
    }).catch(function (error) {
      problem(error.message);
    });
  }

  function episodeItem(item, list) {
    var li = el("li", "episode");
    var name = episodeTitle(item);
    var title = el("div", "title", name);
    if (recordingNow(item)) title.appendChild(el("span", "badge live", "Recording"));
    li.appendChild(title);

    var channel = [item.ChannelNumber, item.ChannelName].filter(Boolean).join(" ");
    var meta = [when(item.StartTime || item.RecordStartTime), channel,
      duration(item.RecordStartTime, item.RecordEndTime)].filter(Boolean);
    var resume = el("span", "", typeof item.Resume === "number" && item.Resume > 0 ? "resume position saved" : "");
    var metaLine = el("div", "meta", meta.join(" \u00b7 "));
    if (resume.textContent) metaLine.appendChild(document.createTextNode(meta.length ? " \u00b7 " : ""));
    metaLine.appendChild(resume);
    li.appendChild(metaLine);

    if (item.Synopsis) li.appendChild(el("p", "synopsis", item.Synopsis));
    if (item.RecordError) li.appendChild(el("div", "problem", "Recording problem: " + item.RecordError));

    var actions = el("div", "actions");
    var play = safeUrl(item.PlayURL);
    var playerBox = el("div", "player");
    playerBox.hidden = true;
    if (play) {
      var playButton = el("button", "primary play", "Play");
      playButton.type = "button";
      playButton.title = "Play here in the page";
      playButton.onclick = function () { togglePlayer(item, playerBox, playButton); };
      actions.appendChild(playButton);
      var external = el("a", "button external", "Open in a player (.m3u)");
      external.href = playlistUrl(item, play);
      external.download = (episodeTitle(item) || "recording").replace(/[\/\\:*?"<>|]+/g, " ") + ".m3u";
      external.title = "A playlist for a player that takes network streams (MPEG transport stream)";
      actions.appendChild(external);
    }
    var clearResume = el("button", "", "Clear resume position");
    clearResume.type = "button";
    clearResume.hidden = !resume.textContent;
    var remove = el("button", "danger split", "Delete");
    remove.type = "button";
    var again = el("button", "danger", "Delete and record again");
    again.type = "button";
    actions.appendChild(clearResume);
    actions.appendChild(remove);
    actions.appendChild(again);
    li.appendChild(actions);
    li.appendChild(playerBox);

    function busy(on) {
      remove.disabled = again.disabled = clearResume.disabled = on;
    }

    clearResume.onclick = function () {
      busy(true);
      command(item, "cmd=set&Resume=0").then(function () {
        resume.textContent = "";
        if (resume.previousSibling && resume.previousSibling.nodeType === 3) metaLine.removeChild(resume.previousSibling);
        status("Cleared the resume position of \u201c" + name + "\u201d.");
        clearResume.hidden = true;
        busy(false);
      }).catch(function (error) {
        status("Could not clear the resume position: " + error.message + ".", true);
        busy(false);
      });
    };

    function deleter(rerecord) {
      return function () {
        var question = rerecord
          ? "Delete \u201c" + name + "\u201d and have it recorded again when it is next on?"
          : "Delete \u201c" + name + "\u201d? The recording is removed from the disk.";
        if (!window.confirm(question)) return;
        busy(true);
        command(item, "cmd=delete&rerecord=" + (rerecord ? 1 : 0)).then(function () {
          list.removeChild(li);
          status((rerecord ? "Deleted \u201c" + name + "\u201d; it will be recorded again." : "Deleted \u201c" + name + "\u201d."));
          if (!list.firstChild) {
            var back = el("p", "", "");
            var link = el("a", "", "Back to all series");
            link.href = "#";
            back.appendChild(document.createTextNode("No recordings of this series are left. "));
            back.appendChild(link);
            app.appendChild(back);
          }
        }).catch(function (error) {
          status("Could not delete: " + error.message + ".", true);
          busy(false);
        });
      };
    }
    remove.onclick = deleter(false);
    again.onclick = deleter(true);
    return li;
  }

  function showEpisodes(seriesID) {
    start(titles[seriesID] || "Recorded Files");
    var back = el("a", "back", "\u2190 All series");
    back.href = "#";
    app.insertBefore(back, statusLine);
    status("Loading the episodes\u2026");
    load("/recorded_files.json?SeriesID=" + encodeURIComponent(seriesID)).then(function (list) {
      if (list.length === 0) {
        status("This series has no recordings (any more).");
        return;
      }
      if (!titles[seriesID] && list[0].Title) setTitle(list[0].Title);
      status(list.length === 1 ? "1 recording" : list.length + " recordings");
      var ul = el("ul", "episodes");
      list.forEach(function (item) {
        if (item && typeof item === "object") ul.appendChild(episodeItem(item, ul));
      });
      app.appendChild(ul);
    }).catch(function (error) {
      status("Could not load the episodes: " + error.message + ".", true);
    });
  }

  function route() {
    var match = /^#series=(.+)$/.exec(location.hash);
    var id = null;
    if (match) {
      try { id = decodeURIComponent(match[1]); } catch (e) { id = null; }
    }
    if (id) showEpisodes(id);
    else showSeries();
    window.scrollTo(0, 0);
  }

  window.addEventListener("hashchange", route);
  route();
})();
