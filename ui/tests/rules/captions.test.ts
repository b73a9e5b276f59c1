import { describe, expect, it } from "vitest";
import {
  CaptionEvent,
  CaptionRow,
  Feed,
  MAX_ROWS_PER_SOURCE,
  applyCaptionEvent,
  applyChannelEvent,
  beginSession,
  initialFeed,
  markSourceRequest,
  resetFeed,
  visibleRows,
} from "../../src/rules";

const SESSION = 1700000000000;

function row(id: number, rev: number, text: string, final = false, translation: string | null = null): CaptionRow {
  return { id, rev, text, translation, final };
}

// A live feed whose sources have had one request each (system token 1, mic token 2).
function liveFeed(): Feed {
  let f = resetFeed(initialFeed(0), SESSION);
  f = markSourceRequest(f, SESSION, "mic", 2, "");
  f = markSourceRequest(f, SESSION, "system", 1, "");
  return f;
}

function sys(r: CaptionRow, token = 1, session = SESSION): CaptionEvent {
  return { session, token, source: "system", row: r };
}

function apply(feed: Feed, ...events: CaptionEvent[]): Feed {
  return events.reduce(applyCaptionEvent, feed);
}

describe("applyCaptionEvent filters", () => {
  it.each<[string, () => Feed, CaptionEvent]>([
    ["another session", liveFeed, sys(row(1_000_000, 10, "hi"), 1, SESSION + 1)],
    ["no live session", () => initialFeed(0), sys(row(1_000_000, 10, "hi"), 1, 0)],
    ["a session that was stopped", () => resetFeed(liveFeed(), 0), sys(row(1_000_000, 10, "hi"))],
    ["an older token", () => markSourceRequest(liveFeed(), SESSION, "system", 5, ""), sys(row(1_000_000, 10, "hi"), 1)],
    ["a token for a source never requested", () => resetFeed(initialFeed(0), SESSION), sys(row(1_000_000, 10, "hi"), 1)],
    ["a new row with empty text", liveFeed, sys(row(1_000_000, 10, ""))],
    ["a new row with empty text, with a status", liveFeed, { ...sys(row(1_000_000, 10, "")), status: "lost" }],
  ])("ignores %s, status included", (_name, make, event) => {
    const feed = make();
    expect(applyCaptionEvent(feed, event)).toBe(feed);
  });

  it("lets token 0 through whatever the lane's token", () => {
    const feed = markSourceRequest(liveFeed(), SESSION, "system", 9, "");
    const next = applyCaptionEvent(feed, { session: SESSION, token: 0, source: "system", status: "Local inference failed." });
    expect(next.system.status).toBe("Local inference failed.");
    expect(next.mic).toBe(feed.mic);
  });

  it("a status-only event changes only that lane's status", () => {
    const feed = apply(liveFeed(), sys(row(1_000_000, 10, "hello")));
    const next = applyCaptionEvent(feed, { session: SESSION, token: 2, source: "mic", status: "Capture unavailable." });
    expect(next.mic.status).toBe("Capture unavailable.");
    expect(next.mic.rows).toBe(feed.mic.rows);
    expect(next.system).toBe(feed.system);
    expect(next.nextOrder).toBe(feed.nextOrder);
  });
});

