export function SessionIndicator({ live }: { live: boolean }) {
  return (
    <span role="status" className={live ? "indicator live" : "indicator"}>
      {live ? "Listening" : "Ready"}
    </span>
  );
}
