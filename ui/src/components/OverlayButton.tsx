interface Props {
  pressed: boolean;
  disabled: boolean;
  onToggle: () => void;
}

export function OverlayButton({ pressed, disabled, onToggle }: Props) {
  return (
    <button
      type="button"
      className="cc"
      aria-label="Show floating captions"
      title="Floating captions"
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onToggle}
    >
      CC
    </button>
  );
}
