// Sessions, sources and captions, driven through the page as a user would.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { BUILTIN, calls, push, setDevices, setRule, settle, sharedBrowser, waitForCalls, waitForHeld } from "./harness.mjs";

const USB = { uid: "usb-1", name: "USB Mic", primary: false };

const browser = sharedBrowser();

const startButton = (page) => page.locator(".toolbar > button.primary");
const micList = (page) => page.getByRole("combobox", { name: "Microphone" });
const systemList = (page) => page.getByRole("combobox", { name: "Computer audio" });
const status = (page, source) => page.locator(`section.${source} [role=status]`);
const FAILED = "Local inference failed. Check the installed models or reinstall.";

// Presses Start and waits for the source requests that follow it.
async function startLive(page) {
  const sourcesBefore = (await calls(page, "source")).length;
  await startButton(page).click();
  await waitForCalls(page, "start", 1);
  await waitForCalls(page, "source", sourcesBefore + 2);
  const [start] = (await calls(page, "start")).slice(-1);
  return { session: start.args.session, channel: start.args.output.channel };
}

async function openWithDevices(devices = [BUILTIN, USB]) {
  const page = await browser.open({ devices });
  // Let the first device list arrive before the test acts.
  await page.waitForFunction((n) => document.querySelectorAll("section.mic option").length === n, devices.length + 2);
  return page;
}

