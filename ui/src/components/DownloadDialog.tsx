import { useLayoutEffect, useRef } from "react";

interface Props {
  open: boolean;
  percent: number | null;
  error: string;
  onDownload: () => void;
  onDismiss: () => void;
}

export function DownloadDialog({ open, percent, error, onDownload, onDismiss }: Props) {
  const ref = useRef<HTMLDialogElement>(null);

  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);

  // Escape never closes the dialog by itself: it asks the same question as
  // Cancel, which may have to wait for a running download to stop.
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onDismiss();
    }
  };
  const onCancel = (event: React.SyntheticEvent) => {
    event.preventDefault();
    onDismiss();
  };
  // Should the browser close it anyway, show it again while it is wanted.
  const onClose = () => {
    const dialog = ref.current;
    if (open && dialog && !dialog.open) dialog.showModal();
  };

  return (
    <dialog ref={ref} className="download" aria-labelledby="modelTitle" onKeyDown={onKeyDown} onCancel={onCancel} onClose={onClose}>
      <h2 id="modelTitle">Download Chinese → English?</h2>
      <p className="explain">This translation model needs 119 MB. Download it once to use it offline on this computer.</p>
      {percent !== null && (
        <div role="status" className="progress">
          <progress max={100} value={percent} /> {percent}%
        </div>
      )}
      {error !== "" && (
        <p role="alert" className="alert">
          {error}
        </p>
      )}
      <footer>
        <button type="button" className="secondary" onClick={onDismiss}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={percent !== null} onClick={onDownload}>
          {error !== "" ? "Retry" : "Download"}
        </button>
      </footer>
    </dialog>
  );
}
