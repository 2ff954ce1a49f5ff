#!/usr/bin/env node
// Replays recorded movie calls into the menu movie in a real Flash player (Ruffle in Chromium,
// offline) and checks the screenshots against references.
//
// usage: node replay.mjs --movies DIR --out DIR [--renderer canvas|webgl] [--speech] [--update] [SHOT...]
//        node replay.mjs --movies DIR --out DIR [--renderer canvas|webgl] --calls FILE.jsonl...
//        node replay.mjs --movies DIR --out DIR [--renderer canvas|webgl] --recordings DIR
//
// DIR holds menu.swf (the menu movie with the player's signature) and harness.swf (the host movie
// that loads it, tools/movies/harness). Each shot replays tools/movies/replays/<shot>.jsonl, calls
// recorded in the stand-in's format: the invoke calls on a menu movie, at the pace of their frame
// numbers (counted by the harness). Then the movie is given time to finish its animations and the
// menu's side of the stage is saved as <out>/<shot>.png. The shot matches its reference (references/<renderer>/<shot>.png)
// when at most MAX_DIFFERENT of its pixels differ by more than CHANNEL_TOLERANCE in a colour
// channel; a shot that does not match also gets <out>/<shot>.diff.png, its differing pixels in red.
// --update writes the references instead. --calls replays recordings the stand-in wrote
// (build/standin/movie-calls-<scenario>.jsonl) and saves their screenshots; a recording's last
// shot is checked only when it has a reference (references/<renderer>/<scenario>.png). --recordings
// does the same for every recording in a folder that was made with the menu movie: its calls
// fit the movie's functions (quarn_set with 10 arguments, quarn_hide with none, quarn_images
// with one); a recording of some other movie is left out. For a recording, the page shown
// before each close is saved too (<shot>-closed-<n>.png).
//
// --speech replays into the speech movie (speech.swf) instead: root.speech_frame calls, each
// answered with the number of lines shown, the shots of SPEECH_SHOTS (or the recordings given
// with --calls) of the middle of the stage. After each shot the player's own measure of every
// shown line's title and text must lie within the box the frame gave it (its width less the
// padding and the text fields' gutters): the layout's glyph table and the embedded fonts agree.
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const RUFFLE = path.join(HERE, "node_modules/@ruffle-rs/ruffle");
const SHOTS = ["menu-open", "moved-down", "scrollbar", "filter", "notice", "hints-shrunk",
               "cyrillic", "greek", "vietnamese", "images"];
// The stage is 1920 x 1080; the menu takes its left side (panel and banner end before x 800).
const SPEECH_SHOTS = ["speech-bubbles", "speech-fading", "speech-subtitles"];
const STAGE = { width: 1920, height: 1080 };
// Bubbles over heads near the middle, subtitles at the bottom.
const SPEECH_CLIP = { x: 360, y: 240, width: 1200, height: 760 };
// Padding of 10 on both sides and the text fields' gutters of 2: what the layout adds to the
// widest line; half a pixel for rounding.
const SPEECH_BOX_MARGIN = 24;
const SPEECH_WIDTH_SLACK = 0.5;
const CLIP = { x: 0, y: 0, width: 832, height: 1080 };
// Long enough for the slide-in and the highlight's glide to settle (each under 20 frames).
const SETTLE_FRAMES = 25;
const CHANNEL_TOLERANCE = 24;
const MAX_DIFFERENT = 0.001; // of the clip's pixels
const ORIGIN = "http://movies.test";