describe("applyCaptionEvent rows", () => {
  const base = () => apply(liveFeed(), sys(row(1_000_005, 100, "one", false)));

  it.each<[string, CaptionRow, { text: string; final: boolean; translation: string | null } | "unchanged"]>([
    ["larger rev replaces", row(1_000_005, 200, "one two"), { text: "one two", final: false, translation: null }],
    ["equal rev replaces (translation arrives)", row(1_000_005, 100, "one", false, "一"), { text: "one", final: false, translation: "一" }],
    ["smaller rev is dropped", row(1_000_005, 50, "o"), "unchanged"],
    ["final with larger rev replaces", row(1_000_005, 300, "one two three", true), { text: "one two three", final: true, translation: null }],
  ])("same id: %s", (_name, update, want) => {
    const feed = base();
    const next = applyCaptionEvent(feed, sys(update));
    if (want === "unchanged") {
      expect(next).toBe(feed);
      return;
    }
    expect(next.system.rows).toHaveLength(1);
    expect(next.system.rows[0]).toMatchObject({ ...want, order: 0, session: SESSION, source: "system" });
    expect(next.nextOrder).toBe(1);
  });

  it("never turns a final row back into a partial, even with a larger rev", () => {
    const feed = apply(base(), sys(row(1_000_005, 300, "done", true)));
    expect(applyCaptionEvent(feed, sys(row(1_000_005, 400, "again", false)))).toBe(feed);
    const translated = applyCaptionEvent(feed, sys(row(1_000_005, 300, "done", true, "完成")));
    expect(translated.system.rows[0]).toMatchObject({ final: true, translation: "完成", order: 0 });
  });

  it("drops a new row whose id is not above the lane's newest of the session", () => {
    const feed = apply(base(), sys(row(1_000_007, 10, "later")));
    expect(applyCaptionEvent(feed, sys(row(1_000_006, 10, "stale")))).toBe(feed);
  });

  it("keeps rows of an earlier session apart from a new session's equal ids", () => {
    const old = apply(base(), sys(row(1_000_009, 10, "old session")));
    let f = resetFeed(old, SESSION + 1);
    f = markSourceRequest(f, SESSION + 1, "system", 3, "");
    f = applyCaptionEvent(f, { session: SESSION + 1, token: 3, source: "system", row: row(1_000_005, 5, "new") });
    expect(f.system.rows.map((r) => [r.session, r.text, r.order])).toEqual([
      [SESSION, "one", 0],
      [SESSION, "old session", 1],
      [SESSION + 1, "new", 2],
    ]);
  });

  it("the 301st row of a source pushes out only that source's oldest row", () => {
    let f = apply(liveFeed(), { session: SESSION, token: 2, source: "mic", row: row(2_000_000, 1, "mic row", true) });
    for (let i = 0; i <= MAX_ROWS_PER_SOURCE; i++) f = applyCaptionEvent(f, sys(row(1_000_000 + i, 1, `s${i}`, true)));
    expect(f.system.rows).toHaveLength(MAX_ROWS_PER_SOURCE);
    expect(f.system.rows[0].text).toBe("s1");
    expect(f.system.rows[MAX_ROWS_PER_SOURCE - 1].text).toBe(`s${MAX_ROWS_PER_SOURCE}`);
    expect(f.mic.rows.map((r) => r.text)).toEqual(["mic row"]);
    expect(f.nextOrder).toBe(MAX_ROWS_PER_SOURCE + 2);
  });

  it("a row event without a status keeps the lane's status", () => {
    const feed = markSourceRequest(liveFeed(), SESSION, "system", 1, "Capture unavailable.");
    const next = applyCaptionEvent(feed, sys(row(1_000_000, 1, "hi")));
    expect(next.system.rows).toHaveLength(1);
    expect(next.system.status).toBe("Capture unavailable.");
    // An update of a stored row keeps it as well.
    expect(applyCaptionEvent(next, sys(row(1_000_000, 2, "hi there"))).system.status).toBe("Capture unavailable.");
  });

  it("a status in a row event is stored with the row", () => {
    const next = applyCaptionEvent(liveFeed(), { ...sys(row(1_000_000, 1, "hi")), status: "note" });
    expect(next.system.status).toBe("note");
    expect(next.system.rows).toHaveLength(1);
  });
});

describe("visibleRows", () => {
  it("merges both sources by arrival order and leaves out empty texts", () => {
    let f = liveFeed();
    f = apply(
      f,
      sys(row(1_000_000, 1, "a")),
      { session: SESSION, token: 2, source: "mic", row: row(2_000_000, 1, "b") },
      sys(row(1_000_001, 1, "c")),
      // A stored row whose text became empty stays stored but is not shown.
      { session: SESSION, token: 2, source: "mic", row: row(2_000_000, 2, "") },
    );
    expect(visibleRows(f).map((r) => r.text)).toEqual(["a", "c"]);
    expect(f.mic.rows).toHaveLength(1);
  });
});

