// The page's caption and selection rules as plain functions, so they can be
// checked without a browser. Components only call these.

export type Language = "en" | "zh";
export type SourceName = "system" | "mic";

export interface LanguagePair {
  from: Language;
  to: Language | null;
}

export interface CaptionRow {
  id: number;
  rev: number;
  text: string;
  translation: string | null;
  final: boolean;
}

export interface FeedRow extends CaptionRow {
  session: number;
  source: SourceName;
  order: number;
}

export interface SourceFeed {
  rows: FeedRow[];
  status: string;
  token?: number;
  // The native session reported this lane's end (a token-0 status).
  ended?: boolean;
}

export interface Feed {
  session: number;
  nextOrder: number;
  system: SourceFeed;
  mic: SourceFeed;
}

export interface CaptionEvent {
  session: number;
  token: number;
  source: SourceName;
  status?: string;
  row?: CaptionRow;
}

export interface InputEntry {
  uid: string;
  name: string;
  primary: boolean;
}

export type MicSelection = string; // "default", "off" or a device uid
export type SystemSelection = "on" | "off";

export interface SelectOption {
  value: string;
  label: string;
}

export const MAX_ROWS_PER_SOURCE = 300;
export const INPUT_POLL_MS = 1000;
export const STICK_THRESHOLD_PX = 40;
export const MODEL_TOTAL_BYTES = 119_123_183;
export const LANGUAGE_NAMES: Record<Language, string> = { en: "English", zh: "简体中文" };
export const SOURCE_TITLES: Record<SourceName, string> = {
  system: "Computer audio",
  mic: "Microphone",
};
export const LANE_OF: Record<SourceName, number> = { system: 0, mic: 1 };
export const WAITING_FOR_MICROPHONE = "Waiting for microphone…";

export function initialFeed(session: number): Feed {
  return {
    session,
    nextOrder: 0,
    system: { rows: [], status: "" },
    mic: { rows: [], status: "" },
  };
}

// Keeps rows and order numbering; a new session id, the Computer audio status
// given (if any), and no source tokens.
export function resetFeed(feed: Feed, session: number, systemStatus = ""): Feed {
  return {
    session,
    nextOrder: feed.nextOrder,
    system: { rows: feed.system.rows, status: systemStatus },
    mic: { rows: feed.mic.rows, status: "" },
  };
}

export function applyCaptionEvent(feed: Feed, event: CaptionEvent): Feed {
  if (feed.session === 0 || feed.session !== event.session) return feed;
  const lane = feed[event.source];
  if (!lane) return feed;
  if (event.token !== 0 && event.token !== lane.token) return feed;

  let rows = lane.rows;
  let nextOrder = feed.nextOrder;
  const row = event.row;
  if (row) {
    const at = rows.findIndex((r) => r.session === event.session && r.id === row.id);
    if (at < 0) {
      if (row.text === "") return feed;
      const last = rows[rows.length - 1];
      if (last && last.session === event.session && last.id >= row.id) return feed;
      const added: FeedRow = { ...row, session: event.session, source: event.source, order: nextOrder };
      nextOrder += 1;
      rows = rows.length >= MAX_ROWS_PER_SOURCE
        ? [...rows.slice(rows.length - MAX_ROWS_PER_SOURCE + 1), added]
        : [...rows, added];
    } else {
      const stored = rows[at];
      if (stored.rev > row.rev || (stored.final && !row.final)) return feed;
      rows = rows.slice();
      rows[at] = { ...row, session: event.session, source: event.source, order: stored.order };
    }
  }
  const status = event.status !== undefined ? event.status : lane.status;
  return { ...feed, nextOrder, [event.source]: { ...lane, rows, status } };
}

// The caption channel's handler. A failed native session zeroes its tokens
// and sends a status on each lane, so a token-0 status marks its lane ended;
// once both are, the page's session ends too, statuses and rows kept. Two
// statuses alone are not enough: one shown before (such as "Waiting for
// microphone…") would end it before the other lane's failure is shown. Only
// an event of the live session counts.
export function applyChannelEvent(feed: Feed, event: CaptionEvent): Feed {
  const next = applyCaptionEvent(feed, event);
  if (next === feed || event.token !== 0 || event.status === undefined) return next;
  const marked: Feed = { ...next, [event.source]: { ...next[event.source], ended: true } };
  const { system, mic } = marked;
  if (system.ended && mic.ended && system.status !== "" && mic.status !== "") {
    return { ...marked, session: 0 };
  }
  return marked;
}

