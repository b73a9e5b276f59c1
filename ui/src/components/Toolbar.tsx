import { LanguagePair } from "../rules";
import { LanguagePicker } from "./LanguagePicker";
import { SessionIndicator } from "./SessionIndicator";
import { OverlayButton } from "./OverlayButton";
import { StartStopButton } from "./StartStopButton";

interface Props {
  pair: LanguagePair;
  onPairChange: (pair: LanguagePair) => void;
  languagesDisabled: boolean;
  live: boolean;
  busy: boolean;
  cc: boolean;
  onToggleOverlay: () => void;
  startDisabled: boolean;
  onToggleSession: () => void;
}

export function Toolbar(props: Props) {
  return (
    <nav className="toolbar">
      <div className="logo" aria-hidden="true">
        <span />
        <span />
        <span />
        <span />
        <span />
      </div>
      <h1>Sonaline</h1>
      <LanguagePicker pair={props.pair} onChange={props.onPairChange} disabled={props.languagesDisabled} />
      <SessionIndicator live={props.live} />
      <OverlayButton pressed={props.cc} disabled={props.busy} onToggle={props.onToggleOverlay} />
      <StartStopButton live={props.live} disabled={props.startDisabled} onPress={props.onToggleSession} />
    </nav>
  );
}
