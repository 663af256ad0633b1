// A viewer that floods the host's "control" channel with small messages, from the test page (the
// product's viewer sends at most one move per animation frame and cannot flood on purpose).

/** The pointer moves of the flood: 33 bytes each, two positions in turn. */
export const FLOOD_MOVES = [
  JSON.stringify({ type: "mouse_move", x: 0, y: 1 }),
  JSON.stringify({ type: "mouse_move", x: 1, y: 0 }),
];

/**
 * Sends `texts` in turn on the page's "control" channel for `ms`, as fast as the channel takes
 * them: batches of `batch` while the channel's own queue holds at most `highWater` bytes, a
 * pause of one task turn while it holds more. Resolves with {sent, ms} once the page's queue is
 * empty again. With `rate` (messages a second) the page keeps to that rate instead.
 */
export function floodControl(viewer, { ms, texts = FLOOD_MOVES, rate = 0, batch = 256, highWater = 1 << 20 }) {
  return viewer.page.evaluate(
    async ({ ms, texts, rate, batch, highWater }) => {
      const v = window.vorlanViewer;
      const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
      const start = performance.now();
      const end = start + ms;
      let sent = 0;
      for (let now = start; now < end; now = performance.now()) {
        if (v.bufferedAmount("control") > highWater || (rate && sent >= ((now - start) / 1000) * rate)) {
          await turn();
          continue;
        }
        const n = rate ? Math.min(batch, Math.ceil(((now - start) / 1000) * rate) - sent) : batch;
        for (let i = 0; i < n; i++) v.sendText("control", texts[(sent + i) % texts.length]);
        sent += n;
      }
      const took = performance.now() - start;
      while (v.bufferedAmount("control") > 0) await turn();
      return { sent, ms: took };
    },
    { ms, texts, rate, batch, highWater },
  );
}

/**
 * Keeps every line of the host's stderr log that holds one of `messages`, from now on, as the
 * host writes it (the harness keeps only the end of a busy stderr). `lines()` gives them as
 * records {time (ms since the epoch), text}; `stop()` ends the watch.
 */
export function watchHostLog(host, messages) {
  const stream = host.process.child.stderr;
  const kept = [];
  let rest = "";
  const onData = (d) => {
    const parts = (rest + d).split("\n");
    rest = parts.pop();
    for (const line of parts) {
      if (!messages.some((m) => line.includes(`: ${m}`))) continue;
      const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z/.exec(line);
      kept.push({ time: m ? Date.parse(`${m[1].slice(0, 23)}Z`) + Number(m[1].slice(23)) / 1000 : NaN, text: line });
    }
  };
  stream.on("data", onData);
  return { lines: () => kept.slice(), stop: () => stream.off("data", onData) };
}
