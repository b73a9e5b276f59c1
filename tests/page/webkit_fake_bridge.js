// A stand-in for the shell's window.sonaline in the WebKitGTK check: records
// every call and answers as a machine with one microphone and no model would.
(() => {
  const fake = { calls: [], errors: [] };
  window.addEventListener("error", (e) => fake.errors.push(`error: ${e.message}`));
  window.addEventListener("unhandledrejection", (e) => fake.errors.push(`rejection: ${e.reason}`));
  document.addEventListener("securitypolicyviolation", (e) => fake.errors.push(`csp: ${e.violatedDirective} ${e.blockedURI}`));
  class Channel {
    constructor() {
      this.onmessage = null;
    }
  }
  const answers = {
    inputs: () => Promise.resolve('[{"uid":"builtin","name":"Built-in Microphone","primary":true}]'),
    installed: () => Promise.resolve(false),
    download: () => new Promise(() => {}),
  };
  window.__fake = fake;
  window.sonaline = {
    Channel,
    invoke(command, args) {
      fake.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {}, (k, v) => (v instanceof Channel ? "channel" : v))) });
      return (answers[command] ?? (() => Promise.resolve(null)))();
    },
  };
})();