describe("Start and Stop", () => {
  it("cannot start with both sources off; while live Stop stays and both are asked to stop", async () => {
    const page = await openWithDevices();
    await micList(page).selectOption("off");
    await systemList(page).selectOption("off");
    assert.equal(await startButton(page).isDisabled(), true);
    assert.equal(await page.locator(".empty p").textContent(), "Off");
    await systemList(page).selectOption("on");
    assert.equal(await startButton(page).isDisabled(), false);
    assert.equal((await calls(page, "source")).length, 0, "nothing is requested while not live");

    await startLive(page);
    await systemList(page).selectOption("off");
    await waitForCalls(page, "source", 3);
    assert.equal(await startButton(page).isDisabled(), false);
    assert.equal(await startButton(page).textContent(), "Stop");
    const requests = await calls(page, "source");
    assert.deepEqual(requests.map((c) => [c.args.lane, c.args.uid]), [[1, null], [0, "system"], [0, null]]);
    assert.deepEqual(await page.evaluate(() => window.__fake.of("start").length), 1);
    assert.deepEqual(await page.problems(), []);
    await page.close();
  });

  it("sends start with a clock session id, a channel, the pair and cc, then microphone and computer audio requests", async () => {
    const page = await openWithDevices();
    const pressedAt = await page.evaluate(() => Date.now());
    const { session } = await startLive(page);
    const [start] = await calls(page, "start");
    assert.ok(session >= pressedAt && session <= start.at, `session ${session} from the clock`);
    assert.deepEqual(start.args, { session, output: { channel: 0 }, pair: { from: "en", to: "zh" }, cc: false });

    const [mic, system] = await calls(page, "source");
    assert.deepEqual(mic.args, { session, lane: 1, uid: "builtin", token: 1 });
    assert.deepEqual(system.args, { session, lane: 0, uid: "system", token: 2 });
    assert.equal(await startButton(page).textContent(), "Stop");
    assert.equal(await page.locator(".indicator").textContent(), "Listening");
    assert.match(await page.locator(".indicator").getAttribute("class"), /\blive\b/);

    // Stop, start again: tokens keep counting.
    await startButton(page).click();
    await waitForCalls(page, "stop", 1);
    await page.locator(".toolbar > button.primary", { hasText: "Start" }).waitFor();
    assert.equal(await page.locator(".indicator").textContent(), "Ready");
    const second = await startLive(page);
    assert.notEqual(second.session, session);
    const tokens = (await calls(page, "source")).map((c) => c.args.token);
    assert.deepEqual(tokens, [1, 2, 3, 4]);
    await page.close();
  });

  it("streams captions into bubbles in order, a partial growing in place and its translation arriving", async () => {
    const page = await openWithDevices();
    const { session, channel } = await startLive(page);
    const [mic, system] = (await calls(page, "source")).map((c) => c.args.token);
    const row = (id, rev, text, final, translation = null) => ({ id, rev, text, translation, final });
    const event = (source, token, r) => ({ session, token, source, row: r });

    // Events of another session, or before any token, change nothing.
    await push(page, channel, { ...event("system", system, row(1, 1, "ghost", true)), session: session + 1 });
    await push(page, channel, event("system", system + 100, row(1, 1, "ghost", true)));
    await push(page, channel, event("system", system, row(2_000_000, 19_200, "The train", false)));
    await push(page, channel, event("mic", mic, row(1_000_000, 16_000, "你好", true)));
    await push(page, channel, event("system", system, row(2_000_000, 38_400, "The train to London", false)));
    const bubbles = page.locator(".feed article");
    await page.waitForFunction(() => document.querySelector(".feed article")?.textContent === "The train to London");
    assert.deepEqual(await bubbles.evaluateAll((els) => els.map((e) => [e.className, e.getAttribute("aria-label"), e.getAttribute("aria-busy"), e.textContent])), [
      ["system", "Computer audio", "true", "The train to London"],
      ["mic", "Microphone", "false", "你好"],
    ]);
    await push(page, channel, event("system", system, row(2_000_000, 52_000, "The train to London leaves tomorrow.", true)));
    await push(page, channel, event("system", system, row(2_000_000, 52_000, "The train to London leaves tomorrow.", true, "去伦敦的火车明天出发。")));
    await page.locator(".feed article.system .translation").waitFor();
    assert.deepEqual(await bubbles.evaluateAll((els) => els.map((e) => [e.className, e.getAttribute("aria-busy"), e.querySelector(".text").textContent, e.querySelector(".translation")?.textContent ?? null, e.querySelector(".translation")?.getAttribute("dir") ?? null])), [
      ["system", "false", "The train to London leaves tomorrow.", "去伦敦的火车明天出发。", "auto"],
      ["mic", "false", "你好", null, null],
    ]);
    assert.equal(await page.locator(".empty").count(), 0);
    await page.close();
  });

  it("shows a rejected start as the Computer audio status and stays ready", async () => {
    const page = await browser.open({ devices: [BUILTIN], rules: { start: { reject: "Could not create the session" } } });
    await startButton(page).click();
    await status(page, "system").waitFor();
    assert.equal(await status(page, "system").textContent(), "Could not create the session");
    assert.equal(await startButton(page).textContent(), "Start");
    assert.equal(await startButton(page).isDisabled(), false);
    assert.equal(await page.locator(".indicator").textContent(), "Ready");
    assert.equal((await calls(page, "source")).length, 0);
    await page.close();
  });

  it("a rejected source request is shown on its source while it is the latest one", async () => {
    const page = await openWithDevices();
    await setRule(page, "source", { reject: "Unknown source" });
    await startLive(page);
    await status(page, "mic").filter({ hasText: "Unknown source" }).waitFor();
    await status(page, "system").filter({ hasText: "Unknown source" }).waitFor();
    await setRule(page, "source", "hold");
    await micList(page).selectOption("usb-1");
    await waitForCalls(page, "source", 3);
    // The newer request replaced the old status; rejecting it now shows its text.
    assert.equal(await status(page, "mic").count(), 0);
    await settle(page, "source", "reject", "Microphone busy");
    await status(page, "mic").filter({ hasText: "Microphone busy" }).waitFor();
    await page.close();
  });

  it("a token-0 failure on both lanes ends the session and keeps both statuses and the rows", async () => {
    const page = await openWithDevices();
    const { session, channel } = await startLive(page);
    const [, system] = (await calls(page, "source")).map((c) => c.args.token);
    await push(page, channel, { session, token: system, source: "system", row: { id: 2_000_000, rev: 1, text: "kept", translation: null, final: true } });
    const failed = "Local inference failed. Check the installed models or reinstall.";
    await push(page, channel, { session, token: 0, source: "system", status: failed });
    await push(page, channel, { session, token: 0, source: "mic", status: failed });
    await page.locator(".toolbar > button.primary", { hasText: "Start" }).waitFor();
    assert.deepEqual(await page.locator("[role=status].status").allTextContents(), [failed, failed]);
    assert.deepEqual(await page.locator(".feed article").allTextContents(), ["kept"]);
    assert.equal(await page.locator(".indicator").textContent(), "Ready");
    assert.equal((await calls(page, "stop")).length, 0);
    await page.close();
  });

  it("a failure sent before start answers shows on both lanes and leaves the page ready", async () => {
    const page = await openWithDevices();
    await setRule(page, "start", "hold");
    await startButton(page).click();
    await waitForHeld(page, "start");
    const [start] = await calls(page, "start");
    const { session, output } = start.args;
    // The native worker fails within milliseconds, before the answer to start.
    await push(page, output.channel, { session, token: 0, source: "system", status: FAILED });
    await push(page, output.channel, { session, token: 0, source: "mic", status: FAILED });
    await settle(page, "start", "resolve", null);
    await page.waitForFunction(() => !document.querySelector(".toolbar > button.primary").disabled);
    assert.deepEqual(await page.locator("[role=status].status").allTextContents(), [FAILED, FAILED]);
    assert.equal(await startButton(page).textContent(), "Start");
    assert.equal(await page.locator(".indicator").textContent(), "Ready");
    assert.equal(await page.locator(".empty").count(), 0);
    assert.deepEqual(await page.problems(), []);
    await page.close();
  });

  it("the failure replaces a status the microphone already shows, on both lanes", async () => {
    // No device: the microphone waits for one when the session starts.
    const page = await browser.open({ devices: [] });
    const { session, channel } = await startLive(page);
    await status(page, "mic").filter({ hasText: "Waiting for microphone…" }).waitFor();
    await push(page, channel, { session, token: 0, source: "system", status: FAILED });
    await push(page, channel, { session, token: 0, source: "mic", status: FAILED });
    await page.locator(".toolbar > button.primary", { hasText: "Start" }).waitFor();
    assert.deepEqual(await page.locator("[role=status].status").allTextContents(), [FAILED, FAILED]);
    assert.equal(await page.locator(".indicator").textContent(), "Ready");
    await page.close();
  });

  it("stop keeps the rows and clears both statuses; a rejected stop is the Computer audio status", async () => {
    const page = await openWithDevices();
    const { session, channel } = await startLive(page);
    const [mic] = (await calls(page, "source")).map((c) => c.args.token);
    await push(page, channel, { session, token: mic, source: "mic", row: { id: 1_000_000, rev: 1, text: "still here", translation: null, final: true } });
    await push(page, channel, { session, token: mic, source: "mic", status: "Capture unavailable. Check permissions and select the source again." });
    await status(page, "mic").waitFor();
    await startButton(page).click();
    await page.locator(".toolbar > button.primary", { hasText: "Start" }).waitFor();
    assert.equal(await page.locator("[role=status].status").count(), 0);
    assert.deepEqual(await page.locator(".feed article").allTextContents(), ["still here"]);

    await setRule(page, "stop", { reject: "Stop failed" });
    await startLive(page);
    await startButton(page).click();
    await status(page, "system").filter({ hasText: "Stop failed" }).waitFor();
    assert.equal(await startButton(page).textContent(), "Start");
    await page.close();
  });
});

