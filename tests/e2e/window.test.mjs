// The page in KELO's own desktop window, on a virtual X display with a small
// window manager: the window chrome shows and its buttons act on the window.
// The window is driven from outside with xdotool, as a user's mouse would.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, existsSync, statSync, openSync, closeSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BASE, ROOT, SCREENSHOTS, waitFor } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const WINDOW_CLASS = "KELO.Desktop.Window";
const have = (tool) => {
  try {
    execFileSync("which", [tool], { stdio: "ignore" });
    return true;
  } catch (_) {
    return false;
  }
};
const tools = ["Xvfb", "openbox", "xdotool", "xprop"];

async function startDisplay(base) {
  // Xvfb writes its display number to a file descriptor once it is ready.
  const ready = join(base, "display");
  const fd = openSync(ready, "w");
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "ignore", fd] });
  closeSync(fd);
  const number = await waitFor(() => {
    const text = existsSync(ready) ? readFileSync(ready, "utf8").trim() : "";
    return text || null;
  }, "the X display");
  const env = Object.assign({}, process.env, {
    DISPLAY: ":" + number, XDG_CONFIG_HOME: join(base, "config"), XDG_CACHE_HOME: join(base, "cache"),
  });
  delete env.WAYLAND_DISPLAY;
  const wm = spawn("openbox", [], { env, stdio: "ignore" });
  const run = (...argv) => {
    try {
      return execFileSync(argv[0], argv.slice(1), { env, encoding: "utf8", timeout: 30000 });
    } catch (err) {
      return String(err.stdout || "");
    }
  };
  await waitFor(() => run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").includes("window id"), "the window manager");
  return {
    env, run,
    states: (id) => run("xprop", "-id", id, "_NET_WM_STATE"),
    geometry(id) {
      const v = Object.fromEntries(run("xdotool", "getwindowgeometry", "--shell", id).trim().split("\n").map((l) => l.split("=")));
      return [Number(v.X), Number(v.Y), Number(v.WIDTH), Number(v.HEIGHT)];
    },
    close() {
      wm.kill("SIGTERM");
      xvfb.kill("SIGTERM");
    },
  };
}

test("in the desktop window the chrome shows and its buttons act on the window", async (t) => {
  const missing = tools.filter((tool) => !have(tool));
  if (missing.length) {
    t.skip("no virtual display tools: " + missing.join(", "));
    return;
  }
  const base = mkdtempSync(join(tmpdir(), "kelo-e2e-window-"));
  const display = await startDisplay(base);
  mkdirSync(SCREENSHOTS, { recursive: true });
  const capture = join(SCREENSHOTS, "native-window.png");
  rmSync(capture, { force: true });
  const kelo = spawn(process.env.KELO_BIN || join(ROOT, "build", "release", "KELO"), [], {
    env: Object.assign({}, display.env, {
      KELO_DATA_DIR: join(base, "data"), KELO_PORT: "48791", KELO_HEADLESS: "", KELO_CAPTURE_PATH: capture,
    }),
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  kelo.stderr.on("data", (d) => { stderr += d; });
  const ended = new Promise((r) => kelo.once("exit", r));
  try {
    const id = await waitFor(() => display.run("xdotool", "search", "--onlyvisible", "--class", WINDOW_CLASS).trim() || null,
      "KELO's window", 20000);
    // The page capture is taken once the page has loaded and settled.
    await waitFor(() => existsSync(capture) && statSync(capture).size > 0, "the page capture", 20000);
    const status = await (await fetch(BASE + "/api/status")).json();
    assert.deepEqual([status.desktop.nativeWindow, status.desktop.visible], [true, true]);
    const [, , width] = display.geometry(id);
    // The buttons sit in the right 132 pixels of the 25-pixel strip: minimise,
    // maximise, close. A point is given by its distance from the right edge.
    const press = (fromRight) => {
      const [x, y, w] = display.geometry(id);
      display.run("xdotool", "mousemove", String(x + w - fromRight), String(y + 12), "click", "1");
    };
    const MINIMIZE = 109;
    const MAXIMIZE = 64;
    const CLOSE = 21;

    // Pressing on the drag strip and moving the mouse moves the window.
    const before = display.geometry(id);
    display.run("xdotool", "mousemove", String(before[0] + 400), String(before[1] + 12), "mousedown", "1");
    await sleep(600);
    for (const [dx, dy] of [[40, 30], [80, 60], [100, 80]]) {
      display.run("xdotool", "mousemove", String(before[0] + 400 + dx), String(before[1] + 12 + dy));
      await sleep(100);
    }
    display.run("xdotool", "mouseup", "1");
    const moved = await waitFor(() => {
      const g = display.geometry(id);
      return (g[0] !== before[0] || g[1] !== before[1]) && g;
    }, "the moved window");
    assert.ok(moved[0] > before[0] && moved[1] > before[1], "moved down and right: " + moved);

    press(MAXIMIZE);
    await waitFor(() => display.states(id).includes("_NET_WM_STATE_MAXIMIZED_VERT"), "the maximised window");
    await waitFor(() => display.geometry(id)[2] === 1920, "the full width");
    press(MAXIMIZE);
    await waitFor(() => !display.states(id).includes("_NET_WM_STATE_MAXIMIZED"), "the restored window");
    await waitFor(() => display.geometry(id)[2] === width, "the first size");

    press(MINIMIZE);
    await waitFor(() => display.states(id).includes("_NET_WM_STATE_HIDDEN"), "the minimised window");
    display.run("xdotool", "windowactivate", "--sync", id);
    await waitFor(() => !display.states(id).includes("_NET_WM_STATE_HIDDEN"), "the window shown again");
    await sleep(300);
    press(CLOSE);
    const code = await Promise.race([ended, sleep(15000).then(() => "still running")]);
    assert.equal(code, 0, "closing the window ends KELO: " + stderr);
  } finally {
    if (kelo.exitCode === null) kelo.kill("SIGKILL");
    display.close();
    rmSync(base, { recursive: true, force: true });
  }
});
