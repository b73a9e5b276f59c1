// The look of the page: computed styles, sizes and shapes, the narrow-window
// rules, every fixed text and accessible name, and a screenshot per width.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { BUILTIN, calls, push, sharedBrowser, waitForCalls, waitForHeld } from "./harness.mjs";

const SPEAKER = "M3 9h4l5-4v14l-5-4H3z M16 9q3 3 0 6 M19 6q6 6 0 12";
const MICROPHONE = "M9 6a3 3 0 1 1 6 0v6a3 3 0 0 1-6 0z M5 11v1a7 7 0 0 0 14 0v-1 M12 19v3";

const browser = sharedBrowser();

// "#rrggbb" or "#rrggbbaa" or "white" as [r, g, b, a].
function rgba(hex) {
  if (hex === "white") return [255, 255, 255, 1];
  if (hex === "transparent") return [0, 0, 0, 0];
  const n = hex.slice(1);
  const c = [0, 2, 4].map((i) => parseInt(n.slice(i, i + 2), 16));
  return [...c, n.length === 8 ? parseInt(n.slice(6, 8), 16) / 255 : 1];
}

function parseColor(css) {
  const m = css.match(/rgba?\(([^)]+)\)/);
  if (!m) return null;
  const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
  return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
}

function sameColor(css, hex) {
  const got = parseColor(css);
  const want = rgba(hex);
  return got !== null && got.slice(0, 3).every((v, i) => v === want[i]) && Math.abs(got[3] - want[3]) < 0.01;
}

// Checks a table of [selector, pseudo element or null, property, expected];
// expected colours start with "#" (or are "white"/"transparent").
async function checkStyles(page, table) {
  const failures = [];
  for (const [selector, pseudo, property, want] of table) {
    const got = await page.evaluate(
      ([s, p, prop]) => {
        const el = document.querySelector(s);
        return el ? getComputedStyle(el, p).getPropertyValue(prop) : null;
      },
      [selector, pseudo, property],
    );
    const colour = typeof want === "string" && (want.startsWith("#") || want === "white" || want === "transparent");
    const ok = got !== null && (colour ? sameColor(got, want) : want instanceof RegExp ? want.test(got) : got === want);
    if (!ok) failures.push(`${selector}${pseudo ?? ""} ${property}: got ${got}, want ${want}`);
  }
  assert.deepEqual(failures, []);
}

const box = (page, selector) => page.locator(selector).first().boundingBox();

// A live session with the panel on, one partial computer-audio caption, one
// final translated microphone caption and a microphone status.
async function livePage(viewport) {
  const page = await browser.open({ devices: [BUILTIN] }, viewport);
  await page.waitForFunction(() => document.querySelectorAll("section.mic option").length === 3);
  await page.getByRole("button", { name: "Show floating captions" }).click();
  await page.locator(".toolbar > button.primary").click();
  await waitForCalls(page, "source", 2);
  const [start] = await calls(page, "start");
  const [mic, system] = (await calls(page, "source")).map((c) => c.args.token);
  const { session, output } = start.args;
  const send = (e) => push(page, output.channel, { session, ...e });
  await send({ token: system, source: "system", row: { id: 2_000_000, rev: 1, text: "The train to London leaves", translation: null, final: false } });
  await send({ token: mic, source: "mic", row: { id: 1_000_000, rev: 1, text: "明天早上见", translation: "See you tomorrow morning", final: true } });
  await send({ token: mic, source: "mic", status: "Capture unavailable. Check permissions and select the source again." });
  await page.locator(".feed article.mic .translation").waitFor();
  await page.locator("section.mic [role=status]").waitFor();
  return page;
}

async function dialogPage(viewport) {
  const page = await browser.open({ devices: [BUILTIN] }, viewport);
  await page.getByRole("combobox", { name: "Spoken language" }).selectOption("zh");
  await page.getByRole("combobox", { name: "Translation" }).selectOption("en");
  await page.locator("dialog[open]").waitFor();
  return page;
}

