// A stand-in for the front end's bundle: it checks, on itself, what the served policy allows
// and writes the findings into #report as JSON for a headless browser to read.
const report = { secure: window.isSecureContext, subtle: !!(window.crypto && crypto.subtle),
  violations: [], wasm: {}, done: false };
const show = () => { document.getElementById("report").textContent = JSON.stringify(report); };
document.addEventListener("securitypolicyviolation", (e) => {
  report.violations.push(e.effectiveDirective);
  show();
});

window.__inlineRan = false;
const script = document.createElement("script");
script.textContent = "window.__inlineRan = true;";
document.head.appendChild(script);
report.inline = window.__inlineRan ? "ran" : "blocked";

window.__handlerRan = false;
const button = document.createElement("button");
button.setAttribute("onclick", "window.__handlerRan = true");
document.body.appendChild(button);
button.click();
report.handler = window.__handlerRan ? "ran" : "blocked";

for (const name of ["libclient", "orbivel_core"]) {
  try {
    await WebAssembly.compileStreaming(fetch(`/assets/${name}.wasm`));
    report.wasm[name] = "compiled";
  } catch (e) {
    report.wasm[name] = String(e);
  }
}
const connect = await fetch("/connect");
report.connect = connect.headers.get("content-type");
report.done = true;
show();
