#include "bridge_script.h"

namespace sonaline::shell {

// window.sonaline.invoke(command, args) -> Promise: resolves with the answer,
// rejects with the rejection value. new window.sonaline.Channel(): passed
// inside args it travels as "__CHANNEL__:<id>"; its onmessage receives each
// message once, in send order (early ones wait for the gap to fill).
const char* const BRIDGE_SCRIPT = R"JS((() => {
  "use strict";
  if (window.sonaline) return;
  const post = (text) => window.webkit.messageHandlers.sonaline.postMessage(text);
  const channels = new Map();
  let nextChannel = 1;

  class Channel {
    #id = nextChannel++;
    #next = 0;
    #held = new Map();
    #handler = null;
    constructor() { channels.set(this.#id, this); }
    get id() { return this.#id; }
    get onmessage() { return this.#handler; }
    set onmessage(handler) { this.#handler = handler; this.#flush(); }
    toJSON() { return "__CHANNEL__:" + this.#id; }
    _receive(sequence, text) {
      if (sequence < this.#next || this.#held.has(sequence)) return;
      this.#held.set(sequence, text);
      this.#flush();
    }
    #flush() {
      // Messages wait while there is no handler, so none is lost to a late one.
      while (typeof this.#handler === "function" && this.#held.has(this.#next)) {
        const text = this.#held.get(this.#next);
        this.#held.delete(this.#next);
        this.#next++;
        let value;
        try { value = JSON.parse(text); } catch (e) { console.error("sonaline: bad channel message", e); continue; }
        try { this.#handler(value); } catch (e) { setTimeout(() => { throw e; }); }
      }
    }
  }

  function bytesOf(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        const bytes = bytesOf(args);
        text = bytes ? JSON.stringify({ command: String(command), bytes: Array.from(bytes) })
                     : JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e && e.message || e));
        return;
      }
      post(text).then((answer) => {
        const { ok, value } = JSON.parse(answer);
        (ok ? resolve : reject)(value);
      }, (e) => reject(String(e && e.message || e)));
    });
  }

  Object.defineProperty(window, "__sonalineDeliver", {
    value: (batch) => {
      for (const [id, sequence, text] of batch) {
        const channel = channels.get(id);
        if (channel) channel._receive(sequence, text);
      }
    },
  });
  Object.defineProperty(window, "sonaline", { value: Object.freeze({ invoke, Channel }), enumerable: true });
})();
)JS";

}  // namespace sonaline::shell
