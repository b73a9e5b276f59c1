import { describe, expect, it } from "vitest";
import {
  InputEntry,
  MODEL_TOTAL_BYTES,
  dialogPhase,
  downloadPercentOf,
  emptyStateLine,
  keepSameInputs,
  micOptions,
  micRequest,
  parseInputs,
  resolveMicUid,
  sessionPhase,
  translationOptions,
} from "../../src/rules";

const usb: InputEntry = { uid: "usb-1", name: "USB Mic", primary: false };
const builtIn: InputEntry = { uid: "builtin", name: "Built-in Microphone", primary: true };

describe("microphone selection", () => {
  it.each<[string, string, InputEntry[], string | null, string[], string]>([
    // [case, selection, inputs, uid, option labels, request status]
    ["default with a primary entry", "default", [usb, builtIn], "builtin", ["System Default", "USB Mic", "Built-in Microphone", "Off"], ""],
    ["default with no primary entry", "default", [usb], null, ["System Default", "USB Mic", "Off"], "Waiting for microphone…"],
    ["default before any list", "default", [], null, ["System Default", "Off"], "Waiting for microphone…"],
    ["a present device", "usb-1", [usb, builtIn], "usb-1", ["System Default", "USB Mic", "Built-in Microphone", "Off"], ""],
    ["an unplugged device", "usb-1", [builtIn], null, ["System Default", "Built-in Microphone", "Disconnected", "Off"], "Waiting for microphone…"],
    ["off", "off", [usb, builtIn], null, ["System Default", "USB Mic", "Built-in Microphone", "Off"], ""],
  ])("%s", (_name, selection, inputs, uid, labels, status) => {
    expect(resolveMicUid(selection, inputs)).toBe(uid);
    expect(micOptions(selection, inputs).map((o) => o.label)).toEqual(labels);
    expect(micRequest(selection, inputs)).toEqual({ uid, status });
  });

  it("the Disconnected option keeps the vanished device's uid as its value", () => {
    expect(micOptions("usb-1", [builtIn]).find((o) => o.label === "Disconnected")?.value).toBe("usb-1");
  });

  it("takes the first primary entry when several claim it", () => {
    expect(resolveMicUid("default", [{ ...usb, primary: true }, builtIn])).toBe("usb-1");
  });
});

describe("device list answers", () => {
  it.each<[string, unknown, InputEntry[] | null]>([
    ["the JSON text of a list, keys in any order", '[{"name":"USB Mic","primary":false,"uid":"usb-1"}]', [usb]],
    ["an empty list", "[]", []],
    ["text that is not JSON", "[{", null],
    ["JSON that is not a list", '{"uid":"x"}', null],
    ["an entry without a uid", '[{"name":"x","primary":true}]', null],
  ])("%s", (_name, answer, want) => {
    expect(parseInputs(answer)).toEqual(want);
  });

  it("keeps the current list object when the new one has the same content", () => {
    const current = parseInputs('[{"uid":"builtin","name":"Built-in Microphone","primary":true}]')!;
    const same = parseInputs('[{"primary":true,"uid":"builtin","name":"Built-in Microphone"}]')!;
    const changed = parseInputs('[{"uid":"builtin","name":"Built-in Microphone","primary":false}]')!;
    expect(keepSameInputs(current, same)).toBe(current);
    expect(keepSameInputs(current, changed)).toBe(changed);
  });
});

describe("derived values", () => {
  it.each<[number, boolean, string]>([
    [0, false, "ready"],
    [0, true, "starting"],
    [5, false, "listening"],
    [5, true, "stopping"],
  ])("session %d busy %s is %s", (session, busy, phase) => {
    expect(sessionPhase(session, busy)).toBe(phase);
  });

  it.each<[boolean, string, number | null, boolean, string]>([
    [false, "", null, false, "closed"],
    [true, "", null, false, "offer"],
    [true, "No directory", null, false, "failed"],
    [true, "", 40, false, "downloading"],
    [true, "", 40, true, "cancelling"],
  ])("dialog open %s error %j percent %j cancel %s is %s", (open, error, percent, cancel, phase) => {
    expect(dialogPhase(open, error, percent, cancel)).toBe(phase);
  });

  it.each<[number, number]>([
    [0, 0],
    [1_191_231, 0],
    [1_191_232, 1],
    [47_649_273, 39],
    [47_649_274, 40],
    [MODEL_TOTAL_BYTES - 1, 99],
    [MODEL_TOTAL_BYTES, 100],
  ])("%d bytes are %d %%", (bytes, percent) => {
    expect(downloadPercentOf(bytes)).toBe(percent);
  });

  it.each<[boolean, boolean, string]>([
    [true, true, "Off"],
    [true, false, "Off"],
    [false, true, "Listening for speech…"],
    [false, false, "Press Start to show captions"],
  ])("empty line with both off %s, live %s", (bothOff, live, line) => {
    expect(emptyStateLine(bothOff, live)).toBe(line);
  });

  it("the translation list offers only the language not spoken, and Off", () => {
    expect(translationOptions("en").map((o) => [o.value, o.label])).toEqual([["zh", "简体中文"], ["off", "Off"]]);
    expect(translationOptions("zh").map((o) => [o.value, o.label])).toEqual([["en", "English"], ["off", "Off"]]);
  });
});