// Saves a screenshot and checks in an unrelated blank tab that it shows more
// than a few colours, among them the toolbar's ink.
async function screenshot(page, name) {
  const dir = process.env.SONALINE_SHOT_DIR ?? join(process.cwd(), "screenshots");
  mkdirSync(dir, { recursive: true });
  const png = await page.screenshot();
  writeFileSync(join(dir, `${name}.png`), png);
  const probe = await browser.context.newPage();
  const { colours, ink } = await probe.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const data = ctx.getImageData(0, 0, img.width, img.height).data;
    const seen = new Set();
    let ink = 0;
    for (let i = 0; i < data.length; i += 4) {
      seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      if (data[i] === 0x21 && data[i + 1] === 0x21 && data[i + 2] === 0x23) ink++;
    }
    return { colours: seen.size, ink };
  }, png.toString("base64"));
  await probe.close();
  assert.ok(colours > 20, `${name}: ${colours} colours`);
  assert.ok(ink > 1000, `${name}: ${ink} toolbar pixels`);
}

describe("at 940 × 600", () => {
  it("colours, fonts, sizes and shapes of the live page", async () => {
    const page = await livePage();
    await checkStyles(page, [
      ["body", null, "background-color", "#fffefa"],
      ["body", null, "color", "#212123"],
      ["body", null, "font-size", "15px"],
      ["body", null, "font-family", /^-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif$/],
      ["body", null, "margin-top", "0px"],
      [".toolbar", null, "background-color", "#212123"],
      [".toolbar", null, "padding", "16px 24px"],
      [".toolbar", null, "column-gap", "14px"],
      [".toolbar h1", null, "color", "white"],
      [".toolbar h1", null, "font-size", "18px"],
      [".toolbar h1", null, "letter-spacing", "-0.3px"],
      [".toolbar h1", null, "margin-top", "0px"],
      [".logo span", null, "background-color", "#ffdb25"],
      [".logo span", null, "border-top-left-radius", "8px"],
      [".logo", null, "column-gap", "4px"],
      [".languages", null, "color", "#cecdc8"],
      [".languages", null, "font-size", "14px"],
      [".languages", null, "column-gap", "6px"],
      [".picker", null, "color", "white"],
      [".picker", null, "padding", "6px 8px"],
      [".picker", null, "border-top-left-radius", "6px"],
      [".picker select", null, "opacity", "0"],
      [".indicator", null, "font-size", "13px"],
      [".indicator.live", null, "color", "#ffdb25"],
      [".indicator", "::before", "width", "7px"],
      [".indicator", "::before", "height", "7px"],
      [".indicator", "::before", "border-top-left-radius", "50%"],
      [".indicator", null, "column-gap", "7px"],
      [".toolbar > .primary.stop", null, "background-color", "#fff0ba"],
      [".toolbar > .primary", null, "color", "#212123"],
      [".toolbar > .primary", null, "border-top-style", "none"],
      [".toolbar > .primary", null, "border-top-left-radius", "9px"],
      [".toolbar > .primary", null, "font-size", "14px"],
      [".toolbar > .primary", null, "font-weight", "600"],
      [".toolbar > .primary", null, "font-family", "system-ui"],
      [".toolbar > .primary", null, "cursor", "pointer"],
      [".toolbar > .primary", null, "column-gap", "10px"],
      [".toolbar > .primary .glyph", null, "width", "10px"],
      [".toolbar > .primary .glyph", null, "height", "10px"],
      [".toolbar > .primary .glyph", null, "border-top-left-radius", "2px"],
      [".cc", null, "background-color", "#423c22"],
      [".cc", null, "color", "#ffdb25"],
      [".cc", null, "border-top-color", "#ffdb25"],
      [".cc", null, "border-top-width", "1px"],
      [".cc", null, "letter-spacing", "0.4px"],
      [".sources", null, "border-bottom", "1px solid rgb(230, 228, 220)"],
      [".sources header", null, "padding", "18px 26px"],
      [".sources .mic header", null, "justify-content", "flex-end"],
      [".source h2", null, "font-size", "15px"],
      [".source h2", null, "font-weight", "600"],
      [".source h2", null, "flex-shrink", "0"],
      [".source .icon", null, "width", "21px"],
      [".source .icon", null, "stroke-width", "1.9px"],
      [".source .icon", null, "stroke-linejoin", "round"],
      [".source .icon", null, "stroke-linecap", "round"],
      [".source .icon", null, "fill", "none"],
      [".source .icon", null, "flex-shrink", "0"],
      [".source", null, "column-gap", "10px"],
      [".selected", null, "font-size", "13px"],
      [".selected", null, "white-space", "nowrap"],
      [".selected", null, "text-overflow", "ellipsis"],
      [".status", null, "color", "#944720"],
      [".status", null, "padding", "12px 26px"],
      [".feed", null, "padding", "20px 26px"],
      [".feed", null, "overflow-wrap", "anywhere"],
      [".feed", null, "overflow-y", "auto"],
      ["article.system", null, "background-color", "#f0efeb"],
      ["article.system", null, "color", "#605e57"],
      ["article.system", null, "padding", "12px 17px"],
      ["article.system", null, "border-top-left-radius", "16px"],
      ["article.system", null, "border-top-right-radius", "16px"],
      ["article.system", null, "border-bottom-right-radius", "16px"],
      ["article.system", null, "border-bottom-left-radius", "4px"],
      ["article.mic", null, "background-color", "#fff2c2"],
      ["article.mic", null, "border-top-left-radius", "16px"],
      ["article.mic", null, "border-top-right-radius", "16px"],
      ["article.mic", null, "border-bottom-right-radius", "4px"],
      ["article.mic", null, "border-bottom-left-radius", "16px"],
      ["article.mic", null, "text-align", "left"],
      ["article.mic", null, "color", "#212123"],
      ["article .text", null, "font-size", "17px"],
      ["article .text", null, "line-height", "25.5px"],
      ["article .translation", null, "font-size", "18px"],
      ["article .translation", null, "font-weight", "500"],
      ["article .translation", null, "line-height", "27px"],
      ["article .translation", null, "color", "#212123"],
      ["article .translation", null, "margin-top", "5px"],
    ]);

    const size = async (selector) => {
      const b = await box(page, selector);
      return [Math.round(b.width), Math.round(b.height)];
    };
    assert.deepEqual(await size(".toolbar > .primary"), [100, 36]);
    assert.deepEqual(await size(".cc"), [44, 32]);
    const logo = await page.locator(".logo span").evaluateAll((els) => els.map((e) => [e.getBoundingClientRect().width, e.getBoundingClientRect().height]));
    assert.deepEqual(logo, [[3, 10], [3, 24], [3, 14], [3, 24], [3, 10]]);

    // The indicator sits at the right with the two buttons after it.
    const [indicator, cc, start, toolbar] = await Promise.all([".indicator", ".cc", ".toolbar > .primary", ".toolbar"].map((s) => box(page, s)));
    assert.ok(Math.abs(start.x + start.width - (toolbar.x + toolbar.width - 24)) < 1, "Stop ends at the padding");
    assert.ok(Math.abs(cc.x + cc.width + 14 - start.x) < 1 && Math.abs(indicator.x + indicator.width + 14 - cc.x) < 1);

    // Two equal columns; bubbles on their sides, as wide as their text.
    const [system, mic] = await Promise.all(["section.system", "section.mic"].map((s) => box(page, s)));
    assert.ok(Math.abs(system.width - mic.width) < 1 && Math.abs(system.width - 470) < 1);
    const [feed, left, right] = await Promise.all([".feed", "article.system", "article.mic"].map((s) => box(page, s)));
    assert.ok(Math.abs(left.x - (feed.x + 26)) < 1, "computer audio on the left");
    assert.ok(Math.abs(right.x + right.width - (feed.x + feed.width - 26)) < 1, "microphone on the right");
    assert.ok(left.width < (feed.width - 52) * 0.75, "a short caption is narrower than the limit");
    assert.ok(Math.abs(right.y - (left.y + left.height) - 14) < 1, "14 px between bubbles");
    // The feed fills the rest of the window.
    assert.ok(Math.abs(feed.y + feed.height - 600) < 1);

    // A long caption stops at 75 % of the feed.
    const [session] = (await calls(page, "start")).map((c) => c.args.session);
    const [, token] = (await calls(page, "source")).map((c) => c.args.token);
    await push(page, 0, { session, token, source: "system", row: { id: 2_000_001, rev: 1, text: "word ".repeat(80), translation: null, final: true } });
    await page.waitForFunction(() => document.querySelectorAll("article").length === 3);
    const long = await page.locator("article").nth(2).boundingBox();
    assert.ok(Math.abs(long.width - (feed.width - 52) * 0.75) < 1, `long bubble ${long.width}`);
    await page.close();
  });

  it("the idle page, the pressed and released states", async () => {
    const page = await browser.open({ devices: [BUILTIN] });
    await checkStyles(page, [
      [".toolbar > .primary", null, "background-color", "#ffdb25"],
      [".toolbar > .primary .glyph", null, "border-left-width", "10px"],
      [".toolbar > .primary .glyph", null, "border-top-width", "6px"],
      [".indicator", null, "color", "#cecdc8"],
      [".arrow", null, "color", "#cecdc8"],
      [".cc", null, "background-color", "transparent"],
      [".cc", null, "color", "#f4f3ef"],
      [".cc", null, "border-top-color", "#89898b"],
      [".empty", null, "color", "#65635e"],
      [".empty", null, "font-size", "14px"],
      [".empty", null, "row-gap", "16px"],
      [".wave span", null, "background-color", "#e5ad00"],
      [".wave span", null, "width", "3px"],
    ]);
    const glyph = await box(page, ".toolbar > .primary .glyph");
    assert.deepEqual([glyph.width, glyph.height], [10, 12]);
    const wave = await page.locator(".wave span").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height));
    assert.deepEqual(wave, [8, 18, 32, 14, 26, 42, 24, 12, 20, 8]);
    // The empty state is centred in the feed.
    const [feed, empty] = await Promise.all([".feed", ".empty"].map((s) => box(page, s)));
    assert.ok(Math.abs(empty.x + empty.width / 2 - (feed.x + feed.width / 2)) < 1);
    assert.ok(Math.abs(empty.y + empty.height / 2 - (feed.y + feed.height / 2)) < 1);
    // Disabled buttons are at half opacity with the ordinary cursor.
    await page.getByRole("combobox", { name: "Microphone" }).selectOption("off");
    await page.getByRole("combobox", { name: "Computer audio" }).selectOption("off");
    await checkStyles(page, [
      [".toolbar > .primary", null, "opacity", "0.5"],
      [".toolbar > .primary", null, "cursor", "default"],
    ]);
    // Under the pointer: language label and brighter buttons.
    await page.getByRole("combobox", { name: "Microphone" }).selectOption("default");
    await page.locator(".picker").first().hover();
    await checkStyles(page, [[".picker", null, "background-color", "#404042"]]);
    await page.locator(".toolbar > .primary").hover();
    await checkStyles(page, [[".toolbar > .primary", null, "filter", "brightness(1.08)"]]);
    // Keyboard focus on a hidden list outlines its label.
    await page.getByRole("combobox", { name: "Spoken language" }).focus();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    await checkStyles(page, [
      [".picker", null, "outline-style", "solid"],
      [".picker", null, "outline-width", "2px"],
      [".picker", null, "outline-offset", "4px"],
      [".picker", null, "outline-color", "white"],
    ]);
    await screenshot(page, "page-940-idle");
    await page.close();
  });

  it("the download dialog", async () => {
    const page = await dialogPage();
    await checkStyles(page, [
      ["dialog", null, "width", "340px"],
      ["dialog", null, "padding", "26px"],
      ["dialog", null, "border-top-left-radius", "16px"],
      ["dialog", null, "border-bottom-right-radius", "16px"],
      ["dialog", null, "border-top-style", "none"],
      ["dialog", null, "background-color", "#fffefa"],
      ["dialog", null, "box-shadow", /^rgba\(23, 23, 25, 0\.25\d*\) 0px 20px 75px 0px$/],
      ["dialog", "::backdrop", "background-color", "#17171960"],
      ["dialog h2", null, "font-size", "19px"],
      ["dialog .explain", null, "font-size", "15px"],
      ["dialog .explain", null, "color", "#65635e"],
      ["dialog .explain", null, "margin", "12px 0px 22px"],
      ["dialog footer", null, "justify-content", "flex-end"],
      ["dialog footer", null, "column-gap", "12px"],
      ["dialog footer", null, "margin-top", "20px"],
      ["dialog footer .secondary", null, "background-color", "#efeee9"],
      ["dialog footer .primary", null, "background-color", "#ffdb25"],
    ]);
    assert.equal(await page.locator("dialog footer svg, dialog footer .glyph").count(), 0, "dialog buttons have no icon");
    const b = await box(page, "dialog footer .primary");
    assert.deepEqual([b.width, b.height], [100, 36]);

    await page.locator("dialog footer .primary").click();
    await waitForHeld(page, "download");
    await push(page, 0, 59_561_592);
    await page.locator("dialog [role=status]", { hasText: "50%" }).waitFor();
    await checkStyles(page, [["dialog progress", null, "accent-color", "#dfaa00"], ["dialog progress", null, "margin-right", "10px"]]);
    const [status, bar] = await Promise.all(["dialog [role=status]", "dialog progress"].map((s) => box(page, s)));
    assert.ok(Math.abs(bar.width - status.width * 0.8) < 1);
    await screenshot(page, "page-940-download");
    await page.evaluate(() => window.__fake.settle("download", "reject", "Could not download or verify tokenizer.json"));
    await page.locator("dialog [role=alert]").waitFor();
    await checkStyles(page, [
      ["dialog [role=alert]", null, "color", "#944720"],
      ["dialog [role=alert]", null, "padding", "10px 0px"],
    ]);
    await page.close();
  });

  it("the live page screenshot", async () => {
    const page = await livePage();
    await screenshot(page, "page-940-live");
    await page.close();
  });
});