describe("resetFeed", () => {
  it("keeps rows and numbering, sets the session and Computer audio status, drops tokens", () => {
    const feed = apply(liveFeed(), sys(row(1_000_000, 1, "kept")));
    const withError = { ...feed, mic: { ...feed.mic, status: "mic failed" } };
    const next = resetFeed(withError, 0, "Could not start");
    expect(next).toEqual({
      session: 0,
      nextOrder: 1,
      system: { rows: feed.system.rows, status: "Could not start" },
      mic: { rows: [], status: "" },
    });
    expect("token" in next.system || "token" in next.mic).toBe(false);
  });
});

describe("applyChannelEvent: the native session ending", () => {
  const failed = "Local inference failed. Check the installed models or reinstall.";
  it.each<[string, string, number, number]>([
    // [case, mic status before, event token, expected session]
    // The other lane's status is its own, not the failure: its failure event is still to come.
    ["token 0 with the other lane showing its own status keeps it", "Waiting for microphone…", 0, SESSION],
    ["token 0 with the other status empty keeps it", "", 0, SESSION],
    ["a current token with both statuses set keeps it", "Waiting for microphone…", 1, SESSION],
  ])("%s", (_name, micStatus, token, session) => {
    const feed = markSourceRequest(liveFeed(), SESSION, "mic", 2, micStatus);
    const next = applyChannelEvent(feed, { session: SESSION, token, source: "system", status: failed });
    expect(next.session).toBe(session);
    expect(next.system.status).toBe(failed);
    expect(next.mic.status).toBe(micStatus);
  });

  it("the worker failure's two events end the session with both statuses shown", () => {
    let f = liveFeed();
    f = applyChannelEvent(f, { session: SESSION, token: 0, source: "system", status: failed });
    expect(f.session).toBe(SESSION);
    f = applyChannelEvent(f, { session: SESSION, token: 0, source: "mic", status: failed });
    expect(f.session).toBe(0);
    expect([f.system.status, f.mic.status]).toEqual([failed, failed]);
  });

  it.each<[string, string, string]>([
    // [case, mic status before, system status before]
    ["the microphone waiting for its device", "Waiting for microphone…", ""],
    ["both lanes showing a capture failure", "Capture unavailable.", "Capture unavailable."],
  ])("the failure's two events end the session with both shown, %s before", (_name, micStatus, systemStatus) => {
    let f = markSourceRequest(liveFeed(), SESSION, "mic", 2, micStatus);
    f = markSourceRequest(f, SESSION, "system", 1, systemStatus);
    f = applyChannelEvent(f, { session: SESSION, token: 0, source: "system", status: failed });
    expect(f.session).toBe(SESSION);
    f = applyChannelEvent(f, { session: SESSION, token: 0, source: "mic", status: failed });
    expect(f.session).toBe(0);
    expect([f.system.status, f.mic.status]).toEqual([failed, failed]);
  });

  it("an ignored event of another session does not end the live one", () => {
    const feed = markSourceRequest(
      markSourceRequest(liveFeed(), SESSION, "mic", 2, "Waiting for microphone…"),
      SESSION, "system", 1, "Capture unavailable.",
    );
    expect(applyChannelEvent(feed, { session: SESSION - 5, token: 0, source: "system", status: failed })).toBe(feed);
  });
});

describe("beginSession: events that came before start answered", () => {
  const failed = "Local inference failed. Check the installed models or reinstall.";
  const earlier = () => apply(liveFeed(), sys(row(1_000_000, 1, "from before", true)));

  it("applies the failure sent before the answer: both lanes show it and the session ends", () => {
    const next = beginSession(earlier(), SESSION + 1, [
      { session: SESSION + 1, token: 0, source: "system", status: failed },
      { session: SESSION + 1, token: 0, source: "mic", status: failed },
    ]);
    expect(next.session).toBe(0);
    expect([next.system.status, next.mic.status]).toEqual([failed, failed]);
    expect(next.system.rows.map((r) => r.text)).toEqual(["from before"]);
  });

  it("without early events it is the reset to the new session; other sessions' events are ignored", () => {
    const feed = earlier();
    expect(beginSession(feed, SESSION + 1, [])).toEqual(resetFeed(feed, SESSION + 1));
    const next = beginSession(feed, SESSION + 1, [{ session: SESSION, token: 0, source: "system", status: failed }]);
    expect(next).toEqual(resetFeed(feed, SESSION + 1));
  });
});
