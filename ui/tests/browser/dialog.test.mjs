// The Chinese → English model: the installed check and the download dialog.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { BUILTIN, calls, push, settle, sharedBrowser, waitForCalls, waitForHeld } from "./harness.mjs";

const browser = sharedBrowser();

const dialog = (page) => page.getByRole("dialog", { name: "Download Chinese → English?" });
const downloadButton = (page) => dialog(page).locator("footer button.primary");
const pairLabels = (page) => page.locator(".languages .current").allTextContents();

// Opens the page with Chinese spoken and no translation, then picks English.
async function chooseEnglish(config = {}, { live = false } = {}) {
  const page = await browser.open({ devices: [BUILTIN], ...config });
  await page.getByRole("combobox", { name: "Spoken language" }).selectOption("zh");
  if (live) {
    await page.locator(".toolbar > button.primary").click();
    await waitForCalls(page, "source", 2);
  }
  await page.getByRole("combobox", { name: "Translation" }).selectOption("en");
  await waitForCalls(page, "installed", 1);
  return page;
}

async function startDownload(page) {
  const before = (await calls(page, "download")).length;
  await downloadButton(page).click();
  await waitForHeld(page, "download");
  const call = (await calls(page, "download"))[before];
  return call.args.progress.channel;
}

const isOpen = (page) => page.evaluate(() => document.querySelector("dialog").open);

describe("choosing English as the target", () => {
  it("with the model installed changes the pair and sends languages, without a dialog", async () => {
    const page = await chooseEnglish({ rules: { installed: { resolve: true } } }, { live: true });
    await page.waitForFunction(() => document.querySelectorAll(".languages .current")[1].textContent === "English ▾");
    assert.equal(await isOpen(page), false);
    const [session] = (await calls(page, "start")).map((c) => c.args.session);
    assert.deepEqual((await calls(page, "languages")).at(-1).args, { session, pair: { from: "zh", to: "en" } });
    await page.close();
  });

  it("without the model offers the download and leaves the pair; the lists wait for the check", async () => {
    const page = await chooseEnglish({ rules: { installed: "hold" } });
    assert.equal(await page.getByRole("combobox", { name: "Translation" }).isDisabled(), true);
    assert.equal(await page.getByRole("combobox", { name: "Spoken language" }).isDisabled(), true);
    await settle(page, "installed", "resolve", false);
    await dialog(page).waitFor();
    assert.equal(await downloadButton(page).textContent(), "Download");
    assert.equal(await dialog(page).getByRole("alert").count(), 0);
    assert.deepEqual(await pairLabels(page), ["简体中文 ▾", "Off ▾"]);
    assert.equal(await page.getByRole("combobox", { name: "Translation" }).isDisabled(), false);
    await page.close();
  });

  it("an installed rejection opens the dialog with the error; Retry downloads without checking again", async () => {
    const page = await chooseEnglish({ rules: { installed: { reject: "No home directory" } } });
    await dialog(page).waitFor();
    assert.equal(await dialog(page).getByRole("alert").textContent(), "No home directory");
    assert.equal(await downloadButton(page).textContent(), "Retry");
    await startDownload(page);
    assert.equal((await calls(page, "installed")).length, 1);
    assert.equal(await dialog(page).getByRole("alert").count(), 0, "the error clears when the download starts");
    await page.close();
  });
});