describe("devices", () => {
  it("an unplugged microphone shows Disconnected, is asked to stop, and is requested again when it returns", async () => {
    const page = await openWithDevices();
    await micList(page).selectOption("usb-1");
    await startLive(page);
    const first = (await calls(page, "source"))[0];
    assert.equal(first.args.uid, "usb-1");

    await setDevices(page, [BUILTIN]);
    await waitForCalls(page, "source", 3);
    const gone = (await calls(page, "source"))[2];
    assert.deepEqual([gone.args.lane, gone.args.uid], [1, null]);
    assert.equal(await page.locator("section.mic .selected").textContent(), "Disconnected ▾");
    assert.equal(await status(page, "mic").textContent(), "Waiting for microphone…");

    await setDevices(page, [BUILTIN, USB]);
    await waitForCalls(page, "source", 4);
    const back = (await calls(page, "source"))[3];
    assert.deepEqual([back.args.lane, back.args.uid, back.args.token > gone.args.token], [1, "usb-1", true]);
    assert.equal(await page.locator("section.mic .selected").textContent(), "USB Mic ▾");
    assert.equal(await status(page, "mic").count(), 0);
    await page.close();
  });

  it("System Default follows a new default device after the next poll", async () => {
    const page = await openWithDevices();
    await startLive(page);
    await setDevices(page, [{ ...BUILTIN, primary: false }, { ...USB, primary: true }]);
    await waitForCalls(page, "source", 3);
    const moved = (await calls(page, "source"))[2];
    assert.deepEqual([moved.args.lane, moved.args.uid, moved.args.token], [1, "usb-1", 3]);
    assert.equal(await page.locator("section.mic .selected").textContent(), "System Default ▾");
    // An unchanged list sends nothing more.
    const polls = (await calls(page, "inputs")).length;
    await waitForCalls(page, "inputs", polls + 2);
    assert.equal((await calls(page, "source")).length, 3);
    await page.close();
  });

  it("Start before the first device list: waiting first, then the default device as the list arrives", async () => {
    const page = await browser.open({ rules: { inputs: "hold" } });
    await startLive(page);
    const [mic] = await calls(page, "source");
    assert.deepEqual([mic.args.lane, mic.args.uid], [1, null]);
    assert.equal(await status(page, "mic").textContent(), "Waiting for microphone…");
    await settle(page, "inputs", "resolve", JSON.stringify([BUILTIN]));
    await waitForCalls(page, "source", 3);
    const later = (await calls(page, "source"))[2];
    assert.deepEqual([later.args.lane, later.args.uid, later.args.token], [1, "builtin", 3]);
    await status(page, "mic").waitFor({ state: "detached" });
    await page.close();
  });

  it("polls again a second after each answer, also after a failure, never two at once", async () => {
    const page = await browser.open({ rules: { inputs: { reject: "boom" } } });
    await waitForCalls(page, "inputs", 3);
    const times = (await calls(page, "inputs")).map((c) => c.at);
    for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 990, `gap ${times[i] - times[i - 1]} ms`);
    await setRule(page, "inputs", "hold");
    const n = (await calls(page, "inputs")).length;
    await waitForCalls(page, "inputs", n + 1);
    // With one call held, no other starts. Had the page not waited for the
    // answer, its next poll would have come within a second: a wait longer
    // than that can only let a wrong page pass on a slow machine, never fail
    // a right one.
    await page.waitForTimeout(1500);
    assert.equal((await calls(page, "inputs")).length, n + 1);
    assert.deepEqual(await page.locator("[role=status].status").count(), 0, "failures are not shown");
    await page.close();
  });
});

describe("languages and the floating panel", () => {
  it("the panel flag travels with start, then each toggle sends overlay; a spoken change sends languages without translation", async () => {
    const page = await openWithDevices();
    const cc = page.getByRole("button", { name: "Show floating captions" });
    await cc.click();
    assert.equal(await cc.getAttribute("aria-pressed"), "true");
    assert.equal((await calls(page, "overlay")).length, 0);
    const { session } = await startLive(page);
    assert.equal((await calls(page, "start"))[0].args.cc, true);
    await cc.click();
    await waitForCalls(page, "overlay", 1);
    assert.deepEqual((await calls(page, "overlay"))[0].args, { enabled: false });

    await page.getByRole("combobox", { name: "Spoken language" }).selectOption("zh");
    await waitForCalls(page, "languages", 1);
    assert.deepEqual((await calls(page, "languages"))[0].args, { session, pair: { from: "zh", to: null } });
    assert.deepEqual(await page.locator(".languages .current").allTextContents(), ["简体中文 ▾", "Off ▾"]);
    await page.getByRole("combobox", { name: "Translation" }).selectOption("off");
    await page.close();
  });
});
