// The page behind a listen link on the local mock service (/listen/{studioId}): joins the
// session, waits for the plug-in's offer, answers it (stereo=1 in the answer) and plays the
// stream, with listener.js doing the WebRTC side and the measurements. Query options:
//   relay=1   relay only: iceTransportPolicy "relay" and only the offer's relayed candidates
// The ICE servers are the mock's /turn-credentials list, as a real listener page would get them.
// window.tvPage exposes where it stands; summary() is what the demo prints each second.
'use strict';

(function () {
  const params = new URLSearchParams(location.search);
  const relayOnly = params.get('relay') === '1';
  const parts = location.pathname.split('/').filter(Boolean);
  const sessionId = decodeURIComponent(parts[parts.length - 1] || '');

  const page = {
    sessionId, relayOnly, phase: 'starting', listenerId: null, error: null, result: null,
    iceServers: [],
  };
  window.tvPage = page;

  function show(text) {
    page.phase = text;
    document.getElementById('status').textContent = text;
  }

  async function turnServers() {
    const r = await fetch(`/turn-credentials?sessionId=${encodeURIComponent(sessionId)}`);
    if (r.status !== 200) return [];
    let list;
    try { list = await r.json(); } catch { return []; }
    if (!Array.isArray(list)) return [];
    return list.filter((s) => s && typeof s.urls === 'string' && s.urls)
      .map((s) => (s.username ? { urls: s.urls, username: String(s.username), credential: String(s.credential || '') }
        : { urls: s.urls }));
  }

  async function start() {
    try {
      page.iceServers = await turnServers();
      show('joining');
      page.listenerId = await window.tvListener.join(sessionId);
      show('waiting for the offer');
      page.result = await window.tvListener.listenViaService({
        sessionId, listenerId: page.listenerId, iceServers: page.iceServers,
        relayOnly, relayCandidatesOnly: relayOnly, offerWaitMs: 120000,
      });
      show('answered');
    } catch (e) {
      page.error = String(e && e.stack || e);
      show('error: ' + e);
    }
  }

  // One line of what this listener hears, with the packet and loss counts since the last call.
  let last = null;
  page.summary = async function () {
    const s = await window.tvListener.snapshot();
    const sp = window.tvListener.spectrum();
    const inb = s.inbound || {};
    const now = performance.now();
    const received = inb.packetsReceived || 0;
    const lost = inb.packetsLost || 0;
    const rate = last ? (received - last.received) / ((now - last.at) / 1000) : 0;
    last = { at: now, received };
    const ch = sp.available ? sp.channels : [];
    const fmt = (c) => (c && c.rms > 0.0005 ? `${c.peakHz.toFixed(0)} Hz` : 'silent');
    const db = (c) => (c && c.rms > 0 ? (20 * Math.log10(c.rms)).toFixed(1) : '-inf');
    const line = `${s.connectionState} L ${fmt(ch[0])} (${db(ch[0])} dBFS) R ${fmt(ch[1])} (${db(ch[1])} dBFS) `
      + `level ${(inb.audioLevel ?? 0).toFixed(3)} packets ${received} (${rate.toFixed(1)}/s) lost ${lost}`
      + ` jitter ${((inb.jitter ?? 0) * 1000).toFixed(1)} ms`;
    document.getElementById('summary').textContent = line;
    return line;
  };

  start();
})();