function parseArgs(argv) {
  const args = { renderer: "canvas", update: false, shots: [], calls: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--movies") args.movies = argv[++i];
    else if (a === "--out") args.out = argv[++i];
    else if (a === "--renderer") args.renderer = argv[++i];
    else if (a === "--update") args.update = true;
    else if (a === "--calls") args.calls = true;
    else if (a === "--speech") args.speech = true;
    else if (a === "--recordings") args.recordings = argv[++i];
    else if (a.startsWith("--")) throw new Error(`unknown option ${a}`);
    else args.shots.push(a);
  }
  if (!args.movies || !args.out) throw new Error("usage: replay.mjs --movies DIR --out DIR [--renderer canvas|webgl] [--update] [SHOT...]");
  if (!["canvas", "webgl"].includes(args.renderer)) throw new Error(`unknown renderer ${args.renderer}`);
  if (args.recordings) {
    args.calls = true;
    const fits = args.speech ? speechRecording : menuRecording;
    const found = fs.existsSync(args.recordings) ? fs.readdirSync(args.recordings) : [];
    args.shots = found.filter((f) => /^movie-calls-.*\.jsonl$/.test(f)).sort()
      .map((f) => path.join(args.recordings, f)).filter(fits);
    console.log(`${args.shots.length} recordings of the ${args.speech ? "speech" : "menu"} movie in ${args.recordings}`);
    if (args.shots.length === 0) process.exit(0);
  }
  if (args.calls && (args.update || args.shots.length === 0)) throw new Error("--calls takes recordings and no --update");
  if (args.shots.length === 0) args.shots = args.speech ? SPEECH_SHOTS : SHOTS;
  return args;
}

// One recorded value as the player takes it.
function value(v) {
  switch (v.t) {
    case "undefined": return undefined;
    case "null": return null;
    case "bool": case "int": case "uint": case "str": return v.v;
    case "num": return typeof v.v === "number" ? v.v : { nan: NaN, inf: Infinity, "-inf": -Infinity }[v.v];
    default: throw new Error(`unknown value type ${v.t}`);
  }
}

// The calls of one recording that reach the menu movie (the menu, or its instance that shows
// the image overlay): invokes the interface took.
function readCalls(file, speech) {
  const calls = [];
  const lines = fs.readFileSync(file, "utf8").split("\n");
  lines.forEach((line, n) => {
    if (line.trim() === "") return;
    let c;
    try { c = JSON.parse(line); } catch (e) { throw new Error(`${file}:${n + 1}: ${e.message}`); }
    const movie = speech ? /^quarn_movie_/ : /^quarn_(menu|images)/;
    if (c.call !== "invoke" || !c.ok || !movie.test(c.movie)) return;
    calls.push({ frame: c.frame, method: c.method.replace(/^root\./, ""), args: c.args.map(value) });
  });
  return calls;
}

// The menu movie's functions and their numbers of arguments.
const FUNCTIONS = { quarn_set: 10, quarn_hide: 0, quarn_images: 1 };

// True when a recording has calls into a speech movie, each a speech_frame with its one text.
function speechRecording(file) {
  const calls = readCalls(file, true);
  return calls.length > 0 && calls.every((c) => c.method === "speech_frame" && c.args.length === 1);
}

// True when a recording has calls and all of them fit the menu movie's functions.
function menuRecording(file) {
  const calls = readCalls(file);
  return calls.length > 0 && calls.every((c) => FUNCTIONS[c.method] === c.args.length);
}

const PAGE = (renderer, movie) => `<!doctype html><html><body style="margin:0;overflow:hidden">
<div id="stage" style="width:${STAGE.width}px;height:${STAGE.height}px"></div>
<script src="/ruffle/ruffle.js"></script>
<script>
window.traces = [];
window.addEventListener("load", () => {
  const player = window.RufflePlayer.newest().createPlayer();
  player.style.width = "${STAGE.width}px";
  player.style.height = "${STAGE.height}px";
  document.getElementById("stage").appendChild(player);
  window.player = player;
  player.ruffle().load({
    url: "/movies/harness.swf", parameters: { movie: "/movies/${movie}" }, allowScriptAccess: true,
    autoplay: "on", unmuteOverlay: "hidden", splashScreen: false, letterbox: "off",
    preferredRenderer: "${renderer}", logLevel: "warn", openUrlMode: "deny",
  }).then(() => { player.traceObserver = (m) => window.traces.push(m); });
});
</script></body></html>`;

const TYPES = { ".js": "text/javascript", ".wasm": "application/wasm", ".swf": "application/x-shockwave-flash",
                ".png": "image/png" };