describe("narrow windows", () => {
  for (const [width, rules, sizes] of [
    [
      800,
      [
        [".toolbar", null, "padding", "14px 16px"],
        [".toolbar", null, "column-gap", "7px"],
        [".logo", null, "display", "none"],
        [".toolbar h1", null, "font-size", "15px"],
        [".picker", null, "font-size", "13px"],
        [".picker", null, "padding", "5px"],
        [".languages", null, "column-gap", "3px"],
        [".indicator", null, "font-size", "13px"],
      ],
      { start: 100, indicator: (w) => w > 50 },
    ],
    [
      710,
      [
        [".toolbar", null, "padding", "14px 16px"],
        [".logo", null, "display", "none"],
        [".indicator", null, "font-size", "0px"],
      ],
      { start: 82, indicator: (w) => Math.round(w) === 7 },
    ],
    [
      650,
      [[".indicator", null, "font-size", "0px"]],
      { start: 82, indicator: (w) => Math.round(w) === 7 },
    ],
  ]) {
    it(`at ${width} px`, async () => {
      const page = await livePage({ width, height: 600 });
      await checkStyles(page, rules);
      const [start, indicator] = await Promise.all([".toolbar > .primary", ".indicator"].map((s) => box(page, s)));
      assert.equal(Math.round(start.width), sizes.start);
      assert.ok(sizes.indicator(indicator.width), `indicator ${indicator.width} px wide`);
      // Nothing in the toolbar spills out of the window.
      const overflow = await page.locator(".toolbar").evaluate((t) => t.scrollWidth > t.clientWidth);
      assert.equal(overflow, false);
      await screenshot(page, `page-${width}-live`);
      await page.close();
    });
  }
});