describe("the download", () => {
  it("shows progress, and completes into Chinese → English, sent to the live session", async () => {
    const page = await chooseEnglish({}, { live: true });
    await dialog(page).waitFor();
    const channel = await startDownload(page);
    const progress = dialog(page).getByRole("status");
    assert.equal(await progress.textContent(), " 0%");
    assert.equal(await downloadButton(page).isDisabled(), true);
    await push(page, channel, 47_649_274);
    await progress.filter({ hasText: "40%" }).waitFor();
    assert.deepEqual(await progress.locator("progress").evaluate((p) => [p.max, p.value]), [100, 40]);
    await push(page, channel, 119_123_183);
    await progress.filter({ hasText: "100%" }).waitFor();
    await settle(page, "download", "resolve", null);
    await page.waitForFunction(() => !document.querySelector("dialog").open);
    assert.deepEqual(await pairLabels(page), ["简体中文 ▾", "English ▾"]);
    const [session] = (await calls(page, "start")).map((c) => c.args.session);
    assert.deepEqual((await calls(page, "languages")).at(-1).args, { session, pair: { from: "zh", to: "en" } });
    assert.deepEqual(await page.problems(), []);
    await page.close();
  });

  it("cancelled at 40 %: the dialog stays until the call settles, then closes with no error and the pair unchanged", async () => {
    const page = await chooseEnglish();
    await dialog(page).waitFor();
    const channel = await startDownload(page);
    await push(page, channel, 47_649_274);
    await dialog(page).getByRole("status").filter({ hasText: "40%" }).waitFor();
    await dialog(page).getByRole("button", { name: "Cancel" }).click();
    await waitForCalls(page, "cancel_download", 1);
    assert.equal(await isOpen(page), true);
    assert.equal(await dialog(page).getByRole("status").textContent(), " 40%");
    await settle(page, "download", "reject", "Cancelled");
    await page.waitForFunction(() => !document.querySelector("dialog").open);
    assert.equal(await dialog(page).getByRole("alert").count(), 0);
    assert.deepEqual(await pairLabels(page), ["简体中文 ▾", "Off ▾"]);
    await page.close();
  });

  it("completing after Cancel closes the dialog without changing the pair", async () => {
    const page = await chooseEnglish();
    await dialog(page).waitFor();
    await startDownload(page);
    await dialog(page).getByRole("button", { name: "Cancel" }).click();
    await waitForCalls(page, "cancel_download", 1);
    await settle(page, "download", "resolve", null);
    await page.waitForFunction(() => !document.querySelector("dialog").open);
    assert.deepEqual(await pairLabels(page), ["简体中文 ▾", "Off ▾"]);
    await page.close();
  });

  it("a failed download shows its error and offers Retry, which downloads again", async () => {
    const page = await chooseEnglish();
    await dialog(page).waitFor();
    await startDownload(page);
    await settle(page, "download", "reject", "Could not download or verify tokenizer.json");
    await dialog(page).getByRole("alert").waitFor();
    assert.equal(await dialog(page).getByRole("alert").textContent(), "Could not download or verify tokenizer.json");
    assert.equal(await downloadButton(page).textContent(), "Retry");
    assert.equal(await downloadButton(page).isDisabled(), false);
    assert.equal(await dialog(page).getByRole("status").count(), 0);
    await startDownload(page);
    assert.equal((await calls(page, "download")).length, 2);
    await settle(page, "download", "resolve", null);
    await page.waitForFunction(() => !document.querySelector("dialog").open);
    assert.deepEqual(await pairLabels(page), ["简体中文 ▾", "English ▾"]);
    await page.close();
  });
});

describe("Escape", () => {
  it("closes an offer, but during a download asks to cancel and keeps the dialog, however often pressed", async () => {
    const page = await chooseEnglish();
    await dialog(page).waitFor();
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("dialog").open);
    assert.equal((await calls(page, "cancel_download")).length, 0);

    await page.getByRole("combobox", { name: "Translation" }).selectOption("off");
    await page.getByRole("combobox", { name: "Translation" }).selectOption("en");
    await waitForCalls(page, "installed", 2);
    await dialog(page).waitFor();
    await startDownload(page);
    await page.keyboard.press("Escape");
    await waitForCalls(page, "cancel_download", 1);
    // Also with the focus outside the dialog.
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    assert.equal(await isOpen(page), true);
    assert.equal(await dialog(page).getByRole("status").count(), 1);
    await settle(page, "download", "reject", "Cancelled");
    await page.waitForFunction(() => !document.querySelector("dialog").open);
    assert.equal(await dialog(page).getByRole("alert").count(), 0);
    await page.close();
  });
});
