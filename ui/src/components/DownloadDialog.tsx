import { useEffect, useLayoutEffect, useRef } from "react";

interface Props {
  open: boolean;
  percent: number | null;
  error: string;
  onDownload: () => void;
  onDismiss: () => void;
}

export function DownloadDialog({ open, percent, error, onDownload, onDismiss }: Props) {
  const ref = useRef<HTMLDialogElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  const downloading = percent !== null;

  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal();
    if (!open && dialog.open) dialog.close();
  }, [open]);

  // Escape never closes the dialog by itself: it asks the same question as
  // Cancel, which may have to wait for a running download to stop. It is
  // caught on the window, since focus may be outside the dialog (the pressed
  // Download button becomes disabled), and before the browser turns it into
  // a close request, which it need not let the page refuse twice in a row.
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      dismiss.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open]);

  // The disabled Download button loses the focus; keep it in the dialog.
  useEffect(() => {
    if (downloading) cancelRef.current?.focus();
  }, [downloading]);

  const onCancel = (event: React.SyntheticEvent) => {
    event.preventDefault();
    dismiss.current();
  };
  // Should the browser close it anyway, show it again while it is wanted.
  const onClose = () => {
    const dialog = ref.current;
    if (open && dialog && !dialog.open) dialog.showModal();
  };

  return (
    <dialog ref={ref} className="download" aria-labelledby="modelTitle" onCancel={onCancel} onClose={onClose}>
      <h2 id="modelTitle">Download Chinese → English?</h2>
      <p className="explain">This translation model needs 119 MB. Download it once to use it offline on this computer.</p>
      {downloading && (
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
        <button ref={cancelRef} type="button" className="secondary" onClick={onDismiss}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={downloading} onClick={onDownload}>
          {error !== "" ? "Retry" : "Download"}
        </button>
      </footer>
    </dialog>
  );
}
