// The caption feed: its empty state and following the newest captions.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { BUILTIN, calls, push, setDevices, sharedBrowser, waitForCalls } from "./harness.mjs";

const browser = sharedBrowser();

async function startLive(page) {
  await page.locator(".toolbar > button.primary").click();
  await waitForCalls(page, "source", 2);
  const [start] = await calls(page, "start");
  const [mic, system] = (await calls(page, "source")).map((c) => c.args.token);
  const { session, output } = start.args;
  let next = 0;
  return {
    // Sends a status for one lane of the current request.
    async status(source, text) {
      await push(page, output.channel, { session, token: source === "mic" ? mic : system, source, status: text });
      await page.locator(`section.${source} [role=status]`, { hasText: text }).waitFor();
    },
    // Sends one final computer-audio caption and waits for its bubble.
    async caption(text = "A caption long enough to take a line of its own in the feed.") {
      next += 1;
      const row = { id: system * 1_000_000 + next, rev: 1, text: `${next}: ${text}`, translation: null, final: true };
      await push(page, start.args.output.channel, { session: start.args.session, token: system, source: "system", row });
      await page.waitForFunction((n) => document.querySelectorAll(".feed article").length === n, next);
    },
  };
}

// Two frames: layout, resize observers and the scroll they make have run.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const gap = (page) => page.locator(".feed").evaluate((f) => f.scrollHeight - f.scrollTop - f.clientHeight);
const scrollTo = (page, fromBottom) =>
  page.locator(".feed").evaluate(async (f, d) => {
    const done = new Promise((resolve) => f.addEventListener("scroll", resolve, { once: true }));
    f.scrollTop = f.scrollHeight - f.clientHeight - d;
    await done;
  }, fromBottom);

describe("the empty state", () => {
  it("reads by the session and the sources, and gives way to the first caption", async () => {
    const page = await browser.open({ devices: [BUILTIN] });
    const line = page.locator(".empty p");
    assert.equal(await line.textContent(), "Press Start to show captions");
    assert.equal(await page.locator(".empty .wave span").count(), 10);
    const feed = await startLive(page);
    assert.equal(await line.textContent(), "Listening for speech…");
    await feed.caption("hello");
    assert.equal(await page.locator(".empty").count(), 0);
    await page.close();
  });

  it("is hidden while a status is shown", async () => {
    const page = await browser.open({ devices: [], rules: { start: { reject: "No session" } } });
    await page.locator(".toolbar > button.primary").click();
    await page.locator("section.system [role=status]").waitFor();
    assert.equal(await page.locator(".empty").count(), 0);
    await page.close();
  });
});

describe("stick to the bottom", () => {
  it("follows new captions, stays put when scrolled up more than 40 px, and follows again within 40 px", async () => {
    const page = await browser.open({ devices: [BUILTIN] });
    const feed = await startLive(page);
    for (let i = 0; i < 12; i++) await feed.caption();
    assert.ok(await page.locator(".feed").evaluate((f) => f.scrollHeight > f.clientHeight + 200), "the feed overflows");
    assert.equal(await gap(page), 0);

    await scrollTo(page, 41);
    const top = await page.locator(".feed").evaluate((f) => f.scrollTop);
    await feed.caption();
    await feed.caption();
    assert.equal(await page.locator(".feed").evaluate((f) => f.scrollTop), top, "the reader is not pulled down");

    await scrollTo(page, 39);
    await feed.caption();
    assert.equal(await gap(page), 0);
    await page.close();
  });

  it("keeps the newest caption in view when a status line makes the feed shorter, unless scrolled up", async () => {
    const page = await browser.open({ devices: [BUILTIN] }, { width: 650, height: 390 });
    // The device list is in before Start, so no status line is shown yet.
    await page.waitForFunction(() => document.querySelectorAll("section.mic option").length === 3);
    const feed = await startLive(page);
    for (let i = 0; i < 6; i++) await feed.caption();
    assert.ok(await page.locator(".feed").evaluate((f) => f.scrollHeight > f.clientHeight + 100), "the feed overflows");
    assert.equal(await gap(page), 0);

    const height = () => page.locator(".feed").evaluate((f) => f.clientHeight);
    const scrollTop = () => page.locator(".feed").evaluate((f) => f.scrollTop);

    // The microphone is unplugged while the reader has scrolled up: they stay where they are.
    await scrollTo(page, 60);
    const [top, before] = [await scrollTop(), await height()];
    await setDevices(page, []);
    await page.locator("section.mic [role=status]", { hasText: "Waiting for microphone…" }).waitFor();
    await frames(page);
    assert.ok((await height()) < before, "the feed got shorter");
    assert.equal(await scrollTop(), top);

    // Back at the bottom, the computer audio capture fails with a longer line.
    await scrollTo(page, 0);
    const shorter = await height();
    await feed.status("system", "Capture unavailable. Check permissions and select the source again.");
    await frames(page);
    assert.ok((await height()) < shorter, "the feed got shorter again");
    assert.equal(await gap(page), 0);
    await page.close();
  });
});
