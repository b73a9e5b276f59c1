function Icon({ d }: { d: string }) {
  return (
    <svg className="icon" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor">
      <path d={d} />
    </svg>
  );
}

export function SpeakerIcon() {
  return <Icon d="M3 9h4l5-4v14l-5-4H3z M16 9q3 3 0 6 M19 6q6 6 0 12" />;
}

export function MicrophoneIcon() {
  return <Icon d="M9 6a3 3 0 1 1 6 0v6a3 3 0 0 1-6 0z M5 11v1a7 7 0 0 0 14 0v-1 M12 19v3" />;
}