describe("a long device name", () => {
  const LONG = { uid: "usb-long", name: "USB Audio Interface with a Very Long Product Name, Analog Stereo Input", primary: true };
  for (const width of [940, 650]) {
    it(`is cut with an ellipsis before its visible marker at ${width} px`, async () => {
      const page = await browser.open({ devices: [LONG] }, { width, height: 600 });
      const list = page.getByRole("combobox", { name: "Microphone" });
      await page.waitForFunction(() => document.querySelectorAll("section.mic option").length === 3);
      await list.selectOption("usb-long");
      await page.locator("section.mic .selected", { hasText: LONG.name }).waitFor();
      assert.equal(await page.locator("section.mic .selected").textContent(), `${LONG.name} ▾`);
      // Where the name and the last "▾" are drawn, against the label's clip and the column.
      const at = await page.locator("section.mic .selected").evaluate((sel, nameLength) => {
        const texts = [];
        const walk = document.createTreeWalker(sel, NodeFilter.SHOW_TEXT);
        while (walk.nextNode()) texts.push(walk.currentNode);
        const box = (node, from, to) => {
          const range = document.createRange();
          range.setStart(node, from);
          range.setEnd(node, to);
          return range.getBoundingClientRect();
        };
        const last = texts.filter((t) => t.data.includes("▾")).pop();
        const mark = box(last, last.data.lastIndexOf("▾"), last.data.lastIndexOf("▾") + 1);
        const name = box(texts[0], 0, nameLength);
        const clip = sel.getBoundingClientRect();
        const column = sel.closest("section").getBoundingClientRect();
        const label = sel.closest("label").getBoundingClientRect();
        return { mark, name, clip, column, label };
      }, LONG.name.length);
      assert.ok(at.name.width > at.clip.width, `the name (${at.name.width} px) is longer than its room (${at.clip.width} px)`);
      assert.ok(at.mark.width > 0, "the marker has a width");
      assert.ok(at.mark.left >= at.clip.left - 0.5 && at.mark.right <= at.clip.right + 0.5, `marker ${at.mark.left}-${at.mark.right} inside ${at.clip.left}-${at.clip.right}`);
      assert.ok(at.label.left >= at.column.left - 0.5 && at.label.right <= at.column.right + 0.5, "the label stays in its column");
      await page.close();
    });
  }
});

