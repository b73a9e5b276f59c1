// The caption feed: its empty state and following the newest captions.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { BUILTIN, calls, push, sharedBrowser, waitForCalls } from "./harness.mjs";

const browser = sharedBrowser();

async function startLive(page) {
  await page.locator(".toolbar > button.primary").click();
  await waitForCalls(page, "source", 2);
  const [start] = await calls(page, "start");
  const [, system] = (await calls(page, "source")).map((c) => c.args.token);
  let next = 0;
  return {
    // Sends one final computer-audio caption and waits for its bubble.
    async caption(text = "A caption long enough to take a line of its own in the feed.") {
      next += 1;
      const row = { id: system * 1_000_000 + next, rev: 1, text: `${next}: ${text}`, translation: null, final: true };
      await push(page, start.args.output.channel, { session: start.args.session, token: system, source: "system", row });
      await page.waitForFunction((n) => document.querySelectorAll(".feed article").length === n, next);
    },
  };
}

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
});
