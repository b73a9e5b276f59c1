import { useRef, useState } from "react";
import { createChannel, ignore, invoke } from "../bridge";
import {
  Language,
  LanguagePair,
  downloadPercentOf,
  errorText,
  spokenOptions,
  translationOptions,
} from "../rules";
import { Picker } from "./Picker";
import { DownloadDialog } from "./DownloadDialog";

interface Props {
  pair: LanguagePair;
  onChange: (pair: LanguagePair) => void;
  disabled: boolean;
}

export function LanguagePicker({ pair, onChange, disabled }: Props) {
  const [downloadPercent, setDownloadPercent] = useState<number | null>(null);
  const [dialogError, setDialogError] = useState("");
  const [checkingModel, setCheckingModel] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const cancelRequested = useRef(false);
  const downloading = useRef(false);

  const chooseSpoken = (value: string) => onChange({ from: value as Language, to: null });

  const chooseTranslation = async (value: string) => {
    if (value !== "en") {
      onChange({ ...pair, to: value === "zh" ? "zh" : null });
      return;
    }
    setCheckingModel(true);
    try {
      const installed = await invoke("installed");
      if (installed === true) {
        onChange({ ...pair, to: "en" });
      } else {
        setDialogError("");
        setDialogOpen(true);
      }
    } catch (reason) {
      setDialogError(errorText(reason));
      setDialogOpen(true);
    }
    setCheckingModel(false);
  };

  const downloadModel = async () => {
    if (downloading.current) return;
    downloading.current = true;
    cancelRequested.current = false;
    setDownloadPercent(0);
    setDialogError("");
    let settled = false;
    try {
      const progress = createChannel((bytes) => {
        // Messages that come after the call settled belong to no download.
        if (!settled && typeof bytes === "number") setDownloadPercent(downloadPercentOf(bytes));
      });
      await invoke("download", { progress });
      if (!cancelRequested.current) onChange({ from: "zh", to: "en" });
      setDialogOpen(false);
    } catch (reason) {
      if (cancelRequested.current) setDialogOpen(false);
      else setDialogError(errorText(reason));
    }
    settled = true;
    downloading.current = false;
    setDownloadPercent(null);
  };

  const dismissDialog = () => {
    if (!downloading.current) {
      setDialogOpen(false);
      return;
    }
    if (cancelRequested.current) return;
    cancelRequested.current = true;
    invoke("cancel_download").catch(ignore);
  };

  const listsDisabled = disabled || checkingModel;
  return (
    <>
      <div className="languages" role="group">
        <Picker
          className="picker"
          name="Spoken language"
          value={pair.from}
          options={spokenOptions()}
          disabled={listsDisabled}
          onChange={chooseSpoken}
        />
        <span className="arrow">→</span>
        <Picker
          className="picker"
          name="Translation"
          value={pair.to ?? "off"}
          options={translationOptions(pair.from)}
          disabled={listsDisabled}
          onChange={(value) => void chooseTranslation(value)}
        />
      </div>
      <DownloadDialog
        open={dialogOpen}
        percent={downloadPercent}
        error={dialogError}
        onDownload={() => void downloadModel()}
        onDismiss={dismissDialog}
      />
    </>
  );
}