describe("texts and accessible names", () => {
  it("every fixed text of the page", async () => {
    const page = await livePage();
    assert.equal(await page.title(), "Sonaline");
    assert.equal(await page.evaluate(() => [document.documentElement.lang, document.characterSet, document.querySelector("meta[name=viewport]").content].join("|")), "en|UTF-8|width=device-width, initial-scale=1");
    assert.equal(await page.getByRole("heading", { level: 1 }).textContent(), "Sonaline");
    assert.equal(await page.getByRole("main").count(), 1);
    assert.equal(await page.getByRole("navigation").count(), 1);
    const texts = (s) => page.locator(s).allTextContents();
    const options = (name) => page.getByRole("combobox", { name, exact: true }).locator("option").allTextContents();
    assert.deepEqual(await options("Spoken language"), ["English", "简体中文"]);
    assert.deepEqual(await options("Translation"), ["简体中文", "Off"]);
    assert.deepEqual(await options("Computer audio"), ["On", "Off"]);
    assert.deepEqual(await options("Microphone"), ["System Default", "Built-in Microphone", "Off"]);
    assert.deepEqual(await texts(".languages .current"), ["English ▾", "简体中文 ▾"]);
    assert.deepEqual(await texts(".arrow"), ["→"]);
    assert.deepEqual(await texts(".selected"), ["On ▾", "System Default ▾"]);
    assert.deepEqual(await page.getByRole("heading", { level: 2 }).allTextContents(), ["Computer audio", "Microphone"]);
    assert.deepEqual(await texts("section h2"), ["Computer audio", "Microphone"]);
    assert.deepEqual(await texts(".indicator"), ["Listening"]);
    const cc = page.getByRole("button", { name: "Show floating captions", exact: true });
    assert.deepEqual([await cc.textContent(), await cc.getAttribute("title"), await cc.getAttribute("aria-pressed")], ["CC", "Floating captions", "true"]);
    assert.equal(await page.getByRole("button", { name: "Stop", exact: true }).count(), 1);
    assert.deepEqual(await page.getByRole("article", { name: "Computer audio", exact: true }).getAttribute("aria-busy"), "true");
    assert.deepEqual(await page.getByRole("article", { name: "Microphone", exact: true }).getAttribute("aria-busy"), "false");
    // Decorations are hidden from assistive technology; icons are the given paths.
    assert.equal(await page.locator(".logo[aria-hidden=true] span").count(), 5);
    assert.deepEqual(await page.locator("svg[aria-hidden=true] path").evaluateAll((p) => p.map((e) => e.getAttribute("d"))), [SPEAKER, MICROPHONE]);
    assert.deepEqual(await page.locator("svg").evaluateAll((s) => s.map((e) => e.getAttribute("viewBox"))), ["0 0 24 24", "0 0 24 24"]);

    await page.locator(".toolbar > .primary").click();
    await page.getByRole("button", { name: "Start", exact: true }).waitFor();
    assert.deepEqual(await texts(".indicator"), ["Ready"]);
    await page.close();

    const dialog = await dialogPage();
    const d = dialog.getByRole("dialog", { name: "Download Chinese → English?", exact: true });
    assert.equal(await d.locator("h2#modelTitle").textContent(), "Download Chinese → English?");
    assert.equal(await d.locator("p.explain").textContent(), "This translation model needs 119 MB. Download it once to use it offline on this computer.");
    assert.deepEqual(await d.getByRole("button").allTextContents(), ["Cancel", "Download"]);
    await dialog.close();
  });
});
