interface Props {
  live: boolean;
  disabled: boolean;
  onPress: () => void;
}

export function StartStopButton({ live, disabled, onPress }: Props) {
  return (
    <button type="button" className={live ? "primary stop" : "primary"} disabled={disabled} onClick={onPress}>
      <span className="glyph" aria-hidden="true" />
      {live ? "Stop" : "Start"}
    </button>
  );
}
