import { useLayoutEffect, useMemo, useRef } from "react";
import { Feed, SOURCE_TITLES, STICK_THRESHOLD_PX, visibleRows } from "../rules";
import { EmptyState } from "./EmptyState";

interface Props {
  feed: Feed;
  bothOff: boolean;
}

export function CaptionFeed({ feed, bothOff }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const rows = useMemo(() => visibleRows(feed), [feed.system.rows, feed.mic.rows]);

  // Follow new captions only while the reader is near the bottom.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (rows.length === 0) stick.current = true;
    if (stick.current) el.scrollTop = el.scrollHeight;
  }, [feed.system.rows, feed.mic.rows, rows.length]);

  // A status line that appears or grows makes the feed itself shorter; keep
  // the newest caption in view then too, not only when rows change.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const observer = new ResizeObserver(() => {
      if (stick.current) el.scrollTop = el.scrollHeight;
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const onScroll = () => {
    const el = ref.current;
    if (el) stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_THRESHOLD_PX;
  };

  const showEmpty = rows.length === 0 && feed.system.status === "" && feed.mic.status === "";
  return (
    <div className="feed" ref={ref} onScroll={onScroll}>
      {showEmpty && <EmptyState bothOff={bothOff} live={feed.session !== 0} />}
      {rows.map((row) => (
        <article key={row.order} className={row.source} aria-label={SOURCE_TITLES[row.source]} aria-busy={!row.final}>
          <p className="text">{row.text}</p>
          {row.translation && (
            <p className="translation" dir="auto">
              {row.translation}
            </p>
          )}
        </article>
      ))}
    </div>
  );
}
