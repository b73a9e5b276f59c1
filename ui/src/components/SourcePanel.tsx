import { InputEntry, SOURCE_TITLES, SYSTEM_OPTIONS, SourceName, micOptions } from "../rules";
import { MicrophoneIcon, SpeakerIcon } from "./Icons";
import { OptionList } from "./OptionList";

interface Props {
  source: SourceName;
  selection: string;
  inputs: InputEntry[];
  status: string;
  onSelect: (value: string) => void;
}

export function SourcePanel({ source, selection, inputs, status, onSelect }: Props) {
  const title = SOURCE_TITLES[source];
  const options = source === "mic" ? micOptions(selection, inputs) : SYSTEM_OPTIONS;
  const selected = options.find((o) => o.value === selection)?.label ?? "";
  return (
    <section className={source}>
      <header>
        <label className="source">
          {source === "mic" ? <MicrophoneIcon /> : <SpeakerIcon />}
          <h2>{title}</h2>
          <span className="selected">
            <span className="name">{selected}</span>
            <span className="marker">{" ▾"}</span>
          </span>
          <OptionList name={title} value={selection} options={options} onChange={onSelect} />
        </label>
      </header>
      {status !== "" && (
        <div role="status" className="status">
          {status}
        </div>
      )}
    </section>
  );
}