// The feed once `start` has answered: the new session id, then the events of
// the start's own channel that arrived before the answer, in their order. The
// native side may fail within milliseconds, before the answer reaches the page.
export function beginSession(feed: Feed, session: number, early: readonly CaptionEvent[]): Feed {
  return early.reduce(applyChannelEvent, resetFeed(feed, session));
}

// Stores a fresh request's token and status on a source of the live session.
export function markSourceRequest(feed: Feed, session: number, source: SourceName, token: number, status: string): Feed {
  if (feed.session === 0 || feed.session !== session) return feed;
  return { ...feed, [source]: { ...feed[source], token, status } };
}

export function visibleRows(feed: Feed): FeedRow[] {
  return [...feed.system.rows, ...feed.mic.rows]
    .filter((r) => r.text !== "")
    .sort((a, b) => a.order - b.order);
}

export function resolveMicUid(selection: MicSelection, inputs: InputEntry[]): string | null {
  if (selection === "off") return null;
  if (selection === "default") return inputs.find((e) => e.primary === true)?.uid ?? null;
  return inputs.some((e) => e.uid === selection) ? selection : null;
}

export function micOptions(selection: MicSelection, inputs: InputEntry[]): SelectOption[] {
  const options: SelectOption[] = [{ value: "default", label: "System Default" }];
  for (const e of inputs) options.push({ value: e.uid, label: e.name });
  if (selection !== "default" && selection !== "off" && resolveMicUid(selection, inputs) === null) {
    options.push({ value: selection, label: "Disconnected" });
  }
  options.push({ value: "off", label: "Off" });
  return options;
}

export const SYSTEM_OPTIONS: SelectOption[] = [
  { value: "on", label: "On" },
  { value: "off", label: "Off" },
];

// What a microphone request carries for a selection: the uid, and the status
// shown while a wanted device is not there.
export function micRequest(selection: MicSelection, inputs: InputEntry[]): { uid: string | null; status: string } {
  const uid = resolveMicUid(selection, inputs);
  return { uid, status: selection !== "off" && uid === null ? WAITING_FOR_MICROPHONE : "" };
}

export function spokenOptions(): SelectOption[] {
  return (["en", "zh"] as Language[]).map((l) => ({ value: l, label: LANGUAGE_NAMES[l] }));
}

export function translationOptions(from: Language): SelectOption[] {
  const other: Language = from === "en" ? "zh" : "en";
  return [{ value: other, label: LANGUAGE_NAMES[other] }, { value: "off", label: "Off" }];
}

export type SessionPhase = "ready" | "starting" | "listening" | "stopping";

export function sessionPhase(session: number, busy: boolean): SessionPhase {
  if (session === 0) return busy ? "starting" : "ready";
  return busy ? "stopping" : "listening";
}

export type DialogPhase = "closed" | "offer" | "failed" | "downloading" | "cancelling";

export function dialogPhase(open: boolean, dialogError: string, downloadPercent: number | null, cancelRequested: boolean): DialogPhase {
  if (downloadPercent !== null) return cancelRequested ? "cancelling" : "downloading";
  if (!open) return "closed";
  return dialogError !== "" ? "failed" : "offer";
}

export function downloadPercentOf(bytes: number): number {
  const percent = Math.floor((bytes / MODEL_TOTAL_BYTES) * 100);
  return Math.min(100, Math.max(0, percent));
}

export function emptyStateLine(bothOff: boolean, live: boolean): string {
  if (bothOff) return "Off";
  return live ? "Listening for speech…" : "Press Start to show captions";
}

// Parses the `inputs` answer (a JSON string holding the device list); null
// when it is not a list of devices.
export function parseInputs(answer: unknown): InputEntry[] | null {
  let list: unknown = answer;
  if (typeof answer === "string") {
    try {
      list = JSON.parse(answer);
    } catch {
      return null;
    }
  }
  if (!Array.isArray(list)) return null;
  const entries: InputEntry[] = [];
  for (const e of list) {
    if (typeof e !== "object" || e === null || typeof e.uid !== "string") return null;
    entries.push({ uid: e.uid, name: typeof e.name === "string" ? e.name : e.uid, primary: e.primary === true });
  }
  return entries;
}

// The current list object stays when the new one has the same JSON text, so
// nothing derived from it is recomputed.
export function keepSameInputs(current: InputEntry[], next: InputEntry[]): InputEntry[] {
  return JSON.stringify(current) === JSON.stringify(next) ? current : next;
}

export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    const text = JSON.stringify(reason);
    return text === undefined ? String(reason) : text;
  } catch {
    return String(reason);
  }
}
