// Browser stand-in for our native sender, used only by the harness self-test:
// a stereo tone (440 Hz left, 660 Hz right) from WebAudio oscillators, offered
// the way the native sender offers (offer with gathered candidates beside it).
'use strict';

(function () {
  let pc = null;
  let sender = null;
  let toneTrack = null;
  const localCandidates = [];
  const note = (t) => { document.getElementById('status').textContent = t; };

  function makeTone() {
    const ctx = new AudioContext({ sampleRate: 48000 });
    const merger = ctx.createChannelMerger(2);
    [[440, 0], [660, 1]].forEach(([freq, ch]) => {
      const osc = ctx.createOscillator();
      osc.frequency.value = freq;
      const gain = ctx.createGain();
      gain.gain.value = 0.3;
      osc.connect(gain).connect(merger, 0, ch);
      osc.start();
    });
    const dest = ctx.createMediaStreamDestination();
    dest.channelCount = 2;
    merger.connect(dest);
    ctx.resume().catch(() => {});
    return dest.stream.getAudioTracks()[0];
  }

  async function makeOffer(opts) {
    const { iceServers = [], relayOnly = false, gatherTimeoutMs = 15000 } = opts || {};
    const config = { iceServers, bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' };
    if (relayOnly) config.iceTransportPolicy = 'relay';
    pc = new RTCPeerConnection(config);
    pc.addEventListener('icecandidate', (e) => {
      if (e.candidate && e.candidate.candidate) localCandidates.push(e.candidate.candidate);
    });
    const gathered = new Promise((resolve) => {
      const timer = setTimeout(() => resolve('timeout'), gatherTimeoutMs);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') { clearTimeout(timer); resolve('complete'); }
      });
    });
    toneTrack = makeTone();
    const tx = pc.addTransceiver(toneTrack, { direction: 'sendonly', streams: [new MediaStream([toneTrack])] });
    sender = tx.sender;
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    const gathering = await gathered;
    note('offered');
    // The SDP as created (without candidates); the candidates travel beside it.
    return { sdp: offer.sdp, candidates: localCandidates.slice(), gathering };
  }

  async function applyAnswer({ sdp, candidates = [] }) {
    await pc.setRemoteDescription({ type: 'answer', sdp });
    for (const c of candidates) {
      const line = typeof c === 'object' ? c.candidate : c;
      const mid = (typeof c === 'object' && c.sdpMid) || '0';
      await pc.addIceCandidate({ candidate: line, sdpMid: mid });
    }
    note('answer applied');
  }

  // The pause window: nothing is sent while the track is detached.
  async function setPaused(paused) {
    const params = sender.getParameters();
    params.encodings.forEach((e) => { e.active = !paused; });
    await sender.setParameters(params);
  }

  // The plug-in's side of the listener routes of the (mock) signaling service: post
  // the offer with its candidates, then poll for the listener's answer.
  const seg = (x) => encodeURIComponent(x);
  async function offerViaService(opts) {
    const { sessionId, listenerId } = opts;
    const made = await makeOffer(opts);
    const res = await fetch(`/session/${seg(sessionId)}/listener/${seg(listenerId)}/offer`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ offer: made.sdp, iceCandidates: made.candidates, bufferMs: 0 }),
    });
    if (res.status !== 200) throw new Error(`offer upload failed: ${res.status}`);
    return made;
  }

  async function answerViaService({ sessionId, listenerId, waitMs = 30000 }) {
    const end = performance.now() + waitMs;
    while (performance.now() < end) {
      const res = await fetch(`/session/${seg(sessionId)}/listener/${seg(listenerId)}/answer`);
      if (res.status === 200) {
        const body = await res.json();
        const candidates = body.candidates.map((c) => {
          try { return JSON.parse(c); } catch { return { candidate: c, sdpMid: '0' }; }
        });
        await applyAnswer({ sdp: body.answer, candidates });
        return true;
      }
      await new Promise((r) => setTimeout(r, 250));
    }
    throw new Error('no answer in time');
  }

  function connectionState() { return pc ? pc.connectionState : 'none'; }
  function close() { if (pc) pc.close(); }

  window.tvSender = { makeOffer, applyAnswer, offerViaService, answerViaService, setPaused, connectionState, close };
  note('ready');
})();
