// The only way to the native side: the shell's `window.sonaline` library.

export interface BridgeChannel {
  onmessage: ((message: unknown) => void) | null;
}

interface SonalineBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  Channel: new () => BridgeChannel;
}

declare global {
  interface Window {
    sonaline?: SonalineBridge;
  }
}

const NO_BRIDGE = "The native side is not available.";

export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const bridge = window.sonaline;
  if (!bridge) return Promise.reject(NO_BRIDGE);
  try {
    return Promise.resolve(bridge.invoke(command, args));
  } catch (reason) {
    return Promise.reject(reason);
  }
}

// Channel messages may arrive as parsed JSON or as its text; the handler gets
// the value either way.
export function createChannel(onmessage: (message: unknown) => void): BridgeChannel {
  const bridge = window.sonaline;
  if (!bridge) throw NO_BRIDGE;
  const channel = new bridge.Channel();
  channel.onmessage = (message: unknown) => {
    if (typeof message === "string") {
      try {
        message = JSON.parse(message);
      } catch {
        return;
      }
    }
    onmessage(message);
  };
  return channel;
}

export function ignore(): void {}
