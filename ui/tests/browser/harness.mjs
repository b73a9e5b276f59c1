// Runs the built page in Debian's Chromium with a fake of the shell's
// `window.sonaline` library, served by a small static server on a free
// loopback port with the program's content security policy.
import { createServer } from "node:http";
import { after, before } from "node:test";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";

export const CSP = "default-src 'self'; connect-src 'none'; frame-src 'none'; object-src 'none'; style-src 'self' 'unsafe-inline'";
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

export function pageDir() {
  const dir = process.env.SONALINE_PAGE_DIR;
  if (!dir) throw new Error("SONALINE_PAGE_DIR is not set");
  return dir;
}

function browserPath() {
  if (process.env.SONALINE_CHROMIUM) return process.env.SONALINE_CHROMIUM;
  return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

function serve(dir) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    // Browsers ask for an icon by themselves; the page has none.
    if (path === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(dir, path === "/" ? "index.html" : path));
    if (!file.startsWith(dir) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Content-Security-Policy": CSP });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The fake bridge, run in the page before its script. It records every call
// (channels as {channel: n}), answers by the test's rules per command, holds
// calls whose rule is "hold" until the test settles them, and lets the test
// push channel messages.
function fakeBridge(config) {
  const fake = {
    calls: [],
    held: [],
    channels: [],
    rules: {
      inputs: { resolve: JSON.stringify(config.devices ?? []) },
      start: { resolve: null },
      stop: { resolve: null },
      source: { resolve: null },
      languages: { resolve: null },
      overlay: { resolve: null },
      installed: { resolve: false },
      download: "hold",
      cancel_download: { resolve: null },
      ...config.rules,
    },
    violations: [],
    errors: [],
    setDevices(list) {
      this.rules.inputs = { resolve: JSON.stringify(list) };
    },
    settle(command, how, value) {
      const at = this.held.findIndex((h) => h.command === command);
      if (at < 0) throw new Error(`no held ${command} call`);
      const [held] = this.held.splice(at, 1);
      if (how === "resolve") held.resolve(value);
      else held.reject(value);
    },
    push(channel, message) {
      this.channels[channel].onmessage(message);
    },
    of(command) {
      return this.calls.filter((c) => c.command === command);
    },
  };
  class Channel {
    constructor() {
      this.onmessage = null;
      this.__index = fake.channels.length;
      fake.channels.push(this);
    }
  }
  const record = (args) => {
    const out = {};
    for (const [k, v] of Object.entries(args ?? {})) out[k] = v instanceof Channel ? { channel: v.__index } : v;
    return out;
  };
  window.__fake = fake;
  window.sonaline = {
    Channel,
    invoke(command, args) {
      fake.calls.push({ command, args: record(args), at: Date.now() });
      const rule = fake.rules[command];
      return new Promise((resolve, reject) => {
        if (rule === "hold") fake.held.push({ command, resolve, reject });
        else if (rule && "reject" in rule) reject(rule.reject);
        else if (rule) resolve(rule.resolve);
        else reject(`Command ${command} not found`);
      });
    },
  };
  document.addEventListener("securitypolicyviolation", (e) => fake.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.addEventListener("error", (e) => fake.errors.push(String(e.message)));
}

// The microphone most tests offer: the system's default input.
export const BUILTIN = { uid: "builtin", name: "Built-in Microphone", primary: true };

// One browser for all the tests of a file, closed however the file ends.
export function sharedBrowser() {
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });
  return {
    open: (...args) => browser.open(...args),
    get context() {
      return browser.context;
    },
  };
}

export async function launch() {
  const server = await serve(pageDir());
  const profile = mkdtempSync(join(tmpdir(), "sonaline-page-"));
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath(),
    headless: true,
    args,
    viewport: { width: 940, height: 600 },
  });
  // Every wait for the page is for a state it reaches; the bound only ends a
  // hung test, and must hold on a loaded machine.
  context.setDefaultTimeout(60_000);
  const url = `http://127.0.0.1:${server.address().port}/`;
  return {
    context,
    // A fresh tab on the page with the fake bridge configured by `config`.
    async open(config = {}, viewport) {
      const page = await context.newPage();
      if (viewport) await page.setViewportSize(viewport);
      const problems = [];
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      page.on("console", (m) => {
        if (m.type() === "error") problems.push(`console error: ${m.text()}`);
      });
      await page.addInitScript(fakeBridge, config);
      await page.goto(url);
      await page.waitForFunction(() => window.__fake.of("inputs").length > 0);
      page.problems = async () => [
        ...problems,
        ...(await page.evaluate(() => [...window.__fake.violations, ...window.__fake.errors])),
      ];
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      await new Promise((resolve) => server.close(resolve));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const calls = (page, command) => page.evaluate((c) => window.__fake.of(c), command);
export const waitForCalls = (page, command, count) =>
  page.waitForFunction(([c, n]) => window.__fake.of(c).length >= n, [command, count]);
export const settle = (page, command, how, value = null) =>
  page.evaluate(([c, h, v]) => window.__fake.settle(c, h, v), [command, how, value]);
export const waitForHeld = (page, command) =>
  page.waitForFunction((c) => window.__fake.held.some((h) => h.command === c), command);
export const push = (page, channel, message) =>
  page.evaluate(([ch, m]) => window.__fake.push(ch, m), [channel, message]);
export const setRule = (page, command, rule) =>
  page.evaluate(([c, r]) => {
    window.__fake.rules[c] = r;
  }, [command, rule]);
export const setDevices = (page, list) => page.evaluate((l) => window.__fake.setDevices(l), list);
