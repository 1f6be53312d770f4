// The settings view against the real KELO and the fake OpenAI: connecting a
// key, choosing a model, the connection test, forgetting the key, updates
// checked and installed with approval, preferences, and quitting.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { journey, waitFor, answerDialog, TEST_KEY, ROOT, STOPPED_CONSOLE } from "./harness.mjs";

const toastIs = (page, text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);
const message = (page) => page.locator("#connection-message");

async function openSettings(page) {
  await page.click('#side [data-view="settings"]');
  await page.locator("#settings-form").waitFor();
}

test("a first start connects OpenAI from Settings: key, model, tests and forgetting", async () => {
  await journey({ key: false }, async (s) => {
    // Without a key the studio cannot open; that refusal is part of this start.
    s.expectConsole(/status of (400|502|503)/);
    const page = await s.open();
    assert.equal(await page.locator("#top-status").textContent(), "OpenAI not connected");
    await openSettings(page);
    const key = page.locator("#api-key");
    assert.deepEqual([await key.getAttribute("type"), await key.getAttribute("autocomplete")], ["password", "new-password"]);
    assert.equal(await page.locator("#row-openai-line").textContent(), "Waiting for your API key");
    assert.equal(await page.locator("#persist-key").isChecked(), true);
    await page.getByText("Encrypt and remember my key on this Linux account").waitFor();
    await page.locator("#update-line").filter({ hasText: /^Installed v1\.5\.20/ }).waitFor();
    await s.screenshots(page, "settings-first-start");

    // A masked key is refused with the service's words, under the field.
    await key.fill("sk-proj-abcd…wxyz");
    await page.click("#save-connection");
    await toastIs(page, "Connection needs attention. See the message below the key field.");
    assert.match(await message(page).textContent(), /^This is a shortened or hidden key\./);
    assert.match(await message(page).getAttribute("class"), /\berror\b/);

    // The complete key, pasted with a Bearer label and quotes.
    await key.fill(`  Bearer "${TEST_KEY}"  `);
    await page.click("#save-connection");
    await toastIs(page, "OpenAI connected.");
    assert.equal(await message(page).textContent(),
      "Connected to OpenAI. You can now start a chat. This check doesn't verify remaining credit or billing limits.");
    assert.equal(await key.inputValue(), "", "the field is cleared");
    await page.waitForFunction(() => document.getElementById("top-status").textContent === "OpenAI verified");
    assert.equal(await page.locator("#row-openai-tag").textContent(), "READY");
    assert.ok(existsSync(s.kelo.file("api-key.dpapi")), "the key is stored, encrypted");
    const tests = await s.fake.requests("/v1/models/gpt-5-mini");
    const auth = tests.at(-1).headers.find(([name]) => name.toLowerCase() === "authorization");
    assert.equal(auth[1], "Bearer " + TEST_KEY, "the bare key reached OpenAI");

    // The models of the key's project, then one of them saved and tested.
    await page.click('[data-action="load-models"]');
    await page.getByText("Available models loaded. Choose one and save.").waitFor();
    const offered = await page.locator("#settings-model option").allTextContents();
    assert.deepEqual(offered, ["gpt-5-mini", "gpt-4o", "gpt-4o-mini", "gpt-5", "o3-mini", "o4-mini", "gpt-6-astra"]);
    await page.selectOption("#settings-model", "gpt-5");
    await page.evaluate(() => { document.getElementById("toast").textContent = ""; });
    await page.click("#save-connection");
    await toastIs(page, "OpenAI connected.");
    assert.equal(s.kelo.readJSON("preferences.json").model, "gpt-5");
    assert.equal((await s.fake.requests("/v1/models/gpt-5")).length, 1, "the new model was tested");

    // The connection test says what went wrong.
    const failures = [
      [401, "OpenAI rejected the API key (401). Create a new key in your OpenAI API project."],
      [403, "OpenAI access denied (403). Check project permissions."],
      [404, "Selected model not available to this API project."],
      [500, "OpenAI did not accept this key or model access. Check your API key, project and billing."],
    ];
    for (const [status, text] of failures) {
      await s.fake.script("GET", "/v1/models/gpt-5", [{ status, body: { error: { message: "no" } } }]);
      await page.click('[data-action="test-connection"]');
      await page.waitForFunction((t) => document.getElementById("connection-message").textContent === t, text);
      assert.match(await message(page).getAttribute("class"), /\berror\b/, String(status));
    }
    await s.screenshots(page, "settings-connection-error");

    // Forgetting the key.
    await page.click('[data-action="forget-key"]');
    await answerDialog(page, { text: "Forget the locally saved OpenAI key?" });
    await toastIs(page, "Saved OpenAI key removed.");
    await page.waitForFunction(() => document.getElementById("top-status").textContent === "OpenAI not connected");
    assert.equal(await page.locator("#row-openai-line").textContent(), "Waiting for your API key");
    assert.equal(existsSync(s.kelo.file("api-key.dpapi")), false);
    await page.click('[data-action="test-connection"]');
    await page.waitForFunction(() => document.getElementById("connection-message").textContent === "Save your OpenAI API key in Settings first.");

    // Quitting from the window.
    await page.click('[data-action="quit-kelo"]');
    await toastIs(page, "KELO is closing. You can close this window.");
    await waitFor(() => s.kelo.exited(), "KELO to end");
    s.expectConsole(STOPPED_CONSOLE);
  });
});

