// Test listener: plays the part of a listener's browser. The driver hands it an
// offer with the sender's candidates (window.tvListener.answerOffer), gets back
// the answer with this side's candidates, then reads what the browser saw
// through snapshot() and spectrum().
'use strict';

(function () {
  const log = [];
  const note = (text) => {
    log.push(`${(performance.now() / 1000).toFixed(3)} ${text}`);
    document.getElementById('status').textContent = text;
  };

  let pc = null;
  let remoteStream = null;
  let audioCtx = null;
  let analysers = [];
  const localCandidates = [];
  const stateLog = [];

  // Accepts "candidate:...", "a=candidate:...", the bare attribute value, or an
  // object { candidate, sdpMid }.
  function normaliseCandidate(entry, defaultMid) {
    let line = entry;
    let mid = defaultMid;
    if (entry && typeof entry === 'object') {
      line = entry.candidate || '';
      mid = entry.sdpMid || defaultMid;
    }
    line = String(line).trim();
    if (line.startsWith('a=')) line = line.slice(2);
    if (!line.startsWith('candidate:')) line = 'candidate:' + line;
    return { candidate: line, sdpMid: mid };
  }

  function firstMid(sdp) {
    const m = /^a=mid:(\S+)/m.exec(sdp);
    return m ? m[1] : '0';
  }

  // Chromium decodes Opus as stereo only when its own answer asks for it.
  function mungeStereo(sdp) {
    const lines = sdp.split(/\r\n/);
    const pts = [];
    for (const l of lines) {
      const m = /^a=rtpmap:(\d+) opus\/48000\/2/i.exec(l);
      if (m) pts.push(m[1]);
    }
    const out = [];
    for (const l of lines) {
      const m = /^a=fmtp:(\d+) (.*)$/.exec(l);
      if (m && pts.includes(m[1])) {
        const params = m[2].split(';').map((p) => p.trim()).filter((p) => p && !/^stereo=/.test(p));
        params.push('stereo=1');
        out.push(`a=fmtp:${m[1]} ${params.join(';')}`);
        pts.splice(pts.indexOf(m[1]), 1);
        continue;
      }
      out.push(l);
    }
    // A codec without any fmtp line gets one right after its rtpmap.
    if (pts.length) {
      const withNew = [];
      for (const l of out) {
        withNew.push(l);
        const m = /^a=rtpmap:(\d+) opus\//i.exec(l);
        if (m && pts.includes(m[1])) withNew.push(`a=fmtp:${m[1]} stereo=1`);
      }
      return withNew.join('\r\n');
    }
    return out.join('\r\n');
  }

  function setUpAudio(stream) {
    const player = document.getElementById('player');
    player.srcObject = stream;
    player.play().catch((e) => note('audio play() refused: ' + e));
    try {
      audioCtx = new AudioContext();
      audioCtx.resume().catch(() => {});
      const source = audioCtx.createMediaStreamSource(stream);
      const splitter = audioCtx.createChannelSplitter(2);
      const sink = audioCtx.createGain();
      sink.gain.value = 0;
      source.connect(splitter);
      analysers = [0, 1].map((ch) => {
        const a = audioCtx.createAnalyser();
        a.fftSize = 8192;
        a.smoothingTimeConstant = 0;
        splitter.connect(a, ch);
        a.connect(sink);
        return a;
      });
      sink.connect(audioCtx.destination);
    } catch (e) {
      note('WebAudio unavailable: ' + e);
      analysers = [];
    }
  }

  async function answerOffer(opts) {
    const { sdp, candidates = [], iceServers = [], relayOnly = false, gatherTimeoutMs = 15000 } = opts;
    const config = { iceServers, bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' };
    if (relayOnly) config.iceTransportPolicy = 'relay';
    pc = new RTCPeerConnection(config);
    pc.addEventListener('connectionstatechange', () => {
      stateLog.push(pc.connectionState);
      note('connectionState ' + pc.connectionState);
    });
    pc.addEventListener('icecandidate', (e) => {
      if (e.candidate && e.candidate.candidate) {
        localCandidates.push({ candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid });
      }
    });
    pc.addEventListener('track', (e) => {
      note('track ' + e.track.kind);
      remoteStream = e.streams && e.streams[0] ? e.streams[0] : new MediaStream([e.track]);
      setUpAudio(remoteStream);
    });

    const gathered = new Promise((resolve) => {
      const timer = setTimeout(() => resolve('timeout'), gatherTimeoutMs);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') {
          clearTimeout(timer);
          resolve('complete');
        }
      });
    });

    await pc.setRemoteDescription({ type: 'offer', sdp });
    const mid = firstMid(sdp);
    let added = 0;
    const rejected = [];
    for (const c of candidates) {
      const init = normaliseCandidate(c, mid);
      try {
        await pc.addIceCandidate(init);
        added++;
      } catch (e) {
        rejected.push(`${init.candidate}: ${e}`);
      }
    }
    const answer = await pc.createAnswer();
    const munged = mungeStereo(answer.sdp);
    await pc.setLocalDescription({ type: 'answer', sdp: munged });
    const gathering = await gathered;
    note(`answered, ${added} remote candidates, ${localCandidates.length} local, gathering ${gathering}`);
    return { sdp: munged, candidates: localCandidates.slice(), gathering, added, rejected };
  }

  async function waitForState(want, timeoutMs) {
    const end = performance.now() + timeoutMs;
    while (performance.now() < end) {
      if (pc && pc.connectionState === want) return true;
      if (pc && (pc.connectionState === 'failed' || pc.connectionState === 'closed')) return false;
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;
  }

  async function snapshot() {
    const out = {
      now: performance.now(),
      connectionState: pc ? pc.connectionState : 'none',
      iceConnectionState: pc ? pc.iceConnectionState : 'none',
      transport: null, remoteCertificate: null, pair: null, localCandidate: null,
      remoteCandidate: null, inbound: null, codec: null, remoteOutbound: null,
    };
    if (!pc) return out;
    const report = await pc.getStats();
    const byId = new Map();
    report.forEach((s) => byId.set(s.id, s));
    const pick = (s, keys) => {
      if (!s) return null;
      const o = {};
      for (const k of keys) if (s[k] !== undefined) o[k] = s[k];
      return o;
    };
    report.forEach((s) => {
      if (s.type === 'transport') out.transport = s;
      if (s.type === 'inbound-rtp' && s.kind === 'audio') out.inbound = s;
      if (s.type === 'remote-outbound-rtp' && s.kind === 'audio') out.remoteOutbound = s;
    });
    if (out.transport) {
      const t = out.transport;
      out.remoteCertificate = pick(byId.get(t.remoteCertificateId), ['fingerprint', 'fingerprintAlgorithm']);
      const pair = byId.get(t.selectedCandidatePairId);
      out.pair = pick(pair, ['state', 'nominated', 'currentRoundTripTime', 'bytesReceived', 'bytesSent']);
      if (pair) {
        const cand = ['candidateType', 'protocol', 'relayProtocol', 'address', 'port', 'url'];
        out.localCandidate = pick(byId.get(pair.localCandidateId), cand);
        out.remoteCandidate = pick(byId.get(pair.remoteCandidateId), cand);
      }
      out.transport = pick(t, ['dtlsState', 'dtlsRole', 'iceState', 'srtpCipher', 'dtlsCipher', 'tlsVersion',
        'selectedCandidatePairChanges']);
    }
    if (out.inbound) {
      out.codec = pick(byId.get(out.inbound.codecId), ['mimeType', 'clockRate', 'channels', 'payloadType', 'sdpFmtpLine']);
      out.inbound = pick(out.inbound, ['ssrc', 'packetsReceived', 'packetsLost', 'jitter', 'audioLevel',
        'totalAudioEnergy', 'totalSamplesReceived', 'concealedSamples', 'bytesReceived', 'timestamp',
        'lastPacketReceivedTimestamp', 'packetsDiscarded', 'jitterBufferDelay', 'jitterBufferEmittedCount']);
    }
    out.remoteOutbound = pick(out.remoteOutbound, ['ssrc', 'packetsSent', 'bytesSent', 'remoteTimestamp',
      'reportsSent', 'timestamp']);
    return out;
  }

  // Dominant frequency per channel, from WebAudio analysers on the remote stream.
  function spectrum() {
    if (!audioCtx || analysers.length === 0) return { available: false };
    const rate = audioCtx.sampleRate;
    const channels = analysers.map((a) => {
      const bins = new Float32Array(a.frequencyBinCount);
      a.getFloatFrequencyData(bins);
      const hzPerBin = rate / a.fftSize;
      const lo = Math.floor(50 / hzPerBin);
      const hi = Math.min(bins.length - 2, Math.ceil(5000 / hzPerBin));
      let best = lo;
      for (let i = lo; i <= hi; i++) if (bins[i] > bins[best]) best = i;
      // Parabolic interpolation around the peak bin for a sub-bin estimate.
      const [l, c, r] = [bins[best - 1], bins[best], bins[best + 1]];
      const denom = l - 2 * c + r;
      const delta = Number.isFinite(denom) && denom !== 0 ? 0.5 * (l - r) / denom : 0;
      const t = new Float32Array(a.fftSize);
      a.getFloatTimeDomainData(t);
      let sum = 0;
      for (const v of t) sum += v * v;
      return { peakHz: (best + delta) * hzPerBin, peakDb: c, rms: Math.sqrt(sum / t.length) };
    });
    return { available: true, sampleRate: rate, contextState: audioCtx.state, channels };
  }

  // ---- through the mock signaling service (page served by the mock itself)

  async function controlRequest(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, json, text };
  }

  const seg = (s) => encodeURIComponent(s);

  async function join(sessionId) {
    const r = await controlRequest('POST', `/__mock/session/${seg(sessionId)}/join`, {});
    if (r.status !== 200) throw new Error(`join failed: ${r.status} ${r.text}`);
    return r.json.listenerId;
  }

  // The offer the plug-in side posted for this listener: {offer, iceCandidates, bufferMs}.
  async function fetchOffer({ sessionId, listenerId, offerWaitMs = 30000 }) {
    const base = `/__mock/session/${seg(sessionId)}/listener/${seg(listenerId)}`;
    const deadline = performance.now() + offerWaitMs;
    for (;;) {
      const left = Math.round(deadline - performance.now());
      if (left <= 0) throw new Error('no offer from the sender in time');
      const r = await controlRequest('GET', `${base}/offer?waitMs=${Math.min(left, 10000)}`);
      if (r.status === 200) return r.json;
      if (r.status !== 404) throw new Error(`offer fetch failed: ${r.status} ${r.text}`);
    }
  }

  // The listener's side of a session: wait for the plug-in's offer, answer it and
  // post the answer with this side's candidates (as browser candidate objects in
  // JSON text). With relayCandidatesOnly only the offer's relayed candidates are used.
  async function listenViaService(opts) {
    const { sessionId, listenerId, offerWaitMs = 30000, relayCandidatesOnly = false } = opts;
    const base = `/__mock/session/${seg(sessionId)}/listener/${seg(listenerId)}`;
    const offer = await fetchOffer({ sessionId, listenerId, offerWaitMs });
    note(`offer received: ${offer.offer.length} bytes, ${offer.iceCandidates.length} candidates`);
    const all = offer.iceCandidates;
    const given = relayCandidatesOnly ? all.filter((c) => / typ relay( |$)/.test(String(c))) : all;
    const result = await answerOffer({ ...opts, sdp: offer.offer, candidates: given });
    const posted = await controlRequest('POST', `${base}/answer`, {
      answer: result.sdp,
      candidates: result.candidates.map((c) => JSON.stringify(c)),
    });
    if (posted.status !== 200) throw new Error(`answer post failed: ${posted.status} ${posted.text}`);
    return { offer: { sdp: offer.offer, candidates: all, bufferMs: offer.bufferMs }, givenCount: given.length, answer: result };
  }

  function close() {
    if (pc) pc.close();
    if (audioCtx) audioCtx.close().catch(() => {});
  }

  window.tvListener = {
    answerOffer, join, fetchOffer, listenViaService, waitForState, snapshot, spectrum, close, mungeStereo, normaliseCandidate,
    log: () => log.slice(), states: () => stateLog.slice(),
  };
  note('ready');
})();
