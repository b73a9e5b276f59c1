import { SelectOption } from "../rules";
import { OptionList } from "./OptionList";

interface Props {
  className: string;
  name: string;
  value: string;
  options: SelectOption[];
  disabled?: boolean;
  onChange: (value: string) => void;
}

// A label showing the current choice with an invisible native list laid over
// it, so a click anywhere on the label opens the list and the keyboard still
// reaches it.
export function Picker({ className, name, value, options, disabled, onChange }: Props) {
  const current = options.find((o) => o.value === value);
  return (
    <label className={disabled ? `${className} disabled` : className}>
      <span className="current">{`${current?.label ?? ""} ▾`}</span>
      <OptionList name={name} value={value} options={options} disabled={disabled} onChange={onChange} />
    </label>
  );
}
