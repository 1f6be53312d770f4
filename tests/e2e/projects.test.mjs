// The projects view: creating, editing and deleting projects, and the
// workspace backup file.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { journey, waitFor, answerDialog } from "./harness.mjs";

const stored = (s) => s.kelo.readJSON("workspace.json") || {};

async function newProject(page, name) {
  const before = await page.locator(".project-card").count();
  await page.click('[data-action="project-new"]');
  await answerDialog(page, { text: "New project name:", value: name });
  await page.waitForFunction((n) => document.querySelectorAll(".project-card").length === n, before + 1);
}

function card(page, name) {
  return page.locator(".project-card", { has: page.locator("h3", { hasText: name }) });
}

test("projects are created, edited and deleted, and deletions reach the store as marks", async () => {
  await journey({}, async (s) => {
    const page = await s.open();
    await page.click('#side [data-view="projects"]');
    await page.getByText("A home for your next series.").waitFor();
    await s.screenshot(page, "projects-empty");

    await page.click('[data-action="project-new"]');
    await answerDialog(page, { value: "   " });
    assert.equal(await page.locator(".project-card").count(), 0, "a blank name makes nothing");

    await newProject(page, "Weekly memes");
    assert.equal(await page.locator("#toast").textContent(), "Project created.");
    await newProject(page, "  " + "Long ".repeat(20));
    await newProject(page, "Cat reactions <b>loud</b>");
    const names = await page.locator(".project-card h3").allTextContents();
    assert.deepEqual(names, ["Cat reactions <b>loud</b>", "Long ".repeat(16), "Weekly memes"]);

    const note = "Goals: three clips a week.\n" + "x".repeat(20000);
    await card(page, "Weekly memes").locator('[data-action="project-notes"]').click();
    await answerDialog(page, { text: "Notes for Weekly memes", value: note });
    const saved = await waitFor(() => (stored(s).projects || []).find((p) => p.name === "Weekly memes" && p.note), "the note");
    assert.equal(saved.note, note.slice(0, 15000));
    assert.ok(saved.updated);

    // Choosing a project as context, then deleting it, returns to the personal workspace.
    await card(page, "Weekly memes").locator('[data-action="project-ask"]').click();
    await page.getByText("Project: Weekly memes").waitFor();
    await page.click('#side [data-view="projects"]');
    await newProject(page, "Spare");
    await s.screenshot(page, "projects");
    await card(page, "Spare").locator('[data-action="project-delete"]').click();
    await answerDialog(page, { accept: false });
    assert.equal(await card(page, "Spare").count(), 1, "a cancelled delete keeps the project");
    await card(page, "Weekly memes").locator('[data-action="project-delete"]').click();
    await answerDialog(page, { text: "Delete this project and its saved notes?" });
    const ws = await waitFor(() => {
      const w = stored(s);
      return !(w.projects || []).some((p) => p.name === "Weekly memes") && w;
    }, "the deletion");
    const id = saved.id;
    assert.ok(ws.deletedProjects[id], "the deletion mark is stored");
    assert.equal(ws.projectId, "");
    await page.click('[data-action="new-chat"]');
    await page.getByText("Project: Personal workspace").waitFor();
  });
});

test("the workspace exports and imports as a backup, and bad backups are refused", async () => {
  await journey({}, async (s) => {
    const page = await s.open();
    await page.click('#side [data-view="projects"]');
    await newProject(page, "Exported");
    await waitFor(() => (stored(s).projects || []).length === 1, "the project saved");

    const [download] = await Promise.all([page.waitForEvent("download"), page.click('[data-action="workspace-export"]')]);
    assert.equal(download.suggestedFilename(), "KELO-workspace.json");
    const text = readFileSync(await download.path(), "utf8");
    const backup = JSON.parse(text);
    assert.ok(text.startsWith('{\n  "chats": ['), "indented by two spaces");
    assert.deepEqual(Object.keys(backup), ["chats", "projects", "active", "projectId", "mode", "deletedProjects"]);

    // A project made after the export, which the backup does not have.
    await newProject(page, "Made later");
    await waitFor(() => (stored(s).projects || []).length === 2, "both saved");

    const importFile = async (name, content) => {
      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click('[data-action="workspace-import"]')]);
      await chooser.setFiles({ name, mimeType: "application/json", buffer: Buffer.from(content) });
    };
    const toast = (text) => page.waitForFunction((t) => document.getElementById("toast").textContent === t, text);

    const chats = (n) => Array.from({ length: n }, (_, i) => ({ id: "c" + i, title: "Chat " + i, created: "2026-01-01T00:00:00Z", messages: [] }));
    await importFile("too-many.json", JSON.stringify({ chats: chats(81), projects: [] }));
    await toast("Invalid KELO backup.");
    await importFile("broken.json", "{ nope");
    await toast("Invalid KELO backup.");
    await importFile("no-id.json", JSON.stringify({ chats: [], projects: [{ name: "No id" }] }));
    await toast("This backup has a project without a usable id, so it was not imported.");
    await importFile("huge.json", " ".repeat(1800001));
    await toast("Backup is too large.");
    assert.equal(await page.locator(".project-card").count(), 2, "refused backups change nothing");

    await importFile("KELO-workspace.json", JSON.stringify(backup));
    await answerDialog(page, { accept: false });
    assert.equal(await page.locator(".project-card").count(), 2, "a cancelled import changes nothing");

    backup.chats = chats(80);
    await importFile("KELO-workspace.json", JSON.stringify(backup));
    await answerDialog(page, {
      text: "Replace this device’s workspace with the selected backup? Export your current workspace first if you need it.",
    });
    await toast("Workspace imported.");
    assert.deepEqual(await page.locator(".project-card h3").allTextContents(), ["Exported"]);
    const ws = await waitFor(() => {
      const w = stored(s);
      return (w.projects || []).length === 1 && w.chats.length === 80 && w;
    }, "the imported workspace stored");
    assert.equal(ws.projects[0].name, "Exported");
    assert.equal(Object.keys(ws.deletedProjects).length, 1, "the project the backup lacks is marked deleted");
    // Later saves keep working after an import.
    await newProject(page, "After import");
    await waitFor(() => (stored(s).projects || []).length === 2, "a save after the import");
  });
});
