import { SelectOption } from "../rules";

interface Props {
  name: string;
  value: string;
  options: SelectOption[];
  disabled?: boolean;
  onChange: (value: string) => void;
}

// The native selection list that the pickers lay invisibly over their labels.
export function OptionList({ name, value, options, disabled, onChange }: Props) {
  return (
    <select aria-label={name} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