// Serves the page, Ruffle's files and the movies from disk; every other request is refused, so
// the run never leaves the machine.
async function serve(page, movies, renderer, movie) {
  await page.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    if (url.pathname === "/") return route.fulfill({ body: PAGE(renderer, movie), contentType: "text/html" });
    const roots = { "/ruffle/": RUFFLE, "/movies/": movies };
    for (const [prefix, dir] of Object.entries(roots)) {
      if (!url.pathname.startsWith(prefix)) continue;
      const file = path.join(dir, path.normalize(decodeURIComponent(url.pathname.slice(prefix.length))));
      if (!file.startsWith(dir) || !fs.existsSync(file)) break;
      return route.fulfill({ body: fs.readFileSync(file), contentType: TYPES[path.extname(file)] || "application/octet-stream" });
    }
    return route.fulfill({ status: 404, body: "" });
  });
}

// Counts the pixels of two PNG images (data URLs) that differ beyond the tolerance, in the page,
// and draws them in red over a faded copy of the shot.
async function compare(page, shotUrl, refUrl, tolerance) {
  return page.evaluate(async ([a, b, tol]) => {
    const load = (src) => new Promise((ok, fail) => { const i = new Image(); i.onload = () => ok(i); i.onerror = fail; i.src = src; });
    const [ia, ib] = await Promise.all([load(a), load(b)]);
    if (ia.width !== ib.width || ia.height !== ib.height)
      return { size: `${ia.width}x${ia.height} against ${ib.width}x${ib.height}` };
    const pixels = (img) => {
      const c = document.createElement("canvas");
      c.width = img.width; c.height = img.height;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      return g.getImageData(0, 0, img.width, img.height);
    };
    const pa = pixels(ia), pb = pixels(ib);
    const diff = new ImageData(ia.width, ia.height);
    let count = 0;
    for (let i = 0; i < pa.data.length; i += 4) {
      let far = false;
      for (let k = 0; k < 3; k++) far = far || Math.abs(pa.data[i + k] - pb.data[i + k]) > tol;
      if (far) count++;
      diff.data[i] = far ? 255 : pa.data[i] / 3;
      diff.data[i + 1] = far ? 0 : pa.data[i + 1] / 3;
      diff.data[i + 2] = far ? 0 : pa.data[i + 2] / 3;
      diff.data[i + 3] = 255;
    }
    const c = document.createElement("canvas");
    c.width = ia.width; c.height = ia.height;
    c.getContext("2d").putImageData(diff, 0, 0);
    return { count, total: ia.width * ia.height, diff: c.toDataURL("image/png") };
  }, [shotUrl, refUrl, tolerance]);
}

// Waits until the harness has run n more frames.
async function waitFrames(page, n) {
  const start = await page.evaluate(() => window.player.frameCount());
  await page.waitForFunction(([s, k]) => window.player.frameCount() >= s + k, [start, n], { polling: 5, timeout: 30000 });
}

// Each shown line of the speech movie against its frame line: the title and the text as the
// player measures them must fit the box width the frame gave (the layout's measure).
async function checkSpeechWidths(page, shot, frame, failures) {
  const labels = frame === "" ? [] : frame.split("\n").map((l) => l.split("\t"));
  const shown = await page.evaluate(() => window.player.shownTexts());
  if (shown.length !== labels.length) {
    failures.push(`${shot}: ${shown.length} lines shown, the frame has ${labels.length}`);
    return;
  }
  labels.forEach((f, i) => {
    const limit = Number(f[6]) - SPEECH_BOX_MARGIN + SPEECH_WIDTH_SLACK;
    for (const t of shown[i]) {
      const ok = t.width <= limit;
      console.log(`${shot}: line ${i + 1} ${JSON.stringify(t.text.slice(0, 24))}: ${t.width.toFixed(1)} px within ${limit - SPEECH_WIDTH_SLACK}${ok ? "" : " (too wide)"}`);
      if (!ok) failures.push(`${shot}: line ${i + 1}'s ${JSON.stringify(t.text)} is ${t.width} px wide, the box leaves ${limit}`);
    }
  });
}

