// Drives the settings page in headless Chromium like its settings window would: the page is
// handed over as a string (about:blank, as NavigateToString does), window.chrome.webview is a
// stub that relays the page's messages to the test, and the test plays the host, answering with
// the host's own golden snapshots (the native tests' files). The texts are the en-US string
// table, read from the resource script with the page's own name table.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const top = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const pageDir = join(top, 'host', 'settings_window');

export const chromiumPath = process.env.QS_CHROMIUM || '/usr/bin/chromium';

export function launchBrowser() {
    return chromium.launch({
        executablePath: chromiumPath,
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
               '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
}

export function goldenSnapshot(name) {
    return JSON.parse(readFileSync(join(pageDir, 'testdata', `snapshot_${name}.json`), 'utf8'));
}

// The resource script's strings: `id "text"` lines ("" is a quote, \n, \\ escapes).
function readStringTable(file) {
    const table = new Map();
    const line = /^\s*(\d+)\s+"((?:[^"]|"")*)"\s*$/;
    for (const text of readFileSync(file, 'utf8').split('\n')) {
        const m = line.exec(text);
        if (!m) continue;
        const value = m[2].replace(/""/g, '"').replace(/\\(n|t|\\)/g,
            (_, c) => (c === 'n' ? '\n' : c === 't' ? '\t' : '\\'));
        table.set(Number(m[1]), value);
    }
    return table;
}

// The names the host writes, from its own table in page_strings.cpp.
function pageStringNames() {
    const source = readFileSync(join(pageDir, 'page_strings.cpp'), 'utf8');
    return [...source.matchAll(/\{"(IDS_[A-Z0-9_]+)", (\d+)\}/g)].map(m => [m[1], Number(m[2])]);
}

export function stringsFor(language) {
    const table = readStringTable(join(top, 'resources', 'strings', `${language}.rc`));
    const s = {};
    for (const [name, id] of pageStringNames()) if (table.get(id)) s[name] = table.get(id);
    ['ZERO', 'ONE', 'TWO', 'FEW', 'MANY', 'OTHER'].forEach((suffix, i) => {
        const text = table.get(8041 + i);
        if (text) s[`IDS_SET_NETBANNER_N_${suffix}`] = text;
    });
    return { lang: table.get(100), s };
}

// The page as the host hands it over, the strings script in place of the marker (or the marker
// left alone when strings is null).
export function pageHtml(strings) {
    const page = readFileSync(join(pageDir, 'settings_page.html'), 'utf8');
    if (!strings) return page;
    const script = 'window.QS_I18N=' + JSON.stringify(strings)
        .replace(/</g, '\\u003c').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029') + ';';
    return page.replace('/*@QS_I18N@*/', () => script);
}

const bridgeStub = () => {
    const target = new EventTarget();
    window.chrome = window.chrome || {};
    window.chrome.webview = {
        // The host ignores anything but a string, so a page that posts an object is wrong.
        postMessage(message) {
            window.__qsToHost(typeof message === 'string' ? message : '!not a string');
        },
        addEventListener: (type, fn) => target.addEventListener(type, fn),
        removeEventListener: (type, fn) => target.removeEventListener(type, fn),
    };
    window.__qsDeliver = data => target.dispatchEvent(new MessageEvent('message', { data }));
};

// The host's side: answers as DispatchPageMessage does (A, W, F, R, Z push a snapshot; C acks;
// S and the rest are recorded only). answer(message, snapshot) may change the snapshot first.
export class FakeHost {
    constructor(page, snapshot) {
        this.page = page;
        this.snapshot = snapshot;
        this.messages = [];
        this.copyOk = true;
        this.answer = null;
    }
    async receive(message) {
        this.messages.push(message);
        if (this.answer) this.answer(message, this.snapshot);
        if ('AWFRZ'.includes(message[0])) await this.push();
        if (message === 'C') await this.deliver({ ack: 'copy', ok: this.copyOk });
    }
    deliver(data) { return this.page.evaluate(d => window.__qsDeliver(d), data); }
    push(snapshot) {
        if (snapshot) this.snapshot = snapshot;
        return this.deliver(this.snapshot);
    }
    take() { const m = this.messages; this.messages = []; return m; }
}

export async function openPage(browser, { strings = stringsFor('en-US'), snapshot, colorScheme = 'dark',
                                          clock = false } = {}) {
    const context = await browser.newContext({ colorScheme, viewport: { width: 940, height: 660 } });
    const page = await context.newPage();
    const requests = [];
    page.on('request', r => { if (!r.url().startsWith('data:') && r.url() !== 'about:blank') requests.push(r.url()); });
    const host = new FakeHost(page, snapshot);
    await page.exposeFunction('__qsToHost', m => host.receive(m));
    await page.addInitScript(bridgeStub);
    if (clock) await page.clock.install({ time: new Date('2026-12-15T03:00:00Z') });
    // The first document is about:blank, like the window's: the stub is put into it by hand too.
    await page.goto('about:blank');
    await page.evaluate(bridgeStub);
    await page.setContent(pageHtml(strings));
    // Timers then move only when the test moves them.
    if (clock) await page.clock.pauseAt(new Date('2026-12-15T03:00:01Z'));
    if (snapshot) await host.push();
    return { page, host, context, requests };
}