test("the social row reads the running studio, and says so plainly when it is not running", async () => {
  await journey({}, async (s) => {
    const page = await s.open();
    await page.frameLocator("#studio iframe").locator("body").waitFor();
    await openSettings(page);
    await page.waitForFunction(() => document.getElementById("row-social-line").textContent === "Connect your accounts in KELO Clips");
    assert.equal(await page.locator("#row-social-tag").textContent(), "SETUP");
    await s.screenshots(page, "settings");

    const stopped = await s.kelo.call("POST", "/api/clips/restart", { confirm: true });
    assert.equal(stopped.status, 200, stopped.text);
    await page.click('#side [data-view="projects"]');
    await openSettings(page);
    await page.waitForFunction(() => document.getElementById("row-social-line").textContent === "Open KELO Clips to check your accounts");
    assert.equal(await page.locator("#row-social-tag").textContent(), "SETUP");
  });
});

test("preferences are saved within the service's limits", async () => {
  await journey({}, async (s) => {
    s.expectConsole(/status of 400/);
    const page = await s.open();
    await openSettings(page);
    const puts = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/preferences") && r.method() === "PUT") puts.push(JSON.parse(r.postData()));
    });
    // 4,000 characters that take two bytes each are more than the service keeps.
    await page.fill("#pref-instructions", "é".repeat(2001));
    assert.equal(await page.locator("#pref-instructions-count").textContent(), "4,002 / 4,000 bytes");
    await page.click('#prefs-form button[type="submit"]');
    await toastIs(page, "Choose a text model and keep personal instructions under 4,000 characters.");
    assert.equal(puts.length, 0, "nothing the service would refuse is sent");

    await page.fill("#pref-instructions", "é".repeat(2000));
    await page.uncheck("#pref-search");
    await page.check("#pref-speak");
    await page.selectOption("#pref-language", "de-DE");
    await page.click('#prefs-form button[type="submit"]');
    await toastIs(page, "Preferences saved.");
    assert.deepEqual(puts, [{
      model: "gpt-5-mini", instructions: "é".repeat(2000), speakReplies: true, language: "de-DE", voice: "",
      webSearch: false, workspaceAccess: true,
    }]);
    const saved = s.kelo.readJSON("preferences.json");
    assert.deepEqual([saved.language, saved.webSearch, saved.speakReplies], ["de-DE", false, true]);
  });
});

// A stand-in setup program: a harmless program padded to the smallest size
// an installer may have.
function paddedInstaller(dir) {
  const file = join(dir, "KELO-Setup");
  const program = readFileSync("/bin/true");
  writeFileSync(file, Buffer.concat([program, Buffer.alloc(Math.max(0, 600000 - program.length))]));
  return file;
}

// The update server fake over HTTPS on port 443 (journeys run in their own
// network namespace), publishing one newer version.
async function startUpdateServer(setup, version) {
  const venv = join(ROOT, ".venv", "bin", "python3");
  const proc = spawn(existsSync(venv) ? venv : "python3",
    [join(ROOT, "tests", "fakes", "update_server.py"), "--setup", setup, "--version", version],
    { stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout });
    lines.on("line", (l) => {
      if (l.includes("listening on")) resolve(l);
    });
    proc.on("exit", (code) => reject(new Error("the update server fake ended with " + code)));
  });
  const m = line.match(/listening on (\S+) \(CA file (.+)\)$/);
  return { base: m[1], ca: m[2], stop: () => proc.kill("SIGTERM") };
}

test("an update is found, then installed only after the user approves it", async () => {
  const dir = mkdtempSync(join(tmpdir(), "kelo-e2e-update-"));
  const server = await startUpdateServer(paddedInstaller(dir), "1.5.21");
  try {
    await journey({
      env: {
        KELO_UPDATE_BASE_URL: server.base, SSL_CERT_FILE: server.ca, XDG_RUNTIME_DIR: "", XDG_CACHE_HOME: join(dir, "cache"),
      },
    }, async (s) => {
      const page = await s.open();
      await openSettings(page);
      assert.equal(await page.locator("#install-update").isHidden(), true);
      await page.click('[data-action="check-updates"]');
      await toastIs(page, "Update available: 1.5.21");
      assert.equal(await page.locator("#update-line").textContent(), "Update v1.5.21 available — New release");
      await page.locator("#updates-panel").scrollIntoViewIfNeeded();
      await s.screenshots(page, "settings-update-available");

      // Declining changes nothing.
      await page.click("#install-update");
      await answerDialog(page, { accept: false });
      await page.waitForTimeout(300);
      assert.equal(existsSync(join(dir, "cache", "KELO-Updates")), false);

      await page.click("#install-update");
      await answerDialog(page, { text: "Download the verified KELO installer and restart to update?" });
      await toastIs(page, "Updating KELO. The app will reopen when installation completes.");
      assert.equal(await page.locator("#update-line").textContent(), "Downloading and verifying update…");
      assert.deepEqual(readdirSync(join(dir, "cache", "KELO-Updates")), ["KELO-Setup-1.5.21"]);
      // KELO hands over to the installer and closes.
      await waitFor(() => s.kelo.exited(), "KELO to close for the installer", 15000);
      s.expectConsole(STOPPED_CONSOLE);
    });
  } finally {
    server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
