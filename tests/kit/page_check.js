// Loads a page in headless Chromium over the DevTools protocol (a pipe,
// so no port is opened), at a given width, waits, and prints what the
// end-to-end tests check, one fact a line ("loaded" first, as soon as the
// page is):
//   width <scrollWidth> <clientWidth>     of the document
//   plot <svg width> <band width>         for each plot, in CSS pixels
//   small <n>                             text elements under 12 px
//   refreshed <time>                      data-refreshed after the wait
//   mark <class>|<text>                   what the page says of its refresh
//   console <text>                        each error the page logged
//   axe <id> <impact> <nodes> <target>    each WCAG A/AA violation
//   done
// Usage: node page_check.js CHROMIUM URL WIDTH WAIT_MS PROFILE [AXE_JS]
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');

const [chromium, url, width, waitMs, profile, axePath] = process.argv.slice(2);
const browser = spawn(chromium, ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--remote-debugging-pipe', '--user-data-dir=' + profile, 'about:blank'],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];

let nextId = 1;
const waiting = new Map();
const listeners = [];
let buffered = '';
fromBrowser.on('data', (chunk) => {
  buffered += chunk.toString('utf8');
  let end;
  while ((end = buffered.indexOf('\0')) >= 0) {
    const message = JSON.parse(buffered.slice(0, end));
    buffered = buffered.slice(end + 1);
    if (message.id && waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    } else {
      listeners.forEach((l) => l(message));
    }
  }
});

function send(method, params, sessionId) {
  const id = nextId++;
  toBrowser.write(JSON.stringify({ id, method, params: params || {}, sessionId }) + '\0');
  return new Promise((resolve, reject) => waiting.set(id, (m) =>
    m.error ? reject(new Error(method + ': ' + m.error.message)) : resolve(m.result)));
}

function event(name) {
  return new Promise((resolve) => listeners.push((m) => { if (m.method === name) resolve(m); }));
}

async function evaluate(session, expression) {
  const r = await send('Runtime.evaluate',
    { expression, awaitPromise: true, returnByValue: true }, session);
  if (r.exceptionDetails)
    throw new Error('evaluate: ' + JSON.stringify(r.exceptionDetails));
  return r.result.value;
}

const MEASURE = `(() => {
  const out = [];
  const d = document.documentElement;
  out.push('width ' + d.scrollWidth + ' ' + d.clientWidth);
  document.querySelectorAll('.plot svg').forEach((svg) => {
    const band = svg.querySelector('.band');
    out.push('plot ' + svg.getBoundingClientRect().width.toFixed(1) + ' ' +
             (band ? band.getBoundingClientRect().width.toFixed(1) : '0'));
  });
  let small = 0;
  document.querySelectorAll('body *').forEach((e) => {
    const own = Array.from(e.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
    if (own && e.getClientRects().length && parseFloat(getComputedStyle(e).fontSize) < 12)
      ++small;
  });
  out.push('small ' + small);
  out.push('refreshed ' + document.body.getAttribute('data-refreshed'));
  const mark = document.getElementById('refresh');
  out.push('mark ' + (mark ? mark.className + '|' + mark.textContent : ''));
  return out.join('\\n');
})()`;

const AXE_RUN = `axe.run(document, { runOnly: { type: 'tag',
    values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } })
  .then((r) => r.violations.map((v) => 'axe ' + v.id + ' ' + v.impact + ' ' + v.nodes.length +
    ' ' + JSON.stringify(v.nodes[0] ? v.nodes[0].target : [])).join('\\n'))`;

async function main() {
  const { targetInfos } = await send('Target.getTargets');
  const page = targetInfos.find((t) => t.type === 'page');
  const { sessionId } = await send('Target.attachToTarget', { targetId: page.targetId, flatten: true });
  const errors = [];
  listeners.push((m) => {
    if (m.sessionId !== sessionId)
      return;
    if (m.method === 'Runtime.exceptionThrown')
      errors.push(m.params.exceptionDetails.text + ' ' +
                  (m.params.exceptionDetails.exception || {}).description);
    if (m.method === 'Runtime.consoleAPICalled' && (m.params.type === 'error' || m.params.type === 'warning'))
      errors.push(m.params.args.map((a) => a.value || a.description).join(' '));
    if (m.method === 'Log.entryAdded' && (m.params.entry.level === 'error' || m.params.entry.level === 'warning'))
      errors.push(m.params.entry.text);
  });
  await send('Runtime.enable', {}, sessionId);
  await send('Log.enable', {}, sessionId);
  await send('Page.enable', {}, sessionId);
  await send('Emulation.setDeviceMetricsOverride', { width: Number(width), height: 900,
    deviceScaleFactor: 1, mobile: Number(width) < 600 }, sessionId);
  const loaded = event('Page.loadEventFired');
  await send('Page.navigate', { url }, sessionId);
  await loaded;
  process.stdout.write('loaded\n');
  await new Promise((r) => setTimeout(r, Number(waitMs)));
  const lines = [await evaluate(sessionId, MEASURE)];
  if (axePath) {
    await evaluate(sessionId, fs.readFileSync(axePath, 'utf8'));
    const found = await evaluate(sessionId, AXE_RUN);
    if (found)
      lines.push(found);
  }
  errors.forEach((e) => lines.push('console ' + String(e).replace(/\n/g, ' ')));
  lines.push('done');
  process.stdout.write(lines.join('\n') + '\n');
}

main().catch((e) => { process.stdout.write('error ' + e.message + '\n'); })
  .finally(() => { browser.kill(); process.exit(0); });