const dataUrl = (file) => "data:image/png;base64," + fs.readFileSync(file).toString("base64");

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const movies = path.resolve(args.movies);
  const out = path.resolve(args.out);
  const references = path.join(HERE, "references", args.renderer);
  fs.mkdirSync(out, { recursive: true });
  if (args.update) fs.mkdirSync(references, { recursive: true });

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu-sandbox", "--autoplay-policy=no-user-gesture-required"],
  });
  const failures = [];
  try {
    const page = await browser.newPage({ viewport: STAGE, deviceScaleFactor: 1 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const speech = Boolean(args.speech);
    await serve(page, movies, args.renderer, speech ? "speech.swf" : "menu.swf");
    await page.goto(ORIGIN + "/");
    const entries = speech ? ["speech_frame", "speech_hide"] : ["quarn_set", "quarn_hide", "quarn_images"];
    await page.waitForFunction((names) => window.player && typeof window.player.movieReady === "function" &&
                               names.every((n) => window.player.movieReady(n)),
                               entries, { timeout: 60000 });
    const clip = speech ? SPEECH_CLIP : CLIP;
    for (const name of args.shots) {
      const shot = args.calls ? path.basename(name, ".jsonl").replace(/^movie-calls-/, "") : name;
      const calls = readCalls(args.calls ? name : path.join(HERE, "replays", shot + ".jsonl"), speech);
      // Each shot starts from a hidden menu and no pictures (or no speech lines), as a movie
      // just made does.
      if (speech) await page.evaluate(() => window.player.movieCall("speech_hide", []));
      else await page.evaluate(() => window.player.movieCall("quarn_hide", []) && window.player.movieCall("quarn_images", [""]));
      let lastFrame = "";
      let frame = calls.length ? calls[0].frame : 0;
      let shown = false, closed = 0;
      for (const c of calls) {
        if (c.frame > frame) await waitFrames(page, c.frame - frame);
        frame = c.frame;
        // A recording usually ends with the menu closed: its last page before each close is
        // kept as <shot>-closed-<n>.png.
        if (args.calls && c.method === "quarn_hide" && shown) {
          await waitFrames(page, SETTLE_FRAMES);
          await page.screenshot({ path: path.join(out, `${shot}-closed-${++closed}.png`), clip: CLIP });
        }
        if (c.method === "quarn_set") shown = true;
        else if (c.method === "quarn_hide") shown = false;
        const result = await page.evaluate(([m, a]) => window.player.movieCall(m, a), [c.method, c.args]);
        if (c.method === "speech_frame") {
          lastFrame = c.args[0];
          if (typeof result !== "number" || result < 0)
            failures.push(`${shot}: speech_frame at frame ${c.frame} answered ${JSON.stringify(result)}`);
        } else if (result !== true) {
          failures.push(`${shot}: ${c.method} at frame ${c.frame} answered ${JSON.stringify(result)}`);
        }
      }
      await waitFrames(page, SETTLE_FRAMES);
      if (speech) await checkSpeechWidths(page, shot, lastFrame, failures);
      const file = path.join(out, shot + ".png");
      await page.screenshot({ path: file, clip });
      const reference = path.join(references, shot + ".png");
      if (args.calls && !fs.existsSync(reference)) {
        console.log(`${shot}: ${calls.length} calls replayed, ${path.relative(process.cwd(), file)}`);
        continue;
      }
      if (args.update) {
        fs.copyFileSync(file, reference);
        console.log(`${shot}: reference written`);
        continue;
      }
      if (!fs.existsSync(reference)) {
        failures.push(`${shot}: no reference ${path.relative(HERE, reference)}`);
        continue;
      }
      const r = await compare(page, dataUrl(file), dataUrl(reference), CHANNEL_TOLERANCE);
      if (r.size) {
        failures.push(`${shot}: size ${r.size}`);
        continue;
      }
      const ok = r.count <= MAX_DIFFERENT * r.total;
      console.log(`${shot}: ${r.count} of ${r.total} pixels differ${ok ? "" : " (too many)"}`);
      if (!ok) {
        fs.writeFileSync(path.join(out, shot + ".diff.png"), Buffer.from(r.diff.split(",")[1], "base64"));
        failures.push(`${shot}: ${r.count} pixels differ, at most ${Math.floor(MAX_DIFFERENT * r.total)} may`);
      }
    }
    const traces = await page.evaluate(() => window.traces);
    for (const t of traces) console.log(`trace: ${t}`);
    for (const e of errors) failures.push(`page error: ${e}`);
  } finally {
    await browser.close();
  }
  for (const f of failures) console.log(`FAILED ${f}`);
  console.log(`${args.shots.length} shots, ${failures.length} failures (renderer ${args.renderer}, screenshots in ${out})`);
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(2); });
