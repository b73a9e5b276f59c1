import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { createChannel, ignore, invoke } from "../bridge";
import {
  CaptionEvent,
  Feed,
  InputEntry,
  LanguagePair,
  LANE_OF,
  MicSelection,
  SourceName,
  SystemSelection,
  applyCaptionEvent,
  applyChannelEvent,
  beginSession,
  errorText,
  initialFeed,
  keepSameInputs,
  markSourceRequest,
  micRequest,
  parseInputs,
  resetFeed,
  INPUT_POLL_MS,
} from "../rules";
import { Toolbar } from "./Toolbar";
import { SourcePanel } from "./SourcePanel";
import { CaptionFeed } from "./CaptionFeed";

export function App() {
  const [feed, setFeed] = useState<Feed>(() => initialFeed(0));
  const [cc, setCc] = useState(false);
  const [pair, setPair] = useState<LanguagePair>({ from: "en", to: "zh" });
  const [micSelection, setMicSelection] = useState<MicSelection>("default");
  const [systemSelection, setSystemSelection] = useState<SystemSelection>("on");
  const [inputs, setInputs] = useState<InputEntry[]>([]);
  const [busy, setBusy] = useState(false);

  // One counter for the whole page, shared by both sources, never reset.
  const tokenCounter = useRef(0);
  // The live session id as last rendered, for handlers that finish later.
  const sessionRef = useRef(0);
  useLayoutEffect(() => {
    sessionRef.current = feed.session;
  }, [feed.session]);

  const live = feed.session !== 0;

  usePollInputs(setInputs);

  const setSource = useCallback((session: number, source: SourceName, uid: string | null, status = "") => {
    if (session === 0) return;
    tokenCounter.current += 1;
    const token = tokenCounter.current;
    setFeed((f) => markSourceRequest(f, session, source, token, status));
    invoke("source", { session, lane: LANE_OF[source], uid, token }).catch((reason) => {
      const event: CaptionEvent = { session, source, token, status: errorText(reason) };
      setFeed((f) => applyCaptionEvent(f, event));
    });
  }, []);

  // Source requests after a render, the microphone first (effects run in
  // the order they are declared).
  const mic = useMemo(() => micRequest(micSelection, inputs), [micSelection, inputs]);
  useEffect(() => {
    setSource(feed.session, "mic", mic.uid, mic.status);
  }, [feed.session, mic.uid, micSelection, setSource]);
  useEffect(() => {
    setSource(feed.session, "system", systemSelection === "on" ? "system" : null);
  }, [feed.session, systemSelection, setSource]);

  const toggleSession = async () => {
    setBusy(true);
    try {
      if (live) {
        await invoke("stop");
        setFeed((f) => resetFeed(f, 0));
      } else {
        const session = Date.now();
        // Events that come before `start` answers are held, then applied
        // once the feed has this session's id; a failed start drops them
        // (later ones carry a session id the feed never takes).
        let early: CaptionEvent[] | null = [];
        const output = createChannel((message) => {
          if (early) early.push(message as CaptionEvent);
          else setFeed((f) => applyChannelEvent(f, message as CaptionEvent));
        });
        const held = early;
        try {
          await invoke("start", { session, output, pair, cc });
        } finally {
          early = null;
        }
        setFeed((f) => beginSession(f, session, held));
      }
    } catch (reason) {
      setFeed((f) => resetFeed(f, 0, errorText(reason)));
    }
    setBusy(false);
  };

  const changePair = useCallback((next: LanguagePair) => {
    setPair(next);
    const session = sessionRef.current;
    if (session !== 0) invoke("languages", { session, pair: next }).catch(ignore);
  }, []);

  const toggleOverlay = () => {
    const next = !cc;
    setCc(next);
    if (live) invoke("overlay", { enabled: next }).catch(ignore);
  };

  const bothOff = micSelection === "off" && systemSelection === "off";

  return (
    <main className="app">
      <Toolbar
        pair={pair}
        onPairChange={changePair}
        languagesDisabled={busy}
        live={live}
        busy={busy}
        cc={cc}
        onToggleOverlay={toggleOverlay}
        startDisabled={busy || (!live && bothOff)}
        onToggleSession={toggleSession}
      />
      <div className="sources">
        <SourcePanel
          source="system"
          selection={systemSelection}
          inputs={inputs}
          status={feed.system.status}
          onSelect={(value) => setSystemSelection(value === "off" ? "off" : "on")}
        />
        <SourcePanel
          source="mic"
          selection={micSelection}
          inputs={inputs}
          status={feed.mic.status}
          onSelect={setMicSelection}
        />
      </div>
      <CaptionFeed feed={feed} bothOff={bothOff} />
    </main>
  );
}

// Asks for the device list when the page opens and again INPUT_POLL_MS after
// each answer or failure; polls never overlap and stop with the page.
function usePollInputs(setInputs: (update: (current: InputEntry[]) => InputEntry[]) => void) {
  useEffect(() => {
    let open = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const list = parseInputs(await invoke("inputs"));
        if (open && list) setInputs((current) => keepSameInputs(current, list));
      } catch {
        // Failures are not shown; the next poll tries again.
      }
      if (open) timer = setTimeout(poll, INPUT_POLL_MS);
    };
    void poll();
    return () => {
      open = false;
      clearTimeout(timer);
    };
  }, [setInputs]);
}
