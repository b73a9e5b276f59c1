import { emptyStateLine } from "../rules";

export function EmptyState({ bothOff, live }: { bothOff: boolean; live: boolean }) {
  return (
    <div className="empty">
      <div className="wave" aria-hidden="true">
        {Array.from({ length: 10 }, (_, i) => (
          <span key={i} />
        ))}
      </div>
      <p>{emptyStateLine(bothOff, live)}</p>
    </div>
  );
}
